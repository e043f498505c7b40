// Hexadecimal text as every output of the utility shows it: upper-case digits, two per byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr char kHexDigits[] = "0123456789ABCDEF";

// The bytes in their order, two digits each.
inline std::string HexBytes(const std::uint8_t* bytes, std::size_t count)
{
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        out += kHexDigits[bytes[i] >> 4];
        out += kHexDigits[bytes[i] & 0x0F];
    }
    return out;
}

// A number with at least minDigits digits, more when it needs them (status words, result codes, ids).
inline std::string HexValue(std::uint32_t value, int minDigits)
{
    std::string out;
    do {
        out.insert(out.begin(), kHexDigits[value & 0x0F]);
        value >>= 4;
    } while (value != 0);
    if (static_cast<int>(out.size()) < minDigits)
        out.insert(0, static_cast<std::size_t>(minDigits) - out.size(), '0');
    return out;
}

// The value of one hex digit (either case), -1 for any other character.
inline int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
