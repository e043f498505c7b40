#include "cli/CommandLine.h"

#include "card/Pcsc.h"
#include "card/PcscTrace.h"
#include "cli/Terminal.h"
#include "report/CardReport.h"

#include "generated/Version.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

struct TOptionRow {
    std::string_view name;
    // For an option with a value: what the value is ("имя файла") and how the usage writes it ("ФАЙЛ").
    const char* valueWhat;
    const char* valueName;
    bool terminal; // given, it asks for the terminal mode
};

// The program's long options.
constexpr TOptionRow kOptions[] = {
    {kOptTrace, "имя файла", "ФАЙЛ", false},      // the card trace, for the windows and the terminal alike
    {kOptList, nullptr, nullptr, true},           // every reader's token
    {kOptReport, nullptr, nullptr, true},         // the information report
    {kOptSaveArchive, "имя файла", "ФАЙЛ", true}, // the support archive
    {kOptHelp, nullptr, nullptr, true},           // the options
    {kOptJson, nullptr, nullptr, true},           // with --list
    {kOptReader, "имя считывателя", "ИМЯ", true}, // with --report and --save-archive
    {kOptWait, "число секунд", "СЕКУНДЫ", true},  // how long a held token is waited for
    {kOptVersion, nullptr, nullptr, true},        // the program's name and version
    {kOptChangePin, nullptr, nullptr, true},      // the code commands
    {kOptChangeUnblockCode, nullptr, nullptr, true},
    {kOptUnblock, nullptr, nullptr, true},
    {kOptUnblockByResponse, nullptr, nullptr, true},
    {kOptCodesFd, "номер дескриптора", "N", true}, // where their codes come from, one a line
    {kOptWatch, nullptr, nullptr, true},           // readers and tokens followed
};

const TOptionRow* FindOption(std::string_view name)
{
    for (const TOptionRow& row : kOptions)
        if (name == row.name)
            return &row;
    return nullptr;
}

std::string Now()
{
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    char text[64] = {};
    if (localtime_r(&t, &local))
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &local);
    return text;
}

} // namespace

TCommandLine TCommandLine::Parse(const std::vector<std::string>& arguments)
{
    TCommandLine result;
    result.FArguments = arguments;
    for (int i = 0; i < static_cast<int>(arguments.size()); ++i) {
        const std::string& arg = arguments[i];
        const std::size_t equals = arg.find('=');
        const bool joinable = arg.starts_with("--") && equals != std::string::npos && equals > 0;
        const std::string name = joinable ? arg.substr(0, equals) : arg;
        const TOptionRow* row = FindOption(name);
        if (!row) {
            if (arg.starts_with("--") && result.FError.empty())
                result.FError = UnknownArgumentText(arg) + " (см. tokarix-pin-tool --help)";
            result.FRestPositions.push_back(i);
            continue;
        }
        const bool inlineValue = name.size() < arg.size();
        TGiven given{name, {}};
        if (row->valueName) {
            if (inlineValue)
                given.value = arg.substr(equals + 1);
            else if (i + 1 < static_cast<int>(arguments.size()))
                given.value = arguments[++i]; // whatever it looks like: it is this option's
            if (given.value.empty() && result.FError.empty())
                result.FError = "после " + name + " нужно " + row->valueWhat + ": " + name + " " + row->valueName;
        } else if (inlineValue && result.FError.empty()) {
            result.FError = "параметр " + name + " пишется без значения";
        }
        result.FGiven.push_back(given);
    }
    return result;
}

bool TCommandLine::Has(std::string_view option) const
{
    for (const TGiven& given : FGiven)
        if (given.option == option)
            return true;
    return false;
}

bool TCommandLine::AsksForTerminal() const
{
    for (const TGiven& given : FGiven)
        if (const TOptionRow* row = FindOption(given.option); row && row->terminal)
            return true;
    return false;
}

std::string TCommandLine::Value(std::string_view option) const
{
    std::string value;
    for (const TGiven& given : FGiven)
        if (given.option == option)
            value = given.value;
    return value;
}

std::vector<std::string> TCommandLine::Rest() const
{
    std::vector<std::string> rest;
    for (const int i : FRestPositions)
        rest.push_back(FArguments[i]);
    return rest;
}

std::string UnknownArgumentText(const std::string& argument)
{
    return "неизвестный параметр " + TerminalSafe(ShownText("«" + argument + "»"), false);
}

std::string TraceFileOf(const TCommandLine& commandLine, const char* environmentValue)
{
    if (commandLine.Has(kOptTrace))
        return commandLine.Value(kOptTrace);
    return environmentValue ? std::string(environmentValue) : std::string();
}

void PrintError(const std::string& text)
{
    const std::string line = "tokarix-pin-tool: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// ---- Start ------------------------------------------------------------------------------------------

TProgramStart::TProgramStart() = default;

TProgramStart::~TProgramStart()
{
    if (!FTrace)
        return;
    FTrace->Note("end of trace");
    FTrace->Uninstall();
    // Kept, never destroyed: a job given up and left behind (its thread is never joined) may still be
    // inside a call of the trace, or make one, after main has returned. Each line is out already.
    static auto* const kept = new std::vector<std::unique_ptr<pcsc::TPcscTrace>>;
    kept->push_back(std::move(FTrace));
}

bool TProgramStart::Begin(int& argc, char** argv)
{
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.emplace_back(argv[i]);
    FCommandLine = TCommandLine::Parse(arguments);
    if (!FCommandLine.Error().empty()) {
        PrintError(FCommandLine.Error());
        return false;
    }

    const std::string traceFile = TraceFileOf(FCommandLine, std::getenv(kTraceVariable));
    if (!traceFile.empty()) {
        std::string error;
        FTrace = pcsc::TPcscTrace::Open(traceFile, pcsc::Provider(), error);
        if (!FTrace) {
            PrintError(TerminalSafe(ShownText(error), false)); // it names the path the user gave
            return false;
        }
        FTrace->Note(std::string("tokarix-pin-tool ") + kTarvikVersion + ", trace started " + Now() + ", pid "
                     + std::to_string(::getpid()));
        FTrace->Note("time: ms since the start of the trace; T<n>: thread; APDU bytes, Lc, Le in hex; access codes, "
                     "command data other than SELECT and response data are never written");
        // Before any window or terminal command: the windows, the hotplug watcher and the card objects
        // take the provider then.
        FTrace->Install();
    }

    // Qt sees only what is not the program's: its own options and the window's switches.
    int kept = 1;
    for (const int i : FCommandLine.RestPositions())
        argv[kept++] = argv[i + 1];
    argc = kept;
    argv[argc] = nullptr;
    return true;
}
