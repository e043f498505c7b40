// The program's command line before any window exists. Long options ("--trace FILE", also written
// "--trace=FILE") are taken out first, each with its value; only what is left reaches Qt (which takes
// its own options) and then the main window's switches ("-a", "/c", ...). An option's value is the
// option's whatever it looks like, so a path such as "/a" is never taken for a switch.
//
// A new option is one more row in kOptions (CommandLine.cpp) and a look at TCommandLine::Has/Value
// where the program decides what to do.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace pcsc {
class TPcscTrace;
}

// Exit codes of the program.
constexpr int kExitOk = 0;
// The command line cannot be followed: an option without its value, or a trace file that is refused.
constexpr int kExitUsage = 2;

// The environment variable that asks for the card trace when --trace is not given.
inline constexpr const char* kTraceVariable = "TARVIK_TRACE";

class TCommandLine {
public:
    // `arguments` without the program name.
    static TCommandLine Parse(const QStringList& arguments);

    bool Has(const QString& option) const;
    // The value given last for the option, empty when it was not given.
    QString Value(const QString& option) const;
    // The arguments that are neither long options nor their values, in their order.
    QStringList Rest() const;
    // Their positions in the parsed list.
    const std::vector<int>& RestPositions() const { return FRestPositions; }
    // Why the command line cannot be followed (Russian), empty when it can.
    const QString& Error() const { return FError; }

private:
    struct TGiven {
        QString option;
        QString value;
    };
    std::vector<TGiven> FGiven;
    QStringList FArguments;
    std::vector<int> FRestPositions;
    QString FError;
};

// The trace file asked for: --trace wins over the environment's value (which may be null); empty when
// neither asks.
QString TraceFileOf(const TCommandLine& commandLine, const char* environmentValue);

// What main does before the application object exists: parse the command line, start the card trace
// in front of the PC/SC provider, and leave Qt only the arguments that are not the program's options.
// The trace lasts as long as this object, so it must outlive every window and the hotplug watcher.
class TProgramStart {
public:
    TProgramStart();
    ~TProgramStart();
    TProgramStart(const TProgramStart&) = delete;
    TProgramStart& operator=(const TProgramStart&) = delete;

    // Takes the long options out of argv (argc shrinks, argv[argc] becomes null) and starts the trace.
    // False: the program must end with kExitUsage; the reason has been written to stderr.
    bool Begin(int& argc, char** argv);
    // Once Qt has taken its own options out: what is left are the main window's switches.
    void HandSwitchesToWindow();

    const TCommandLine& CommandLine() const { return FCommandLine; }
    bool Tracing() const { return FTrace != nullptr; }

private:
    TCommandLine FCommandLine;
    std::unique_ptr<pcsc::TPcscTrace> FTrace;
};
