// The fuzzer's bytes read as a stream of choices; past the end every read gives zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// A broken promise of the code under test: says which, and ends the run as a crash the fuzzer keeps.
#define FUZZ_CHECK(condition)                                                                                          \
    ((condition) ? (void)0 : (std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition), std::abort()))

class TFuzzInput {
public:
    TFuzzInput(const std::uint8_t* data, std::size_t size) : FP(data), FEnd(data + size) {}

    bool Empty() const { return FP >= FEnd; }
    std::size_t Left() const { return static_cast<std::size_t>(FEnd - FP); }
    std::uint8_t Byte() { return Empty() ? 0 : *FP++; }
    std::uint32_t U32()
    {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<std::uint32_t>(Byte()) << (8 * i);
        return v;
    }
    // Up to n bytes (fewer at the end of the input).
    std::string Bytes(std::size_t n)
    {
        std::string s;
        while (s.size() < n && !Empty())
            s += static_cast<char>(*FP++);
        return s;
    }
    // A length byte, then that many bytes.
    std::string Counted() { return Bytes(Byte()); }
    // Up to n bytes into out; returns how many there were.
    std::size_t Take(std::uint8_t* out, std::size_t n)
    {
        std::size_t k = 0;
        while (k < n && !Empty())
            out[k++] = *FP++;
        return k;
    }
    // A UTF-16 unit, low byte first.
    char16_t Unit()
    {
        const std::uint8_t lo = Byte();
        return static_cast<char16_t>(lo | (Byte() << 8));
    }

private:
    const std::uint8_t* FP;
    const std::uint8_t* FEnd;
};
