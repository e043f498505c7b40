// Readers with a keypad: what the card layer learns of a reader, the command templates it gives the
// reader for each family, and how it reads the reader's answers. Against the fake PC/SC stack, whose
// reader control codes a small keypad reader of this file answers.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "card/PinPad.h"
#include "card/SupportedCard.h"
#include "fakes/FakePcsc.h"

using fake::Bytes;
using fake::FromHex;
using fake::ToHex;

namespace {

constexpr const char* kReader = "Keypad Reader 0";
constexpr std::uint32_t kVerify = 0x42330006;
constexpr std::uint32_t kModify = 0x42330007;
constexpr std::uint32_t kPinProperties = 0x4233000A;
constexpr std::uint32_t kTlvProperties = 0x42330012;

// The feature list of a reader with a keypad: VERIFY, MODIFY and both property requests.
const char* const kFullList = "06 04 42 33 00 06  07 04 42 33 00 07  0A 04 42 33 00 0A  12 04 42 33 00 12";

// A reader's answers to its control codes: the feature list, the two property answers, and what the
// keypad answers to a code change (the status word the reader or the card gave).
struct TKeypadReader {
    std::string list = kFullList;
    std::string pinProperties = "00 00 02 00";
    std::string tlvProperties = "06 01 04  07 01 08  0B 02 E6 08  0C 02 31 34";
    std::string modifyAnswer = "90 00";
    std::vector<Bytes> structures; // every structure the keypad was given
    int listRequests = 0;

    pcsc::Result Answer(std::uint32_t code, const Bytes& input, Bytes& output)
    {
        if (code == pcsc::kIoctlGetFeatureRequest) {
            ++listRequests;
            output = FromHex(list);
        } else if (code == kPinProperties) {
            output = FromHex(pinProperties);
        } else if (code == kTlvProperties) {
            output = FromHex(tlvProperties);
        } else if (code == kModify) {
            structures.push_back(input);
            output = FromHex(modifyAnswer);
        } else {
            return pcsc::kEUnsupportedFeature;
        }
        return pcsc::kSuccess;
    }
};

class PinPadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv(pinpad::kNoPinPadVariable);
        pcsc.AddReader(kReader);
        pcsc.InsertCard(kReader, "3B 02 14 50");
        pcsc.SetControlHandler(
            kReader, [this](std::uint32_t code, const Bytes& in, Bytes& out) { return reader.Answer(code, in, out); });
    }
    void TearDown() override { unsetenv(pinpad::kNoPinPadVariable); }

    template <class T>
    std::unique_ptr<T> Open(std::unique_ptr<T> card)
    {
        card->SetReader(kReader);
        EXPECT_TRUE(card->ConnectCard());
        return card;
    }

    pinpad::ReaderFeatures Features(pcsc::IPcsc& seam)
    {
        pcsc::Context ctx = 0;
        EXPECT_EQ(seam.EstablishContext(pcsc::kScopeUser, ctx), pcsc::kSuccess);
        pcsc::Handle card = 0;
        std::uint32_t protocol = 0;
        EXPECT_EQ(seam.Connect(ctx, kReader, pcsc::kShareDirect, 0, card, protocol), pcsc::kSuccess);
        const pinpad::ReaderFeatures features = pinpad::Discover(seam, card);
        seam.Disconnect(card, pcsc::kLeaveCard);
        seam.ReleaseContext(ctx);
        return features;
    }

    TKeypadReader reader;
    FakePcsc pcsc;
};

// Catches: a feature or property misread (byte order of the control codes and of the properties),
// the limits or the display lost, or a short, malformed or lying answer believed: a keypad offered
// where the reader cannot be trusted with the codes.
TEST_F(PinPadTest, DiscoveryBelievesOnlyWhatHoldsTogether)
{
    struct Case {
        const char* name;
        const char* list;
        const char* pinProperties;
        const char* tlvProperties;
        bool modify, verify, display;
        int minLength, maxLength, vendorId, productId;
    };
    const Case cases[] = {
        {"keypad", kFullList, "00 00 02 00", "06 01 04  07 01 08  0B 02 E6 08  0C 02 31 34", true, true, false, 4, 8,
         0x08E6, 0x3431},
        {"display and narrower limits", kFullList, "10 02 07 0F", "06 01 06  07 01 0C", true, true, true, 6, 8, -1, -1},
        {"no feature list", "", "", "", false, false, false, 4, 8, -1, -1},
        {"verify only", "06 04 42 33 00 06", "", "", false, true, false, 4, 8, -1, -1},
        {"record of another length skipped", "07 05 42 33 00 07 00  06 04 42 33 00 06", "", "", false, true, false, 4,
         8, -1, -1},
        {"record cut short", "06 04 42 33 00 06  07 04 42 33", "", "", false, true, false, 4, 8, -1, -1},
        {"code 0 is no feature", "07 04 00 00 00 00", "", "", false, false, false, 4, 8, -1, -1},
        {"the list's own request is no feature", "07 04 42 00 0D 48", "", "", false, false, false, 4, 8, -1, -1},
        {"short pin properties", kFullList, "10 02 07", "", true, true, false, 4, 8, -1, -1},
        {"property of a wrong length skipped", kFullList, "", "07 02 06 00  06 01 05  0B 01 E6", true, true, false, 5,
         8, -1, -1},
        {"minimum above maximum", kFullList, "", "06 01 09  07 01 05", false, false, false, 9, 5, -1, -1},
        {"maximum below what the dialogs allow", kFullList, "", "07 01 03", false, false, false, 4, 3, -1, -1},
        {"known to lie 076B:3031", kFullList, "", "0B 02 6B 07  0C 02 31 30", false, false, false, 4, 8, 0x076B,
         0x3031},
        {"known to lie 076B:6632", kFullList, "", "0B 02 6B 07  0C 02 32 66", false, false, false, 4, 8, 0x076B,
         0x6632},
        {"other model of that maker", kFullList, "", "0B 02 6B 07  0C 02 33 30", true, true, false, 4, 8, 0x076B,
         0x3033},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reader.list = c.list;
        reader.pinProperties = c.pinProperties;
        reader.tlvProperties = c.tlvProperties;
        const pinpad::ReaderFeatures f = Features(pcsc);
        EXPECT_EQ(f.KeypadModify(), c.modify);
        EXPECT_EQ(f.KeypadVerify(), c.verify);
        EXPECT_EQ(f.HasDisplay(), c.display);
        EXPECT_EQ(f.MinLength(), c.minLength);
        EXPECT_EQ(f.MaxLength(), c.maxLength);
        EXPECT_EQ(f.vendorId, c.vendorId);
        EXPECT_EQ(f.productId, c.productId);
    }
}

// Catches: a reader's features read over a connection that claims its token or needs one (a reader
// without a token, a token another program holds), or a connection left open.
TEST_F(PinPadTest, ReaderFeaturesByNameOverADirectConnection)
{
    pcsc.RemoveCard(kReader);
    pcsc::Context ctx = 0;
    ASSERT_EQ(pcsc.EstablishContext(pcsc::kScopeUser, ctx), pcsc::kSuccess);
    pcsc::Result result = 1;
    const pinpad::ReaderFeatures f = pinpad::DiscoverReader(pcsc, ctx, kReader, result);
    EXPECT_EQ(result, pcsc::kSuccess);
    EXPECT_TRUE(f.KeypadModify());
    ASSERT_EQ(pcsc.Connects().size(), 1u);
    EXPECT_EQ(pcsc.Connects()[0].shareMode, pcsc::kShareDirect);
    EXPECT_EQ(pcsc.OpenHandles(), 0);
    ASSERT_EQ(pcsc.Disconnects().size(), 1u);
    EXPECT_EQ(pcsc.Disconnects()[0].disposition, pcsc::kLeaveCard);

    const pinpad::ReaderFeatures none = pinpad::DiscoverReader(pcsc, ctx, "No Such Reader", result);
    EXPECT_EQ(result, pcsc::kEUnknownReader);
    EXPECT_FALSE(none.KeypadModify());
    pcsc.ReleaseContext(ctx);
}

// Catches: the holder's switch ignored (the keypad used on a reader the holder turned off), or "0"
// taken as turning it off.
TEST_F(PinPadTest, EnvironmentTurnsTheKeypadOff)
{
    const struct {
        const char* value;
        bool keypad;
    } cases[] = {{nullptr, true}, {"1", false}, {"yes", false}, {"0", true}, {"", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            setenv(pinpad::kNoPinPadVariable, c.value, 1);
        else
            unsetenv(pinpad::kNoPinPadVariable);
        auto card = Open(std::make_unique<TCard742>());
        EXPECT_EQ(card->KeypadAvailable(), c.keypad);
        // The features are still told (for the reader's description); only the keypad is not used.
        EXPECT_EQ(card->ReaderFeatures().modifyPinDirect, kModify);
    }
}

// Catches: a structure field in the wrong place or byte order (timeouts, format, block, offsets, the
// limits, confirmation, validation, messages, language, the template's length), for a reader without
// and with a display.
TEST_F(PinPadTest, ModifyStructureBytes)
{
    const std::string blocks = " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
    auto card = Open(std::make_unique<TCardKeyboxV2>(false));
    ASSERT_TRUE(card->ChangePinOnKeypad());
    reader.pinProperties = "10 02 07 0F"; // two lines of 16 characters; own time after the first key
    reader.tlvProperties = "06 01 06";
    card = Open(std::make_unique<TCardKeyboxV2>(false));
    ASSERT_TRUE(card->ChangePinOnKeypad());
    ASSERT_EQ(reader.structures.size(), 2u);
    EXPECT_EQ(ToHex(reader.structures[0]), "1E 1E 82 08 00 00 08 08 04 03 02 00 19 04 00 01 02 00 00 00 15 00 00 00 "
                                           "80 24 00 05 10"
                                               + blocks);
    EXPECT_EQ(ToHex(reader.structures[1]), "1E 0F 82 08 00 00 08 08 06 03 02 03 19 04 00 01 02 00 00 00 15 00 00 00 "
                                           "80 24 00 05 10"
                                               + blocks);
}

// Catches: a family's template built with another family's pad byte or reference, the unblock code not
// taken as the current code of the unblock, the blanks of "-s" lost, or a code sent through the
// computer (a Transmit) instead of the reader.
TEST_F(PinPadTest, EveryFamilyGivesItsCommandToTheKeypad)
{
    struct Family {
        const char* name;
        std::function<std::unique_ptr<TCardWithPin>()> make;
        const char* pad;
    };
    const Family families[] = {
        {"Keybox", [] { return std::make_unique<TCardKeyboxV2>(false); }, "00"},
        {"Keybox -s", [] { return std::make_unique<TCardKeyboxV2>(true); }, "20"},
        {"615", [] { return std::make_unique<TCard615>(); }, "00"},
        {"742", [] { return std::make_unique<TCard742>(); }, "FF"},
        {"Flash1", [] { return std::make_unique<TCardFlash1>(); }, "FF"},
        {"Pay1", [] { return std::make_unique<TCardPay1>(); }, "FF"},
        {"742m", [] { return std::make_unique<TCard742m>(); }, "FF"},
    };
    struct Operation {
        const char* name;
        bool (TCardWithPin::*run)();
        const char* header;
    };
    const Operation operations[] = {
        {"PIN change", &TCardWithPin::ChangePinOnKeypad, "80 24 00 05 10"},
        {"unblock-code change", &TCardWithPin::ChangePukOnKeypad, "80 24 00 06 10"},
        {"unblock", &TCardWithPin::UnblockPinOnKeypad, "80 24 01 06 10"},
    };
    for (const Family& family : families) {
        for (const Operation& op : operations) {
            SCOPED_TRACE(std::string(family.name) + ", " + op.name);
            reader.structures.clear();
            auto card = family.make();
            card->SetReader(kReader);
            ASSERT_TRUE(card->ConnectCard());
            pcsc.ClearRecords();
            EXPECT_TRUE(((*card).*op.run)());
            ASSERT_EQ(reader.structures.size(), 1u);
            std::string apdu = op.header;
            for (int i = 0; i < 16; ++i)
                apdu += std::string(" ") + family.pad;
            const Bytes& s = reader.structures[0];
            ASSERT_EQ(s.size(), 24u + 21u);
            EXPECT_EQ(ToHex(Bytes(s.begin() + 24, s.end())), apdu);
            EXPECT_EQ(s[5], 0x00); // the current code (or the unblock code) into the first block
            EXPECT_EQ(s[6], 0x08); // the new one into the second
            EXPECT_EQ(s[9], 0x03); // current code asked for, new one confirmed
            EXPECT_TRUE(pcsc.Sent().empty());
        }
    }
}

// Catches: a reader's or card's answer read wrong: a time-out, cancel, mismatch or length answer taken
// for success or lost, the card's 63Cx / 6983 not passed on, a reader that answers nothing taken as
// success, or a failed control call not reported.
TEST_F(PinPadTest, AnswersOfTheKeypad)
{
    struct Case {
        const char* answer;
        pcsc::Result control;
        bool ok;
        std::uint32_t lastResult;
        std::uint16_t lastSW;
        pinpad::KeypadOutcome outcome;
    };
    const Case cases[] = {
        {"90 00", pcsc::kSuccess, true, 0, 0x9000, pinpad::KeypadOutcome::Done},
        {"64 00", pcsc::kSuccess, false, CARD_E_STATUS, 0x6400, pinpad::KeypadOutcome::TimedOut},
        {"64 01", pcsc::kSuccess, false, CARD_E_STATUS, 0x6401, pinpad::KeypadOutcome::Cancelled},
        {"64 02", pcsc::kSuccess, false, CARD_E_STATUS, 0x6402, pinpad::KeypadOutcome::CodesDiffer},
        {"64 03", pcsc::kSuccess, false, CARD_E_STATUS, 0x6403, pinpad::KeypadOutcome::LengthOutside},
        {"63 C2", pcsc::kSuccess, false, CARD_E_STATUS, 0x63C2, pinpad::KeypadOutcome::CardRefused},
        {"69 83", pcsc::kSuccess, false, CARD_E_STATUS, 0x6983, pinpad::KeypadOutcome::CardRefused},
        {"", pcsc::kSuccess, false, CARD_E_RESPONSE_LENGTH, SW_NONE, pinpad::KeypadOutcome::CardRefused},
        {"90", pcsc::kSuccess, false, CARD_E_RESPONSE_LENGTH, SW_NONE, pinpad::KeypadOutcome::CardRefused},
        {"", pcsc::kENotTransacted, false, pcsc::kENotTransacted, SW_NONE, pinpad::KeypadOutcome::CardRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.answer) + " / " + std::to_string(c.control));
        reader.modifyAnswer = c.answer;
        if (c.control != pcsc::kSuccess)
            pcsc.SetControlHandler(kReader, [&](std::uint32_t code, const Bytes& in, Bytes& out) {
                return code == kModify ? c.control : reader.Answer(code, in, out);
            });
        auto card = Open(std::make_unique<TCard615>());
        EXPECT_EQ(card->ChangePinOnKeypad(), c.ok);
        EXPECT_EQ(card->FLastResult, c.lastResult);
        EXPECT_EQ(card->FLastSW, c.lastSW);
        if (c.lastSW != SW_NONE) {
            EXPECT_EQ(pinpad::ClassifyKeypadAnswer(c.lastSW), c.outcome);
        }
    }
}

// Catches: the keypad asked for where it is not available (a reader without the feature, a token of no
// known family, no connection), or the reader asked for its features again within one connection.
TEST_F(PinPadTest, KeypadOnlyWhereAvailableAndAskedOncePerConnection)
{
    auto card = Open(std::make_unique<TCard742>());
    EXPECT_TRUE(card->KeypadAvailable());
    EXPECT_TRUE(card->ChangePinOnKeypad());
    EXPECT_TRUE(card->ChangePukOnKeypad());
    EXPECT_EQ(reader.listRequests, 1);
    ASSERT_TRUE(card->ConnectCard());
    EXPECT_TRUE(card->KeypadAvailable());
    EXPECT_EQ(reader.listRequests, 2);

    auto unknown = Open(std::make_unique<TCardWithPin>());
    EXPECT_FALSE(unknown->KeypadAvailable());
    EXPECT_FALSE(unknown->ChangePinOnKeypad());
    EXPECT_EQ(unknown->FLastResult, pcsc::kEUnsupportedFeature);

    reader.list = "";
    auto plain = Open(std::make_unique<TCard742>());
    EXPECT_FALSE(plain->KeypadAvailable());
    EXPECT_FALSE(plain->UnblockPinOnKeypad());
    EXPECT_EQ(plain->FLastResult, pcsc::kEUnsupportedFeature);
    EXPECT_EQ(plain->FLastSW, SW_NONE);

    TCard742 unconnected;
    EXPECT_FALSE(unconnected.KeypadAvailable());
    EXPECT_EQ(reader.structures.size(), 2u);
}

// Catches: the set-PIN after the administrator's response given to the keypad with the wrong counter,
// place or entries (the new PIN alone, confirmed), or the challenge spent on a reader without a keypad.
TEST_F(PinPadTest, UnblockByResponseTakesTheNewPinFromTheKeypad)
{
    const std::array<std::uint8_t, 8> response{};
    auto card = Open(std::make_unique<TCard742>());
    pcsc.Expect("00 82 00 11 08 *", "90 00");
    pcsc.Expect("80 F2 80 05 00", "00 00 00 00 00 10 00 53 00 00 90 00");
    pcsc.Expect("00 A4 00 00 02 3F 00 00", "90 00");
    EXPECT_TRUE(card->UnblockPinByResponseOnKeypad(response));
    ASSERT_EQ(reader.structures.size(), 1u);
    EXPECT_EQ(ToHex(reader.structures[0]), "1E 1E 82 08 00 00 02 08 04 01 02 00 19 04 01 02 00 00 00 00 0F 00 00 00 "
                                           "80 F4 01 05 0A 05 55 FF FF FF FF FF FF FF FF");

    reader.list = "";
    auto plain = Open(std::make_unique<TCard742>());
    pcsc.ClearRecords();
    EXPECT_FALSE(plain->UnblockPinByResponseOnKeypad(response));
    EXPECT_EQ(plain->FLastResult, pcsc::kEUnsupportedFeature);
    EXPECT_TRUE(pcsc.Sent().empty());
}

} // namespace
