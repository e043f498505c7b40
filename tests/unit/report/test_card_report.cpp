// The information report's lines: the card section for each way it ends, the system section's parts, the
// line formats, and texts from outside shown line by line as the window shows them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/FakePlatform.h"
#include "report/CardReport.h"
#include "report/StatusText.h"
#include "unit/report/test_report_fixture.h"

using namespace report_test;
using Lines = std::vector<std::string>;

namespace {

Lines operator+(Lines a, const Lines& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Lines kHead{"-------- KmcInfo --------", std::string("RDR ") + kReader, "TPE TX-742", "UID 0807060504030201"};

std::unique_ptr<TCardWithPin> Scripted(FakePcsc& pcsc, const std::function<void(TScriptedCard&)>& tweak = {},
                                       const char* uidAnswer = kUidAnswer)
{
    pcsc.Expect(kUidCommand, uidAnswer);
    auto c = std::make_unique<TScriptedCard>();
    if (tweak)
        tweak(*c);
    c->SetReader(kReader);
    return c;
}

} // namespace

// Catches: a card section line missing, out of order or worded differently for each way the section can
// end; the UID not reversed or not zero-filled when it cannot be read; the transaction left open.
TEST(CardReport, CardSectionForEveryEnding)
{
    struct Case {
        const char* name;
        std::function<std::unique_ptr<TCardWithPin>(FakePcsc&)> make;
        std::function<Lines(TCardWithPin*)> expected;
    };
    const std::vector<Case> cases = {
        {"no card", [](FakePcsc&) { return std::unique_ptr<TCardWithPin>(); },
         [](TCardWithPin*) { return Lines{"Носитель не подключен"}; }},
        {"plain card",
         [](FakePcsc& pcsc) {
             pcsc.Expect(kUidCommand, kUidAnswer);
             auto c = std::make_unique<TCardWithPin>();
             c->SetReader(kReader);
             return c;
         },
         [](TCardWithPin*) { return kHead + Lines{"ORD <unknown card type>"}; }},
        {"connect failure",
         [](FakePcsc& pcsc) {
             pcsc.RemoveCard(kReader);
             auto c = std::make_unique<TScriptedCard>();
             c->SetReader(kReader);
             return std::unique_ptr<TCardWithPin>(std::move(c));
         },
         [](TCardWithPin* c) {
             return Lines{"Ошибка работы к носителем", c->GetErrorText()};
         }},
        {"selection failure",
         [](FakePcsc& pcsc) { return Scripted(pcsc, [](TScriptedCard& c) { c.selectOk = false; }); },
         [](TCardWithPin* c) {
             return kHead + Lines{"ORD TX-742 (ГОСТ)", "MDL RX-742F v1.25", "Ошибка:  " + c->GetErrorText()};
         }},
        {"full report", [](FakePcsc& pcsc) { return Scripted(pcsc); },
         [](TCardWithPin*) {
             return kHead + Lines{"ORD TX-742 (ГОСТ)", "MDL RX-742F v1.25", "PIN 2/3",
                                  "PUK 10/10",         "CR  15/15",         "CNT V3 Sz=4096"};
         }},
        {"failed and odd values",
         [](FakePcsc& pcsc) {
             return Scripted(pcsc, [](TScriptedCard& c) {
                 c.tokenVersion.clear();
                 c.pin = -1;
                 c.puk = -2;
                 c.cr = 0;
                 c.cntVersion = 7;
                 c.cntSize = -1;
             });
         },
         [](TCardWithPin*) {
             return kHead + Lines{"ORD TX-742 (ГОСТ)", "MDL -", "PIN -", "PUK -", "CR  0/0", "CNT -"};
         }},
        {"identity unreadable", [](FakePcsc& pcsc) { return Scripted(pcsc, {}, "6D 00"); },
         [](TCardWithPin*) {
             return Lines{
                 kHead[0],  kHead[1],    kHead[2],    "UID 0000000000000000", "ORD TX-742 (ГОСТ)", "MDL RX-742F v1.25",
                 "PIN 2/3", "PUK 10/10", "CR  15/15", "CNT V3 Sz=4096"};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePcsc pcsc;
        TwoReaders(pcsc);
        FakePlatform os = ReportPlatform();
        auto card = c.make(pcsc);
        const TReport report = TCardReport(card.get(), os, "TX-742").Build();
        EXPECT_EQ(report.lines, c.expected(card.get()) + SystemSection({kReader, kOtherReader})
                                    + ReaderSection({kReader, kOtherReader}));
        EXPECT_FALSE(report.failure);
        EXPECT_EQ(pcsc.TransactionsBegun(), pcsc.TransactionsEnded());
    }
}

// Catches: an exception from the card leaving the transaction open, swallowed without its text, or
// followed by the system section anyway.
TEST(CardReport, ExceptionEndsTheReportAfterTheTransaction)
{
    FakePcsc pcsc;
    TwoReaders(pcsc);
    FakePlatform os = ReportPlatform();
    auto card = Scripted(pcsc, [](TScriptedCard& c) { c.throwInModel = true; });
    const TReport report = TCardReport(card.get(), os, "TX-742").Build();
    EXPECT_EQ(report.lines, kHead);
    EXPECT_EQ(report.failure, "Сбой обмена с носителем");
    EXPECT_EQ(pcsc.TransactionsBegun(), 1);
    EXPECT_EQ(pcsc.TransactionsEnded(), 1);
}

// Catches: a reader's keypad, display, limits or identifiers misreported in the readers' section (or
// invented for a reader that cannot be asked), a reader left out, the section not after the services, or
// readers still asked once the reading was given up.
TEST(CardReport, ReaderSectionNamesWhatEachReaderOffers)
{
    FakePcsc pcsc;
    pcsc.AddReader("Reader A");
    pcsc.AddReader("Reader B");
    // Reader B has a keypad (the change of a code), a display, its limits and identifiers.
    KeypadReader(pcsc, "Reader B", "01 02 02 10  06 01 04  07 01 08  0B 02 09 12  0C 02 01 7A");
    pcsc.FailNext(FakePcsc::Call::Connect, pcsc::kEReaderUnavailable); // Reader A cannot be asked
    FakePlatform os = ReportPlatform();
    const Lines lines = TCardReport(nullptr, os, "").Build().lines;
    ASSERT_GE(lines.size(), 11u);
    EXPECT_EQ(Lines(lines.end() - 11, lines.end()),
              (Lines{"KmcServices:      unknown", "", "---- Reader Features ----", "Reader A", "  -", "Reader B",
                     "  Keypad:  verify NO, modify YES", "  Display: YES", "  Length:  min 4, max 8", "  Vendor:  1209",
                     "  Product: 7A01"}));
    EXPECT_EQ(pcsc.OpenHandles(), 0);

    const std::atomic<bool> cancelled{true};
    Lines section;
    TCardReport(nullptr, os, "").AddReaderSection(section, &cancelled);
    EXPECT_EQ(section, (Lines{"", "---- Reader Features ----"}));
}

// Catches: the remaining and maximum nibbles swapped, a negative value formatted as a number.
TEST(CardReport, FormatTries)
{
    const std::vector<std::pair<int, const char*>> cases = {{0x32, "2/3"},  {255, "15/15"}, {0, "0/0"},
                                                            {0x0F, "15/0"}, {-1, "-"},      {-2, "-"}};
    for (const auto& [value, text] : cases)
        EXPECT_EQ(TCardReport::FormatTries(value), text) << value;
}

// Catches: padding applied to long names or counted wrongly, a missing module or service manager shown
// as anything but "-" / "unknown".
TEST(CardReport, ModuleAndServiceLines)
{
    FakePlatform os;
    os.modules["abcdefghijklmnopqrs"] = 0x0001'0002'0003'0004ull; // 19 characters
    os.modules["abcdefghijklmnopq"] = 0;                          // 17 characters
    TCardReport report(nullptr, os, "");
    EXPECT_EQ(report.ModuleLine("abcdefghijklmnopqrs"), "abcdefghijklmnopqrs: 1.2.3.4");
    EXPECT_EQ(report.ModuleLine("abcdefghijklmnopq"), "abcdefghijklmnopq:   0.0.0.0");
    EXPECT_EQ(report.ModuleLine("missing.dll"), "missing.dll:         -");
    EXPECT_EQ(report.ServiceLine("abcdefghijklmnop"), "abcdefghijklmnop: not installed");
    EXPECT_EQ(report.ServiceLine("abcdefghijklmnopq"), "abcdefghijklmnopq: not installed");
    os.serviceManager = false;
    EXPECT_EQ(report.ServiceLine("SCardSvr"), "SCardSvr:         unknown");
}

// Catches: the version line's parts (R2, x86, an empty service pack) or the session word wrong, a reader
// line invented when PC/SC has no reader, the service pack cut by another measure than the window's
// (UTF-16 units: a character beyond the BMP counts twice).
TEST(CardReport, SystemSectionVariants)
{
    const std::string emoji = "\xF0\x9F\x98\x80";
    struct Case {
        const char* name;
        std::function<void(FakePlatform&)> tweak;
        Lines expected; // lines 1 to 6 of the report
    };
    const std::vector<Case> cases = {
        {"old server, remote",
         [](FakePlatform& os) {
             os.osVersion = {5, 4, ""};
             os.serverR2 = true;
             os.wow64 = false;
             os.remoteSession = true;
         },
         {"", "-------- OS Info --------", "OS Version: 5.4 R2 (x86) ", "Remote Session: YES",
          "----- PC/SC Devices -----", "-------- Modules --------"}},
        {"service pack at the limit",
         [&](FakePlatform& os) {
             os.osVersion = {6, 1, std::string(126, 'a') + emoji + "b"};
         },
         {"", "-------- OS Info --------", "OS Version: 6.1 (x64) " + std::string(126, 'a') + emoji,
          "Remote Session: NO", "----- PC/SC Devices -----", "-------- Modules --------"}},
        {"service pack cut inside a character",
         [&](FakePlatform& os) {
             os.osVersion = {6, 1, std::string(127, 'a') + emoji};
         },
         {"", "-------- OS Info --------", "OS Version: 6.1 (x64) " + std::string(127, 'a') + "\xEF\xBF\xBD",
          "Remote Session: NO", "----- PC/SC Devices -----", "-------- Modules --------"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePcsc pcsc;
        FakePlatform os = ReportPlatform();
        c.tweak(os);
        const Lines lines = TCardReport(nullptr, os, "").Build().lines;
        ASSERT_GE(lines.size(), 7u);
        EXPECT_EQ(Lines(lines.begin() + 1, lines.begin() + 7), c.expected);
    }
}

// Catches: a reader name (or any text from outside) that holds a line break kept as one line, or bytes
// that are not UTF-8 passed on: the terminal would print other lines than the window shows.
TEST(CardReport, TextsFromOutsideAreShownLineByLine)
{
    const std::string bad = "\xEF\xBF\xBD"; // U+FFFD, one per malformed byte
    struct Case {
        std::string reader;
        Lines shown; // the reader's lines in the PC/SC list
    };
    const std::vector<Case> cases = {
        {"Reader\r\nTwo", {"Reader", "Two"}},
        {"A\rB\nC", {"A", "B", "C"}},
        {"A\xE2\x80\xA9"
         "B\xEF\xB7\x90"
         "C",
         {"A", "B", "C"}}, // paragraph and frame marks
        {"\xEF\xBB\xBFR\xFF"
         "1",
         {"R" + bad + "1"}},                                            // a leading byte order mark goes
        {"R\xF0\x9F\x98", {"R" + bad + bad + bad}},                     // a cut sequence
        {"R\xC0\xAF\xED\xA0\x80", {"R" + bad + bad + bad + bad + bad}}, // overlong, surrogate
        {"A\n\xEF\xBB\xBF"
         "B\xE2\x80\xA8"
         "C",
         {"A", "\xEF\xBB\xBF"
               "B\xE2\x80\xA8"
               "C"}}, // kept inside
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reader);
        FakePcsc pcsc;
        pcsc.AddReader(c.reader);
        pcsc.InsertCard(c.reader, kAtr);
        pcsc.Expect(kUidCommand, kUidAnswer);
        TCardWithPin card;
        card.SetReader(c.reader);
        FakePlatform os = ReportPlatform();
        const Lines lines = TCardReport(&card, os, "TX-742").Build().lines;
        Lines rdr = c.shown;
        rdr[0] = "RDR " + rdr[0];
        // The reader's name in the readers' section: its lines, then what it offers.
        Lines features = ReaderSection({c.shown.back()});
        features.insert(features.begin() + 2, c.shown.begin(), c.shown.end() - 1);
        const Lines expected = Lines{kHead[0]} + rdr
                               + Lines{"TPE TX-742", "UID 0807060504030201", "ORD <unknown card type>"}
                               + SystemSection(c.shown) + features;
        EXPECT_EQ(lines, expected);
    }
}

// Catches: a program that keeps its descriptors closed named as the holder (it may hold nothing), or left
// out when it may be the one; the seen holders' wording changed by it.
TEST(HoldersLine, ProgramsThatHideTheirDescriptorsOnlyAsPossibilities)
{
    const struct {
        std::vector<platform::PcscClient> clients;
        std::string line;
    } cases[] = {
        {{}, ""},
        {{{10, "scdaemon"}}, "Службу смарт-карт сейчас использует: scdaemon\u00A0(PID\u00A010)"},
        {{{20, "keepassxc", true}},
         "Службу смарт-карт сейчас использует программа, скрывающая свои соединения; возможно: "
         "keepassxc\u00A0(PID\u00A020)"},
        {{{10, "scdaemon"}, {20, "keepassxc", true}, {21, "ssh-agent", true}},
         "Службу смарт-карт сейчас использует: scdaemon\u00A0(PID\u00A010); также программа, скрывающая свои "
         "соединения; возможно: keepassxc\u00A0(PID\u00A020), ssh-agent\u00A0(PID\u00A021)"},
    };
    for (const auto& c : cases) {
        FakePlatform os;
        os.pcscClients = c.clients;
        EXPECT_EQ(PcscHoldersLine(os), c.line);
    }
}
