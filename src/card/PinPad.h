// Readers with a keypad of their own: what a reader offers (its feature list and PIN properties, asked
// through reader control codes), and the command templates the reader fills with the codes typed on
// it, so that a code never passes through this computer. No Qt and no pcsc-lite header here.
//
// Every answer of the reader is treated as outside input: short, malformed or contradictory answers
// leave the features they would have told as not offered, and a reader that cannot be trusted counts as
// one without a keypad (the holder then types on the computer's keyboard, as with any other reader).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "card/Pcsc.h"

namespace pinpad {

// Tags of the feature list.
constexpr std::uint8_t kFeatureVerifyPinDirect = 0x06;
constexpr std::uint8_t kFeatureModifyPinDirect = 0x07;
constexpr std::uint8_t kFeatureIfdPinProperties = 0x0A;
constexpr std::uint8_t kFeatureGetTlvProperties = 0x12;

// Tags of the TLV properties.
constexpr std::uint8_t kPropertyLcdLayout = 1;
constexpr std::uint8_t kPropertyEntryValidationCondition = 2;
constexpr std::uint8_t kPropertyTimeOut2 = 3;
constexpr std::uint8_t kPropertyMinPinSize = 6;
constexpr std::uint8_t kPropertyMaxPinSize = 7;
constexpr std::uint8_t kPropertyMaxApduDataSize = 10;
constexpr std::uint8_t kPropertyIdVendor = 11;
constexpr std::uint8_t kPropertyIdProduct = 12;

// The holder's way to turn the keypad off for a reader that misbehaves ("1", or any value but "0").
inline constexpr const char* kNoPinPadVariable = "TARVIK_NO_PINPAD";

// The codes of the dialogs: at least 4 characters, at most the 8 a command carries.
constexpr int kMinCodeLength = 4;
constexpr int kMaxCodeLength = 8;
// How long the reader waits for the first key, and for the following ones unless it says otherwise.
constexpr std::uint8_t kKeypadTimeoutSeconds = 30;

// What one reader offers. Control codes are 0 where the reader does not offer the feature; sizes and
// identifiers are -1 where the reader did not tell them.
struct ReaderFeatures {
    std::uint32_t verifyPinDirect = 0;
    std::uint32_t modifyPinDirect = 0;
    std::uint32_t ifdPinProperties = 0;
    std::uint32_t getTlvProperties = 0;
    std::uint16_t lcdLayout = 0; // 0: no display; else lines in the high byte, characters in the low
    std::uint8_t entryValidationCondition = 0;
    std::uint8_t timeOut2 = 0;
    int minPinSize = -1;
    int maxPinSize = -1;
    int vendorId = -1;
    int productId = -1;
    std::uint32_t maxApduDataSize = 0;
    bool knownWithoutKeypad = false; // a model known to offer a keypad it does not have
    bool contradictory = false;      // the reader's own answers do not agree (minimum above maximum)
    bool turnedOff = false;          // kNoPinPadVariable

    bool HasDisplay() const { return lcdLayout != 0; }
    // The reader's keypad may be used at all: it is not known to lie, its answers agree, nobody turned it
    // off, and its limits leave a length the dialogs allow.
    bool Trusted() const;
    // Trusted, and the reader offers the change of a code (MODIFY) / the entry of one code (VERIFY).
    bool KeypadModify() const;
    bool KeypadVerify() const;
    // The length limits for the reader's template: the dialogs' ones, narrowed by the reader's.
    int MinLength() const;
    int MaxLength() const;
};

// Parsers of the reader's answers, each adding what it understood to `features`.
void ParseFeatureList(const std::uint8_t* data, std::size_t size, ReaderFeatures& features);
void ParsePinProperties(const std::uint8_t* data, std::size_t size, ReaderFeatures& features);
void ParseTlvProperties(const std::uint8_t* data, std::size_t size, ReaderFeatures& features);
// The models excluded by their USB identifiers.
bool KnownWithoutKeypad(int vendorId, int productId);
// Whether the environment turned the keypad off.
bool TurnedOffByEnvironment();

// One control code of the reader: the PC/SC result, the answer in recv, its length in recvLen (the
// limit on entry).
using TReaderControl = std::function<pcsc::Result(std::uint32_t code, std::uint8_t* recv, std::uint32_t& recvLen)>;
// Asks the reader for all of the above. A reader that answers no feature list (the virtual readers,
// most readers without a keypad) gives the defaults.
ReaderFeatures Discover(const TReaderControl& control);
// The same over an open handle (shared, or direct for a reader without a card).
ReaderFeatures Discover(pcsc::IPcsc& pcsc, pcsc::Handle card);
// A reader's features by its name, over a direct connection of its own that claims no token (a reader
// without one, or one whose token another program uses) and is closed leaving the token as it was.
// `result`: the connection's PC/SC result, or kETimeout when the reader did not answer a question in time
// (the features are the defaults when either failed).
ReaderFeatures DiscoverReader(pcsc::IPcsc& pcsc, pcsc::Context context, const std::string& reader,
                              pcsc::Result& result);

// One code change the reader performs: a command template of short APDU form, whose data field holds
// 8-byte blocks pre-filled with the family's pad byte, and where the reader writes which entry.
struct ModifyRequest {
    std::vector<std::uint8_t> apdu; // header, Lc, data
    bool withCurrent = true;        // an existing code is typed first (else only the new one, twice)
    std::uint8_t offsetCurrent = 0; // in the data field
    std::uint8_t offsetNew = 8;
};

// PIN_MODIFY_STRUCTURE for the request on this reader: ASCII digits, left-justified in an 8-byte block,
// no length field, the new code confirmed by a second entry, validated by the reader's OK key.
std::vector<std::uint8_t> BuildModifyStructure(const ModifyRequest& request, const ReaderFeatures& features);

// What the reader's answer (SW1 SW2 after the keypad entry) means.
enum class KeypadOutcome {
    Done,          // 90xx
    TimedOut,      // 6400: no key in time
    Cancelled,     // 6401: the holder pressed Cancel on the reader
    CodesDiffer,   // 6402: the new code and its confirmation differ
    LengthOutside, // 6403: a code outside the length limits
    CardRefused,   // any other word: the card's own answer (63Cx wrong code, 6983 blocked, ...)
};
KeypadOutcome ClassifyKeypadAnswer(std::uint16_t sw);

} // namespace pinpad
