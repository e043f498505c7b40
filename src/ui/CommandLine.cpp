/*
 * Splits the arguments into the program's own options and the rest, starts the PC/SC trace when
 * one is asked for, and shrinks argv to the rest. Begin must run before the Qt application object
 * is built from argc and argv, and HandSwitchesToWindow after it, since that reads the arguments
 * back from Qt. When Begin returns false, the reason has already gone to stderr and argv is
 * unchanged.
 */
#include "ui/CommandLine.h"

#include "card/Pcsc.h"
#include "card/PcscTrace.h"
#include "ui/MainPt.h"

#include "generated/Version.h"

#include <QCoreApplication>
#include <QDateTime>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

struct TOptionSpec {
    const char* name;
    bool takesValue;
};

// The program's long options.
constexpr TOptionSpec kOptions[] = {
    {"--trace", true},
};

// The whole name must match, case included; null sends the argument to the rest.
const TOptionSpec* FindOption(const QString& name)
{
    for (const TOptionSpec& spec : kOptions)
        if (name == QLatin1String(spec.name))
            return &spec;
    return nullptr;
}

void PrintError(const QString& text)
{
    const QByteArray line = QStringLiteral("tokarix-pin-tool: %1\n").arg(text).toUtf8();
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
    std::fflush(stderr);
}

} // namespace

TCommandLine TCommandLine::Parse(const QStringList& arguments)
{
    TCommandLine result;
    result.FArguments = arguments;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        // The first equals sign splits, so "--trace=a=b" gives the value "a=b". An argument
        // without the leading dashes is looked up whole.
        const qsizetype equals = arg.indexOf(u'=');
        const QString name = arg.startsWith(QLatin1String("--")) && equals > 0 ? arg.left(equals) : arg;
        const TOptionSpec* spec = FindOption(name);
        if (!spec) {
            // Positions are kept instead of texts, so that Begin can move the original argv
            // pointers without converting them back.
            result.FRestPositions.push_back(i);
            continue;
        }
        // True for "--trace=" as well: its empty value is then an error, and the next argument is
        // not taken in its place.
        const bool inlineValue = name.size() < arg.size();
        TGiven given{name, {}};
        if (spec->takesValue) {
            if (inlineValue)
                given.value = arg.mid(equals + 1);
            else if (i + 1 < arguments.size())
                given.value = arguments[++i]; // whatever it looks like: it is this option's
            // The first error is the one kept; the loop still runs to the end.
            if (given.value.isEmpty() && result.FError.isEmpty())
                result.FError = QStringLiteral("после %1 нужно имя файла: %1 ФАЙЛ").arg(name);
        } else if (inlineValue && result.FError.isEmpty()) {
            result.FError = QStringLiteral("параметр %1 пишется без значения").arg(name);
        }
        result.FGiven.push_back(given);
    }
    return result;
}

bool TCommandLine::Has(const QString& option) const
{
    for (const TGiven& given : FGiven)
        if (given.option == option)
            return true;
    return false;
}

// The last occurrence wins: "--trace a --trace b" gives "b". Empty when the option was not given.
QString TCommandLine::Value(const QString& option) const
{
    QString value;
    for (const TGiven& given : FGiven)
        if (given.option == option)
            value = given.value;
    return value;
}

QStringList TCommandLine::Rest() const
{
    QStringList rest;
    for (const int i : FRestPositions)
        rest << FArguments[i];
    return rest;
}

// The option beats the environment variable; an empty result means no trace.
QString TraceFileOf(const TCommandLine& commandLine, const char* environmentValue)
{
    if (commandLine.Has(QStringLiteral("--trace")))
        return commandLine.Value(QStringLiteral("--trace"));
    return environmentValue ? QString::fromLocal8Bit(environmentValue) : QString();
}

// ---- Start ------------------------------------------------------------------------------------------

TProgramStart::TProgramStart() = default;

TProgramStart::~TProgramStart()
{
    if (FTrace)
        FTrace->Note("end of trace");
}

bool TProgramStart::Begin(int& argc, char** argv)
{
    QStringList arguments;
    // Starts after the program name, so position i in this list is argv[i + 1].
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    FCommandLine = TCommandLine::Parse(arguments);
    if (!FCommandLine.Error().isEmpty()) {
        PrintError(FCommandLine.Error());
        return false;
    }

    const QString traceFile = TraceFileOf(FCommandLine, std::getenv(kTraceVariable));
    if (!traceFile.isEmpty()) {
        std::string error;
        FTrace = pcsc::TPcscTrace::Open(traceFile.toLocal8Bit().toStdString(), pcsc::Provider(), error);
        if (!FTrace) {
            PrintError(QString::fromStdString(error));
            return false;
        }
        const QString started = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss t"));
        FTrace->Note(std::string("tokarix-pin-tool ") + kTarvikVersion + ", trace started " + started.toStdString()
                     + ", pid " + std::to_string(::getpid()));
        FTrace->Note("time: ms since the start of the trace; T<n>: thread; APDU bytes, Lc, Le in hex; access codes, "
                     "command data other than SELECT and response data are never written");
        FTrace->Install(); // before any window: the windows and the hotplug watcher take the provider then
    }

    // Qt sees only what is not the program's: its own options and the window's switches.
    int kept = 1;
    // Positions ascend, so kept never passes i + 1 and no pointer is overwritten before it is
    // read. With "prog --trace f -x y" the positions are 2 and 3: argv[3] and argv[4] move to 1
    // and 2, and argc becomes 3.
    for (const int i : FCommandLine.RestPositions())
        argv[kept++] = argv[i + 1];
    argc = kept;
    // Keeps argv null-terminated at its new length.
    argv[argc] = nullptr;
    return true;
}

void TProgramStart::HandSwitchesToWindow() { TForm1::SetCommandLine(QCoreApplication::arguments().mid(1)); }
