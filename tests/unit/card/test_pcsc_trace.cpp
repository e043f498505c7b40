// The card trace in front of the PC/SC seam: what it writes of each call, what it never writes (codes,
// command data other than SELECT, response data), that it changes nothing of the calls, that lines stay
// whole when two threads call, and how it opens its file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "card/PcscTrace.h"
#include "card/SupportedCard.h"
#include "card/TarvikCard.h"
#include "card/Wipe.h"
#include "fakes/FakePcsc.h"
#include "fakes/MemoryScan.h"

using namespace pcsc;
using Call = FakePcsc::Call;

namespace {

constexpr const char* kReader = "Reader One";

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void RemoveTree(const std::string& dir) { EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0); }

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            lines.push_back(line);
    return lines;
}

// Every form in which bytes could show up in a text file: raw, hex upper and lower, with and without blanks.
std::vector<std::string> Forms(const fake::Bytes& bytes)
{
    const std::string spaced = fake::ToHex(bytes);
    std::string tight;
    for (const char c : spaced)
        if (c != ' ')
            tight += c;
    std::vector<std::string> forms{std::string(bytes.begin(), bytes.end()), spaced, tight};
    for (std::string form : {spaced, tight}) {
        for (char& c : form)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        forms.push_back(form);
    }
    return forms;
}

// A scratch folder with the trace file in it; the fake PC/SC stack behind the trace, the trace installed.
class TraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/tarvik-trace-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/card.trace";
        pcsc.InsertCard(kReader, "3B 8A 80 01 80 31 C0 73 D6 31 C0 23");
    }
    void TearDown() override
    {
        trace.reset();
        RemoveTree(dir);
    }

    TPcscTrace& Open()
    {
        std::string error;
        trace = TPcscTrace::Open(path, pcsc, error);
        EXPECT_NE(trace, nullptr) << error;
        trace->Install();
        return *trace;
    }

    // A connected handle through the trace.
    Handle ConnectedHandle()
    {
        Context ctx = 0;
        EXPECT_EQ(Provider().EstablishContext(kScopeUser, ctx), kSuccess);
        Handle card = 0;
        std::uint32_t protocol = 0;
        EXPECT_EQ(Provider().Connect(ctx, kReader, kShareShared, kProtocolT0OrT1, card, protocol), kSuccess);
        return card;
    }

    Result Transmit(Handle card, const fake::Bytes& command, fake::Bytes& response)
    {
        std::uint8_t recv[258] = {};
        std::uint32_t recvLen = 254;
        const Result r = Provider().Transmit(card, kProtocolT1, command.data(),
                                             static_cast<std::uint32_t>(command.size()), recv, recvLen);
        response.assign(recv, recv + (r == kSuccess ? recvLen : 0));
        return r;
    }

    std::string LineWith(const std::string& needle) const
    {
        for (const std::string& line : Lines(ReadFile(path)))
            if (line.find(needle) != std::string::npos)
                return line;
        return {};
    }

    FakePcsc pcsc{false};
    std::unique_ptr<TPcscTrace> trace;
    std::string dir;
    std::string path;
};

struct CommandCase {
    const char* name;
    const char* command; // header, then the data bytes under test
    std::size_t dataFrom, dataLen;
    const char* written; // what the trace writes of it
    bool dataWritten;
};

// Catches: the data of a command that carries a code (VERIFY, CHANGE REFERENCE DATA, unblock, RESET
// RETRY COUNTER, the set-PIN, EXTERNAL AUTHENTICATE, a command not known to be safe) written into the
// trace in any form, a SELECT's data not written, or the header and lengths told wrong.
TEST_F(TraceTest, CommandDataOnlyOfSelect)
{
    const CommandCase cases[] = {
        {"verify", "00 20 00 05 08 C3 5A 9E 71 D4 0B 66 E8", 5, 8, "00 20 00 05 Lc=08 [8 data bytes not written]",
         false},
        {"change PIN", "80 24 00 05 10 31 9A 72 E4 C8 0D 5B 7F A6 12 3E 94 B1 57 C0 2D", 5, 16,
         "80 24 00 05 Lc=10 [16 data bytes not written]", false},
        {"unblock", "80 24 01 06 10 E2 17 9C 4B 60 D5 38 AF 71 0E C3 86 29 F4 5D B0", 5, 16,
         "80 24 01 06 Lc=10 [16 data bytes not written]", false},
        {"reset retry counter", "00 2C 00 05 10 4D B8 21 E6 93 5A 0F C7 38 6B D1 A4 17 F9 02 7E", 5, 16,
         "00 2C 00 05 Lc=10 [16 data bytes not written]", false},
        {"set PIN after response", "80 F4 01 05 0A 05 33 9D 42 E7 1B 86 C5 3A F0", 7, 8,
         "80 F4 01 05 Lc=0A [10 data bytes not written]", false},
        {"external authenticate", "00 82 00 11 08 6C F1 08 B3 5E 97 2A D4", 5, 8,
         "00 82 00 11 Lc=08 [8 data bytes not written]", false},
        {"unknown command with Le", "80 E0 00 00 03 B7 4C 19 00", 5, 3,
         "80 E0 00 00 Lc=03 [3 data bytes not written] Le=00", false},
        {"proprietary class INS A4", "80 A4 00 00 02 C9 36", 5, 2, "80 A4 00 00 Lc=02 [2 data bytes not written]",
         false},
        {"Lc beyond the data", "00 20 00 05 08 E5 3B 7A", 5, 3,
         "00 20 00 05 P3=08, 8 bytes in all, 3 bytes not written", false},
        {"extended length", "00 20 00 05 00 00 04 A8 5F 3C D6", 7, 4,
         "00 20 00 05 P3=00, 11 bytes in all, 6 bytes not written", false},
        {"trailing bytes", "00 82 00 11 02 F3 0C 9B 57 E1", 5, 5,
         "00 82 00 11 Lc=02 [2 data bytes not written] and 3 more", false},
        {"select by name", "00 A4 04 00 07 FA 51 52 54 44 53 32 00", 5, 7,
         "00 A4 04 00 Lc=07 data FA 51 52 54 44 53 32 Le=00", true},
        {"select file", "00 A4 00 00 02 3F 00 00", 5, 2, "00 A4 00 00 Lc=02 data 3F 00 Le=00", true},
        {"no data", "00 84 00 00 08", 0, 0, "00 84 00 00 Le=08", false},
        {"header only", "80 7A 01 00", 0, 0, "80 7A 01 00", false},
    };
    Open();
    const Handle card = ConnectedHandle();
    for (const CommandCase& c : cases) {
        pcsc.Expect(c.command, "90 00");
        fake::Bytes response;
        EXPECT_EQ(Transmit(card, fake::FromHex(c.command), response), kSuccess) << c.name;
    }
    const std::string text = ReadFile(path);
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = LineWith(c.written);
        EXPECT_FALSE(line.empty()) << "no line with: " << c.written;
        if (c.dataLen == 0)
            continue;
        const fake::Bytes command = fake::FromHex(c.command);
        const fake::Bytes data(command.begin() + static_cast<long>(c.dataFrom),
                               command.begin() + static_cast<long>(c.dataFrom + c.dataLen));
        for (const std::string& form : Forms(data))
            EXPECT_EQ(text.find(form) != std::string::npos, c.dataWritten && form == fake::ToHex(data))
                << "form of " << data.size() << " data bytes";
    }
}

// Catches: response data written (a challenge, a card file, anything a token answers), or the length
// and status word of the response missing.
TEST_F(TraceTest, ResponseOnlyLengthAndStatusWord)
{
    Open();
    const Handle card = ConnectedHandle();
    pcsc.Expect("00 84 00 00 08", "5D A1 3C E8 07 96 B2 4F 90 00");
    pcsc.Expect("80 24 00 05 10 *", "63 C2");
    fake::Bytes response;
    EXPECT_EQ(Transmit(card, fake::FromHex("00 84 00 00 08"), response), kSuccess);
    EXPECT_EQ(response, fake::FromHex("5D A1 3C E8 07 96 B2 4F 90 00")); // the caller still gets it all
    EXPECT_EQ(Transmit(card, fake::FromHex("80 24 00 05 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"), response),
              kSuccess);

    EXPECT_NE(LineWith("00 84 00 00 Le=08").find("received 10, SW 90 00"), std::string::npos);
    EXPECT_NE(LineWith("80 24 00 05 Lc=10").find("received 2, SW 63 C2"), std::string::npos);
    const std::string text = ReadFile(path);
    for (const std::string& form : Forms(fake::FromHex("5D A1 3C E8 07 96 B2 4F")))
        EXPECT_EQ(text.find(form), std::string::npos);
}

// Catches: a reader control call left out of the trace, its code or lengths missing, or the template
// given to the reader's keypad written in any form.
TEST_F(TraceTest, ControlOnlyCodeAndLengths)
{
    pcsc.SetControlHandler(kReader, [](std::uint32_t code, const fake::Bytes&, fake::Bytes& out) {
        out = code == kIoctlGetFeatureRequest ? fake::FromHex("07 04 42 33 00 07") : fake::FromHex("64 01");
        return kSuccess;
    });
    Open();
    const Handle card = ConnectedHandle();
    const fake::Bytes templ = fake::FromHex("1E 1E 82 08 00 00 08 08 04 03 02 00 19 04 00 01 02 00 00 00 0D 00 00 00 "
                                            "80 24 00 05 08 5A C3 5A C3 96 69 96 69");
    std::uint8_t recv[256];
    std::uint32_t recvLen = sizeof recv;
    EXPECT_EQ(Provider().Control(card, kIoctlGetFeatureRequest, nullptr, 0, recv, recvLen), kSuccess);
    EXPECT_EQ(recvLen, 6u);
    recvLen = sizeof recv;
    EXPECT_EQ(
        Provider().Control(card, 0x42330007, templ.data(), static_cast<std::uint32_t>(templ.size()), recv, recvLen),
        kSuccess);
    EXPECT_EQ(fake::Bytes(recv, recv + recvLen), fake::FromHex("64 01"));

    EXPECT_NE(LineWith("code=0x42000D48 GET_FEATURE_REQUEST, 0 bytes sent, receive limit=256) = 0x00000000")
                  .find("returned 6"),
              std::string::npos);
    EXPECT_NE(LineWith("code=0x42330007, 37 bytes sent, receive limit=256) = 0x00000000").find("returned 2, SW 64 01"),
              std::string::npos);
    const std::string text = ReadFile(path);
    for (const std::string& form : Forms(fake::FromHex("5A C3 5A C3 96 69 96 69")))
        EXPECT_EQ(text.find(form), std::string::npos);
}

// Catches: a trace that changes what the card layer sends or gets back (commands, results, counters,
// handles), or that leaves out a call of the bracket with its reader, share mode, protocol and result.
TEST_F(TraceTest, PassesEveryCallThroughAndNamesIt)
{
    Open();
    pcsc.Expect("80 F2 00 05 01", "35 90 00");
    int tries = 0;
    {
        TTarvikCard card;
        card.SetReader(kReader);
        std::uint8_t atr[kConnectAtrSize];
        int atrLen = 0;
        ASSERT_TRUE(card.Connect(atr, atrLen));
        EXPECT_EQ(atrLen, 12);
        ASSERT_TRUE(card.BeginTransaction());
        EXPECT_TRUE(card.GetTriesCounter(0x05, tries));
        card.EndTransaction();
    }
    EXPECT_EQ(tries, 0x35);
    EXPECT_EQ(pcsc.Sent(), std::vector<fake::Bytes>{fake::FromHex("80 F2 00 05 01")});
    EXPECT_EQ(pcsc.OpenHandles(), 0);
    EXPECT_EQ(pcsc.OpenContexts(), 0);

    const std::vector<std::string> lines = Lines(ReadFile(path));
    const char* expected[] = {
        "SCardEstablishContext(scope=USER) = 0x00000000 SCARD_S_SUCCESS",
        "SCardConnect(context=0x",
        "reader=\"Reader One\", share=SHARED, protocols=T0|T1) = 0x00000000 SCARD_S_SUCCESS",
        "protocol=T1",
        "SCardStatus(card=0x",
        "ATR 3B 8A 80 01 80 31 C0 73 D6 31 C0 23",
        "SCardBeginTransaction(card=0x",
        "SCardTransmit(card=0x",
        "80 F2 00 05 Le=01, receive limit=",
        "SCardEndTransaction(card=0x",
        "SCardDisconnect(card=0x",
        "SCardReleaseContext(context=0x",
    };
    for (const char* needle : expected)
        EXPECT_NE(LineWith(needle), "") << needle;
    for (const std::string& line : lines)
        EXPECT_TRUE(std::regex_match(
            line, std::regex(R"( *\d+\.\d{3} T1 SCard\w+\(.*\) = 0x[0-9A-F]{8} .* \[\d+\.\d{3} ms\])")))
            << line;

    // A failure passes through unchanged and is written with pcsc-lite's name and text.
    pcsc.FailNext(Call::Connect, kENoSmartcard);
    TTarvikCard failing;
    failing.SetReader(kReader);
    std::uint8_t atr[kConnectAtrSize];
    int atrLen = 0;
    EXPECT_FALSE(failing.Connect(atr, atrLen));
    EXPECT_EQ(failing.FLastResult, kENoSmartcard);
    const std::string line = LineWith("= 0x8010000C");
    EXPECT_NE(line.find("SCardConnect("), std::string::npos) << line;
    EXPECT_NE(line.find("SCARD_E_NO_SMARTCARD \"" + LibraryErrorText(kENoSmartcard) + "\""), std::string::npos) << line;
}

// Catches: a reader name (a USB product string may say anything) written into the trace as it came, so
// that whoever reads the trace sees text reordered (bidirectional overrides), a terminal acting on a C1
// or C0 control, a line broken, or bytes of no UTF-8 character; a plain name (Cyrillic included) not kept.
TEST_F(TraceTest, ReaderNamesAreWrittenSafely)
{
    const struct {
        const char* name;
        const char* written;
    } cases[] = {
        {"Rdr\u202ETXT\u009B31m\xff", R"(Rdr\u202ETXT\u009B31m\xFF)"},
        {"a\"b\\c", R"(a\"b\\c)"},
        {"tab\there\x1b[2J\x7f", R"(tab\x09here\x1B[2J\x7F)"},
        {"line\u2028break\u2066isolate", R"(line\u2028break\u2066isolate)"},
        {"overlong \xc0\xaf and cut \xe2\x82", R"(overlong \xC0\xAF and cut \xE2\x82)"},
        {"Считыватель 00 00", "Считыватель 00 00"},
    };
    Open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        pcsc.InsertCard(c.name, "3B 8A 80 01 80 31 C0 73 D6 31 C0 23");
        Context ctx = 0;
        ASSERT_EQ(Provider().EstablishContext(kScopeUser, ctx), kSuccess);
        Handle card = 0;
        std::uint32_t protocol = 0;
        EXPECT_EQ(Provider().Connect(ctx, c.name, kShareShared, kProtocolT0OrT1, card, protocol), kSuccess);
        EXPECT_NE(LineWith(std::string("reader=\"") + c.written + "\", share=SHARED"), "");
        Provider().Disconnect(card, kLeaveCard);
        Provider().ReleaseContext(ctx);
    }
}

// Catches: pcsc-lite's names attached to the wrong values (a shared value must keep the name the
// seam means), or a name invented for a code that has none.
TEST(TraceResultName, NamesOfResults)
{
    const std::pair<Result, const char*> cases[] = {
        {kSuccess, "SCARD_S_SUCCESS"},
        {kWResetCard, "SCARD_W_RESET_CARD"},
        {kEUnsupportedFeature, "SCARD_E_UNSUPPORTED_FEATURE"},
        {kENoReadersAvailable, "SCARD_E_NO_READERS_AVAILABLE"},
        {0x12345678, ""},
    };
    for (const auto& [code, name] : cases)
        EXPECT_EQ(ResultName(code), name) << std::hex << code;
}

// Catches: lines of two threads mixed into each other, calls lost, or the threads not told apart
// (the hotplug watcher calls from its own thread while the window works).
TEST_F(TraceTest, TwoThreadsWriteWholeLines)
{
    Open();
    constexpr int kCalls = 400;
    auto work = [] {
        for (int i = 0; i < kCalls; ++i) {
            Context ctx = 0;
            Provider().EstablishContext(kScopeUser, ctx);
            ReaderState state;
            state.reader = kReader;
            Provider().GetStatusChange(ctx, 0, &state, 1);
            Provider().ReleaseContext(ctx);
        }
    };
    std::thread first(work);
    std::thread second(work);
    first.join();
    second.join();

    const std::vector<std::string> lines = Lines(ReadFile(path));
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(2 * 3 * kCalls));
    const std::regex whole(
        R"( *\d+\.\d{3} T[12] SCard(EstablishContext|GetStatusChange|ReleaseContext)\(.*\) = 0x00000000 SCARD_S_SUCCESS.* \[\d+\.\d{3} ms\])");
    int t1 = 0;
    int t2 = 0;
    for (const std::string& line : lines) {
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
        t1 += line.find(" T1 ") != std::string::npos;
        t2 += line.find(" T2 ") != std::string::npos;
    }
    EXPECT_EQ(t1, 3 * kCalls);
    EXPECT_EQ(t2, 3 * kCalls);
    const std::string status = LineWith("SCardGetStatusChange(");
    EXPECT_TRUE(std::regex_search(
        status,
        std::regex(
            R"("Reader One" current=0x00000000\) = .* "Reader One" event=0x[0-9A-F]{4}0022 CHANGED\|PRESENT ATR 3B 8A 80)")))
        << status;
}

// Catches: a trace left in front of the provider after it is gone (every later card call would use a
// destroyed object), or not put in front at all.
TEST_F(TraceTest, InstallsUntilDestroyed)
{
    IPcsc* before = &Provider();
    Open();
    EXPECT_EQ(&Provider(), trace.get());
    trace.reset();
    EXPECT_EQ(&Provider(), before);
}

// Catches: code bytes kept by the trace or the card layer beyond the call that carries them (the command
// or a description of it in a string, a copy of the buffer), found in memory, live or freed, after a code
// change and an unblock by response went through the trace.
TEST_F(TraceTest, CodeBytesLeaveNoCopy)
{
    const memscan::TMasked current = memscan::Mask("Zq7vWx3K");
    const memscan::TMasked fresh = memscan::Mask("Hb5mTr9P");
    const memscan::TMasked response = memscan::Mask("\xA7\x3F\xC9\x5B\x1E\x6D\x20\x84");
    memscan::TUnrecordedTransmit token(pcsc, [](const std::uint8_t* command, std::uint32_t) {
        return command[1] == 0xF2 ? std::string("00 00 00 00 00 00 00 00 90 00") : std::string("90 00");
    });
    std::string error;
    trace = TPcscTrace::Open(path, token, error);
    ASSERT_NE(trace, nullptr) << error;
    trace->Install();
    {
        auto unmask = [](const memscan::TMasked& m) {
            std::string s;
            for (std::size_t i = 0; i < m.Size(); ++i)
                s += m.At(i);
            return s;
        };
        std::string a = unmask(current), b = unmask(fresh), r = unmask(response);
        std::array<std::uint8_t, 8> bytes{};
        std::copy(r.begin(), r.end(), bytes.begin());
        TCardWithPin card;
        card.SetReader(kReader);
        ASSERT_TRUE(card.ConnectCard());
        EXPECT_TRUE(card.ChangePin(a, b));
        EXPECT_TRUE(card.UnblockPinByResponse(bytes, b));
        for (std::string* s : {&a, &b, &r})
            WipeBytes(*s);
        WipeBytes(bytes.data(), bytes.size());
    }
    trace.reset();
    for (const memscan::TMasked* code : {&current, &fresh, &response}) {
        const std::vector<std::string> hits = memscan::FindCopies(*code, 5);
        EXPECT_TRUE(hits.empty()) << hits.size() << " copies, the first at " << (hits.empty() ? "" : hits.front());
    }
}

struct FileCase {
    const char* name;
    // Prepares `path` (in a scratch folder) and returns true when the case can run here.
    bool (*prepare)(const std::string& path);
    const char* refusal; // part of the message, or nullptr: opened
};

bool Nothing(const std::string&) { return true; }
bool ExistingReadable(const std::string& path)
{
    std::ofstream(path) << "an older trace\n";
    return ::chmod(path.c_str(), 0644) == 0;
}
bool Symlink(const std::string& path)
{
    std::ofstream(path + ".target") << "someone's file\n";
    return ::symlink((path + ".target").c_str(), path.c_str()) == 0;
}
bool DanglingSymlink(const std::string& path) { return ::symlink((path + ".nowhere").c_str(), path.c_str()) == 0; }
// Another user's link (made by root, then given to them: the owner is what counts).
bool ForeignSymlink(const std::string& path)
{
    return ::geteuid() == 0 && Symlink(path) && ::lchown(path.c_str(), 65534, 65534) == 0;
}
bool HardLink(const std::string& path)
{
    std::ofstream(path + ".target") << "someone's file\n";
    return ::link((path + ".target").c_str(), path.c_str()) == 0;
}
bool Directory(const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; }
bool Fifo(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }
bool OtherUsers(const std::string& path)
{
    std::ofstream(path) << "x\n";
    ::chmod(path.c_str(), 0666);
    return ::geteuid() == 0 && ::chown(path.c_str(), 65534, 65534) == 0;
}

// Catches: a trace file readable by others (mode from the umask, an older file's mode kept), an older
// content kept, another user's symbolic link followed (to where an attacker points it) or the user's own
// not, a hard link to another file emptied and filled with the trace, a FIFO that hangs the start, a
// directory or another user's file written into, or a refusal without a reason.
TEST(TraceFile, OpensOnlyOwnRegularFileWithMode0600)
{
    const FileCase cases[] = {
        {"new file", Nothing, nullptr},
        {"existing 0644 file", ExistingReadable, nullptr},
        {"the user's own symbolic link", Symlink, nullptr},
        {"the user's own dangling symbolic link", DanglingSymlink, nullptr},
        {"another user's symbolic link", ForeignSymlink, "принадлежит пользователю nobody (uid 65534)"},
        {"hard link", HardLink, "есть другие жёсткие ссылки"},
        {"directory", Directory, "не является обычным файлом"},
        {"FIFO", Fifo, "не является обычным файлом"},
        {"another user's file", OtherUsers, "принадлежит другому пользователю"},
    };
    FakePcsc pcsc(false);
    const mode_t umaskBefore = ::umask(022);
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        char pattern[] = "/tmp/tarvik-trace-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        const std::string dir = pattern;
        const std::string path = dir + "/card.trace";
        if (!c.prepare(path)) {
            RemoveTree(dir);
            continue; // another user's file needs root here
        }
        std::string error;
        auto trace = TPcscTrace::Open(path, pcsc, error);
        if (c.refusal) {
            EXPECT_EQ(trace, nullptr);
            EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
            EXPECT_NE(error.find("«" + path + "»"), std::string::npos) << error;
            if (c.prepare == ForeignSymlink || c.prepare == HardLink) {
                EXPECT_EQ(ReadFile(path + ".target"), "someone's file\n");
            }
        } else {
            ASSERT_NE(trace, nullptr) << error;
            trace->Note("first line");
            // Through the user's own link: into the file it names, the link staying a link.
            const std::string written = c.prepare == Symlink           ? path + ".target"
                                        : c.prepare == DanglingSymlink ? path + ".nowhere"
                                                                       : path;
            struct stat st {};
            ASSERT_EQ(::stat(written.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(ReadFile(written), "# first line\n");
        }
        trace.reset();
        RemoveTree(dir);
    }
    ::umask(umaskBefore);
}

} // namespace
