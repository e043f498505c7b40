#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive/Aes32h.h"

namespace {

std::vector<std::uint8_t> Hex(const std::string& h)
{
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

struct TFipsCase {
    int bits;
    const char* key;
    const char* cipher;
};

// Catches: a wrong key schedule (round constants, the extra SubWord of 256-bit keys), round count,
// ShiftRows direction or MixColumns arithmetic, for every key size.
TEST(Aes, FipsAppendixCVectors)
{
    const std::string plain = "00112233445566778899aabbccddeeff";
    const TFipsCase cases[] = {
        {128, "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {192, "000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const TFipsCase& c : cases) {
        SCOPED_TRACE(c.bits);
        const std::vector<std::uint8_t> key = Hex(c.key);
        TAes aes(c.bits, key);
        std::vector<std::uint8_t> block = Hex(plain);
        aes.EncryptBlock(block.data());
        EXPECT_EQ(block, Hex(c.cipher));
    }
}

// Catches: a chain that is not carried from block to block (two-block vector with a non-zero IV).
TEST(Aes, CbcKnownAnswer)
{
    const std::vector<std::uint8_t> key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
    const std::vector<std::uint8_t> iv = Hex("000102030405060708090a0b0c0d0e0f");
    std::vector<std::uint8_t> data = Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    TAes aes(128, key);
    aes.SetIV(iv.data());
    aes.EncryptCbc(data.data(), data.size());
    EXPECT_EQ(data, Hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"));
}

// Catches: length handling at the edges: zero length touching the chain, a partial tail being
// encrypted or overwritten, a chain lost between calls, a non-zero chain after construction/ResetIV.
TEST(Aes, CbcEdges)
{
    const std::vector<std::uint8_t> key = Hex("000102030405060708090a0b0c0d0e0f");
    std::vector<std::uint8_t> data(48);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + 1);

    std::vector<std::uint8_t> whole = data;
    TAes one(128, key);
    one.EncryptCbc(whole.data(), 48);

    // Length 0 changes nothing, not even the chain: the next 48 bytes come out as from a fresh object.
    std::vector<std::uint8_t> afterZero = data;
    TAes zero(128, key);
    zero.EncryptCbc(afterZero.data(), 0);
    EXPECT_EQ(afterZero, data);
    zero.EncryptCbc(afterZero.data(), 48);
    EXPECT_EQ(afterZero, whole);

    // 16 then 32 bytes continue the same chain.
    std::vector<std::uint8_t> split = data;
    TAes two(128, key);
    two.EncryptCbc(split.data(), 16);
    two.EncryptCbc(split.data() + 16, 32);
    EXPECT_EQ(split, whole);

    // Length 20: the first block is encrypted, the last 4 bytes stay as they were.
    std::vector<std::uint8_t> tail = data;
    TAes three(128, key);
    three.EncryptCbc(tail.data(), 20);
    EXPECT_TRUE(std::equal(tail.begin(), tail.begin() + 16, whole.begin()));
    EXPECT_TRUE(std::equal(tail.begin() + 16, tail.begin() + 20, data.begin() + 16));

    // With a zero IV (after construction, or ResetIV after use) the first block is plain AES.
    std::vector<std::uint8_t> block(data.begin(), data.begin() + 16);
    TAes plain(128, key);
    plain.EncryptBlock(block.data());
    EXPECT_TRUE(std::equal(block.begin(), block.end(), whole.begin()));
    std::vector<std::uint8_t> again = data;
    three.ResetIV();
    three.EncryptCbc(again.data(), 16);
    EXPECT_TRUE(std::equal(again.begin(), again.begin() + 16, whole.begin()));

    // SetIV starts a new chain from the given bytes: IV = first ciphertext block continues the chain.
    std::vector<std::uint8_t> rest(data.begin() + 16, data.end());
    TAes four(128, key);
    four.SetIV(whole.data());
    four.EncryptCbc(rest.data(), 32);
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), whole.begin() + 16));
}

// Catches: an unsupported key length or a key of the wrong size being accepted (and a schedule read
// out of bounds) instead of refused with an error.
TEST(Aes, RejectsInvalidKeys)
{
    const std::vector<std::uint8_t> key(32, 0x11);
    const struct {
        int bits;
        std::size_t bytes;
    } bad[] = {{0, 0}, {64, 8}, {127, 16}, {129, 16}, {160, 20}, {512, 32}, {128, 15}, {128, 24}, {192, 16}, {256, 31}};
    for (const auto& c : bad) {
        SCOPED_TRACE(std::to_string(c.bits) + "/" + std::to_string(c.bytes));
        EXPECT_THROW(TAes(c.bits, std::span<const std::uint8_t>(key.data(), c.bytes)), EAesKeyError);
    }
    EXPECT_THROW(TAes(100, key.data()), EAesKeyError);
    EXPECT_THROW(TAes(128, static_cast<const std::uint8_t*>(nullptr)), EAesKeyError);
}

} // namespace
