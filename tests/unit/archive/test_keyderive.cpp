/*
 * Checks the SHA-1 class, the UTF-8 to UTF-16LE password conversion and the key-set derivation
 * against fixed expected values. The conversion's output feeds the derivation together with an
 * 8-byte salt, and results are compared as uppercase hex text, so a mismatch prints readably.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/rar-keyset-derive.h"

namespace {

std::string Hex(const std::uint8_t* p, std::size_t n)
{
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Catches: a plain SHA-1 fault (padding, length, byte order) on the standard short and two-block inputs.
TEST(KeyDerive, Sha1StandardVectors)
{
    // The third input is 56 bytes: with the 0x80 marker and the 8-byte length it needs 65, one
    // more than a 64-byte block holds, so padding spills into a second.
    const struct {
        std::string in;
        const char* digest;
    } cases[] = {
        {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
    };
    for (const auto& c : cases) {
        rarkey::TSha1 sha;
        std::vector<std::uint8_t> b(c.in.begin(), c.in.end());
        sha.Update(b.data(), b.size());
        const auto d = sha.Digest();
        EXPECT_EQ(Hex(d.data(), 20), c.digest) << c.in;
    }
}

// Catches: a wrong derivation (UTF-16 conversion, salt handling, IV byte choice, key word order) against
// the known key sets.
TEST(KeyDerive, KnownKeySets)
{
    // The first two cases differ only in salt: their first 32 bytes agree, the next 32 differ, and
    // the last 8 of the 72 are the salt itself.
    const struct {
        const char* password;
        std::uint8_t salt[8];
        const char* set;
    } cases[] = {
        {"test",
         {1, 2, 3, 4, 5, 6, 7, 8},
         "03D258B7E206D1383BA5908EAC46E2B48DBD356C9B09D8177830B944645F626B2EB27FCE7CF4363755F852747C93515A"
         "CD4DCBBF559E8FB5CD88753D7965ED840102030405060708"},
        {"test",
         {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
         "03D258B7E206D1383BA5908EAC46E2B48DBD356C9B09D8177830B944645F626B2CDFC577A8A5B43449C06829E711FA11"
         "628FC54B4CDA7E8D1389DDF2CB5A0C958899AABBCCDDEEFF"},
        {"Пароль-1",
         {1, 2, 3, 4, 5, 6, 7, 8},
         "376C3A7256C98D7F27DAD1AC74D27C99BF9CB63D3D5C1DFB18F2A12D3D171740CD513A4D345987F03EEE822A3779C14C"
         "284DC045BEA3D656341CED1CCBD06CDE0102030405060708"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        const auto units = rarkey::Utf8ToUtf16Le(c.password);
        // Must stop the test here, since the next line dereferences the optional.
        ASSERT_TRUE(units);
        const auto set = rarkey::DeriveKeySet(*units, c.salt);
        EXPECT_EQ(Hex(set.data(), 72), c.set);
    }
}

// Catches: malformed UTF-8 accepted as a password (a key nobody can type), surrogates mishandled.
TEST(KeyDerive, Utf8Conversion)
{
    // U+1F511 less 0x10000 is 0xF511, giving the pair D83D DD11, stored low byte first.
    EXPECT_EQ(rarkey::Utf8ToUtf16Le("\xF0\x9F\x94\x91"), (std::vector<std::uint8_t>{0x3D, 0xD8, 0x11, 0xDD}));
    EXPECT_EQ(rarkey::Utf8ToUtf16Le("Ж1"), (std::vector<std::uint8_t>{0x16, 0x04, 0x31, 0x00}));
    // In order: an impossible lead byte, two truncated sequences, an overlong slash, an encoded
    // surrogate (U+D800), a stray continuation byte, and U+110000, just past the Unicode limit.
    for (const char* bad : {"\xFF", "\xC3", "\xE2\x82", "\xC0\xAF", "\xED\xA0\x80", "a\x80", "\xF4\x90\x80\x80"})
        EXPECT_FALSE(rarkey::Utf8ToUtf16Le(bad)) << "length " << std::strlen(bad);
}

} // namespace
