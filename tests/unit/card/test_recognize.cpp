// Token recognition from the ATR and the factory that turns the type code into the family's object.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>

#include "card/Recognize.h"
#include "card/SupportedCard.h"
#include "fakes/FakePcsc.h"

using fake::Bytes;
using fake::FromHex;

namespace {

struct AtrCase {
    const char* label;
    const char* atr;
    std::uint8_t code;
    const char* name; // nullptr: not recognised
};

// Catches: a wrong byte or length in the table, a row tried in the wrong order (old TX-615 before
// the current one, V4 folded into the V2 family), TA1 compared unmasked, or bytes compared beyond
// what the token sent.
TEST(RecognizeAtr, Table)
{
    const AtrCase cases[] = {
        {"Keybox V1", "3B B7 11 00 81 31 70 73 10 00 00 00 00 00 00 00", ctKeyboxV2, "Keybox V1"},
        {"Keybox V2", "3B B7 18 00 81 31 70 43 10 4B 42 4F 58 56 32 01", ctKeyboxV2, "Keybox V2"},
        {"Keybox V3", "3B B7 1F 00 81 31 70 43 10 4B 42 4F 58 56 33 01", ctKeyboxV2, "Keybox V3"},
        {"Keybox V4 is code 2", "3B B7 11 00 81 31 70 43 10 4B 42 4F 58 56 34 01", ctKeyboxV4, "Keybox V4"},
        {"Keybox V5", "3B B7 11 00 81 31 70 43 10 4B 42 4F 58 56 35 01", ctKeyboxV2, "Keybox V5"},
        {"TX-742, TA1 13", "3B 98 13 81 31 FE 43 30 51 52 54 00 00 00 07 42", ct742, "TX-742"},
        {"TX-742m", "3B 98 11 81 31 FE 43 30 51 52 54 00 00 00 10 42", ct742m, "TX-742m"},
        {"FlashKey-1 is the TX-742 class", "3B 98 11 81 31 FE 43 30 51 52 53 00 00 00 02 00", ct742, "FlashKey-1"},
        {"TX-615", "3B B7 18 00 81 31 FE 43 20 28 43 36 31 35 02 00", ct615, "TX-615"},
        {"TX-615 (old)", "3B B7 18 00 81 31 FE 43 20 00 00 00 00 00 00 00", ct615, "TX-615 (old)"},
        {"PAYCARD-RSA1 of 19 bytes", "3B F9 13 00 00 81 31 F0 45 4E 42 55 03 00 03 20 04 03 99", ctPay1,
         "PAYCARD-RSA1"},
        {"PAYCARD-RSA1 cut to 18 bytes", "3B F9 13 00 00 81 31 F0 45 4E 42 55 03 00 03 20 04 03", ctUnknown, nullptr},
        {"TX-742 without a 16th byte", "3B 98 13 81 31 FE 43 30 51 52 54 00 00 00 07", ctUnknown, nullptr},
        {"inverse convention", "3F 98 13 81 31 FE 43 30 51 52 54 00 00 00 07 42", ctUnknown, nullptr},
        {"TA1 differs in the high nibble", "3B 98 2F 81 31 FE 43 30 51 52 54 00 00 00 07 42", ctUnknown, nullptr},
        {"unknown token", "3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 01 00 00 00 00 6A", ctUnknown, nullptr},
        {"empty", "", ctUnknown, nullptr},
    };
    for (const AtrCase& c : cases) {
        SCOPED_TRACE(c.label);
        const Bytes atr = FromHex(c.atr);
        const TRecognition r = RecognizeAtr(atr.data(), static_cast<int>(atr.size()));
        EXPECT_EQ(r.cardType, c.code);
        EXPECT_EQ(r.typeName ? std::string(r.typeName) : std::string("(none)"), c.name ? c.name : "(none)");
    }
}

// Catches: a recognition that reads the caller's buffer beyond the length given (a long stale
// buffer must not turn a short ATR into a match).
TEST(RecognizeAtr, ReadsOnlyTheBytesReceived)
{
    const Bytes full = FromHex("3B 98 13 81 31 FE 43 30 51 52 54 00 00 00 07 42");
    EXPECT_EQ(RecognizeAtr(full.data(), 15).cardType, ctUnknown);
    const Bytes pay = FromHex("3B F9 13 00 00 81 31 F0 45 4E 42 55 03 00 03 20 04 03 99");
    EXPECT_EQ(RecognizeAtr(pay.data(), 18).cardType, ctUnknown);
}

struct FactoryCase {
    std::uint8_t code;
    bool blanks;
    const std::type_info* type; // nullptr: no object
    std::uint8_t pad;
};

// Catches: a type code mapped to the wrong family (FlashKey-1 and PAYCARD-RSA1 are TX-742 descendants
// with their own class), an object for a code without a family, the "-s" padding lost or given to a
// family other than the Keybox, the reader not chosen, or an object that raises on failures.
TEST(CreateCardForType, FamilyPerCode)
{
    const FactoryCase cases[] = {
        {ctUnknown, false, nullptr, 0},
        {ctKeyboxV2, false, &typeid(TCardKeyboxV2), 0x00},
        {ctKeyboxV2, true, &typeid(TCardKeyboxV2), 0x20},
        {ctKeyboxV4, true, nullptr, 0},
        {ct615, true, &typeid(TCard615), 0x00},
        {ct742, true, &typeid(TCard742), 0xFF},
        {ct742m, false, &typeid(TCard742m), 0xFF},
        {ctFlash1, false, &typeid(TCardFlash1), 0xFF},
        {ctPay1, true, &typeid(TCardPay1), 0xFF},
        {8, false, nullptr, 0},
    };
    FakePcsc pcsc;
    for (const FactoryCase& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.code) + (c.blanks ? " -s" : ""));
        const std::unique_ptr<TCardWithPin> card = CreateCardForType(c.code, "Reader 7", c.blanks);
        if (!c.type) {
            EXPECT_EQ(card, nullptr);
            continue;
        }
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(typeid(*card), *c.type);
        EXPECT_EQ(card->PadByte(), c.pad);
        EXPECT_EQ(card->FReaderName, "Reader 7");
        EXPECT_FALSE(card->FRaiseOnError);
        EXPECT_FALSE(card->HasCardHandle()) << "the factory must not connect";
    }
}

} // namespace
