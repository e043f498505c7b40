// The program's command line: long options taken out with their values before the window's switches are
// looked at, the trace file chosen from the option or the environment, argv left for Qt.
#include "cli/CommandLine.h"

#include "card/Pcsc.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

struct TParseCase {
    const char* name;
    Args arguments;
    std::string option;   // the option whose value is checked
    std::string value;    // its value ("" when none)
    Args rest;            // what is left for Qt and the window
    std::string switches; // the window switches found among the rest, of "?asc1"
    std::string error;    // a part of the error, "" for none
};

const TParseCase kParseCases[] = {
    {"no options", {"-a", "/C"}, "--trace", "", {"-a", "/C"}, "ac", ""},
    {"value like a switch", {"--trace", "/a"}, "--trace", "/a", {}, "", ""},
    {"value like a long option", {"--trace", "--trace", "-s"}, "--trace", "--trace", {"-s"}, "s", ""},
    {"path value, switch after", {"--trace", "/a/card.rar", "/c"}, "--trace", "/a/card.rar", {"/c"}, "c", ""},
    {"joined value", {"-1", "--trace=/s", "-?"}, "--trace", "/s", {"-1", "-?"}, "?1", ""},
    {"joined value with =", {"--trace=a=b"}, "--trace", "a=b", {}, "", ""},
    {"last one wins", {"--trace", "x", "--trace=y"}, "--trace", "y", {}, "", ""},
    {"without value at the end", {"-a", "--trace"}, "--trace", "", {"-a"}, "a", "--trace ФАЙЛ"},
    {"empty joined value", {"--trace="}, "--trace", "", {}, "", "--trace ФАЙЛ"},
    {"empty value", {"--trace", ""}, "--trace", "", {}, "", "--trace ФАЙЛ"},
    {"unknown long option",
     {"--tracer", "/a"},
     "--trace",
     "",
     {"--tracer", "/a"},
     "a",
     "неизвестный параметр «--tracer» (см. tokarix-pin-tool --help)"},
    {"unknown long option with a value", {"-a", "--lsit=1"}, "--list", "", {"-a", "--lsit=1"}, "a", "«--lsit=1»"},
    {"bare double dash", {"--"}, "--trace", "", {"--"}, "", "неизвестный параметр «--»"},
    {"value like an unknown option", {"--trace", "--nope"}, "--trace", "--nope", {}, "", ""},
    {"Qt's single-dash option left for Qt", {"-platform", "xcb"}, "--trace", "", {"-platform", "xcb"}, "", ""},
    {"version", {"--version"}, "--version", "", {}, "", ""},
    {"archive value like the key-set switch", {"--save-archive", "-1", "-s"}, "--save-archive", "-1", {"-s"}, "s", ""},
    {"archive path like a switch", {"--save-archive", "/1"}, "--save-archive", "/1", {}, "", ""},
    {"reader value like a switch", {"--report", "--reader", "-a"}, "--reader", "-a", {}, "", ""},
    {"reader without value", {"--report", "--reader"}, "--reader", "", {}, "", "--reader ИМЯ"},
    {"archive without value", {"--save-archive="}, "--save-archive", "", {}, "", "--save-archive ФАЙЛ"},
    {"flag with a value", {"--list=yes"}, "--list", "", {}, "", "параметр --list пишется без значения"},
    {"flags leave switches", {"--list", "--json", "/S"}, "--json", "", {"/S"}, "s", ""},
};

// Catches: an option's value taken for a window switch ("/a" selecting the first reader, "-1" choosing
// the key set), an option left for the window or Qt, a missing value accepted, the wrong one of two
// values used, a value given to an option that takes none, a mistyped long option left for the window.
TEST(CommandLine, OptionsTakenOutWithTheirValues)
{
    for (const TParseCase& c : kParseCases) {
        SCOPED_TRACE(c.name);
        const TCommandLine line = TCommandLine::Parse(c.arguments);
        EXPECT_EQ(line.Value(c.option), c.value);
        EXPECT_EQ(line.Rest(), c.rest);
        if (c.error.empty())
            EXPECT_EQ(line.Error(), "");
        else
            EXPECT_NE(line.Error().find(c.error), std::string::npos) << line.Error();
        std::string found;
        for (const char letter : std::string("?asc1"))
            if (HasWindowSwitch(line.Rest(), letter))
                found += letter;
        EXPECT_EQ(found, c.switches);
    }
}

// Catches: a terminal run refusing a window switch, or taking "-ab", "a", "--a" or "-x" for one.
TEST(CommandLine, WindowSwitchesAreTwoCharactersOfTheKnownLetters)
{
    for (const char* yes : {"-?", "/?", "-a", "/A", "-s", "/S", "-c", "/C", "-1", "/1"})
        EXPECT_TRUE(IsWindowSwitch(yes)) << yes;
    for (const char* no : {"-", "a", "-ab", "--a", "-x", "/2", "\\a", ""})
        EXPECT_FALSE(IsWindowSwitch(no)) << no;
}

// Catches: the environment's file used although the command line names another, or a trace started
// when nothing asks for one.
TEST(CommandLine, TraceOptionWinsOverEnvironment)
{
    struct {
        Args arguments;
        const char* environment; // nullptr: unset
        std::string file;
    } const cases[] = {
        {{"--trace", "a.log"}, nullptr, "a.log"},
        {{"-a"}, "b.log", "b.log"},
        {{"--trace=a.log"}, "b.log", "a.log"},
        {{}, "", ""},
        {{}, nullptr, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TraceFileOf(TCommandLine::Parse(c.arguments), c.environment), c.file);
}

// Catches: --trace, the terminal options or their values still in argv for Qt, the program name or the
// order of the other arguments lost, argv not ended by null, or the trace not put in front of the PC/SC
// provider before anything else runs (and left there after).
// Catches: a refused trace path echoed raw on stderr, where its escape sequence would drive the terminal.
TEST(CommandLine, RefusedTracePathIsEchoedWithControlsReplaced)
{
    std::vector<std::string> storage{"tokarix-pin-tool", "--trace", "/nonexistent\x1B[2J\u202E/card.trace"};
    std::vector<char*> argv;
    for (std::string& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(storage.size());
    TProgramStart start;
    ::testing::internal::CaptureStderr();
    const bool begun = start.Begin(argc, argv.data());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(begun);
    const std::string r1 = "\xEF\xBF\xBD"; // U+FFFD
    EXPECT_NE(err.find("«/nonexistent" + r1 + "[2J" + r1 + "/card.trace»"), std::string::npos) << err;
    EXPECT_EQ(err.find('\x1B'), std::string::npos);
}

TEST(CommandLine, BeginLeavesQtOnlyTheRestAndStartsTrace)
{
    char folder[] = "/tmp/tarvik-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/card.trace";
    std::vector<std::string> storage{"tokarix-pin-tool", "-a",        "--trace", file, "--reader", "/s",
                                     "-platform",        "offscreen", "--json",  "/c"};
    std::vector<char*> argv;
    for (std::string& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(storage.size());

    ::setenv(kTraceVariable, "/nonexistent/folder/trace", 1); // the option wins: no refusal for this one
    pcsc::IPcsc* before = &pcsc::Provider();
    {
        TProgramStart start;
        const bool begun = start.Begin(argc, argv.data());
        ::unsetenv(kTraceVariable);
        ASSERT_TRUE(begun);
        EXPECT_TRUE(start.Tracing());
        EXPECT_NE(&pcsc::Provider(), before);
        EXPECT_EQ(start.CommandLine().Value(kOptReader), "/s");
        ASSERT_EQ(argc, 5);
        const Args left(argv.begin(), argv.begin() + argc);
        EXPECT_EQ(left, (Args{"tokarix-pin-tool", "-a", "-platform", "offscreen", "/c"}));
        EXPECT_EQ(argv[5], nullptr);

        pcsc::Context context = 0;
        pcsc::Provider().EstablishContext(pcsc::kScopeUser, context);
        if (context)
            pcsc::Provider().ReleaseContext(context);
    }
    EXPECT_EQ(&pcsc::Provider(), before);
    std::ifstream trace(file);
    std::stringstream text;
    text << trace.rdbuf();
    const std::string s = text.str();
    EXPECT_TRUE(s.starts_with("# tokarix-pin-tool ")) << s.substr(0, 200);
    EXPECT_NE(s.find(" T1 SCardEstablishContext(scope=USER) = 0x"), std::string::npos) << s;
    EXPECT_TRUE(s.ends_with("# end of trace\n"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    ::unlink(file.c_str());
    ::rmdir(folder);
}

} // namespace
