// The token family from the ATR alone, before any connection is made, and the one factory that turns
// the family's type code into its card object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class TCardWithPin;

// Card-type codes: 0 not recognised; 1..7 pick the card class of CreateCardForType.
enum : std::uint8_t {
    ctUnknown = 0,
    ctKeyboxV2 = 1,
    ctKeyboxV4 = 2, // shown, but its codes are neither read nor changed
    ct615 = 3,
    ct742 = 4,
    ct742m = 5,
    ctFlash1 = 6, // no ATR yields it; kept so the factory stays complete
    ctPay1 = 7,
};

struct TRecognition {
    std::uint8_t cardType = ctUnknown;
    const char* typeName = nullptr; // UTF-8 display name; nullptr when not recognised
};

// Compares the ATR with the table of known tokens. Only the first atrLen bytes of atr are read
// (at most 64); ATRs shorter than 16 bytes are never recognised.
TRecognition RecognizeAtr(const std::uint8_t* atr, int atrLen);

// A new, unconnected object of the family that cardType selects, with Reader chosen and FRaiseOnError
// false. padWithBlanks (the "-s" switch) makes the Keybox family fill codes with 20 instead of 00; the
// other families have a pad byte of their own. nullptr for ctUnknown, ctKeyboxV4 and any other code
// without a family.
std::unique_ptr<TCardWithPin> CreateCardForType(std::uint8_t cardType, const std::string& reader, bool padWithBlanks);
// The object the information report reads: the family's, or for a token present in a reader but of no
// readable family the base class with its base settings (reader chosen, FRaiseOnError false); nullptr
// without a token.
std::unique_ptr<TCardWithPin> CreateCardForReport(std::uint8_t cardType, const std::string& reader, bool padWithBlanks,
                                                  bool tokenPresent);
