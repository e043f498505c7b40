#include "cli/CodeCommands.h"

#include "cli/CardWork.h"
#include "cli/CodeInput.h"
#include "cli/CommandLine.h"
#include "cli/ReaderStatus.h"
#include "cli/Terminal.h"

#include "card/Cp1251.h"
#include "card/Pcsc.h"
#include "card/PinPad.h"
#include "card/ReaderReading.h"
#include "card/Recognize.h"
#include "card/StatusWords.h"
#include "card/SupportedCard.h"
#include "card/TransactionGuard.h"
#include "card/Wipe.h"
#include "common/Utf8.h"
#include "common/WindowSwitches.h"
#include "platform/Platform.h"
#include "report/CardReport.h"
#include "report/CodeOperations.h"
#include "report/StatusText.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

enum class TOperation { ChangePin, ChangePuk, Unblock, UnblockByResponse };

struct TCommandRow {
    std::string_view option;
    const char* name; // as --json names it
    TOperation operation;
    const TCodeTexts* texts;
};

const TCommandRow kCommands[] = {
    {kOptChangePin, "change-pin", TOperation::ChangePin, &kPinChangeTexts},
    {kOptChangeUnblockCode, "change-unblock-code", TOperation::ChangePuk, &kPukChangeTexts},
    {kOptUnblock, "unblock", TOperation::Unblock, &kPinUnblockTexts},
    {kOptUnblockByResponse, "unblock-by-response", TOperation::UnblockByResponse, &kUnblockByResponseTexts},
};

// What the window has no words for, since it never gets there: its buttons are off, or it picks the
// other dialog itself.
const char* const kNoCodeSource =
    "коды не берутся из командной строки и окружения: их вводят в терминале (нужен управляющий терминал) "
    "или передают по одному в строке через --codes-fd N, например --codes-fd 3 3<файл";
const char* const kUnrecognised = "Носитель не опознан: операции с его кодами недоступны";
const char* const kByResponseOnly =
    "Этот носитель разблокируется по запросу к администратору: tokarix-pin-tool --unblock-by-response";
const char* const kNoResponseKey =
    "Разблокировка по запросу к администратору на этом носителе не активирована: tokarix-pin-tool --unblock";
const char* const kMissingCode = "не хватает строки с кодом: ";
const char* const kCodeTooLong = "Код не может быть длиннее 8 символов";
const char* const kNotCp1251 = "Код может состоять только из символов кодировки Windows-1251";
const char* const kKeypadCancelled = "Ввод на клавиатуре считывателя отменён";
const char* const kInterrupted = "прервано: коды не отправлены";
constexpr std::size_t kMaxCodeCharacters = 8; // the dialogs' edits hold no more

// How a command ended.
struct TEnd {
    int code = kExitOk;
    const char* result = "done";
    std::string message; // UTF-8; the success message goes to stdout, any other to stderr
    std::optional<TReaderStatus> counters;
};

TEnd Ended(int code, const char* result, std::string message, std::optional<TReaderStatus> counters = std::nullopt)
{
    return {code, result, std::move(message), std::move(counters)};
}

// A text of the dialogs ("\r\n" between lines) as the terminal prints it.
std::string Lines(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            out += text[i];
    return out;
}

std::string ConnectFailed(const std::string& errorText, std::uint32_t pcscResult)
{
    std::string text = Lines(kConnectFailed) + ShownText(errorText);
    if (pcscResult == pcsc::kESharingViolation) {
        const std::string holders = PcscHoldersLine(platform::Provider());
        if (!holders.empty())
            text += "\n" + holders;
    }
    return text;
}

// The token could not be reached for the operation: held when another program has it to itself, as the
// reading before tells it.
TEnd NotConnected(const std::string& errorText, std::uint32_t pcscResult)
{
    return Ended(kExitCardFailure, pcscResult == pcsc::kESharingViolation ? "held" : "error",
                 ConnectFailed(errorText, pcscResult));
}

// The token's answer to a code operation that failed.
TEnd CardRefused(std::uint32_t result, std::string message)
{
    if (IsWrongCodeStatus(result))
        return Ended(kExitRefused, "refused", std::move(message));
    if (result == 0x6983 || result == 0x6A88) // blocked; not active on this token
        return Ended(kExitNotPossible, "not-possible", std::move(message));
    return Ended(kExitCardFailure, "error", std::move(message));
}

// The outcome of a code operation's card work as its dialog would show it.
TEnd OperationEnd(const TCodeJobOutcome& job, const TCodeTexts& texts, bool onKeypad, const TKeypadFacts& keypad)
{
    if (!job.connected)
        return NotConnected(job.errorText, job.pcscResult);
    if (job.result == 0)
        return Ended(kExitOk, "done", texts.success);
    if (!onKeypad)
        return CardRefused(job.result, CardResultMessage(job.result, texts.codeName));
    const std::string text = Lines(KeypadFailureMessage(job.result, texts, keypad.minLength, keypad.maxLength));
    if (job.result <= 0xFFFF) {
        switch (pinpad::ClassifyKeypadAnswer(static_cast<std::uint16_t>(job.result))) {
        case pinpad::KeypadOutcome::Cancelled: return Ended(kExitInterrupted, "interrupted", kKeypadCancelled);
        case pinpad::KeypadOutcome::TimedOut:
        case pinpad::KeypadOutcome::CodesDiffer:
        case pinpad::KeypadOutcome::LengthOutside: return Ended(kExitUsage, "input", text);
        case pinpad::KeypadOutcome::Done:
        case pinpad::KeypadOutcome::CardRefused: break;
        }
    }
    return CardRefused(job.result, text);
}

// Why the window would not open this dialog for the token it shows; nullptr when it would.
const char* Refusal(TOperation operation, const TReaderStatus& status)
{
    switch (operation) {
    case TOperation::ChangePin: return nullptr;
    case TOperation::ChangePuk: return PukChangeRefusal(status.pukTries);
    case TOperation::Unblock:
    case TOperation::UnblockByResponse: {
        if (const char* refusal = UnblockRefusal(status.pukTries, status.crTries))
            return refusal;
        const bool byResponse = UnblocksByResponse(status.crTries);
        if (operation == TOperation::Unblock && byResponse)
            return kByResponseOnly;
        if (operation == TOperation::UnblockByResponse && !byResponse)
            return kNoResponseKey;
        return nullptr;
    }
    }
    return nullptr;
}

// A code as the token receives it (code page 1251), wiped when it goes.
class TCode {
public:
    TCode() = default;
    explicit TCode(const std::string& utf8) : FBytes(Utf8ToCp1251(utf8, &FOk)) {}
    ~TCode() { WipeBytes(FBytes); }
    TCode(const TCode&) = delete;
    TCode& operator=(const TCode&) = delete;

    const std::string& Bytes() const { return FBytes; }
    bool Ok() const { return FOk; }

private:
    bool FOk = false;
    std::string FBytes;
};

struct TCodes {
    std::optional<TCode> first, fresh, confirmation; // in the fields' order
    TAdminResponse response{};
    ~TCodes() { Wipe(); }
    // Once sent: whoever lets go of them last, they are gone then.
    void Wipe()
    {
        first.reset();
        fresh.reset();
        confirmation.reset();
        WipeBytes(response.data(), response.size());
    }
};

// A line that did not give a code.
TEnd ReadFailed(TReadEnd end, const char* caption)
{
    switch (end) {
    case TReadEnd::Interrupted: return Ended(kExitInterrupted, "interrupted", kInterrupted);
    case TReadEnd::TooLong: return Ended(kExitUsage, "input", kCodeTooLong);
    case TReadEnd::Missing:
    case TReadEnd::Failed:
    case TReadEnd::Line: break;
    }
    std::string field = caption;
    if (!field.empty() && field.back() == ':')
        field.pop_back();
    return Ended(kExitUsage, "input", kMissingCode + field);
}

// Reads the codes of the given fields (captions) in order into the codes' slots; the first failure ends.
std::optional<TEnd> ReadCodes(TCodeInput& input,
                              const std::vector<std::pair<const char*, std::optional<TCode>*>>& fields,
                              const std::function<void()>& tick)
{
    TSecretLine line;
    for (const auto& [caption, slot] : fields) {
        const TReadEnd end = input.Read(caption, line, tick);
        if (end != TReadEnd::Line)
            return ReadFailed(end, caption);
        slot->emplace(line.Text());
        line.Wipe();
        if (!(*slot)->Ok())
            return Ended(kExitUsage, "input", kNotCp1251);
        if ((*slot)->Bytes().size() > kMaxCodeCharacters)
            return Ended(kExitUsage, "input", kCodeTooLong);
    }
    return std::nullopt;
}

// The reader's time counted down on the terminal while its keypad waits for the holder.
class TCountdown {
public:
    TCountdown(TCodeInput& input, int seconds) : FInput(input)
    {
        if (!input.OnTerminal())
            return;
        FThread = std::thread([this, seconds] {
            const auto start = std::chrono::steady_clock::now();
            std::unique_lock lock(FMutex);
            do {
                const auto elapsed = std::chrono::steady_clock::now() - start;
                FInput.SayInPlace(KeypadWaitingText(
                    seconds - static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count())));
            } while (!FEnded.wait_for(lock, std::chrono::milliseconds(250), [this] { return FStop; }));
            FInput.SayInPlace("");
        });
    }
    ~TCountdown()
    {
        if (!FThread.joinable())
            return;
        {
            const std::lock_guard lock(FMutex);
            FStop = true;
        }
        FEnded.notify_all();
        FThread.join();
    }
    TCountdown(const TCountdown&) = delete;
    TCountdown& operator=(const TCountdown&) = delete;

private:
    TCodeInput& FInput;
    std::mutex FMutex;
    std::condition_variable FEnded;
    bool FStop = false;
    std::thread FThread;
};

// The keypad's note, where the holder sees it.
void KeypadNote(TCodeInput& input, std::ostream& err, const char* note)
{
    if (input.OnTerminal()) {
        input.Say(note);
    } else {
        err << note << '\n';
        err.flush();
    }
}

struct TContext {
    const TCommandRow& row;
    const TCommandLine& commandLine;
    TCodeInput& input;
    std::ostream& out;
    std::ostream& err;
    std::string reader;
    bool pad = false;
    std::chrono::milliseconds limit{};
};

TEnd Held(const TContext& c, const TCardWorkOutcome& outcome)
{
    return Ended(kExitCardFailure, "held",
                 HeldTokenMessage(outcome.reader.empty() ? c.reader : outcome.reader, outcome.waited));
}

// The end of card work that did not get through: a token another program kept, or a reader whose driver
// kept a control call (the question about its keypad, a keypad entry) past the limit. pcsc-lite cannot
// take that call back and the reader serves nothing else meanwhile: the command ends naming the reader,
// rather than waiting behind its own call as if for another program.
std::optional<TEnd> UnfinishedEnd(const TContext& c, const TCardWorkOutcome& outcome,
                                  std::optional<TReaderStatus> counters)
{
    if (!outcome.silent.empty()) { // a silent reader also leaves the work unfinished: it is told first
        const TSilentReader& silent = outcome.silent.front();
        return Ended(kExitCardFailure, "error", SilentReaderMessage(silent.reader, silent.waited), std::move(counters));
    }
    if (!outcome.finished)
        return Held(c, outcome);
    return std::nullopt;
}

// The change of a code, or the unblock with the unblock code: the codes are read between the reading of
// the counters and the card work, with nothing held (as the dialog connects only for its button).
TEnd ChangeCodes(const TContext& c, const TReaderStatus& status, const TKeypadFacts& keypad)
{
    const TCodeTexts& texts = *c.row.texts;
    const auto codes = std::make_shared<TCodes>();
    if (keypad.available) {
        KeypadNote(c.input, c.err, texts.keypadNote);
    } else {
        if (auto failed = ReadCodes(c.input,
                                    {{texts.oldCaption, &codes->first},
                                     {texts.newCaption, &codes->fresh},
                                     {texts.confirmCaption, &codes->confirmation}},
                                    nullptr))
            return Ended(failed->code, failed->result, failed->message, status);
        const TCodeInputFault fault =
            CheckCodeInput(texts, codes->first->Bytes(), codes->fresh->Bytes(), codes->confirmation->Bytes());
        if (fault != TCodeInputFault::None)
            return Ended(kExitUsage, "input", Lines(CodeInputText(texts, fault)), status);
    }

    struct TWork {
        TCodeJobOutcome job;
        std::optional<TReaderStatus> after;
    };
    const auto work = std::make_shared<TWork>();
    const bool onKeypad = keypad.available;
    const TCodeTexts* const textsPtr = &texts;
    TCardWorkOutcome outcome;
    {
        std::optional<TCountdown> countdown;
        if (onKeypad)
            countdown.emplace(c.input, keypad.seconds);
        const std::string reader = c.reader;
        const bool pad = c.pad;
        const std::uint8_t cardType = status.cardType;
        outcome = RunCardWork(
            c.limit, [work, codes, reader, pad, cardType, onKeypad, textsPtr](const std::atomic<bool>& givenUp) {
                const std::unique_ptr<TCardWithPin> card = CreateCardForType(cardType, reader, pad);
                if (!card)
                    return;
                RunCodeJob(*card, givenUp, work->job, [&](TCardWithPin& token) {
                    if (onKeypad)
                        return (token.*(textsPtr->keypadOperation))();
                    return (token.*(textsPtr->operation))(codes->first->Bytes(), codes->fresh->Bytes());
                });
                codes->Wipe();
                if (givenUp)
                    return;
                work->after = ReadReaderStatus(reader, pad, &givenUp);
            });
    }
    if (auto unfinished = UnfinishedEnd(c, outcome, status))
        return *unfinished;
    TEnd end = OperationEnd(work->job, texts, onKeypad, keypad);
    end.counters = work->after ? work->after : std::optional<TReaderStatus>(status);
    return end;
}

// The administrator's unblock: one transaction from the challenge to the new PIN, the response read while
// it is held (with the keep-alive of the dialog), as the dialog holds it while it is shown.
TEnd UnblockByResponse(const TContext& c, const TReaderStatus& status)
{
    const TCodeTexts& texts = *c.row.texts;
    struct TWork {
        std::optional<TEnd> end;
        std::optional<TReaderStatus> after;
    };
    const auto work = std::make_shared<TWork>();
    const bool showCheck = HasWindowSwitch(c.commandLine.Rest(), 'c');
    const bool json = c.commandLine.Has(kOptJson);
    const std::string reader = c.reader;
    const bool pad = c.pad;
    const std::uint8_t cardType = status.cardType;
    TCodeInput* const input = &c.input;
    std::ostream* const out = &c.out;
    std::ostream* const err = &c.err;
    const TCardWorkOutcome outcome = RunCardWork(c.limit, [=, &texts](const std::atomic<bool>& givenUp) {
        const std::unique_ptr<TCardWithPin> card = CreateCardForType(cardType, reader, pad);
        if (!card)
            return;
        if (!card->ConnectCard()) {
            work->end = NotConnected(card->GetErrorText(), card->FLastResult);
            return;
        }
        {
            const TTransactionGuard transaction(*card);
            if (!transaction.Began()) {
                work->end = NotConnected(card->GetErrorText(), card->FLastResult);
                card->Disconnect();
                return;
            }
            if (givenUp) // not one command once the wait was given up
                return;
            card->SelectApplication();
            std::array<std::uint8_t, 8> challenge{};
            card->GetChallenge(challenge.data()); // on failure the eight zero bytes are shown, as in the dialog
            const bool askKeypad = KeypadWanted(*card);
            const TKeypadFacts keypad = askKeypad ? AskKeypad(*card) : TKeypadFacts{};
            // A reader that kept the question has this connection now: every call on it fails at once.
            if (askKeypad && !card->IsCardConnected() && card->FLastResult == pcsc::kETimeout)
                return;

            const std::string shown = HexPairs(challenge.data(), challenge.size());
            const int check = CheckNumber(challenge.data(), static_cast<int>(challenge.size()));
            if (json)
                *out << "{\"command\": \"unblock-by-response\", \"challenge\": \"" << shown
                     << "\", \"checkNumber\": " << (showCheck ? std::to_string(check) : "null") << "}\n";
            else
                *out << kChallengeCaption << ' ' << (showCheck ? std::to_string(check) + " - " : "") << shown << '\n';
            out->flush();

            const auto codes = std::make_shared<TCodes>();
            TSecretLine responseText;
            const auto keepAlive = [&] { card->IsCardConnected(); };
            const TReadEnd read = input->Read(texts.oldCaption, responseText, keepAlive);
            std::optional<TEnd> failed;
            if (read != TReadEnd::Line)
                failed = ReadFailed(read, texts.oldCaption);
            else if (!keypad.available)
                failed =
                    ReadCodes(*input, {{texts.newCaption, &codes->fresh}, {texts.confirmCaption, &codes->confirmation}},
                              keepAlive);
            if (failed) {
                work->end = failed;
                work->end->counters = status;
                return;
            }
            if (!keypad.available) {
                const TCodeInputFault fault =
                    CheckCodeInput(texts, "", codes->fresh->Bytes(), codes->confirmation->Bytes());
                if (fault != TCodeInputFault::None) {
                    work->end = Ended(kExitUsage, "input", Lines(CodeInputText(texts, fault)), status);
                    return;
                }
            }
            const bool parsed = ParseResponse(responseText.Text(), codes->response);
            responseText.Wipe();
            if (!parsed) {
                work->end = Ended(kExitUsage, "input", Lines(kBadResponse), status);
                return;
            }
            bool done = false;
            if (keypad.available) {
                KeypadNote(*input, *err, kKeypadNoteNewPin);
                const TCountdown countdown(*input, keypad.seconds);
                done = card->UnblockPinByResponseOnKeypad(codes->response);
            } else {
                done = card->UnblockPinByResponse(codes->response, codes->fresh->Bytes());
            }
            TCodeJobOutcome job;
            job.connected = true;
            job.result = done ? 0 : FailureStatus(*card);
            work->end = OperationEnd(job, texts, keypad.available, keypad);
        }
        if (givenUp)
            return;
        work->after = ReadReaderStatus(reader, pad, &givenUp);
    });
    if (auto unfinished = UnfinishedEnd(c, outcome, status))
        return *unfinished;
    if (!work->end)
        return Ended(kExitCardFailure, "error", ConnectFailed("", 0), status);
    TEnd end = *work->end;
    if (work->after)
        end.counters = work->after;
    return end;
}

TEnd Perform(TContext& c)
{
    std::ostringstream why;
    int code = kExitOk;
    c.reader = CommandReader(c.commandLine, why, code);
    if (c.reader.empty()) {
        std::string message = why.str();
        constexpr std::string_view kPrefix = "tokarix-pin-tool: ";
        if (message.starts_with(kPrefix))
            message.erase(0, kPrefix.size());
        while (!message.empty() && message.back() == '\n')
            message.pop_back();
        return Ended(code, code == kExitNoService ? "no-service" : "no-reader", message);
    }
    c.pad = HasWindowSwitch(c.commandLine.Rest(), 's');
    c.limit = CommandWaitLimit(c.commandLine);

    // The counters as the window shows them, its refusals on them, and the reader's keypad as the
    // dialog asks it when it opens.
    struct TFirst {
        TReaderStatus status;
        bool family = false; // the token's family is one whose commands are known
        TKeypadFacts keypad;
    };
    const auto first = std::make_shared<TFirst>();
    const std::string reader = c.reader;
    const bool pad = c.pad;
    const TOperation operation = c.row.operation;
    const TCardWorkOutcome outcome =
        RunCardWork(c.limit, [first, reader, pad, operation](const std::atomic<bool>& givenUp) {
            first->status = ReadReaderStatus(reader, pad, &givenUp);
            const TReaderStatus& s = first->status;
            if (givenUp || s.token != TTokenState::Recognised || s.readFailed)
                return;
            const std::unique_ptr<TCardWithPin> card = CreateCardForType(s.cardType, reader, pad);
            first->family = card != nullptr;
            if (!card || Refusal(operation, s) || operation == TOperation::UnblockByResponse || !KeypadWanted(*card)
                || !card->ConnectCard())
                return;
            if (!givenUp) // the reader is asked nothing once the wait was given up
                first->keypad = AskKeypad(*card);
            card->Disconnect();
        });
    if (auto unfinished = UnfinishedEnd(c, outcome, outcome.finished ? std::optional(first->status) : std::nullopt))
        return *unfinished;
    const TReaderStatus& status = first->status;
    if (status.token == TTokenState::Absent)
        return Ended(kExitNoToken, "no-token", "в считывателе " + QuotedReader(c.reader) + " нет носителя");
    if (status.token == TTokenState::Unrecognised)
        return Ended(kExitNotPossible, "not-possible", kUnrecognised, status);
    if (status.readFailed)
        return Ended(kExitCardFailure, HeldByAnotherProgram(status) ? "held" : "error", UnreadTokenMessage(status),
                     status);
    if (!first->family)
        return Ended(kExitNotPossible, "not-possible",
                     "Для носителя «" + TypeText(status) + "» операции с кодами недоступны", status);
    if (const char* refusal = Refusal(c.row.operation, status))
        return Ended(kExitNotPossible, "not-possible", Lines(refusal), status);
    if (c.row.operation == TOperation::UnblockByResponse)
        return UnblockByResponse(c, status);
    return ChangeCodes(c, status, first->keypad);
}

std::string JsonEnd(const TCommandRow& row, const std::string& reader, const TEnd& end)
{
    std::string o = std::string("{\"command\": \"") + row.name + "\"";
    o += ", \"reader\": " + (reader.empty() ? std::string("null") : JsonString(ShownText(reader)));
    o += std::string(", \"result\": \"") + end.result + "\"";
    o += ", \"message\": " + JsonString(end.message);
    if (end.counters && end.counters->token == TTokenState::Recognised)
        o += ", " + JsonCounters(*end.counters);
    else
        o += ", \"pin\": null, \"unblockCode\": null, \"response\": null";
    return o + "}\n";
}

// Each line made safe for a terminal.
std::string SafeLines(const std::string& text)
{
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        out += TerminalSafe(text.substr(start, end == std::string::npos ? std::string::npos : end - start), false);
        if (end == std::string::npos)
            return out;
        out += '\n';
        start = end + 1;
    }
}

const TCommandRow* Named(const TCommandLine& commandLine)
{
    for (const TCommandRow& row : kCommands)
        if (commandLine.Has(row.option))
            return &row;
    return nullptr;
}

} // namespace

int CodeCommandsGiven(const TCommandLine& commandLine)
{
    return static_cast<int>(std::count_if(std::begin(kCommands), std::end(kCommands),
                                          [&](const TCommandRow& row) { return commandLine.Has(row.option); }));
}

int RunCodeCommand(const TCommandLine& commandLine, std::ostream& out, std::ostream& err)
{
    const TCommandRow* row = Named(commandLine);
    if (!row)
        return kExitUsage;
    std::unique_ptr<TCodeInput> input;
    if (commandLine.Has(kOptCodesFd)) {
        const std::string value = commandLine.Value(kOptCodesFd);
        const bool digits = !value.empty() && value.size() <= 9
                            && std::all_of(value.begin(), value.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
        std::string why = "нужен номер открытого дескриптора";
        if (digits)
            input = TCodeInput::FromDescriptor(std::stoi(value), why);
        if (!input) {
            TerminalError(err, "после --codes-fd " + why + " (см. tokarix-pin-tool --help)");
            return kExitUsage;
        }
    } else {
        input = TCodeInput::FromTerminal();
    }

    // Without a terminal and without --codes-fd nobody could type the codes: said at once, nothing sent.
    TEnd end = Ended(kExitUsage, "input", kNoCodeSource);
    std::string reader;
    if (input) {
        TContext context{*row, commandLine, *input, out, err, {}, false, {}};
        end = Perform(context);
        reader = context.reader;
        // pcscd stopped while the codes were typed (or during the card work): a failure of the card or
        // its connection then is the service's, and the command says so as it would have at its start.
        if (end.code == kExitCardFailure) {
            if (std::string gone = ServiceGoneMessage(); !gone.empty())
                end = Ended(kExitNoService, "no-service", std::move(gone), std::move(end.counters));
        }
    }
    const bool json = commandLine.Has(kOptJson);
    if (end.code != kExitOk)
        TerminalError(err, SafeLines(end.message));
    else if (!json)
        out << SafeLines(end.message) << '\n';
    if (json)
        out << JsonEnd(*row, reader, end);
    return FinishOutput(out, err, end.code);
}
