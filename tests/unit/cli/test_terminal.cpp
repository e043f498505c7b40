// The terminal mode against the fake PC/SC stack: what --list, --json, --report and --save-archive print
// and which exit code they end with for each state of the service, the readers and the tokens; usage
// errors; output that a hostile reader or token cannot turn into terminal commands.
#include "cli/CardWork.h"
#include "cli/CommandLine.h"
#include "cli/Terminal.h"

#include "card/TarvikCard.h"
#include "common/Utf8.h"

#include "generated/Version.h"

#include "fakes/FakePcsc.h"
#include "fakes/FakePlatform.h"
#include "fakes/ForwardingPcsc.h"
#include "unit/cli/test_cli_fixture.h"
#include "unit/report/test_report_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace cli_test;

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The report of the window's information command without a card object, with these PC/SC readers.
std::vector<std::string> NoCardReport(const std::vector<std::string>& readers)
{
    std::vector<std::string> lines{"Носитель не подключен"};
    const std::vector<std::string> system = report_test::SystemSection(readers);
    const std::vector<std::string> features = report_test::ReaderSection(readers);
    lines.insert(lines.end(), system.begin(), system.end());
    lines.insert(lines.end(), features.begin(), features.end());
    return lines;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A token of the Keybox family that answers its selection and its three counters; everything else is a
// missing file.
void AnswerCounters(FakePcsc& pcsc, const std::string& reader, int pin, int puk, int cr)
{
    pcsc.SetCardHandler(reader, [=](const fake::Bytes& c) -> fake::Bytes {
        if (c.size() >= 2 && c[0] == 0x00 && c[1] == 0xA4)
            return {0x90, 0x00};
        if (c.size() == 5 && c[0] == 0x80 && c[1] == 0xF2 && c[2] == 0x00) {
            const int value = c[3] == 0x05 ? pin : c[3] == 0x06 ? puk : c[3] == 0x11 ? cr : -1;
            if (value >= 0)
                return {static_cast<std::uint8_t>(value), 0x90, 0x00};
        }
        return {0x6A, 0x82};
    });
}

// The "reader" values of --json output, decoded as a JSON reader decodes them.
std::vector<std::string> JsonReaders(const std::string& out)
{
    std::vector<std::string> values;
    const std::string key = "{\"reader\": \"";
    for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at)) {
        std::string value;
        for (at += key.size(); at < out.size() && out[at] != '"'; ++at) {
            if (out[at] != '\\') {
                value += out[at];
            } else if (out[++at] == 'u') {
                AppendUtf8(value, static_cast<char32_t>(std::stoul(out.substr(at + 1, 4), nullptr, 16)));
                at += 4;
            } else {
                value += out[at];
            }
        }
        values.push_back(value);
    }
    return values;
}

class TerminalTest : public ::testing::Test {
protected:
    FakePcsc pcsc;
    FakePlatform os = report_test::ReportPlatform();
    FakePlatformGuard osGuard{os};
};

// A PC/SC service whose reader list grows by one reader on every listing.
class TGrowingList final : public TForwardingPcsc {
public:
    explicit TGrowingList(FakePcsc& inner) : TForwardingPcsc(inner), FInner(inner), FPrevious(pcsc::SetProvider(this))
    {
    }
    ~TGrowingList() override { pcsc::SetProvider(FPrevious); }

    pcsc::Result ListReaders(pcsc::Context c, char* buffer, std::uint32_t& length) override
    {
        if (buffer == nullptr)
            FInner.AddReader("Reader " + std::to_string(++FCount));
        return TForwardingPcsc::ListReaders(c, buffer, length);
    }

private:
    FakePcsc& FInner;
    pcsc::IPcsc* FPrevious;
    int FCount = 0;
};

// Catches: a listing that never ends when the service's reader list grows on every call, or readers
// taken from more than one listing.
TEST_F(TerminalTest, GrowingReaderListStillEnds)
{
    TGrowingList growing(pcsc);
    const TRun r = RunCommand({"--list"});
    // The service check listed once before: the command's own listing holds two readers.
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"Reader 1\t<носитель не подключен>\t-\t-\t-",
                                                      "Reader 2\t<носитель не подключен>\t-\t-\t-"}));
}

// Catches: a misplaced or unknown option followed instead of refused (a typo running a command, a
// --json silently ignored), two commands run at once, --codes-fd given a value that is no descriptor open
// for reading (a typo sending the codes' reader elsewhere) or without a code command, a refusal that
// touched the card or printed something on stdout, names the commands an option goes with otherwise than
// --help does, or points to --help twice.
TEST_F(TerminalTest, UsageErrorsEndWithTwoBeforeAnyCardWork)
{
    pcsc.AddReader("Reader A");
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const std::string writeOnly = std::to_string(pipeFds[1]);
    const struct {
        Args args;
        const char* message;
    } cases[] = {
        {{"--list", "--report"}, "только одну команду"},
        {{"--report", "--save-archive", "a.rar"}, "только одну команду"},
        {{"--watch", "--list"}, "только одну команду"},
        {{"--watch", "--wait", "5"}, "--wait с ним не пишется"},
        {{"--json"}, "вместе с командой"},
        {{"--reader", "Reader A"}, "вместе с командой"},
        {{"--report", "--json"}, "--json пишется только вместе с --list, --watch или командой с кодами"},
        {{"--list", "--reader", "Reader A"},
         "--reader пишется вместе с --report, --save-archive, --watch или командой с кодами"},
        {{"--list", "-platform", "offscreen"}, "неизвестный параметр «-platform»"},
        {{"--report", "Reader A"}, "неизвестный параметр «Reader A»"},
        {{"--list", "/x"}, "неизвестный параметр «/x»"},
        {{"--wait", "3"}, "вместе с командой"},
        {{"--list", "--wait", "soon"}, "после --wait нужно число секунд от 0 до 86400, а не «soon»"},
        {{"--list", "--wait", "-1"}, "после --wait нужно число секунд"},
        {{"--report", "--wait", "86401"}, "после --wait нужно число секунд"},
        {{"--report", "--wait", "2.5"}, "после --wait нужно число секунд"},
        {{"--change-pin", "--unblock"}, "только одну команду"},
        {{"--unblock-by-response", "--list"}, "только одну команду"},
        {{"--codes-fd", "0"}, "--codes-fd пишется вместе с командой"},
        {{"--report", "--codes-fd", "0"}, "--codes-fd пишется вместе с командой"},
        {{"--change-pin", "--codes-fd", "three"}, "после --codes-fd нужен номер открытого дескриптора"},
        {{"--change-pin", "--codes-fd", "-1"}, "после --codes-fd нужен номер открытого дескриптора"},
        {{"--change-unblock-code", "--codes-fd", "9999"}, "дескриптор 9999 не открыт"},
        {{"--change-pin", "--codes-fd", writeOnly}, "открыт только для записи"},
        {{"--unblock", "--wait", "soon"}, "после --wait нужно число секунд"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        const TRun r = RunCommand(c.args);
        EXPECT_EQ(r.code, kExitUsage);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(r.err.starts_with("tokarix-pin-tool: ")) << r.err;
        EXPECT_EQ(r.err.find("(см."), r.err.rfind("(см.")) << r.err;
    }
    EXPECT_EQ(pcsc.Calls(FakePcsc::Call::EstablishContext), 0);
    close(pipeFds[0]);
    close(pipeFds[1]);
}

// Catches: --help, "-?" or --version with a command running the command, the help not naming an
// option, or a version line other than the program's name and version.
TEST_F(TerminalTest, HelpNamesEveryOptionAndTouchesNoCard)
{
    const std::string version = std::string("tokarix-pin-tool ") + kTarvikVersion + "\n";
    const struct {
        Args args;
        std::string out;
    } cases[] = {{{"--help"}, HelpText()},
                 {{"--list", "-?"}, HelpText()},
                 {{"--report", "/?"}, HelpText()},
                 {{"--version"}, version},
                 {{"--list", "--version"}, version}};
    for (const auto& c : cases) {
        const TRun r = RunCommand(c.args);
        EXPECT_EQ(r.code, kExitOk);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    for (const char* option :
         {"--list", "--json", "--report", "--save-archive ФАЙЛ", "--reader ИМЯ", "--trace ФАЙЛ", "--wait СЕКУНДЫ",
          "--watch", "--help", "--version", "-a", "-s", "-c", "-1", "--change-pin", "--change-unblock-code",
          "--unblock", "--unblock-by-response", "--codes-fd N"})
        EXPECT_NE(HelpText().find(option), std::string::npos) << option;
    EXPECT_EQ(pcsc.Calls(FakePcsc::Call::EstablishContext), 0);
}

// Catches: --list in other words than the window's labels, a Keybox V4 read or its codes shown, an
// unrecognised token given counters, the unblock code not shown as "административный" while an
// administrator key is active, or a reader without a token missing from the list.
TEST_F(TerminalTest, ListShowsEveryReaderInTheWindowsWords)
{
    for (const char* name : {"Reader A", "Reader B", "Reader C", "Reader D", "Reader E"})
        pcsc.AddReader(name);
    pcsc.InsertCard("Reader A", kKeyboxV2Atr);
    AnswerCounters(pcsc, "Reader A", 0x32, 0xA0, 0x00);
    pcsc.InsertCard("Reader C", kKeyboxV4Atr);
    pcsc.InsertCard("Reader D", kUnknownAtr);
    pcsc.InsertCard("Reader E", kKeyboxV2Atr);
    AnswerCounters(pcsc, "Reader E", 0xFF, 0x55, 0x33);

    const TRun r = RunCommand({"--list"});
    EXPECT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{
                                "Reader A\tKeybox V2\t2 попытки осталось\tзаблокирован\tне активен",
                                "Reader B\t<носитель не подключен>\t-\t-\t-",
                                "Reader C\tKeybox V4\t-\t-\t-",
                                "Reader D\t<носитель не опознан>\t-\t-\t-",
                                "Reader E\tKeybox V2\tбез ограничений\tадминистративный\t3 попытки",
                            }));
    // A Keybox V4 is shown, never connected.
    for (const auto& c : pcsc.Connects())
        EXPECT_NE(c.reader, "Reader C");
}

// Catches: JSON keys or types other than the documented ones, a counter not read shown as a number, an
// ATR missing, a list that is not one valid array (a trailing comma, nothing for no reader), a reader's
// keypad, limits or identifiers misreported (or invented for a reader that tells nothing).
TEST_F(TerminalTest, JsonGivesOneObjectPerReaderWithStableKeys)
{
    pcsc.AddReader("Reader A");
    pcsc.AddReader("Reader B");
    pcsc.InsertCard("Reader A", kKeyboxV2Atr);
    AnswerCounters(pcsc, "Reader A", 0x33, 0x55, 0x00);
    // Reader A has a keypad (the change of a code, its limits and identifiers); Reader B tells nothing.
    report_test::KeypadReader(pcsc, "Reader A", "06 01 04  07 01 08  0B 02 09 12  0C 02 01 7A");

    const TRun r = RunCommand({"--list", "--json"});
    EXPECT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(
        r.out,
        "[\n"
        "{\"reader\": \"Reader A\", \"token\": \"recognised\", \"type\": \"Keybox V2\", \"typeText\": \"Keybox V2\", "
        "\"atr\": \"3BB718008131704310"
        "4B424F58563200\", \"pin\": {\"counter\": 51, \"text\": \"3 попытки\"}, \"unblockCode\": {\"counter\": 85, "
        "\"text\": \"5 попыток\"}, \"response\": {\"counter\": 0, \"text\": \"не активен\"}, \"unblockText\": "
        "\"5 попыток\", \"error\": null, \"readerFeatures\": {\"pinpad\": {\"verify\": false, \"modify\": true}, "
        "\"display\": false, \"minLength\": 4, \"maxLength\": 8, \"vendorId\": \"1209\", \"productId\": \"7A01\"}},\n"
        "{\"reader\": \"Reader B\", \"token\": \"absent\", \"type\": null, \"typeText\": \"<носитель не подключен>\", "
        "\"atr\": null, \"pin\": {\"counter\": null, \"text\": \"-\"}, \"unblockCode\": {\"counter\": null, "
        "\"text\": \"-\"}, \"response\": {\"counter\": null, \"text\": \"-\"}, \"unblockText\": \"-\", "
        "\"error\": null, \"readerFeatures\": {\"pinpad\": {\"verify\": false, \"modify\": false}, \"display\": false, "
        "\"minLength\": null, \"maxLength\": null, \"vendorId\": null, \"productId\": null}}\n"
        "]\n");
}

// Catches: a token held by another program reported as read (exit 0), its line missing or showing stale
// counters, the other readers left out after it, or a message that does not say the token is busy or
// that leaves out who holds it.
TEST_F(TerminalTest, BusyTokenIsListedAndEndsWithCardFailure)
{
    pcsc.AddReader("Reader A");
    pcsc.AddReader("Reader B");
    pcsc.InsertCard("Reader A", kTx742Atr);
    pcsc.FailAlways(FakePcsc::Call::Connect, pcsc::kESharingViolation);
    os.pcscClients = {{6790, "scdaemon"}};

    TRun r = RunCommand({"--list"});
    EXPECT_EQ(r.code, kExitCardFailure);
    EXPECT_EQ(Lines(r.out),
              (std::vector<std::string>{"Reader A\tTX-742\t-\t-\t-", "Reader B\t<носитель не подключен>\t-\t-\t-"}));
    EXPECT_NE(r.err.find("носитель в считывателе «Reader A» занят другой программой"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nСлужбу смарт-карт сейчас использует: scdaemon\u00A0(PID\u00A06790)"), std::string::npos)
        << r.err;

    r = RunCommand({"--list", "--json"});
    EXPECT_EQ(r.code, kExitCardFailure);
    EXPECT_NE(r.out.find("\"token\": \"recognised\", \"type\": \"TX-742\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"error\": \"занят другой программой ("), std::string::npos) << r.out;

    // The window reports such a token through a plain card, which cannot connect either.
    r = RunCommand({"--report"});
    EXPECT_EQ(r.code, kExitCardFailure);
    const std::vector<std::string> lines = Lines(r.out);
    EXPECT_TRUE(Contains(lines, "Ошибка работы к носителем")) << r.out;
}

// Another program inside its transaction: beginning one waits (as pcsc-lite does, without a timeout)
// until Release().
class THeldTransaction final : public TForwardingPcsc {
public:
    explicit THeldTransaction(FakePcsc& inner) : TForwardingPcsc(inner), FPrevious(pcsc::SetProvider(this)) {}
    ~THeldTransaction() override { pcsc::SetProvider(FPrevious); }

    pcsc::Result BeginTransaction(pcsc::Handle h) override
    {
        std::unique_lock lock(FMutex);
        FReleased.wait(lock, [&] { return FFree; });
        lock.unlock();
        return TForwardingPcsc::BeginTransaction(h);
    }
    void Release()
    {
        const std::lock_guard lock(FMutex);
        FFree = true;
        FReleased.notify_all();
    }

private:
    pcsc::IPcsc* FPrevious;
    std::mutex FMutex;
    std::condition_variable FReleased;
    bool FFree = false;
};

// Catches: a command that waits for the whole of another program's transaction (for ever when it hangs)
// instead of giving up after --wait, an exit code other than 6, the holder not named, the held reader's
// line missing, or a command that still reaches the token once the other program lets go.
TEST_F(TerminalTest, HeldTokenIsWaitedForOnlyAsLongAsAsked)
{
    using namespace std::chrono;
    pcsc.InsertCard("Reader A", kTx742Atr);
    AnswerCounters(pcsc, "Reader A", 0x33, 0x55, 0x00);
    os.pcscClients = {{6790, "scdaemon"}};
    const std::string archive = ::testing::TempDir() + "held-token.rar";
    std::remove(archive.c_str());
    const struct {
        Args args;
        milliseconds least, most;
        const char* out;
    } cases[] = {
        {{"--list", "--wait", "1"}, 1000ms, 1800ms, "Reader A\tTX-742\t-\t-\t-\n"},
        {{"--list", "--wait", "0"}, 0ms, 800ms, "Reader A\tTX-742\t-\t-\t-\n"},
        {{"--report", "--wait", "1"}, 1000ms, 1800ms, ""},
        {{"--save-archive", archive, "--wait", "0"}, 0ms, 800ms, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        pcsc.ClearRecords();
        auto held = std::make_unique<THeldTransaction>(pcsc);
        const auto start = steady_clock::now();
        const TRun r = RunCommand(c.args);
        const auto took = steady_clock::now() - start;
        EXPECT_EQ(r.code, kExitCardFailure);
        EXPECT_GE(took, c.least);
        EXPECT_LE(took, c.most);
        EXPECT_EQ(r.out, c.out);
        EXPECT_NE(r.err.find("носитель в считывателе «Reader A» занят другой программой (ждали "), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("\nСлужбу смарт-карт сейчас использует: scdaemon\u00A0(PID\u00A06790)"), std::string::npos)
            << r.err;
        // The other program lets go: the worker left behind ends on its own and sends nothing.
        held->Release();
        for (int i = 0; i < 200 && pcsc.OpenContexts() > 0; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(pcsc.OpenContexts(), 0);
        EXPECT_EQ(pcsc.Calls(FakePcsc::Call::Transmit), 0);
        EXPECT_FALSE(std::ifstream(archive)) << "an archive of a token never read";
        held.reset();
    }
    // A token that is free is read whatever the wait.
    const TRun r = RunCommand({"--list", "--wait", "0"});
    EXPECT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(r.out, "Reader A\tTX-742\t3 попытки\t5 попыток\tне активен\n");
}

// A reader's driver that does not answer: each control call waits until Release(), or for `keypadHold` when
// the call sends a keypad request. The state is shared with the handler, which a call left behind may
// still be in when the test has moved on.
class TSilentReader {
public:
    TSilentReader(FakePcsc& pcsc, const std::string& reader, std::chrono::milliseconds keypadHold = {})
    {
        pcsc.SetControlHandler(reader,
                               [state = FState, keypadHold](std::uint32_t, const fake::Bytes& sent, fake::Bytes& out) {
                                   std::unique_lock lock(state->mutex);
                                   ++state->calls;
                                   if (!sent.empty()) {
                                       state->released.wait_for(lock, keypadHold, [&] { return state->free; });
                                       out = fake::FromHex("90 00");
                                       return pcsc::kSuccess;
                                   }
                                   state->released.wait(lock, [&] { return state->free; });
                                   return pcsc::kEUnsupportedFeature;
                               });
    }
    ~TSilentReader() { Release(); }
    void Release()
    {
        const std::lock_guard lock(FState->mutex);
        FState->free = true;
        FState->released.notify_all();
    }
    int Calls()
    {
        const std::lock_guard lock(FState->mutex);
        return FState->calls;
    }

private:
    struct TState {
        std::mutex mutex;
        std::condition_variable released;
        bool free = false;
        int calls = 0;
    };
    std::shared_ptr<TState> FState = std::make_shared<TState>();
};

// Catches: --list --json or --report hanging for as long as a reader's driver does not answer its feature
// request (for ever) instead of giving up after --wait; that reader's features told anyway; the command
// ended there (the other readers not listed or reported, a failure exit code); the reader not named on
// stderr; the request left behind, or anything else on its connection, reaching the driver afterwards.
TEST_F(TerminalTest, SilentReaderIsWaitedForOnlyAsLongAsAsked)
{
    using namespace std::chrono;
    pcsc.InsertCard("Reader A", kKeyboxV2Atr);
    AnswerCounters(pcsc, "Reader A", 0x33, 0x55, 0x00);
    pcsc.AddReader("Reader B");
    const std::string note =
        "tokarix-pin-tool: считыватель «Reader A» не ответил за 1 с (его драйвер не отвечает на запросы к "
        "считывателю)\n";
    for (const Args& args : {Args{"--list", "--json", "--wait", "1"}, Args{"--report", "--wait", "1"}}) {
        SCOPED_TRACE(args.front());
        TSilentReader silent(pcsc, "Reader A");
        pcsc.ClearRecords();
        const auto start = steady_clock::now();
        const TRun r = RunCommand(args);
        const auto took = steady_clock::now() - start;
        EXPECT_GE(took, 1000ms);
        EXPECT_LE(took, 1800ms);
        EXPECT_EQ(r.code, kExitOk) << r.err;
        EXPECT_NE(r.err.find(note), std::string::npos) << r.err;
        if (args.front() == "--list") {
            const std::vector<std::string> lines = Lines(r.out);
            ASSERT_EQ(lines.size(), 4u) << r.out;
            EXPECT_NE(lines[1].find("\"reader\": \"Reader A\", \"token\": \"recognised\""), std::string::npos);
            EXPECT_NE(lines[1].find("\"pin\": {\"counter\": 51,"), std::string::npos) << lines[1];
            EXPECT_NE(lines[1].find("\"readerFeatures\": null}"), std::string::npos) << lines[1];
            EXPECT_NE(lines[2].find("\"reader\": \"Reader B\""), std::string::npos) << lines[2];
            EXPECT_NE(lines[2].find("\"readerFeatures\": {\"pinpad\""), std::string::npos) << lines[2];
        } else {
            const std::string section = r.out.substr(r.out.find("---- Reader Features ----"));
            EXPECT_NE(section.find("\nReader A\n  -\nReader B\n  Keypad:  verify NO"), std::string::npos) << section;
        }
        const std::size_t handles = static_cast<std::size_t>(pcsc.OpenHandles());
        silent.Release();
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(silent.Calls(), 1) << "the reader was asked again";
        EXPECT_EQ(static_cast<std::size_t>(pcsc.OpenHandles()), handles)
            << "the connection of the call that hung was used again";
    }
}

// Catches: a reader control call that never returns waited for without end, the reader not named; a
// keypad request (the holder typing on the reader) cut off at the --wait limit.
TEST_F(TerminalTest, ControlCallsAreBoundedByTheWait)
{
    using namespace std::chrono;
    pcsc.InsertCard("Reader A", kKeyboxV2Atr);
    const struct {
        const char* name;
        fake::Bytes sent; // what the control call sends
        pcsc::Result result;
    } cases[] = {
        {"a question to the reader", {}, pcsc::kETimeout},
        {"a keypad request that takes longer than the limit", fake::FromHex("1E 1E 82 08"), pcsc::kSuccess},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TSilentReader silent(pcsc, "Reader A", 1500ms);
        const fake::Bytes sent = c.sent;
        const auto result = std::make_shared<std::atomic<pcsc::Result>>(pcsc::kSuccess);
        const auto start = steady_clock::now();
        const TCardWorkOutcome outcome = RunCardWork(1000ms, [sent, result](const std::atomic<bool>&) {
            pcsc::IPcsc& seam = pcsc::Provider();
            pcsc::Context context = 0;
            pcsc::Handle card = 0;
            std::uint32_t protocol = 0;
            if (seam.EstablishContext(pcsc::kScopeUser, context) != pcsc::kSuccess
                || seam.Connect(context, "Reader A", pcsc::kShareDirect, 0, card, protocol) != pcsc::kSuccess)
                return;
            std::uint8_t answer[16];
            std::uint32_t length = sizeof answer;
            *result = seam.Control(card, pcsc::kIoctlGetFeatureRequest + (sent.empty() ? 0 : 1), sent.data(),
                                   static_cast<std::uint32_t>(sent.size()), answer, length);
            seam.Disconnect(card, pcsc::kLeaveCard);
            seam.ReleaseContext(context);
        });
        const auto took = steady_clock::now() - start;
        EXPECT_TRUE(outcome.finished);
        EXPECT_EQ(*result, c.result);
        if (c.result == pcsc::kETimeout) {
            ASSERT_EQ(outcome.silent.size(), 1u);
            EXPECT_EQ(outcome.silent[0].reader, "Reader A");
            EXPECT_GE(took, 1000ms);
            EXPECT_LE(took, 1400ms);
        } else {
            EXPECT_TRUE(outcome.silent.empty());
        }
    }
}

// Catches: a name that reorders or breaks the line it stands in (a bidirectional control, a line
// separator) or a malformed byte printed as it came: reader names on --list, --json and in the report, a
// holder's program name on stderr.
TEST_F(TerminalTest, NamesCannotReorderTheirLine)
{
    const std::string r1 = "\xEF\xBF\xBD"; // U+FFFD
    const struct {
        std::string name, listed, json;
    } cases[] = {
        {"A\u202EB", "A" + r1 + "B", "A\\u202EB"},
        {"A\u202AB\u202C", "A" + r1 + "B" + r1, "A\\u202AB\\u202C"},
        {"A\u2066B\u2069", "A" + r1 + "B" + r1, "A\\u2066B\\u2069"},
        {"A\u2028B\u2029", "A" + r1 + "B" + r1, "A\\u2028B\\u2029"},
        {"A\u200FB\u061C", "A" + r1 + "B" + r1, "A\\u200FB\\u061C"},
        {"A\xC3(B\xE2\x80", "A" + r1 + "(B" + r1 + r1, "A" + r1 + "(B" + r1 + r1},
    };
    for (const auto& c : cases)
        pcsc.AddReader(c.name);
    const std::vector<std::string> listed = Lines(RunCommand({"--list"}).out);
    const std::string json = RunCommand({"--list", "--json"}).out;
    ASSERT_EQ(listed.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(listed[i], cases[i].listed + "\t<носитель не подключен>\t-\t-\t-");
        EXPECT_NE(json.find("{\"reader\": \"" + cases[i].json + "\""), std::string::npos) << cases[i].json;
    }

    const std::string token = "Token \u202Eevil\u202C";
    pcsc.AddReader(token);
    pcsc.InsertCard(token, kUnknownAtr);
    pcsc.SetCardHandler(token, [](const fake::Bytes&) { return fake::Bytes{0x6D, 0x00}; });
    TRun r = RunCommand({"--report", "--reader", token});
    EXPECT_NE(r.out.find("Token " + r1 + "evil" + r1), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\u202E"), std::string::npos);

    pcsc.InsertCard(cases[0].name, kTx742Atr);
    pcsc.FailAlways(FakePcsc::Call::Connect, pcsc::kESharingViolation);
    os.pcscClients = {{77, "sc\u202Edaemon\xFF"}};
    r = RunCommand({"--list"});
    EXPECT_NE(r.err.find("«A" + r1 + "B» занят"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("использует: sc" + r1 + "daemon" + r1 + "\u00A0(PID\u00A077)"), std::string::npos) << r.err;
}

// Catches: a reader whose name --json prints changed (a leading byte order mark, malformed bytes, a
// bidirectional control) that --reader then cannot find, or a printed name that fits two readers taken
// for one of them.
TEST_F(TerminalTest, ReaderAcceptsWhatJsonPrinted)
{
    const std::string r1 = "\xEF\xBF\xBD"; // U+FFFD
    for (const std::string name :
         {"\xEF\xBB\xBFReader B", "Reader \xFF C", "Reader \u202E D", "Twin \xFE", "Twin \xFF"})
        pcsc.AddReader(name);
    const std::vector<std::string> printed = JsonReaders(RunCommand({"--list", "--json"}).out);
    ASSERT_EQ(printed.size(), 5u);
    // A reader without a token: found, the report ends with 5; not found: 4.
    for (const std::string& name :
         {printed[0], printed[1], printed[2], "Reader " + r1 + " D", std::string("Twin \xFF")}) {
        const TRun r = RunCommand({"--report", "--reader", name});
        EXPECT_EQ(r.code, kExitNoToken) << r.err;
    }
    EXPECT_EQ(printed[3], printed[4]);
    const TRun r = RunCommand({"--report", "--reader", printed[3]});
    EXPECT_EQ(r.code, kExitNoReader);
    EXPECT_NE(r.err.find("выводятся несколько считывателей: «Twin " + r1 + "», «Twin " + r1 + "»"), std::string::npos)
        << r.err;
}

// Catches: a path the user gave echoed raw on stderr, where its escape sequences, line breaks and
// bidirectional controls would drive or reorder the terminal.
TEST_F(TerminalTest, PathsAreEchoedWithControlsReplaced)
{
    const std::string r1 = "\xEF\xBF\xBD"; // U+FFFD
    pcsc.AddReader("Reader A");
    const TRun r = RunCommand({"--save-archive", "/nonexistent\x1B[2J\n\u202E/card.rar"});
    EXPECT_EQ(r.code, kExitWriteFailure);
    EXPECT_NE(r.err.find("/nonexistent" + r1 + "[2J" + r1 + r1 + "/card.rar"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1B'), std::string::npos);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2); // the archive's line and the reader's own
}

// Catches: an exit code that does not tell the service, the reader or the token apart, a report not
// printed when the window would still show one (its system section is what support needs when pcscd
// is down), a report printed for a reader that does not exist, or "-a"'s choice not followed.
TEST_F(TerminalTest, ReportExitCodesTellWhatWasMissing)
{
    {
        pcsc.SetServiceRunning(false);
        TRun r = RunCommand({"--list"});
        EXPECT_EQ(r.code, kExitNoService);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("служба PC/SC (pcscd) не запущена"), std::string::npos) << r.err;
        r = RunCommand({"--report", "--reader", "Reader A"});
        EXPECT_EQ(r.code, kExitNoService);
        EXPECT_EQ(Lines(r.out), NoCardReport({}));
        pcsc.SetServiceRunning(true);
    }
    {
        TRun r = RunCommand({"--list"});
        EXPECT_EQ(r.code, kExitNoReader);
        EXPECT_EQ(r.out, "");
        r = RunCommand({"--list", "--json"});
        EXPECT_EQ(r.code, kExitNoReader);
        EXPECT_EQ(r.out, "[]\n");
        r = RunCommand({"--report"});
        EXPECT_EQ(r.code, kExitNoReader);
        EXPECT_EQ(Lines(r.out).front(), "Носитель не подключен");
        EXPECT_NE(r.err.find("нет ни одного считывателя"), std::string::npos) << r.err;
    }
    pcsc.AddReader("Reader A");
    pcsc.AddReader("Reader B");
    {
        const TRun r = RunCommand({"--report", "--reader", "Reader C"});
        EXPECT_EQ(r.code, kExitNoReader);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("считыватель «Reader C» не найден; есть: «Reader A», «Reader B»"), std::string::npos)
            << r.err;
    }
    {
        const TRun r = RunCommand({"--report"});
        EXPECT_EQ(r.code, kExitNoToken);
        EXPECT_EQ(Lines(r.out), NoCardReport({"Reader A", "Reader B"}));
        EXPECT_NE(r.err.find("в считывателе «Reader A» нет носителя"), std::string::npos) << r.err;
    }
    pcsc.InsertCard("Reader B", kKeyboxV2Atr);
    AnswerCounters(pcsc, "Reader B", 0x33, 0x55, 0x00);
    {
        // Without --reader: the first reader that holds a token, as "-a" selects it.
        const TRun r = RunCommand({"--report"});
        EXPECT_EQ(r.code, kExitOk) << r.err;
        EXPECT_EQ(r.err, "");
        const std::vector<std::string> lines = Lines(r.out);
        ASSERT_GE(lines.size(), 10u);
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
                  (std::vector<std::string>{"-------- KmcInfo --------", "RDR Reader B", "TPE Keybox V2"}));
        EXPECT_TRUE(Contains(lines, "PIN 3/3"));
        EXPECT_TRUE(Contains(lines, "PUK 5/5"));
        EXPECT_TRUE(Contains(lines, "CR  0/0"));
    }
    {
        const TRun r = RunCommand({"--report", "--reader", "Reader A"});
        EXPECT_EQ(r.code, kExitNoToken);
    }
}

// Catches: a reader name or a token's text that reaches the terminal with its escape sequences (a
// hostile USB reader or token retitling the window, hiding lines, or worse), a tab splitting a --list
// field, a name shown empty (a lone byte order mark) taking its field with it, malformed UTF-8 in the
// JSON, or a JSON string left open by a quote or a line break.
TEST_F(TerminalTest, OutsideTextCannotDriveTheTerminal)
{
    const std::string evil = "Evil\x1B]0;owned\x07 \xC2\x9B"
                             "31m\tR\"1\\\n\xFF";
    pcsc.AddReader(evil);
    pcsc.InsertCard(evil, kUnknownAtr);
    pcsc.SetCardHandler(evil, [](const fake::Bytes&) { return fake::Bytes{0x6D, 0x00}; });
    pcsc.AddReader("\xEF\xBB\xBF");

    TRun r = RunCommand({"--list"});
    EXPECT_EQ(r.code, kExitOk) << r.err;
    const std::string r1 = "\xEF\xBF\xBD"; // U+FFFD
    EXPECT_EQ(r.out, "Evil" + r1 + "]0;owned" + r1 + " " + r1 + "31m" + r1 + "R\"1\\" + r1 + r1
                         + "\t<носитель не опознан>\t-\t-\t-\n" + "\t<носитель не подключен>\t-\t-\t-\n");

    r = RunCommand({"--list", "--json"});
    EXPECT_NE(r.out.find("{\"reader\": \"Evil\\u001B]0;owned\\u0007 \\u009B31m\\u0009R\\\"1\\\\\\u000A" + r1 + "\""),
              std::string::npos)
        << r.out;

    r = RunCommand({"--report", "--reader", evil});
    EXPECT_EQ(r.code, kExitOk) << r.err;
    for (const char c : r.out)
        EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t') << static_cast<int>(c);
    EXPECT_EQ(r.out.find("\xC2\x9B"), std::string::npos);
}

// A stream whose every write fails, as stdout on a full disk or a closed pipe.
class TFailingBuffer : public std::streambuf {
protected:
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

// Catches: a list or report that never reached its reader (a full disk, a closed pipe) ending with 0.
TEST_F(TerminalTest, OutputThatCannotBeWrittenIsAWriteFailure)
{
    pcsc.AddReader("Reader A");
    for (const Args& args : {Args{"--list"}, Args{"--report"}, Args{"--help"}}) {
        TFailingBuffer buffer;
        std::ostream out(&buffer);
        std::ostringstream err;
        EXPECT_EQ(RunTerminal(TCommandLine::Parse(args), out, err), kExitWriteFailure) << args.front();
        EXPECT_NE(err.str().find("не удалось вывести результат"), std::string::npos) << err.str();
    }
}

} // namespace
