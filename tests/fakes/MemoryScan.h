// Looking for a secret in the process's own writable memory after an operation: the heap and every other
// writable mapping, live and freed blocks alike (a freed block keeps what it held until it is reused, so a
// copy that was released without being overwritten is found here). The secret is never held in the clear
// by the test: it is kept XOR-masked and unmasked one byte at a time, in the comparison. A PC/SC seam that
// answers commands without recording them keeps the fake's own logs out of the search.
#pragma once

#include "fakes/FakePcsc.h"
#include "fakes/ForwardingPcsc.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace memscan {

inline constexpr std::uint8_t kMask = 0xA5;

// A secret as the test holds it: each byte XOR kMask.
struct TMasked {
    std::vector<std::uint8_t> bytes;

    std::size_t Size() const { return bytes.size(); }
    char At(std::size_t i) const { return static_cast<char>(bytes[i] ^ kMask); }
    // The form a text takes in UTF-16 (little endian), each character of this secret followed by a zero.
    TMasked Utf16() const
    {
        TMasked wide;
        for (std::uint8_t b : bytes) {
            wide.bytes.push_back(b);
            wide.bytes.push_back(kMask);
        }
        return wide;
    }
    TMasked Prefix(std::size_t n) const { return {std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + n)}; }
};

// Masks a literal (the literal itself lives in read-only data, which the search leaves out).
inline TMasked Mask(const char* text)
{
    TMasked m;
    for (const char* p = text; *p; ++p)
        m.bytes.push_back(static_cast<std::uint8_t>(*p) ^ kMask);
    return m;
}

// Where the secret occurs in writable memory ("[heap]+0x1a0", ...); empty: nowhere. The stack is searched
// too (a dead frame keeps what a function left in it); the search itself never holds the secret there.
inline std::vector<std::string> FindInOwnMemory(const TMasked& secret)
{
    static std::uint8_t chunk[1 << 20]; // in .bss: its own range is skipped below
    const auto chunkStart = reinterpret_cast<std::uintptr_t>(chunk);
    const auto chunkEnd = chunkStart + sizeof chunk;
    std::vector<std::string> hits;
    std::vector<std::string> maps;
    {
        std::ifstream in("/proc/self/maps");
        for (std::string line; std::getline(in, line);)
            maps.push_back(line);
    }
    // ThreadSanitizer's shadow and meta memory: terabytes of anonymous mappings, and the pieces it has
    // split off them, from the first huge one to the last. They hold its bookkeeping, never the program's
    // data (its heap, stacks and images lie elsewhere), and reading them through would take hours.
    std::uintptr_t sanitizerStart = 0, sanitizerEnd = 0;
#if defined(__SANITIZE_THREAD__)
    for (const std::string& line : maps) {
        std::uintptr_t start = 0, end = 0;
        char perms[5] = {};
        char path[512] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %*s %511[^\n]", &start, &end, perms, path) == 3
            && perms[1] == 'w' && end - start > (std::uintptr_t{1} << 36)) {
            sanitizerStart = sanitizerStart == 0 ? start : std::min(sanitizerStart, start);
            sanitizerEnd = std::max(sanitizerEnd, end);
        }
    }
#endif
    const std::size_t n = secret.Size();
    for (const std::string& line : maps) {
        std::uintptr_t start = 0, end = 0;
        char perms[5] = {};
        char path[512] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %*s %511[^\n]", &start, &end, perms, path) < 3)
            continue;
        const std::string name = path;
        // A reservation of gigabytes (a sanitizer's shadow memory) is no heap, and reading it would fill it.
        if (perms[0] != 'r' || perms[1] != 'w' || name == "[vvar]" || name == "[vsyscall]"
            || end - start > (std::uintptr_t{1} << 32))
            continue;
        if (name.empty() && start >= sanitizerStart && end <= sanitizerEnd)
            continue;
        for (std::uintptr_t at = start; at < end;) {
            std::size_t length = std::min<std::uintptr_t>(sizeof chunk, end - at);
            if (at < chunkEnd && at + length > chunkStart) { // the chunk buffer itself
                at = std::max(at + 1, chunkEnd);
                continue;
            }
            if (chunkStart > at && chunkStart < at + length)
                length = chunkStart - at;
            iovec local{chunk, length};
            iovec remote{reinterpret_cast<void*>(at), length};
            const ssize_t got = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
            if (got <= 0)
                break;
            const auto size = static_cast<std::size_t>(got);
            for (std::size_t i = 0; i + n <= size; ++i) {
                std::size_t k = 0;
                while (k < n && static_cast<std::uint8_t>(chunk[i + k] ^ kMask) == secret.bytes[k])
                    ++k;
                if (k == n) {
                    std::ostringstream where;
                    where << (name.empty() ? std::string("anonymous") : name) << "+0x" << std::hex << (at + i - start);
                    hits.push_back(where.str());
                }
            }
            std::memset(chunk, 0, size);
            // Overlap by the secret's length, so that a copy across two chunks is found.
            at += size > n ? size - n + 1 : size;
        }
    }
    return hits;
}

// The secret in its one-byte form and as UTF-16, whole or by its first `prefix` characters (what a text
// that grew as it was typed left behind). The search runs on a thread of its own, so that its frames do not
// overwrite the dead frames of the caller's stack, where a function may have left a copy.
inline std::vector<std::string> FindCopies(const TMasked& secret, std::size_t prefix)
{
    std::vector<std::string> hits;
    std::thread([&] {
        for (const TMasked& form : {secret.Prefix(prefix), secret.Prefix(prefix).Utf16()})
            for (const std::string& hit : FindInOwnMemory(form))
                hits.push_back(hit);
    }).join();
    return hits;
}

// Answers every command itself, without handing it on or recording it: `answer` gets the command and
// returns the response (data and status word, hex). The other calls go to the fake.
class TUnrecordedTransmit : public TForwardingPcsc {
public:
    using TAnswer = std::function<std::string(const std::uint8_t* command, std::uint32_t length)>;
    TUnrecordedTransmit(FakePcsc& inner, TAnswer answer) : TForwardingPcsc(inner), FAnswer(std::move(answer)) {}

    pcsc::Result Transmit(pcsc::Handle, std::uint32_t, const std::uint8_t* send, std::uint32_t sendLen,
                          std::uint8_t* recv, std::uint32_t& recvLen) override
    {
        const fake::Bytes response = fake::FromHex(FAnswer(send, sendLen));
        if (response.size() > recvLen)
            return pcsc::kEInsufficientBuffer;
        std::memcpy(recv, response.data(), response.size());
        recvLen = static_cast<std::uint32_t>(response.size());
        return pcsc::kSuccess;
    }

private:
    TAnswer FAnswer;
};

} // namespace memscan
