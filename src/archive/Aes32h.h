// AES (FIPS-197) forward cipher and CBC encryption, byte-oriented with a single S-box table.
// Encrypts only, in place, whole 16-byte blocks; no padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

// An unsupported key length, or a key of the wrong size.
class EAesKeyError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class TAes {
public:
    // keyBits is 128, 192 or 256; key holds keyBits / 8 bytes. Throws EAesKeyError otherwise.
    TAes(int keyBits, std::span<const std::uint8_t> key);
    TAes(int keyBits, const std::uint8_t* key);
    ~TAes();

    void SetKey(std::span<const std::uint8_t> key);
    void SetKey(const std::uint8_t* key);
    void SetIV(const std::uint8_t* iv);
    void ResetIV();
    void EncryptBlock(std::uint8_t* block) const;
    // Encrypts the whole blocks at the start of buffer; the rest (length mod 16) is left as it is.
    // The chain carries over to the next call.
    void EncryptCbc(std::uint8_t* buffer, std::size_t length);

    int KeyBits() const { return FKeyBits; }

private:
    static int CheckedKeyBits(int keyBits);

    std::int32_t FKeyBits;
    std::uint32_t FRoundKeys[60];
    std::uint8_t FChain[16];
};
