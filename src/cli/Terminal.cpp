/*
 * Carries out the commands that need no window: tests which options may stand together, does the
 * card work, prints text or JSON and turns the outcome into an exit code. RunTerminal decides and
 * hands on to List, Watch, RunCodeCommand or, for the report and the archive, RunWaiting with a
 * body function. List and RunWaiting give their card work to RunCardWork; the job writes into a
 * shared result, and the calling thread prints it afterwards, because a job given up may still be
 * running. Once the work is done, Finish checks that the output really got out. The functions
 * after the unnamed namespace lend the same reader choice, wording and JSON to the other commands.
 */
#include "cli/Terminal.h"

#include "cli/CardWork.h"
#include "cli/CodeCommands.h"
#include "cli/CommandLine.h"
#include "cli/ReaderStatus.h"
#include "cli/Watch.h"

#include "card/Pcsc.h"
#include "card/SupportedCard.h"
#include "card/TarvikCard.h"
#include "common/Hex.h"
#include "common/Utf8.h"
#include "platform/Platform.h"
#include "report/CardReport.h"
#include "report/StatusText.h"
#include "report/SupportArchive.h"

#include "generated/Version.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <vector>

namespace {

// The stream is a parameter because under RunWaiting the job's messages are collected in a string
// first and reach the real error stream later.
void Error(std::ostream& err, const std::string& text)
{
    err << "tokarix-pin-tool: " << text << '\n';
    err.flush();
}

// Hands back kExitUsage, so that a caller can refuse and return in one statement, before any card
// work has begun.
int Usage(std::ostream& err, const std::string& text)
{
    Error(err, text + " (см. tokarix-pin-tool --help)");
    return kExitUsage;
}

// A reader name from PC/SC in a message.
std::string Quoted(const std::string& name) { return "«" + TerminalSafe(ShownText(name), false) + "»"; }

// Ends a command: what it printed must have reached stdout, or the command failed.
int Finish(std::ostream& out, std::ostream& err, int code)
{
    // A stream that fails does not clear errno, so a value left by some earlier call would be
    // named as the cause. When it is still 0 after the flush, the message goes out without a
    // reason.
    errno = 0;
    // Buffered output meets a full disk or a closed pipe only when it is written, so it is forced
    // out before the exit code is settled.
    out.flush();
    // A stream's error state stays set, so a write that failed long before this flush is noticed
    // here too.
    if (!out) {
        const int error = errno;
        Error(err,
              std::string("не удалось вывести результат") + (error ? std::string(": ") + std::strerror(error) : ""));
        // Replaces the command's own code: a result the caller never received counts for more than
        // how the card work went.
        return kExitWriteFailure;
    }
    return code;
}

// Whether pcscd answers: a context and a reader listing, without asking about any reader.
bool ServiceRunning()
{
    pcsc::IPcsc& pcsc = pcsc::Provider();
    pcsc::Context context = 0;
    // Any failure to get a context counts as no service. The listing below is judged more finely.
    if (pcsc.EstablishContext(pcsc::kScopeUser, context) != pcsc::kSuccess)
        return false;
    std::uint32_t size = 0;
    // With a null buffer the call asks for the size alone; the names are not needed.
    const pcsc::Result listed = pcsc.ListReaders(context, nullptr, size);
    // Released before the result is looked at, so that both answers leave no context open.
    pcsc.ReleaseContext(context);
    // Only these two codes mean that nobody answers. A computer without readers also makes the
    // listing return an error, yet the service is running, and the callers report that case with
    // kNoReaders and another exit code.
    return listed != pcsc::kENoService && listed != pcsc::kEServiceStopped;
}

const char* const kNoService = "служба PC/SC (pcscd) не запущена";
const char* const kNoReaders = "нет ни одного считывателя";

// The reader the main window shows with "-a": the first that holds a token, else the first listed.
std::string ChosenReader(const std::vector<std::string>& readers)
{
    std::string first;
    {
        TTarvikCard card;
        first = card.GetReaderName(true, 1);
    }
    // The name and the list come from separate calls, and a reader can be unplugged between them.
    // A name that is no longer in the list is dropped in favour of the first one listed.
    if (!first.empty() && std::find(readers.begin(), readers.end(), first) != readers.end())
        return first;
    return readers.empty() ? std::string() : readers.front();
}

// Why a recognised token's counters could not be read, without the reader.
std::string ReadFailure(const TReaderStatus& status)
{
    // The text is made printable here, once, so both wordings below can use it as it is.
    const std::string text = TerminalSafe(ShownText(status.failureText), false);
    // A sharing violation means another program has the token, which is told apart from a real
    // read error. With the status HeldStatus makes after ten seconds this gives "занят другой
    // программой (ждали 10 с)".
    if (status.failure == pcsc::kESharingViolation)
        return "занят другой программой (" + text + ")";
    return "не прочитан: " + text;
}

std::string ReadFailureMessage(const TReaderStatus& status)
{
    std::string message = "носитель в считывателе " + Quoted(status.reader) + " " + ReadFailure(status);
    if (status.failure == pcsc::kESharingViolation) {
        // Looked up only for a held token. The line about the holders is added below the message
        // without the program's prefix, and left out when nothing is known of them.
        const std::string holders = PcscHoldersLine(platform::Provider());
        if (!holders.empty())
            message += "\n" + TerminalSafe(holders, false);
    }
    return message;
}

// ---- --list -----------------------------------------------------------------------------------------

std::string JsonCounter(const TReaderStatus& status, int value)
{
    // A negative counter means it was not read, while 0 is a real value and is printed as a
    // number. A token that is not recognised gives null and "-" whatever the field holds.
    const bool read = status.token == TTokenState::Recognised && value >= 0;
    return std::string("{\"counter\": ") + (read ? std::to_string(value) : "null")
           + ", \"text\": " + JsonString(read ? TriesWording(value) : "-") + "}";
}

// What the reader itself offers (report/CardReport.h); null where it could not be asked or did not tell.
std::string JsonReaderFeatures(const std::optional<TReaderCapabilities>& c)
{
    // Two levels of not knowing: null for the whole object when there is nothing on the reader,
    // and null for a single member when just that value is missing.
    if (!c)
        return "null";
    const auto number = [](int v) { return v < 0 ? std::string("null") : std::to_string(v); };
    // The sign is tested before the cast, since -1 turned into an unsigned number would come out
    // as a huge id. The ids are quoted because JSON has no hexadecimal numbers.
    const auto id = [](int v) {
        return v < 0 ? std::string("null") : "\"" + HexValue(static_cast<std::uint32_t>(v), 4) + "\"";
    };
    const auto flag = [](bool v) { return std::string(v ? "true" : "false"); };
    return "{\"pinpad\": {\"verify\": " + flag(c->keypadVerify) + ", \"modify\": " + flag(c->keypadModify)
           + "}, \"display\": " + flag(c->display) + ", \"minLength\": " + number(c->minLength) + ", \"maxLength\": "
           + number(c->maxLength) + ", \"vendorId\": " + id(c->vendorId) + ", \"productId\": " + id(c->productId) + "}";
}

// Put together by hand as one line, so each piece brings its own comma and quotes. Names and
// labels go through JsonString; the fixed words and the hex digits need no escaping.
std::string JsonObject(const TReaderStatus& status, const std::optional<TReaderCapabilities>& features)
{
    const char* token = "absent";
    if (status.token == TTokenState::Unrecognised)
        token = "unrecognised";
    else if (status.token == TTokenState::Recognised)
        token = "recognised";
    const bool recognised = status.token == TTokenState::Recognised;
    std::string o = "{\"reader\": " + JsonString(ShownText(status.reader));
    o += std::string(", \"token\": \"") + token + "\"";
    // null unless the token is recognised, for programs to test; typeText after it carries the
    // window's label in every case.
    o += ", \"type\": " + (recognised ? JsonString(status.typeName) : "null");
    o += ", \"typeText\": " + JsonString(TypeText(status));
    o += ", \"atr\": " + (status.atr.empty() ? "null" : "\"" + HexBytes(status.atr.data(), status.atr.size()) + "\"");
    // JsonCounters returns three members without braces, so they land directly in this object.
    o += ", " + JsonCounters(status);
    o += ", \"unblockText\": " + JsonString(UnblockText(status));
    o += ", \"error\": " + (status.readFailed ? JsonString(ReadFailure(status)) : "null");
    o += ", \"readerFeatures\": " + JsonReaderFeatures(features);
    return o + "}";
}

// The order of the fields is the one HelpText promises for --list, and scripts split on it, so a
// new field would have to go at the end.
std::string ListLine(const TReaderStatus& status)
{
    // Tab-separated: a tab inside a field would split it.
    const std::string fields[] = {TerminalSafe(ShownText(status.reader), false), TerminalSafe(TypeText(status), false),
                                  PinText(status), UnblockText(status), ResponseText(status)};
    // The first field goes in before the loop so that tabs stand only between fields: five fields,
    // four tabs.
    std::string line = fields[0];
    for (std::size_t i = 1; i < std::size(fields); ++i)
        line += "\t" + fields[i];
    return line;
}

// Seconds waited, as the messages say them.
std::string Seconds(std::chrono::milliseconds waited) { return std::to_string((waited.count() + 500) / 1000) + " с"; }

// A reader whose driver did not answer within the limit: what it offers is not told (null in --json,
// "-" in the report), and the command went on without it.
void SilentReaders(std::ostream& err, const TCardWorkOutcome& outcome)
{
    // Messages only: a silent reader does not change the exit code.
    for (const TSilentReader& s : outcome.silent)
        Error(err, SilentReaderMessage(s.reader, s.waited));
}

// The --wait limit of the command line; the default when it is not given.
std::chrono::milliseconds WaitLimit(const TCommandLine& commandLine)
{
    const std::string value = commandLine.Value(kOptWait);
    // std::stoi throws on text that is no number, so WaitProblem must have passed the value first;
    // RunTerminal sees to that before it starts a command that waits. The seconds become
    // milliseconds on return: 10 gives 10000.
    return std::chrono::seconds(value.empty() ? kDefaultWaitSeconds : std::stoi(value));
}

// A token that another program kept in its transaction for longer than the command would wait: shown
// as the window shows a held token (its type from the ATR, no counters), with how long it was waited for.
TReaderStatus HeldStatus(const std::string& reader, std::chrono::milliseconds waited)
{
    TReaderStatus status = ProbeReader(reader); // never waits
    // From here the probe's result is turned into a failed reading, so that it takes the same path
    // through the messages and exit codes as a token that answered with an error.
    status.readFailed = true;
    // This code makes ReadFailure say that the token is busy and ReadFailureMessage look for the
    // program that holds it.
    status.failure = pcsc::kESharingViolation;
    // Seconds rounds to the nearest whole second: 10499 ms gives "10 с", 10500 ms gives "11 с".
    status.failureText = "ждали " + Seconds(waited);
    status.cardType = ctUnknown;
    return status;
}

int List(const TCommandLine& commandLine, std::ostream& out, std::ostream& err)
{
    // Tested first, so that a stopped service ends with its own exit code and not as an empty list
    // of readers.
    if (!ServiceRunning()) {
        Error(err, kNoService);
        return kExitNoService;
    }
    const bool json = commandLine.Has(kOptJson);
    const bool pad = HasWindowSwitch(commandLine.Rest(), 's');
    // Taken once and used in this order throughout: further down, the number of readings done
    // serves as an index into it.
    const std::vector<std::string> readers = TTarvikCard().ReaderNames(); // as the main window lists them
    // What the job and this thread share. The two vectors run in parallel, one entry each per
    // reader, and the mutex is needed because a job given up can still add to them while they are
    // copied.
    struct TReadings {
        std::mutex mutex;
        std::vector<TReaderStatus> done;
        std::vector<std::optional<TReaderCapabilities>> features;
    };
    // Held by shared pointer, and everything else is captured by value, because a job given up may
    // go on after List has returned; a reference to a local would then dangle.
    const auto readings = std::make_shared<TReadings>();
    const TCardWorkOutcome outcome =
        RunCardWork(WaitLimit(commandLine), [readings, readers, pad, json](const std::atomic<bool>& givenUp) {
            for (const std::string& reader : readers) {
                // A job whose wait ends after it was given up stops here and does not go on to the
                // remaining readers.
                if (givenUp)
                    return;
                TReaderStatus status = ReadReaderStatus(reader, pad, &givenUp);
                // A reader counts as read once its features are too: a wait for its token is the reader's.
                // A reader that does not answer is not told (null) and the next one is read.
                std::optional<TReaderCapabilities> features;
                // The text form has no column for the features, so without --json the reader is
                // not asked and an empty entry keeps the vectors level.
                if (json && !givenUp)
                    features = ReadReaderCapabilities(reader);
                // Asked again after the slow calls: a reading that comes too late is thrown away,
                // as the list may already have been printed.
                if (givenUp)
                    return;
                // One lock for both additions, so that the copy below never sees a status without
                // its features.
                const std::lock_guard lock(readings->mutex);
                readings->done.push_back(std::move(status));
                readings->features.push_back(std::move(features));
            }
        });
    std::vector<TReaderStatus> statuses;
    std::vector<std::optional<TReaderCapabilities>> features;
    {
        const std::lock_guard lock(readings->mutex);
        // Copied and not moved: a job left behind may still hold the same vectors.
        statuses = readings->done;
        features = readings->features;
    }
    // The job adds one reading per reader in order, so the count of readings is the index of the
    // reader it was stuck on. With readers A, B and C and one reading done, readers[1], that is B,
    // is shown as held and C is not printed. The size test covers a job that stored its last
    // reading just as the time ran out.
    if (!outcome.finished && statuses.size() < readers.size())
        statuses.push_back(HeldStatus(readers[statuses.size()], outcome.waited)); // the readers after it stay unread
    // The held reader added above has no features; an empty entry makes features[i] valid for each
    // status and prints as null.
    features.resize(statuses.size());

    int code = kExitOk;
    if (json)
        out << '[';
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        const TReaderStatus& status = statuses[i];
        if (json)
            out << (i == 0 ? "\n" : ",\n") << JsonObject(status, features[i]);
        else
            out << ListLine(status) << '\n';
        // One unreadable token does not end the list: its line is printed with the rest, its
        // message goes to the error stream, and the exit code remembers it.
        if (status.readFailed) {
            Error(err, ReadFailureMessage(status));
            code = kExitCardFailure;
        }
    }
    if (json)
        out << (statuses.empty() ? "]\n" : "\n]\n");
    SilentReaders(err, outcome);
    // The output is still complete, "[]" with --json and nothing otherwise, but the exit code
    // tells that there was nothing to list.
    if (readers.empty()) {
        Error(err, kNoReaders);
        code = kExitNoReader;
    }
    return Finish(out, err, code);
}

// ---- --report and --save-archive -------------------------------------------------------------------

// The report as the window's information command builds it for the chosen reader, and the outcome.
struct TBuiltReport {
    // May be a failure while the report is still worth printing; only stop means that there is no
    // report at all.
    int code = kExitOk;
    bool stop = false; // nothing to report on: the reader named does not exist
    // Kept beside the report because SaveArchiveBody goes on using the same card object for the
    // archive.
    std::unique_ptr<TCardWithPin> card;
    TReport report;
};

// The reader a command works on: the one --reader names, else the one the main window shows with "-a".
// Empty when there is none, why written to err; stop: the reader named does not exist.
std::string ChooseReader(const TCommandLine& commandLine, std::ostream& err, bool& stop)
{
    const std::vector<std::string> readers = TTarvikCard().ReaderNames(); // as the main window lists them
    std::string reader;
    if (commandLine.Has(kOptReader)) {
        const std::string asked = commandLine.Value(kOptReader);
        // Several readers can match, when their names differ only in bytes that are replaced for
        // display. Anything but exactly one match is refused, since the code commands change the
        // token in the reader chosen.
        const std::vector<std::string> matching = ReadersNamed(readers, asked);
        if (matching.size() != 1) {
            // The list of names to append. With readers A and B it becomes "; есть: «A», «B»" when
            // nothing matched and ": «A», «B»" when both did.
            std::string known;
            for (const std::string& name : matching.empty() ? readers : matching)
                known += (known.empty() ? (matching.empty() ? "; есть: " : ": ") : ", ") + Quoted(name);
            Error(err, matching.empty() ? "считыватель " + Quoted(asked) + " не найден"
                                              + (readers.empty() ? "; " + std::string(kNoReaders) : known)
                                        : "под именем " + Quoted(asked) + " выводятся несколько считывателей" + known
                                              + "; укажите имя точно");
            // Set for an ambiguous name as well as an unknown one.
            stop = true;
            return {};
        }
        // The name as PC/SC knows it, not as it was typed: the two differ when the printed form
        // was given.
        reader = matching.front();
    } else {
        reader = ChosenReader(readers);
    }
    // stop stays false here: with no --reader, a report without any reader is still built.
    if (reader.empty())
        Error(err, kNoReaders);
    return reader;
}

// Runs inside the job, so err is the collected stream. Most failures only set the code and go on,
// because the computer's part of the report is useful without a token; a reader that was named and
// not found ends it.
TBuiltReport BuildReport(const TCommandLine& commandLine, std::ostream& err, const std::atomic<bool>& givenUp)
{
    TBuiltReport built;
    const bool pad = HasWindowSwitch(commandLine.Rest(), 's');
    // Stays as constructed when there is no service or no reader, and the report is then built
    // from that.
    TReaderStatus status;
    if (!ServiceRunning()) {
        // The window then shows no reader, and its report says so; the system section still helps.
        Error(err, kNoService);
        built.code = kExitNoService;
    } else {
        const std::string reader = ChooseReader(commandLine, err, built.stop);
        if (built.stop) {
            built.code = kExitNoReader;
            return built;
        }
        if (reader.empty()) {
            built.code = kExitNoReader;
        } else {
            status = ReadReaderStatus(reader, pad, &givenUp);
            // Absence is tested before a failed reading, so an empty reader gets its own message
            // and exit code.
            if (status.token == TTokenState::Absent) {
                Error(err, "в считывателе " + Quoted(reader) + " нет носителя");
                built.code = kExitNoToken;
            } else if (status.readFailed) {
                Error(err, ReadFailureMessage(status));
                built.code = kExitCardFailure;
            }
        }
    }
    built.card = CardForReport(status, pad);
    built.report = TCardReport(built.card.get(), platform::Provider(), TypeText(status)).Build();
    // A report that broke off overrides whatever code was set before. The connection test after it
    // yields to an earlier code, which names the cause more exactly.
    if (built.report.failure) {
        Error(err, "отчёт о носителе прерван: " + TerminalSafe(ShownText(*built.report.failure), false));
        built.code = kExitCardFailure;
    } else if (built.card && !built.card->HasCardHandle() && built.code == kExitOk) {
        // The report says so in its card section; the exit code must too.
        Error(err, "не удалось подключиться к носителю в считывателе " + Quoted(status.reader) + ": "
                       + TerminalSafe(ShownText(built.card->GetErrorText()), false));
        built.code = kExitCardFailure;
    }
    return built;
}

int ReportBody(const TCommandLine& commandLine, std::ostream& out, std::ostream& err, const std::atomic<bool>& givenUp)
{
    const TBuiltReport built = BuildReport(commandLine, err, givenUp);
    if (built.stop)
        return built.code;
    // Printed even when the code is a failure. Tabs are kept here, unlike in --list, where they
    // separate the fields.
    for (const std::string& line : built.report.lines)
        out << TerminalSafe(line, true) << '\n';
    return built.code;
}

// The output stream is unused and unnamed; it is there so that RunWaiting can take this function
// and ReportBody through one pointer type.
int SaveArchiveBody(const TCommandLine& commandLine, std::ostream&, std::ostream& err, const std::atomic<bool>& givenUp)
{
    const TBuiltReport built = BuildReport(commandLine, err, givenUp);
    if (built.stop || givenUp) // given up: no archive of a token that was never read
        return built.code;
    // The card is lent as a bare pointer, so built must outlive save; declared earlier, it is
    // destroyed later.
    TArchiveSave save(built.card.get(), platform::Provider(), KeySetSelector(HasWindowSwitch(commandLine.Rest(), '1')),
                      commandLine.Value(kOptSaveArchive));
    // The order matters: each step runs only if the one before it succeeded, and the flag is read
    // again between them, so a command given up during Begin does not go on to Finish. What this
    // branch writes in that case is not shown, as RunWaiting then ignores the result.
    if (!save.Begin(VersionCaption(), ReportText(built.report.lines)) || givenUp || !save.Finish()) {
        Error(err, TerminalSafe(ShownText(save.Failure()), false)); // it names the path the user gave
        return kExitWriteFailure;
    }
    return built.code;
}

// A command whose card work may wait for another program: the work runs off this thread, its output
// is written here once it has ended. Given up, only why is written.
int RunWaiting(int (*body)(const TCommandLine&, std::ostream&, std::ostream&, const std::atomic<bool>&),
               const TCommandLine& commandLine, std::ostream& out, std::ostream& err)
{
    // The job's own streams and code. It must not write to the caller's streams, which may be gone
    // by the time a job left behind gets to them.
    struct TResult {
        std::ostringstream out, err;
        int code = kExitOk;
    };
    const auto result = std::make_shared<TResult>();
    const TCardWorkOutcome outcome =
        RunCardWork(WaitLimit(commandLine), [result, body, commandLine](const std::atomic<bool>& givenUp) {
            // An exception becomes a message and an exit code here, inside the job, so it ends
            // like any other card failure.
            try {
                result->code = body(commandLine, result->out, result->err, givenUp);
            } catch (const std::exception& e) {
                Error(result->err, "ошибка работы с носителем: " + TerminalSafe(ShownText(e.what()), false));
                result->code = kExitCardFailure;
            }
        });
    // The result is not touched on this path: the job may still be writing to it. The message is
    // built afresh from the reader's name and the time waited.
    if (!outcome.finished) {
        Error(err, ReadFailureMessage(HeldStatus(outcome.reader, outcome.waited)));
        SilentReaders(err, outcome);
        return Finish(out, err, kExitCardFailure);
    }
    // The job has ended, so its streams can be read without a lock. Messages go out before the
    // output, whatever order the job wrote them in.
    err << result->err.str();
    SilentReaders(err, outcome);
    out << result->out.str();
    return Finish(out, err, result->code);
}

// What is wrong with the value of --wait; empty when nothing is (or it is not given).
std::string WaitProblem(const TCommandLine& commandLine)
{
    if (!commandLine.Has(kOptWait))
        return {};
    const std::string wait = commandLine.Value(kOptWait);
    // Five characters at most, so std::stoi can neither overflow nor throw. A sign or a blank is
    // refused because it is no digit, while leading zeros pass: "00010" is 10.
    const bool digits = !wait.empty() && wait.size() <= 5
                        && std::all_of(wait.begin(), wait.end(), [](char c) { return c >= '0' && c <= '9'; });
    // The length alone is not enough: 99999 has five digits and is above the limit of 86400.
    if (digits && std::stoi(wait) <= kMaxWaitSeconds)
        return {};
    // The value comes from the user and may hold control characters, so it is made printable
    // before it is quoted.
    return "после --wait нужно число секунд от 0 до " + std::to_string(kMaxWaitSeconds) + ", а не "
           + TerminalSafe(ShownText("«" + wait + "»"), false);
}

} // namespace

// Gives other commands the object --list prints, so that a reader looks the same wherever JSON is
// written.
std::string ListJsonObject(const TReaderStatus& status, const std::optional<TReaderCapabilities>& features)
{
    return JsonObject(status, features);
}

std::string ListTextLine(const TReaderStatus& status) { return ListLine(status); }

// Also the names --json or --list print (a leading byte order mark dropped, malformed bytes and controls
// replaced), which cannot be typed back otherwise.
std::vector<std::string> ReadersNamed(const std::vector<std::string>& readers, const std::string& asked)
{
    // An exact name wins at once, so a reader can still be chosen when another one's printed form
    // is equal to it.
    if (std::find(readers.begin(), readers.end(), asked) != readers.end())
        return {asked};
    std::vector<std::string> matching;
    for (const std::string& name : readers) {
        const std::string shown = ShownText(name);
        // The two printed forms can differ, as --json shows the name before the terminal's
        // replacements and --list after them; either is accepted.
        if (shown == asked || TerminalSafe(shown, false) == asked)
            matching.push_back(name);
    }
    return matching;
}

bool IsTerminalCommand(const TCommandLine& commandLine) { return commandLine.AsksForTerminal(); }

// ---- for the code commands ----

std::string ServiceGoneMessage() { return ServiceRunning() ? std::string() : std::string(kNoService); }

// An empty name means failure, with the reason already written to err and the exit code in code.
// On success code is left as it was, so the caller must look at the name first.
std::string CommandReader(const TCommandLine& commandLine, std::ostream& err, int& code)
{
    if (!ServiceRunning()) {
        Error(err, kNoService);
        code = kExitNoService;
        return {};
    }
    bool stop = false;
    std::string reader = ChooseReader(commandLine, err, stop);
    // An unknown name, an ambiguous one and no reader at all end with the same code, so stop is
    // not looked at.
    if (reader.empty())
        code = kExitNoReader;
    return reader;
}

// WaitLimit's condition holds here too: the value of --wait must have been tested already.
std::chrono::milliseconds CommandWaitLimit(const TCommandLine& commandLine) { return WaitLimit(commandLine); }

std::string UnreadTokenMessage(const TReaderStatus& status) { return ReadFailureMessage(status); }

std::string HeldTokenMessage(const std::string& reader, std::chrono::milliseconds waited)
{
    return ReadFailureMessage(HeldStatus(reader, waited));
}

std::string SilentReaderMessage(const std::string& reader, std::chrono::milliseconds waited)
{
    return "считыватель " + Quoted(reader) + " не ответил за " + Seconds(waited)
           + " (его драйвер не отвечает на запросы к считывателю)";
}

// Members without the surrounding braces, for the caller to place inside an object of its own.
std::string JsonCounters(const TReaderStatus& status)
{
    return "\"pin\": " + JsonCounter(status, status.pinTries) + ", \"unblockCode\": "
           + JsonCounter(status, status.pukTries) + ", \"response\": " + JsonCounter(status, status.crTries);
}

void TerminalError(std::ostream& err, const std::string& text) { Error(err, text); }

int FinishOutput(std::ostream& out, std::ostream& err, int code) { return Finish(out, err, code); }

std::string QuotedReader(const std::string& reader) { return Quoted(reader); }

// The order of the tests is part of the behaviour: stray arguments, then help and version, then
// the code commands, then the rest. Each refusal returns before any reader is touched.
int RunTerminal(const TCommandLine& commandLine, std::ostream& out, std::ostream& err)
{
    const std::vector<std::string> rest = commandLine.Rest();
    // Stands before --help, so an unknown argument is refused even when help was asked for.
    for (const std::string& arg : rest)
        if (!IsWindowSwitch(arg))
            return Usage(err, UnknownArgumentText(arg));
    // Help, and the version after it, win over any command given beside them.
    if (commandLine.Has(kOptHelp) || HasWindowSwitch(rest, '?')) {
        out << HelpText();
        return Finish(out, err, kExitOk);
    }
    if (commandLine.Has(kOptVersion)) {
        out << "tokarix-pin-tool " << kTarvikVersion << '\n';
        return Finish(out, err, kExitOk);
    }
    const bool list = commandLine.Has(kOptList);
    const bool report = commandLine.Has(kOptReport);
    const bool save = commandLine.Has(kOptSaveArchive);
    const bool watch = commandLine.Has(kOptWatch);
    if (const int codeCommands = CodeCommandsGiven(commandLine); codeCommands > 0) {
        // The flags count as 0 or 1: --list with --unblock makes 2 and is refused, as are two code
        // commands together.
        if (list + report + save + watch + codeCommands > 1)
            return Usage(err, "можно выполнить только одну команду за раз");
        if (const std::string wait = WaitProblem(commandLine); !wait.empty())
            return Usage(err, wait);
        return RunCodeCommand(commandLine, out, err);
    }
    // Reached only when no code command was given, so the descriptor would have no use.
    if (commandLine.Has(kOptCodesFd))
        return Usage(err, "--codes-fd пишется вместе с командой --change-pin, --change-unblock-code, --unblock или "
                          "--unblock-by-response");
    if (list + report + save + watch > 1)
        return Usage(err, "можно выполнить только одну команду: --list, --report, --save-archive или --watch");
    // With the other options dealt with above, what remains here is --json, --reader or --wait on
    // its own.
    if (!list && !report && !save && !watch)
        return Usage(err, "--json, --reader и --wait пишутся вместе с командой");
    if (commandLine.Has(kOptJson) && !list && !watch)
        return Usage(err, "--json пишется только вместе с --list, --watch или командой с кодами");
    if (commandLine.Has(kOptReader) && list)
        return Usage(err, "--reader пишется вместе с --report, --save-archive, --watch или командой с кодами; --list "
                          "показывает все считыватели");
    if (commandLine.Has(kOptWait) && watch)
        return Usage(err, "--watch ждёт носитель, пока другая программа его не освободит; --wait с ним не пишется");
    // Must come before List and RunWaiting, which turn the value into a number without testing it.
    if (const std::string wait = WaitProblem(commandLine); !wait.empty())
        return Usage(err, wait);
    if (list)
        return List(commandLine, out, err);
    if (watch)
        return Watch(commandLine, out, err);
    // Exactly one of --report and --save-archive is left at this point, so the test of one
    // decides.
    return RunWaiting(report ? ReportBody : SaveArchiveBody, commandLine, out, err);
}

// Written by hand, not made from kOptions: a new option, a changed rule in RunTerminal or a new
// exit code has to be entered here as well.
std::string HelpText()
{
    return "Использование:\n"
           "  tokarix-pin-tool [-a] [-s] [-c] [-1] [--trace ФАЙЛ]\n"
           "  tokarix-pin-tool --list [--json] [--wait СЕКУНДЫ] [-s] [--trace ФАЙЛ]\n"
           "  tokarix-pin-tool --report [--reader ИМЯ] [--wait СЕКУНДЫ] [-s] [--trace ФАЙЛ]\n"
           "  tokarix-pin-tool --save-archive ФАЙЛ [--reader ИМЯ] [--wait СЕКУНДЫ] [-1] [-s] [--trace ФАЙЛ]\n"
           "  tokarix-pin-tool --change-pin | --change-unblock-code | --unblock | --unblock-by-response\n"
           "                   [--codes-fd N] [--reader ИМЯ] [--wait СЕКУНДЫ] [--json] [-s] [-c] [--trace ФАЙЛ]\n"
           "  tokarix-pin-tool --watch [--reader ИМЯ] [--json] [-s] [--trace ФАЙЛ]\n"
           "  tokarix-pin-tool --help | --version\n"
           "\n"
           "Без команды открывается окно программы. Команды работают в терминале, без дисплея:\n"
           "  --list               по строке на считыватель: имя считывателя, тип носителя, ПИН-код,\n"
           "                       код разблокировки, отклик администратора (поля через табуляцию)\n"
           "  --json               то же в формате JSON (вместе с --list и --watch); у команд с кодами -\n"
           "                       итог одним объектом JSON со счётчиками после операции\n"
           "  --report             отчёт о носителе и компьютере, как в окне «Информация о носителе»\n"
           "  --save-archive ФАЙЛ  зашифрованный архив с расширенной информацией для службы поддержки\n"
           "  --change-pin         изменить ПИН-код: текущий ПИН-код, новый и его подтверждение\n"
           "  --change-unblock-code  изменить код разблокировки: текущий, новый и подтверждение\n"
           "  --unblock            разблокировать кодом разблокировки: код разблокировки, новый\n"
           "                       ПИН-код и его подтверждение\n"
           "  --unblock-by-response  разблокировать по запросу к администратору: выводится вызов,\n"
           "                       затем вводятся отклик администратора, новый ПИН-код и подтверждение\n"
           "  --codes-fd N         коды этих команд - по одному в строке из дескриптора N, в порядке\n"
           "                       полей окна; без него они вводятся в терминале без отображения.\n"
           "                       В командной строке и в окружении коды не передаются; считыватель\n"
           "                       с клавиатурой сам запрашивает коды\n"
           "  --watch              следить за считывателями и носителями, как окно: сначала строка state\n"
           "                       на считыватель, затем строка на каждое событие (reader-added,\n"
           "                       reader-removed, token-inserted, token-removed, token-changed, busy,\n"
           "                       service-down, service-up) со временем; до SIGINT или SIGTERM\n"
           "  --reader ИМЯ         считыватель для --report, --save-archive и команд с кодами; без него\n"
           "                       берётся первый считыватель с носителем (как с ключом -a); с --watch -\n"
           "                       только он\n"
           "  --wait СЕКУНДЫ       сколько ждать носитель, который другая программа заняла своей\n"
           "                       транзакцией (по умолчанию 10, 0 - не ждать); дольше - код выхода 6\n"
           "                       и имя программы, занявшей носитель; столько же ждётся ответ\n"
           "                       считывателя, не ответивший пропускается\n"
           "  --trace ФАЙЛ         записать трассировку обращений к PC/SC (и для окна)\n"
           "  --help, -?           эта справка\n"
           "  --version            название и версия программы\n"
           "\n"
           "Ключи (пишутся и через /, буква в любом регистре):\n"
           "  -a  первое активное устройство\n"
           "  -s  специальный режим выравнивания: коды носителей Keybox дополняются пробелами\n"
           "  -c  отображать контрольное число в окне разблокировки по запросу администратора\n"
           "  -1  сохранять архив с набором ключей «1»\n"
           "\n"
           "Код выхода: 0 выполнено; 2 ошибка в командной строке или введённых кодах (на носитель\n"
           "ничего не отправлено); 3 служба PC/SC не запущена; 4 нет такого считывателя; 5 в считывателе\n"
           "нет носителя; 6 ошибка работы с носителем или он занят другой программой дольше --wait;\n"
           "7 не удалось записать архив или вывод; 8 окно не открылось: нет дисплея; 9 носитель не принял\n"
           "код или отклик; 10 операция сейчас невозможна для этого носителя (код блокирован,\n"
           "не активирован, нет такой операции); 130 прервано (Ctrl+C при вводе, отмена на считывателе).\n"
           "Подробнее: man tokarix-pin-tool\n";
}

std::string TerminalSafe(const std::string& text, bool keepTab) { return TextForPeople(text, keepTab); }

std::string JsonString(const std::string& text)
{
    return "\""
           + EscapedText(text,
                         [](TTextPiece piece, char32_t cp, std::size_t) {
                             std::string escaped = "\\u";
                             // A byte that is not valid UTF-8 has no code point to print, so
                             // U+FFFD, the replacement character, stands in and the output stays
                             // valid JSON.
                             const char32_t shown = piece == TTextPiece::BadByte ? 0xFFFD : cp;
                             for (int shift = 12; shift >= 0; shift -= 4)
                                 escaped += kHexDigits[(shown >> shift) & 0x0F];
                             return escaped;
                         })
           + "\"";
}
