// Key-set derivation of the RAR 3.x encryption, for the support service's key-set tool and its tests.
// The utility itself never derives keys: it reads finished key sets from its configuration.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rarkey {

// SHA-1 with one deliberate deviation the format depends on: a 64-byte block hashed straight from the
// caller's buffer (not through the context's own buffer) is overwritten afterwards with the last 16
// words of the message schedule, each little-endian. Readers expect keys made that way.
class TSha1 {
public:
    TSha1() { Reset(); }

    void Reset()
    {
        FState = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
        FCount = 0;
        FUsed = 0;
    }

    // data may be rewritten (see above) when it holds a full block beyond the one that fills the buffer.
    void Update(std::uint8_t* data, std::size_t len)
    {
        if (len == 0)
            return;
        FCount += len;
        std::size_t i = 0;
        if (FUsed + len > 63) {
            i = 64 - FUsed;
            std::memcpy(FBuffer + FUsed, data, i);
            Transform(FBuffer, nullptr);
            for (; i + 63 < len; i += 64)
                Transform(data + i, data + i);
            FUsed = 0;
        }
        std::memcpy(FBuffer + FUsed, data + i, len - i);
        FUsed += len - i;
    }

    std::array<std::uint8_t, 20> Digest() const
    {
        TSha1 copy = *this;
        const std::uint64_t bits = copy.FCount * 8;
        std::uint8_t pad[72] = {0x80};
        const std::size_t padLen = (copy.FUsed < 56) ? 56 - copy.FUsed : 120 - copy.FUsed;
        for (int k = 0; k < 8; ++k)
            pad[padLen + k] = static_cast<std::uint8_t>(bits >> (56 - 8 * k));
        // Padding goes through the context buffer only, so the quirk never touches it.
        copy.Update(pad, padLen + 8);
        std::array<std::uint8_t, 20> d{};
        for (int w = 0; w < 5; ++w)
            for (int b = 0; b < 4; ++b)
                d[4 * w + b] = static_cast<std::uint8_t>(copy.FState[w] >> (24 - 8 * b));
        return d;
    }

private:
    static std::uint32_t Rol(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

    void Transform(const std::uint8_t* block, std::uint8_t* rewrite)
    {
        std::uint32_t w[80];
        for (int t = 0; t < 16; ++t)
            w[t] = (std::uint32_t{block[4 * t]} << 24) | (std::uint32_t{block[4 * t + 1]} << 16)
                   | (std::uint32_t{block[4 * t + 2]} << 8) | std::uint32_t{block[4 * t + 3]};
        for (int t = 16; t < 80; ++t)
            w[t] = Rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        std::uint32_t a = FState[0], b = FState[1], c = FState[2], d = FState[3], e = FState[4];
        for (int t = 0; t < 80; ++t) {
            std::uint32_t f, k;
            if (t < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999u;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1u;
            } else if (t < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDCu;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6u;
            }
            const std::uint32_t temp = Rol(a, 5) + f + e + k + w[t];
            e = d;
            d = c;
            c = Rol(b, 30);
            b = a;
            a = temp;
        }
        FState[0] += a;
        FState[1] += b;
        FState[2] += c;
        FState[3] += d;
        FState[4] += e;
        if (rewrite != nullptr)
            for (int t = 0; t < 16; ++t)
                for (int k = 0; k < 4; ++k)
                    rewrite[4 * t + k] = static_cast<std::uint8_t>(w[64 + t] >> (8 * k));
    }

    std::array<std::uint32_t, 5> FState{};
    std::uint64_t FCount = 0;
    std::size_t FUsed = 0;
    std::uint8_t FBuffer[64] = {};
};

// The format limits passwords to 127 characters.
constexpr std::size_t kMaxPasswordUnits = 127;

// UTF-8 to UTF-16LE bytes; nullopt for malformed UTF-8.
inline std::optional<std::vector<std::uint8_t>> Utf8ToUtf16Le(std::string_view s)
{
    std::vector<std::uint8_t> out;
    std::size_t i = 0;
    auto unit = [&](std::uint32_t u) {
        out.push_back(static_cast<std::uint8_t>(u));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp;
        int extra;
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            return std::nullopt;
        }
        if (i + static_cast<std::size_t>(extra) >= s.size() && extra > 0)
            return std::nullopt;
        for (int k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((cc & 0xC0) != 0x80)
                return std::nullopt;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static const std::uint32_t minimum[4] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

// 16-byte key and 16-byte IV for the UTF-16LE password bytes and an optional 8-byte salt.
inline void DeriveKeyIv(const std::vector<std::uint8_t>& password16, const std::uint8_t* salt, std::uint8_t key[16],
                        std::uint8_t iv[16])
{
    std::vector<std::uint8_t> raw(password16);
    if (salt != nullptr)
        raw.insert(raw.end(), salt, salt + 8);
    TSha1 sha;
    constexpr std::uint32_t kRounds = 0x40000;
    for (std::uint32_t i = 0; i < kRounds; ++i) {
        sha.Update(raw.data(), raw.size());
        std::uint8_t counter[3] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                                   static_cast<std::uint8_t>(i >> 16)};
        sha.Update(counter, 3);
        if (i % (kRounds / 16) == 0)
            iv[i / (kRounds / 16)] = sha.Digest()[19];
    }
    const std::array<std::uint8_t, 20> d = sha.Digest();
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b)
            key[4 * w + b] = d[4 * w + 3 - b];
    // The buffer held the password.
    std::fill(raw.begin(), raw.end(), 0);
}

// The 72-byte key set: file key | file IV (no salt) | header key | header IV (with salt) | salt.
inline std::array<std::uint8_t, 72> DeriveKeySet(const std::vector<std::uint8_t>& password16,
                                                 const std::uint8_t salt[8])
{
    std::array<std::uint8_t, 72> set{};
    DeriveKeyIv(password16, nullptr, set.data(), set.data() + 16);
    DeriveKeyIv(password16, salt, set.data() + 32, set.data() + 48);
    std::memcpy(set.data() + 64, salt, 8);
    return set;
}

} // namespace rarkey
