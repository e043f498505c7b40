// The PIN-bearing card, the six families and the result messages, against the fake PC/SC stack.
// Test codes are never printed: failures show lengths and headers only.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "card/StatusWords.h"
#include "card/SupportedCard.h"
#include "common/Hex.h"
#include "fakes/FakePcsc.h"

using fake::Bytes;
using fake::FromHex;
using fake::ToHex;

namespace {

constexpr const char* kReader = "Smart Card Reader 0";
constexpr const char* kTokenReader = "Token Reader 0";

// A token that answers commands from a table (exact command hex -> response hex); anything else 6A 82.
using Answers = std::map<std::string, std::string>;

class SupportedCardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* r : {kReader, kTokenReader}) {
            pcsc.AddReader(r);
            pcsc.InsertCard(r, "3B 02 14 50");
        }
    }

    template <class T>
    std::unique_ptr<T> Open(std::unique_ptr<T> card, const char* reader = kReader)
    {
        card->SetReader(reader);
        EXPECT_TRUE(card->ConnectCard());
        pcsc.ClearRecords();
        return card;
    }

    void Answer(Answers answers, const char* reader = kReader)
    {
        pcsc.SetCardHandler(reader, [answers = std::move(answers)](const Bytes& cmd) {
            const auto it = answers.find(ToHex(cmd));
            return FromHex(it == answers.end() ? "6A 82" : it->second);
        });
    }

    std::vector<std::string> SentHex() const
    {
        std::vector<std::string> out;
        for (const Bytes& b : pcsc.Sent())
            out.push_back(ToHex(b));
        return out;
    }

    FakePcsc pcsc;
};

struct Family {
    const char* name;
    std::function<std::unique_ptr<TCardWithPin>()> make;
    std::uint8_t pad;
    std::uint8_t responseRef;
};

const std::vector<Family>& Families()
{
    static const std::vector<Family> families = {
        {"plain", [] { return std::make_unique<TCardWithPin>(); }, 0x00, 0x00},
        {"KeyboxV2", [] { return std::make_unique<TCardKeyboxV2>(false); }, 0x00, 0x11},
        {"KeyboxV2 blanks", [] { return std::make_unique<TCardKeyboxV2>(true); }, 0x20, 0x11},
        {"615", [] { return std::make_unique<TCard615>(); }, 0x00, 0x17},
        {"742", [] { return std::make_unique<TCard742>(); }, 0xFF, 0x11},
        {"742m", [] { return std::make_unique<TCard742m>(); }, 0xFF, 0x11},
        {"Flash1", [] { return std::make_unique<TCardFlash1>(); }, 0xFF, 0x11},
        {"Pay1", [] { return std::make_unique<TCardPay1>(); }, 0xFF, 0x08},
    };
    return families;
}

std::string Hex2(unsigned v) { return HexValue(v & 0xFF, 2); }

// The 8 code bytes a command must carry for this code and pad byte.
std::string CodeHex(const std::string& code, std::uint8_t pad)
{
    std::string out;
    for (std::size_t i = 0; i < 8; ++i)
        out += " " + Hex2(i < code.size() ? static_cast<unsigned char>(code[i]) : pad);
    return out;
}

// ---------------------------------------------------------------------------------------------------------

// Catches: a family padding codes with the wrong byte, cutting them wrong, or using the wrong reference
// or P1 in the change and unblock commands.
TEST_F(SupportedCardTest, CodeCommandsPadAndCutByFamily)
{
    struct Op {
        const char* header;
        std::function<bool(TCardWithPin&, const std::string&, const std::string&)> run;
    };
    const Op ops[] = {
        {"80 24 00 05 10", [](TCardWithPin& c, auto& a, auto& b) { return c.ChangePin(a, b); }},
        {"80 24 00 06 10", [](TCardWithPin& c, auto& a, auto& b) { return c.ChangePuk(a, b); }},
        {"80 24 01 06 10", [](TCardWithPin& c, auto& a, auto& b) { return c.UnblockPin(a, b); }},
    };
    const std::pair<std::string, std::string> codes[] = {
        {"1234", "5678"},
        {"1234567890", ""},               // cut to 8; an empty code is 8 pad bytes
        {"\xCF\xC8\xCD\x31", "abcdefgh"}, // code page 1251 bytes travel unchanged
    };
    for (const Family& f : Families()) {
        for (const Op& op : ops) {
            for (const auto& [first, second] : codes) {
                SCOPED_TRACE(std::string(f.name) + " " + op.header + " lengths " + std::to_string(first.size()) + "/"
                             + std::to_string(second.size()));
                auto card = Open(f.make());
                // The fake hides code bytes in its mismatch messages.
                pcsc.Expect(std::string(op.header) + CodeHex(first, f.pad) + CodeHex(second, f.pad), "90 00");
                EXPECT_TRUE(op.run(*card, first, second));
                pcsc.VerifyScript();
            }
        }
    }
}

// Catches: a tries query on the wrong reference (the response key differs by family) or a failed query
// not reading -1.
TEST_F(SupportedCardTest, TriesQueriesUseTheFamilysReferences)
{
    for (const Family& f : Families()) {
        SCOPED_TRACE(f.name);
        auto card = Open(f.make());
        pcsc.Expect("80 F2 00 05 01", "53 90 00");
        pcsc.Expect("80 F2 00 06 01", "A0 90 00");
        pcsc.Expect("80 F2 00 " + Hex2(f.responseRef) + " 01", "FF 90 00");
        pcsc.Expect("80 F2 00 05 01", "6A 88");
        EXPECT_EQ(card->GetPinTries(), 0x53);
        EXPECT_EQ(card->GetPukTries(), 0xA0);
        EXPECT_EQ(card->GetResponseTries(), 0xFF);
        EXPECT_EQ(card->GetPinTries(), -1);
        pcsc.VerifyScript();
    }
}

// Catches: the base operations sending commands, or SelectDataArea not going through the family's own
// selection.
TEST_F(SupportedCardTest, BaseBehaviourOfThePlainCard)
{
    auto card = Open(std::make_unique<TCardWithPin>());
    EXPECT_TRUE(card->SelectApplication());
    EXPECT_TRUE(card->SelectDataArea());
    int version = 0, size = 0, capacity = 0;
    EXPECT_TRUE(card->GetContainerInfo(version, size, capacity));
    EXPECT_EQ(version, -1);
    EXPECT_EQ(size, -1);
    EXPECT_EQ(capacity, -1);
    std::string model;
    card->GetModelName(model);
    EXPECT_EQ(model, "<unknown>");
    EXPECT_TRUE(pcsc.Sent().empty());

    auto keybox = Open(std::make_unique<TCardKeyboxV2>(false));
    pcsc.Expect("00 A4 08 00 02 DF 42 00", "6A 82");
    EXPECT_FALSE(keybox->SelectDataArea());
}

// ---------------------------------------------------------------------------------------------------------
// Unblock by the administrator's response

struct CrCase {
    const char* record; // information record of the PIN (data + SW)
    std::uint8_t counter;
    bool selectsMf;
};

// Catches: wrong counter arithmetic (FF must become EE), or the master-file selection sent or skipped on
// the wrong flag.
TEST_F(SupportedCardTest, UnblockByResponseRewritesTheCounter)
{
    const CrCase cases[] = {
        {"00 00 00 00 00 00 00 53 90 00", 0x55, false}, {"00 00 00 00 00 00 00 30 90 00", 0x33, false},
        {"00 00 00 00 00 00 00 00 90 00", 0x00, false}, {"00 00 00 00 00 00 00 FF 90 00", 0xEE, false},
        {"00 00 00 00 00 00 00 F2 90 00", 0xEE, false}, {"00 00 00 00 00 10 00 35 90 00", 0x33, true},
        {"00 00 00 00 00 FF 00 35 90 00", 0x33, true},
    };
    const std::array<std::uint8_t, 8> response = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const CrCase& c : cases) {
        SCOPED_TRACE(c.record);
        auto card = Open(std::make_unique<TCard742>());
        pcsc.Expect("00 82 00 11 08 01 02 03 04 05 06 07 08", "90 00");
        pcsc.Expect("80 F2 80 05 00", c.record);
        if (c.selectsMf)
            pcsc.Expect("00 A4 00 00 02 3F 00 00", "6A 82"); // its failure does not stop the unblock
        pcsc.Expect("80 F4 01 05 0A *", "90 00");
        EXPECT_TRUE(card->UnblockPinByResponse(response, "4321"));
        pcsc.VerifyScript();
        const auto sent = pcsc.Sent();
        ASSERT_EQ(sent.size(), c.selectsMf ? 4u : 3u);
        const Bytes expected = FromHex("80 F4 01 05 0A 05 " + Hex2(c.counter) + CodeHex("4321", 0xFF));
        EXPECT_TRUE(sent.back() == expected) << "set-PIN command differs (length " << sent.back().size() << ")";
    }
}

// Catches: the unblock going on after a rejected response or a failed record read, or using the wrong
// key reference.
TEST_F(SupportedCardTest, UnblockByResponseStopsAtTheFirstFailure)
{
    const std::array<std::uint8_t, 8> response = {};
    auto pay = Open(std::make_unique<TCardPay1>());
    pcsc.Expect("00 82 00 08 08 *", "63 C2");
    EXPECT_FALSE(pay->UnblockPinByResponse(response, "1234"));
    EXPECT_EQ(pay->FLastSW, 0x63C2);
    EXPECT_EQ(pcsc.Sent().size(), 1u);

    auto c615 = Open(std::make_unique<TCard615>());
    pcsc.Expect("00 82 00 17 08 *", "90 00");
    pcsc.Expect("80 F2 80 05 00", "6A 88");
    EXPECT_FALSE(c615->UnblockPinByResponse(response, "1234"));
    EXPECT_EQ(pcsc.Sent().size(), 2u);

    auto keybox = Open(std::make_unique<TCardKeyboxV2>(true));
    pcsc.Expect("00 82 00 11 08 *", "90 00");
    pcsc.Expect("80 F2 80 05 00", "00 00 00 00 00 00 00 33 90 00");
    pcsc.Expect("80 F4 01 05 0A *", "69 83");
    EXPECT_FALSE(keybox->UnblockPinByResponse(response, "12345678901"));
    EXPECT_EQ(keybox->FLastSW, 0x6983);
    const Bytes expected = FromHex("80 F4 01 05 0A 05 33" + CodeHex("12345678", 0x20));
    EXPECT_TRUE(pcsc.Sent().back() == expected) << "length " << pcsc.Sent().back().size();
}

// Catches: a PIN information record too short to hold the tries counter read as counter 00 and written
// into the token as "not active", or a failure the dialog reports as anything but a lost connection.
TEST_F(SupportedCardTest, UnblockByResponseRefusesAShortRecord)
{
    const std::array<std::uint8_t, 8> response = {};
    for (const char* record : {"90 00", "00 00 00 00 00 10 90 00", "00 00 00 00 00 10 00 90 00"}) {
        SCOPED_TRACE(record);
        auto card = Open(std::make_unique<TCard742>());
        pcsc.Expect("00 82 00 11 08 *", "90 00");
        pcsc.Expect("80 F2 80 05 00", record);
        EXPECT_FALSE(card->UnblockPinByResponse(response, "1234"));
        pcsc.VerifyScript();
        EXPECT_EQ(pcsc.Sent().size(), 2u);
        EXPECT_EQ(card->FLastResult, CARD_E_RESPONSE_LENGTH);
        EXPECT_EQ(CardResultMessage(card->FLastSW, "отклик"), "Ошибка работы с картой, проблема подключения");
        EXPECT_FALSE(IsWrongCodeStatus(card->FLastSW));
    }
}

// ---------------------------------------------------------------------------------------------------------
// Token version

// Catches: wrong trimming of the version text, the leading "0" kept, or a query sent to a reader that is
// not a USB token.
TEST_F(SupportedCardTest, TokenVersionText)
{
    const std::pair<std::string, std::string> cases[] = {
        {"20 76 65 72 20 30 31 2E 32 35 20 90 00", "RX-742F v1.25"}, // " ver 01.25 "
        {"32 2E 30 90 00", "RX-742F v2.0"},                          // "2.0"
        {"30 90 00", "RX-742F v"},                                   // "0"
        {"00 0D 56 20 31 2E 30 0A 00 90 00", "RX-742F v1.0"},        // control bytes trimmed
        {"90 00", "RX-742F v"},
        {"6A 82", ""},
    };
    for (const auto& [answer, text] : cases) {
        SCOPED_TRACE(answer);
        auto card = Open(std::make_unique<TCard742>(), kTokenReader);
        pcsc.Expect("80 3F 80 01 00", answer);
        std::string version = "stale";
        card->GetTokenVersion(version);
        EXPECT_EQ(version, text);
        pcsc.VerifyScript();
    }
    auto card = Open(std::make_unique<TCard742>(), kReader);
    std::string version = "stale";
    card->GetTokenVersion(version);
    EXPECT_EQ(version, "");
    EXPECT_TRUE(pcsc.Sent().empty());
}

// ---------------------------------------------------------------------------------------------------------
// Selection

// Catches: the recovery command sent for other status words than 6988, or the 742m selection altered
// (its length byte is deliberately one short).
TEST_F(SupportedCardTest, FamilySelections)
{
    struct Case {
        const char* name;
        std::function<std::unique_ptr<TCardWithPin>()> make;
        std::vector<std::pair<std::string, std::string>> script;
        bool result;
    };
    const std::string mf = "00 A4 00 00 02 3F 00 00";
    const std::string reset = "80 7A 01 00 08 00 00 00 00 00 00 00 00";
    const std::string app742m = "00 A4 04 00 07 FA 51 52 54 44 53 32 44";
    const std::string df42 = "00 A4 08 00 02 DF 42 00";
    const auto k742 = [] { return std::make_unique<TCard742>(); };
    const auto k742m = [] { return std::make_unique<TCard742m>(); };
    const Case cases[] = {
        {"742 ok", k742, {{mf, "90 00"}}, true},
        {"742 6988 recovered", k742, {{mf, "69 88"}, {reset, "6A 82"}, {mf, "90 00"}}, true},
        {"742 6988 twice", k742, {{mf, "69 88"}, {reset, "90 00"}, {mf, "69 88"}}, false},
        {"742 6A82", k742, {{mf, "6A 82"}}, false},
        {"Pay1 6988",
         [] { return std::make_unique<TCardPay1>(); },
         {{mf, "69 88"}, {reset, "90 00"}, {mf, "90 00"}},
         true},
        {"742m asks for reset", k742m, {{app742m, "02 90 00"}, {reset, "6A 82"}}, true},
        {"742m plain", k742m, {{app742m, "01 90 00"}}, true},
        {"742m no data", k742m, {{app742m, "90 00"}}, true},
        {"742m fails", k742m, {{app742m, "6A 82"}}, false},
        {"KeyboxV2", [] { return std::make_unique<TCardKeyboxV2>(false); }, {{df42, "90 00"}}, true},
        {"615 fails", [] { return std::make_unique<TCard615>(); }, {{df42, "6A 82"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto card = Open(c.make());
        for (const auto& [cmd, resp] : c.script)
            pcsc.Expect(cmd, resp);
        EXPECT_EQ(card->SelectApplication(), c.result);
        EXPECT_EQ(pcsc.Sent().size(), c.script.size());
        pcsc.VerifyScript();
    }
}

// Catches: the 742 data area selected without the master file first, or the result of the wrong command.
TEST_F(SupportedCardTest, Card742SelectDataArea)
{
    auto card = Open(std::make_unique<TCard742>());
    pcsc.Expect("00 A4 00 00 02 3F 00 00", "6A 82");
    pcsc.Expect("00 A4 04 00 0A FA 51 52 54 44 41 54 41 61 75", "90 00");
    EXPECT_TRUE(card->SelectDataArea());
    pcsc.VerifyScript();
}

// ---------------------------------------------------------------------------------------------------------
// Container information

// Catches: wrong container version or sizes, capacity without the free memory, or a failure reported as
// success.
TEST_F(SupportedCardTest, ContainerInfo)
{
    const std::string arcana = "80 30 00 00 12 00 00 41 72 63 61 6E 61 56 33 00 00 00 00 00 00 00 00";
    const std::string telm = "80 30 00 00 12 00 00 54 65 6C 6D 43 74 56 32 00 00 00 00 00 00 00 00";
    struct Case {
        const char* name;
        Answers answers;
        bool result;
        int version, size, capacity;
    };
    const Case cases742[] = {
        {"ArcanaV3", {{arcana, "04 00 00 07 90 00"}, {"80 40 00 00 04", "AA 00 10 00 90 00"}}, true, 3, 1024, 5120},
        {"TelmCtV2", {{telm, "02 00 00 00 90 00"}, {"80 40 00 00 04", "6A 82"}}, true, 2, 512, 512},
        {"none", {}, false, -1, -1, 77},
    };
    for (const Case& c : cases742) {
        SCOPED_TRACE(c.name);
        Answer(c.answers);
        auto card = Open(std::make_unique<TCard742>());
        int version = 77, size = 77, capacity = 77;
        EXPECT_EQ(card->GetContainerInfo(version, size, capacity), c.result);
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(capacity, c.capacity);
    }
    const std::string sel0201 = "00 A4 00 00 02 02 01 00";
    const Case casesKeybox[] = {
        {"V3", {{sel0201, "62 08 80 02 10 00 86 02 80 05 90 00"}}, true, 3, 4096, 4096},
        {"V2", {{sel0201, "62 08 80 02 08 00 86 02 0A 05 90 00"}}, true, 2, 2048, 2048},
        {"no attributes", {{sel0201, "62 04 80 02 01 00 90 00"}}, true, 2, 256, 256},
        {"missing", {}, false, -1, -1, -1},
    };
    for (const Case& c : casesKeybox) {
        SCOPED_TRACE(c.name);
        Answer(c.answers);
        auto card = Open(std::make_unique<TCardKeyboxV2>(false));
        int version = 77, size = 77, capacity = 77;
        EXPECT_EQ(card->GetContainerInfo(version, size, capacity), c.result);
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(capacity, c.capacity);
    }
    auto m = Open(std::make_unique<TCard742m>());
    int version = 77, size = 77, capacity = 77;
    EXPECT_FALSE(m->GetContainerInfo(version, size, capacity));
    EXPECT_EQ(version, -1);
    EXPECT_EQ(size, -1);
    EXPECT_TRUE(pcsc.Sent().empty());
}

// ---------------------------------------------------------------------------------------------------------
// Model designation

struct KeyboxToken {
    bool df42 = true;
    std::string os = "6A 82"; // answer to 80 F6 00 01 00
    bool f0202 = false, f0203 = false, f0204 = false;
    std::string r0201 = "6A 82"; // answer to the selection of 0201
    bool rec = false, ref8 = false;
};

Answers KeyboxAnswers(const KeyboxToken& t)
{
    Answers a;
    a["00 A4 08 00 02 DF 42 00"] = t.df42 ? "90 00" : "6A 82";
    a["80 F6 00 01 00"] = t.os;
    a["00 A4 00 00 02 02 02 00"] = t.f0202 ? "90 00" : "6A 82";
    a["00 A4 00 00 02 02 03 00"] = t.f0203 ? "90 00" : "6A 82";
    a["00 A4 00 00 02 02 04 00"] = t.f0204 ? "90 00" : "6A 82";
    a["00 A4 00 00 02 02 01 00"] = t.r0201;
    a["00 B0 84 08 01"] = t.rec ? "01 90 00" : "6B 00";
    a["80 F2 00 08 00"] = t.ref8 ? "33 90 00" : "6A 88";
    return a;
}

// Catches: a Keybox designation rule with a wrong condition, rules applied out of order (the last that
// holds wins), wrong rounding of the kilobytes, or the 0201 response read beyond what arrived.
TEST_F(SupportedCardTest, KeyboxV2ModelRules)
{
    const std::string os10 = "54 41 52 56 49 4B 31 30 90 00"; // "TARVIK10"
    const auto size = [](const char* hex) { return std::string("62 06 80 02 ") + hex + " 82 01 90 00"; };
    const auto size86 = [](const char* hex) {
        return std::string("62 0B 80 02 ") + hex + " 86 09 80 00 00 00 00 00 00 00 00 90 00";
    };
    struct Case {
        const char* name;
        KeyboxToken t;
        const char* model;
    };
    const Case cases[] = {
        {"DF42 missing", {.df42 = false}, "581204.310-??"},
        {"DF42 only", {}, "581204.310-02"},
        {"os10", {.os = os10}, "581204.310-01"},
        {"os10 longer text", {.os = "54 41 52 56 49 4B 31 30 31 90 00"}, "581204.310-02"},
        {"os10 with 0202", {.os = os10, .f0202 = true}, "581204.310-kmcpassive"},
        {"os10 never large", {.os = os10, .f0204 = true, .r0201 = size("30 D4")}, "581204.310-08"},
        {"0203 without 0204", {.f0203 = true}, "581204.310-03"},
        {"attr86 and rec", {.r0201 = size86("10 00"), .rec = true}, "581204.310-04"},
        {"rec and large", {.r0201 = size("10 00"), .rec = true}, "581204.310-06"},
        {"0204 small", {.f0204 = true}, "581204.310-08"},
        {"0204 size 4 is not large", {.f0204 = true, .r0201 = size("00 04")}, "581204.310-08"},
        {"0204 size 5 is large", {.f0204 = true, .r0201 = size("00 05")}, "581204.310-09"},
        {"0204 large", {.f0204 = true, .r0201 = size("10 00")}, "581204.310-09"},
        {"0203 0204 large kb 12.5 -> 12", {.f0203 = true, .f0204 = true, .r0201 = size("30 D4")}, "581204.310-10"},
        {"0203 0204 large kb 12.501 -> 13", {.f0203 = true, .f0204 = true, .r0201 = size("30 D5")}, "581204.310-18"},
        {"0203 0204 small", {.f0203 = true, .f0204 = true}, "581204.310-11"},
        {"rec large kb 13", {.r0201 = size("32 C8"), .rec = true}, "581204.310-13"},
        {"rec large kb 12.5 -> 12", {.r0201 = size("30 D4"), .rec = true}, "581204.310-06"},
        {"attr86 rec kb 13 no ref8", {.r0201 = size86("32 C8"), .rec = true}, "581204.310-16"},
        {"attr86 rec kb 13 ref8", {.r0201 = size86("32 C8"), .rec = true, .ref8 = true}, "581204.310-17"},
        {"attr86 anywhere", {.r0201 = "62 07 80 02 10 00 00 86 09 80 90 00", .rec = true}, "581204.310-04"},
        // The response is looked at whatever the outcome.
        {"failed 0201 still read", {.f0204 = true, .r0201 = "00 00 80 02 10 00 62 83"}, "581204.310-09"},
        // Bytes 4 and 5 missing: size 0, not the status word that follows the data.
        {"short 0201", {.f0204 = true, .r0201 = "62 04 80 02 90 00"}, "581204.310-08"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Answer(KeyboxAnswers(c.t));
        auto card = Open(std::make_unique<TCardKeyboxV2>(false));
        std::string model;
        card->GetModelName(model);
        EXPECT_EQ(model, c.model);
        EXPECT_EQ(pcsc.Sent().size(), c.t.df42 ? 8u : 1u);
    }
}

// Catches: TX-615 suffixes appended on the wrong answers or in the wrong order.
TEST_F(SupportedCardTest, Card615ModelRules)
{
    const std::string df42 = "00 A4 08 00 02 DF 42 00", tries = "80 F2 00 20 00", f0201 = "00 A4 00 00 02 02 01 00";
    struct Case {
        const char* name;
        Answers answers;
        const char* model;
        std::size_t commands;
    };
    const Case cases[] = {
        {"DF42 missing", {}, "581204.120-02", 1},
        {"not inited, partner file",
         {{df42, "90 00"}, {tries, "EE 90 00"}, {f0201, "62 06 80 02 00 84 90 00"}},
         "581204.120-02 patners",
         3},
        {"inited",
         {{df42, "90 00"}, {tries, "33 90 00"}, {f0201, "62 06 80 02 01 00 90 00"}},
         "581204.120-02 (inited)",
         3},
        {"inited, partner file",
         {{df42, "90 00"}, {tries, "0F 90 00"}, {f0201, "62 06 80 02 00 84 90 00"}},
         "581204.120-02 (inited) patners",
         3},
        {"tries fail, 0201 fails", {{df42, "90 00"}}, "581204.120-02", 3},
        {"0201 answer too short",
         {{df42, "90 00"}, {tries, "EE 90 00"}, {f0201, "62 06 80 02 00 90 00"}},
         "581204.120-02",
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Answer(c.answers);
        auto card = Open(std::make_unique<TCard615>());
        std::string model;
        card->GetModelName(model);
        EXPECT_EQ(model, c.model);
        EXPECT_EQ(pcsc.Sent().size(), c.commands);
    }
}

struct Token742 {
    bool rsa = true;
    bool pinQuery = true;          // 80 F2 00 05 00 after 00 A4 08 00 00
    std::string rsa0008 = "6A 82"; // selection answers
    bool dstu = true;
    std::string dstuRead = "6A 82";
    std::string dstu0008 = "6A 82";
    bool data = true;
    std::string data0017 = "6A 82";
};

// A selection answer carrying a file size in bytes 4 and 5.
std::string Sized(unsigned size) { return "62 06 80 02 " + Hex2(size >> 8) + " " + Hex2(size) + " 90 00"; }

Answers Answers742(const Token742& t)
{
    Answers a;
    const std::string rsa = "00 A4 04 00 08 FA 51 52 54 52 53 41 44";
    const std::string dstu = "00 A4 04 00 0A FA 51 52 54 53 47 34 31 34 35";
    const std::string data = "00 A4 04 00 0A FA 51 52 54 44 41 54 41 61 75";
    a[rsa] = t.rsa ? "90 00" : "6A 82";
    a["00 A4 08 00 00"] = "90 00";
    a["80 F2 00 05 00"] = t.pinQuery ? "33 90 00" : "6D 00";
    a[dstu] = t.dstu ? "90 00" : "6A 82";
    a[data] = t.data ? "90 00" : "6A 82";
    a["00 B0 84 00 04"] = t.dstuRead;
    // One token: the file 0008 answer depends on the application selected last, so the handler below
    // keeps track of it.
    a["rsa 0008"] = t.rsa0008;
    a["dstu 0008"] = t.dstu0008;
    a["data 0017"] = t.data0017;
    return a;
}

// Catches: a TX-742 designation from wrong a, b, c arithmetic, a v5or8/v8plus condition mixed up, or a
// number taken from a response that never carried it (a failed read must count as 0, not as the
// status word or the command left in the buffer).
TEST_F(SupportedCardTest, Card742ModelRules)
{
    struct Case {
        const char* name;
        Token742 t;
        const char* model;
    };
    const Case cases[] = {
        {"8/6/10", {.rsa0008 = Sized(2080), .dstu0008 = Sized(3072), .data0017 = Sized(10240)}, "583317.250-03"},
        {"4/4/18", {.rsa0008 = Sized(1040), .dstu0008 = Sized(2048), .data0017 = Sized(18432)}, "583317.250-04"},
        {"5/4/17", {.rsa0008 = Sized(1300), .dstu0008 = Sized(2048), .data0017 = Sized(17408)}, "583317.250-05"},
        {"8/6/11 t=05",
         {.rsa0008 = Sized(2080), .dstuRead = "05 00 00 00 90 00", .dstu0008 = Sized(3072), .data0017 = Sized(10752)},
         "583317.250-06"},
        {"8/6/11 t=08",
         {.rsa0008 = Sized(2080), .dstuRead = "08 00 00 00 90 00", .dstu0008 = Sized(3072), .data0017 = Sized(10752)},
         "583317.250-06"},
        {"8/6/11 t=07",
         {.rsa0008 = Sized(2080), .dstuRead = "07 00 00 00 90 00", .dstu0008 = Sized(3072), .data0017 = Sized(10752)},
         "583317.250-??"},
        {"c just below 10.5 KB",
         {.rsa0008 = Sized(2080), .dstu0008 = Sized(3072), .data0017 = Sized(10751)},
         "583317.250-03"},
        {"6/6 v8plus", {.rsa0008 = Sized(1560), .dstuRead = "09 90 00", .dstu0008 = Sized(3072)}, "583317.250-06 (v2)"},
        {"6/6 t=07", {.rsa0008 = Sized(1560), .dstuRead = "07 90 00", .dstu0008 = Sized(3072)}, "583317.250-??"},
        // A failed read leaves 6A in the buffer where t is read: that must not count as v8plus.
        {"6/6 read fails", {.rsa0008 = Sized(1560), .dstu0008 = Sized(3072)}, "583317.250-??"},
        {"8/6/10 without DSTU app", {.rsa0008 = Sized(2080), .dstu = false, .data0017 = Sized(10240)}, "583317.250-??"},
        {"PIN query fails",
         {.pinQuery = false, .rsa0008 = Sized(2080), .dstu0008 = Sized(3072), .data0017 = Sized(10240)},
         "583317.250-01"},
        // Sizes answered without their bytes 4 and 5 count 0 (the status word follows the data).
        {"short size answers", {.rsa0008 = "62 02 80 02 90 00", .dstu0008 = "62 03 80 02 00 90 00"}, "583317.250-??"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answers answers = Answers742(c.t);
        std::string current;
        pcsc.SetCardHandler(kReader, [&answers, &current](const Bytes& cmd) {
            std::string hex = ToHex(cmd);
            if (hex.rfind("00 A4 04 00", 0) == 0)
                current = hex.find("52 53 41 44") != std::string::npos   ? "rsa"
                          : hex.find("53 47 34 31") != std::string::npos ? "dstu"
                                                                         : "data";
            if (hex == "00 A4 00 00 02 00 08")
                hex = current + " 0008";
            else if (hex == "00 A4 00 00 02 00 17")
                hex = current + " 0017";
            const auto it = answers.find(hex);
            return FromHex(it == answers.end() ? "6A 82" : it->second);
        });
        auto card = Open(std::make_unique<TCard742>());
        std::string model;
        card->GetModelName(model);
        EXPECT_EQ(model, c.model);
    }
    auto m = Open(std::make_unique<TCard742m>());
    std::string model;
    m->GetModelName(model);
    EXPECT_EQ(model, "583317.250-1?");
    EXPECT_TRUE(pcsc.Sent().empty());
}

// ---------------------------------------------------------------------------------------------------------
// Result messages

// Catches: a wrong Russian text, the tries count missing or wrong, the default code name not used, or
// the first letter not upper-cased for Cyrillic names.
TEST(CardResultMessageTest, Texts)
{
    const struct {
        std::uint32_t status;
        const char* name;
        const char* text;
    } cases[] = {
        {0x63C2, "ПИН-код", "Неправильный ПИН-код. Осталось попыток - 2"},
        {0x63C0, "код разблокировки", "Неправильный код разблокировки. Осталось попыток - 0"},
        {0x63CE, "код разблокировки", "Неправильный код разблокировки. Осталось попыток - 14"},
        {0x63CF, "отклик", "Неправильный отклик"},
        {0x63C1, "", "Неправильный ключ или ПИН-код. Осталось попыток - 1"},
        {0x63CF, "", "Неправильный ключ или ПИН-код"},
        {0x6983, "код разблокировки", "Код разблокировки блокирован"},
        {0x6983, "ПИН-код", "ПИН-код блокирован"},
        {0x6983, "отклик", "Отклик блокирован"},
        {0x6983, "ёлка", "Ёлка блокирован"},
        {0x6983, "pin", "Pin блокирован"},
        {0x6983, "", "Ключ или ПИН-код блокирован"},
        {0x6A88, "ПИН-код", "Требуемые данные не найдены"},
        {0x1111, "ПИН-код", "Ошибка работы с картой, проблема подключения"},
        {0x0000, "", "Ошибка работы с картой, проблема подключения"},
        {0x12FF, "", "Ошибка работы с картой, проблема подключения"},
        {0x1300, "", "Ошибка работы с картой 1300"},
        {0x6A82, "ПИН-код", "Ошибка работы с картой 6A82"},
        {0x6A83, "ПИН-код", "Ошибка работы с картой 6A83"},
        {0x9000, "", "Ошибка работы с картой 9000"},
        {0x63D0, "ПИН-код", "Ошибка работы с картой 63D0"},
        {0x12345, "", "Ошибка работы с картой 12345"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CardResultMessage(c.status, c.name), c.text) << std::hex << c.status << " " << c.name;
}

// Catches: the wrong-code range taken too wide or too narrow.
TEST(CardResultMessageTest, WrongCodeStatus)
{
    for (const std::uint32_t sw : {0x63C0u, 0x63C5u, 0x63CFu})
        EXPECT_TRUE(IsWrongCodeStatus(sw)) << std::hex << sw;
    for (const std::uint32_t sw : {0x63D0u, 0x63BFu, 0x6983u, 0x9000u, 0u})
        EXPECT_FALSE(IsWrongCodeStatus(sw)) << std::hex << sw;
}

// ---------------------------------------------------------------------------------------------------------
// Code page 1251

// Catches: a Cyrillic code sent in UTF-8 instead of the token's single-byte code page, a lossy round
// trip, an unencodable character passing unnoticed, or the byte-wise reading ignoring its replacement.
TEST(Cp1251Test, Conversions)
{
    const std::pair<std::string, std::string> pairs[] = {
        {"ПИН-код", "\xCF\xC8\xCD-\xEA\xEE\xE4"},
        {"Ёё№€ «»", "\xA8\xB8\xB9\x88 \xAB\xBB"},
        {"Ґґ Її Єє", "\xA5\xB4 \xAF\xBF \xAA\xBA"},
        {"abc 123", "abc 123"},
    };
    for (const auto& [utf8, cp] : pairs) {
        bool ok = false;
        EXPECT_EQ(Utf8ToCp1251(utf8, &ok), cp) << "length " << utf8.size();
        EXPECT_TRUE(ok);
        EXPECT_TRUE(CanEncodeCp1251(utf8));
        EXPECT_EQ(Cp1251ToUtf8(cp), utf8);
    }
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    EXPECT_EQ(Utf8ToCp1251(Cp1251ToUtf8(all)), all);
    // One byte at a time, as the help document is read: the unassigned byte as the reader asks.
    EXPECT_EQ(Cp1251ToUnicode(0xC0), u'\u0410');
    EXPECT_EQ(Cp1251ToUnicode(0x98), u'\u0098');
    EXPECT_EQ(Cp1251ToUnicode(0x98, u'\uFFFD'), u'\uFFFD');
    EXPECT_EQ(Cp1251ToUnicode(0x41, u'\uFFFD'), u'A');

    for (const std::string bad : {"中", "ä", "\xD0", "\xC0\xAF", "a\xFFz", "\xED\xA0\x80"}) {
        bool ok = true;
        EXPECT_FALSE(CanEncodeCp1251(bad)) << "length " << bad.size();
        Utf8ToCp1251(bad, &ok);
        EXPECT_FALSE(ok);
    }
}

} // namespace
