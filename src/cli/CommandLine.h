// The program's command line before anything else exists. Long options ("--trace FILE", also written
// "--trace=FILE") are taken out first, each with its value; only what is left reaches Qt (which takes
// its own options) and then the main window's switches ("-a", "/c", ...). An option's value is the
// option's whatever it looks like, so a path such as "/a" is never taken for a switch. No Qt: the
// terminal mode decides and runs before any application object exists.
//
// A new option is one more row in kOptions (CommandLine.cpp) and a look at TCommandLine::Has/Value
// where the program decides what to do.
#pragma once

#include "common/WindowSwitches.h" // the window switches the terminal mode honours too

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pcsc {
class TPcscTrace;
}

// Exit codes of the program (the manual page lists them).
constexpr int kExitOk = 0;
// The command line cannot be followed: an unknown or misplaced option, an option without its value, a
// trace file that is refused.
constexpr int kExitUsage = 2;
// The terminal mode's outcomes.
constexpr int kExitNoService = 3;    // the PC/SC service is not running
constexpr int kExitNoReader = 4;     // no such reader, or no reader at all
constexpr int kExitNoToken = 5;      // the reader holds no token
constexpr int kExitCardFailure = 6;  // the token could not be read (held by another program, a card error)
constexpr int kExitWriteFailure = 7; // the archive or the output could not be written
// The main window could not be opened: no display (a window switch or no command, typed over SSH).
constexpr int kExitNoDisplay = 8;
// The code commands' outcomes: the token refused a code or the administrator's response; the operation
// is not possible on this token now (a code blocked, the unblock code not active, no such operation for
// the family); interrupted at a prompt (Ctrl+C) or cancelled on the reader's keypad.
constexpr int kExitRefused = 9;
constexpr int kExitNotPossible = 10;
constexpr int kExitInterrupted = 130;

// The environment variable that asks for the card trace when --trace is not given.
inline constexpr const char* kTraceVariable = "TARVIK_TRACE";

// The long options.
inline constexpr std::string_view kOptTrace = "--trace";
inline constexpr std::string_view kOptList = "--list";
inline constexpr std::string_view kOptJson = "--json";
inline constexpr std::string_view kOptReport = "--report";
inline constexpr std::string_view kOptSaveArchive = "--save-archive";
inline constexpr std::string_view kOptReader = "--reader";
inline constexpr std::string_view kOptHelp = "--help";
inline constexpr std::string_view kOptWait = "--wait";
inline constexpr std::string_view kOptVersion = "--version";
// The code commands, and where their codes come from.
inline constexpr std::string_view kOptChangePin = "--change-pin";
inline constexpr std::string_view kOptChangeUnblockCode = "--change-unblock-code";
inline constexpr std::string_view kOptUnblock = "--unblock";
inline constexpr std::string_view kOptUnblockByResponse = "--unblock-by-response";
inline constexpr std::string_view kOptCodesFd = "--codes-fd";
inline constexpr std::string_view kOptWatch = "--watch";

// How long a terminal command waits for a token that another program holds in a transaction (--wait).
constexpr int kDefaultWaitSeconds = 10;
constexpr int kMaxWaitSeconds = 86400;

class TCommandLine {
public:
    // `arguments` without the program name.
    static TCommandLine Parse(const std::vector<std::string>& arguments);

    bool Has(std::string_view option) const;
    // Whether an option of the terminal mode was given (any but --trace).
    bool AsksForTerminal() const;
    // The value given last for the option, empty when it was not given.
    std::string Value(std::string_view option) const;
    // The arguments that are neither long options nor their values, in their order.
    std::vector<std::string> Rest() const;
    // Their positions in the parsed list.
    const std::vector<int>& RestPositions() const { return FRestPositions; }
    // Why the command line cannot be followed (Russian, UTF-8), empty when it can. Any argument that begins
    // with "--" and is no option of ours is refused here, so that a mistyped command never opens the window.
    const std::string& Error() const { return FError; }

private:
    struct TGiven {
        std::string option;
        std::string value;
    };
    std::vector<TGiven> FGiven;
    std::vector<std::string> FArguments;
    std::vector<int> FRestPositions;
    std::string FError;
};

// An argument the program does not know, named as the terminal refuses it (Russian, UTF-8).
std::string UnknownArgumentText(const std::string& argument);

// The trace file asked for: --trace wins over the environment's value (which may be null); empty when
// neither asks.
std::string TraceFileOf(const TCommandLine& commandLine, const char* environmentValue);

// "tokarix-pin-tool: " and the text on stderr, at once.
void PrintError(const std::string& text);

// What main does first: parse the command line, start the card trace in front of the PC/SC provider,
// and leave Qt only the arguments that are not the program's options. The trace is the provider as long
// as this object lives, so it must outlive every window, the hotplug watcher and the terminal commands;
// the trace itself is never destroyed, for the jobs left behind that still call it.
class TProgramStart {
public:
    TProgramStart();
    ~TProgramStart();
    TProgramStart(const TProgramStart&) = delete;
    TProgramStart& operator=(const TProgramStart&) = delete;

    // Takes the long options out of argv (argc shrinks, argv[argc] becomes null) and starts the trace.
    // False: the program must end with kExitUsage; the reason has been written to stderr.
    bool Begin(int& argc, char** argv);

    const TCommandLine& CommandLine() const { return FCommandLine; }
    bool Tracing() const { return FTrace != nullptr; }

private:
    TCommandLine FCommandLine;
    std::unique_ptr<pcsc::TPcscTrace> FTrace;
};
