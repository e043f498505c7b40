#include "cli/Watch.h"

#include "cli/CommandLine.h"
#include "cli/ReaderStatus.h"
#include "cli/Terminal.h"

#include "card/Pcsc.h"
#include "card/ReaderReading.h"
#include "card/ReaderWatch.h"
#include "card/TarvikCard.h"
#include "platform/Platform.h"
#include "report/CardReport.h"
#include "report/StatusText.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// As the window: after a second of waiting for a token another program holds, it is shown held, its
// holder named; a token held exclusively is tried again every half second.
constexpr auto kBusyAfter = std::chrono::milliseconds(1000);
constexpr auto kRetryEvery = std::chrono::milliseconds(500);

// Now, in RFC 3339 with milliseconds and the local offset: 2024-05-01T12:34:56.789+03:00.
std::string TimeNow()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    const long offset = local.tm_gmtoff / 60;
    std::snprintf(text + n, sizeof text - n, ".%03d%c%02ld:%02ld", static_cast<int>(ms), offset < 0 ? '-' : '+',
                  std::labs(offset) / 60, std::labs(offset) % 60);
    return text;
}

// What the watch waits for, in the order it happened.
struct TEvent {
    enum class TKind { Readers, Token, Read, Stop };
    TKind kind = TKind::Stop;
    TTokenSeen seen;                             // Token
    std::string reader;                          // Read
    std::uint64_t reading = 0;                   // Read: which reading
    TReaderStatus status;                        // Read
    std::optional<TReaderCapabilities> features; // Read, when asked
};

// Shared with the threads that fill it, which may outlive the watch (a reading waiting inside PC/SC).
class TQueue {
public:
    void Push(TEvent e)
    {
        {
            const std::lock_guard lock(FMutex);
            FEvents.push_back(std::move(e));
        }
        FReady.notify_one();
    }
    // The next event, or none by the deadline.
    std::optional<TEvent> Pop(std::optional<Clock::time_point> deadline)
    {
        std::unique_lock lock(FMutex);
        const auto ready = [&] { return !FEvents.empty(); };
        if (deadline)
            FReady.wait_until(lock, *deadline, ready);
        else
            FReady.wait(lock, ready);
        if (FEvents.empty())
            return std::nullopt;
        TEvent e = std::move(FEvents.front());
        FEvents.pop_front();
        return e;
    }

    std::atomic<int> readings{0}; // readings still running

private:
    std::mutex FMutex;
    std::condition_variable FReady;
    std::deque<TEvent> FEvents;
};

class TSink final : public IReaderWatchSink {
public:
    explicit TSink(std::shared_ptr<TQueue> queue) : FQueue(std::move(queue)) {}
    void ReadersChanged() override { FQueue->Push({TEvent::TKind::Readers}); }
    void TokenSeen(const TTokenSeen& seen) override
    {
        TEvent e{TEvent::TKind::Token};
        e.seen = seen;
        FQueue->Push(std::move(e));
    }

private:
    std::shared_ptr<TQueue> FQueue;
};

// SIGINT and SIGTERM, and stdout closed by its reader, end the watch: each becomes a Stop event. Called
// before any other thread starts, so that every thread keeps the two signals blocked for the one that
// waits for them; a write to a closed stdout then fails instead of killing the program.
void StopOnSignalsAndClose(const std::shared_ptr<TQueue>& queue)
{
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    signal(SIGPIPE, SIG_IGN);
    std::thread([queue, stopping] {
        int signal = 0;
        while (sigwait(&stopping, &signal) != 0) {
        }
        queue->Push({TEvent::TKind::Stop});
    }).detach();
    std::thread([queue] {
        // Nothing asked for: a pipe or socket whose reader went answers with an error or a hang-up, a file
        // never does.
        pollfd out{STDOUT_FILENO, 0, 0};
        while (poll(&out, 1, -1) < 0 && errno == EINTR) {
        }
        queue->Push({TEvent::TKind::Stop});
    }).detach();
}

const char* ServiceReason(pcsc::ServiceState state)
{
    switch (state) {
    case pcsc::ServiceState::Running: return "running";
    case pcsc::ServiceState::NotRunning: return "not-running";
    case pcsc::ServiceState::Refused: return "refused";
    case pcsc::ServiceState::Failed: return "failed";
    }
    return "failed";
}

std::string ServiceText(pcsc::ServiceState state, pcsc::Result answer)
{
    switch (state) {
    case pcsc::ServiceState::Running: return {};
    case pcsc::ServiceState::NotRunning: return "служба PC/SC (pcscd) не запущена";
    case pcsc::ServiceState::Refused: return "служба PC/SC (pcscd) отказала в доступе (polkit)";
    case pcsc::ServiceState::Failed: break;
    }
    const std::string text = pcsc::LibraryErrorText(answer);
    return "служба PC/SC (pcscd) ответила ошибкой" + (text.empty() ? std::string() : ": " + ShownText(text));
}

bool Present(const TReaderStatus& status) { return status.token != TTokenState::Absent; }

// What the --list object shows differs.
bool Differs(const TReaderStatus& a, const TReaderStatus& b)
{
    return a.token != b.token || a.atr != b.atr || a.typeName != b.typeName || a.pinTries != b.pinTries
           || a.pukTries != b.pukTries || a.crTries != b.crTries || a.readFailed != b.readFailed
           || a.failure != b.failure;
}

TReaderStatus Absent(const std::string& reader)
{
    TReaderStatus status;
    status.reader = reader;
    return status;
}

// A token another program holds: as the window then shows it, its type from the ATR and no counters.
TReaderStatus Held(const std::string& reader)
{
    TReaderStatus status = ProbeReader(reader); // never waits
    if (status.token == TTokenState::Recognised) {
        status.readFailed = true;
        status.failure = pcsc::kESharingViolation;
        status.failureText = pcsc::LibraryErrorText(pcsc::kESharingViolation);
        status.cardType = ctUnknown;
    }
    return status;
}

class TWatch {
public:
    TWatch(const TCommandLine& commandLine, std::ostream& out, std::shared_ptr<TQueue> queue)
        : FOut(out), FQueue(std::move(queue)), FSink(FQueue), FWatcher(FSink), FJson(commandLine.Has(kOptJson)),
          FPad(HasWindowSwitch(commandLine.Rest(), 's')),
          FOnly(commandLine.Has(kOptReader) ? std::optional<std::string>(commandLine.Value(kOptReader)) : std::nullopt)
    {
    }

    ~TWatch() { FWatcher.Stop(); }

    // Until a Stop event (or stdout no longer takes the lines).
    void Run()
    {
        Relist();
        FWatcher.Start();
        while (!FClosed) {
            std::optional<TEvent> e = FQueue->Pop(NextDeadline());
            if (!e) {
                Timers();
                continue;
            }
            switch (e->kind) {
            case TEvent::TKind::Stop: return;
            case TEvent::TKind::Readers: Relist(); break;
            case TEvent::TKind::Token: TokenSeen(e->seen); break;
            case TEvent::TKind::Read: ReadingEnded(*e); break;
            }
            Timers();
        }
    }

private:
    struct TFollowed {
        std::string name;
        bool stated = false;                // its first line (state, reader-added) is out
        const char* first = "state";        // ... which one it is
        std::optional<TReaderStatus> ready; // a first line not yet out: readers before it are not stated
        TReaderStatus shown;                // what the lines said of it last
        std::optional<TReaderCapabilities> features;
        bool featuresRead = false;
        std::uint64_t reading = 0; // the reading in flight, 0 when none
        std::shared_ptr<std::atomic<bool>> cancel;
        Clock::time_point since;                // ... since when
        bool busySaid = false;                  // the hold being waited for is said
        bool swapped = false;                   // the reading follows a swap: the token is another one
        std::optional<Clock::time_point> retry; // a token held exclusively is read again then
    };

    TFollowed* Find(const std::string& name)
    {
        for (TFollowed& f : FReaders)
            if (f.name == name)
                return &f;
        return nullptr;
    }

    // ---- the lines ----

    // One line: the event and the time, then the event's JSON fields (without braces) or its text fields.
    void Line(const std::string& event, const std::string& json, const std::string& text)
    {
        const std::string time = TimeNow();
        if (FJson)
            FOut << "{\"event\": \"" << event << "\", \"time\": \"" << time << '"' << (json.empty() ? "" : ", ") << json
                 << "}\n";
        else
            FOut << time << '\t' << event << (text.empty() ? "" : "\t") << text << '\n';
        FOut.flush();
        FClosed = FClosed || !FOut;
    }

    void StatusLine(const char* event, const TFollowed& f, const TReaderStatus& status)
    {
        const std::string json = ListJsonObject(status, f.features); // {...}
        Line(event, json.substr(1, json.size() - 2), ListTextLine(status));
    }

    void ReaderLine(const char* event, const std::string& reader)
    {
        Line(event, "\"reader\": " + JsonString(ShownText(reader)), TerminalSafe(ShownText(reader), false));
    }

    void ServiceLine(pcsc::ServiceState state, pcsc::Result answer)
    {
        if (state == pcsc::ServiceState::Running) {
            Line("service-up", {}, {});
            return;
        }
        const std::string text = ServiceText(state, answer);
        Line("service-down", "\"reason\": \"" + std::string(ServiceReason(state)) + "\", \"text\": " + JsonString(text),
             TerminalSafe(text, false));
    }

    void BusyLine(const TFollowed& f)
    {
        const std::string holder = PcscHoldersLine(platform::Provider());
        std::string holders;
        for (const platform::PcscClient& c : platform::Provider().GetPcscClients())
            holders += std::string(holders.empty() ? "" : ", ") + "{\"name\": " + JsonString(ShownText(c.name))
                       + ", \"pid\": " + std::to_string(c.pid) + ", \"hidden\": " + (c.unseen ? "true" : "false") + "}";
        Line("busy",
             "\"reader\": " + JsonString(ShownText(f.name)) + ", \"holder\": "
                 + (holder.empty() ? "null" : JsonString(holder)) + ", \"holders\": [" + holders + "]",
             TerminalSafe(ShownText(f.name), false) + '\t'
                 + TerminalSafe(holder.empty() ? "занят другой программой" : holder, false));
    }

    // ---- the readers ----

    void Relist()
    {
        std::vector<std::string> names;
        pcsc::Result answer = pcsc::kSuccess;
        {
            TTarvikCard card;
            names = card.ReaderNames(); // as the main window lists them
            answer = card.ServiceAnswer();
        }
        const pcsc::ServiceState state = pcsc::ServiceStateOf(answer);
        FWatcher.ServiceShown(state);
        if (state != pcsc::ServiceState::Running) {
            if (!FService || *FService != state)
                ServiceLine(state, answer);
            FService = state;
            for (TFollowed& f : FReaders)
                GiveUpReading(f);
            FReaders.clear(); // with the service, until it answers again
            Follow();
            return;
        }
        const bool back = FService && *FService != pcsc::ServiceState::Running;
        if (back)
            ServiceLine(state, answer);
        const bool fresh = !FService || back; // every reader gets its state line
        FService = state;

        if (FOnly)
            names = ReadersNamed(names, *FOnly);
        for (auto it = FReaders.begin(); it != FReaders.end();) {
            if (std::find(names.begin(), names.end(), it->name) != names.end()) {
                ++it;
                continue;
            }
            GiveUpReading(*it);
            if (it->stated)
                ReaderLine("reader-removed", it->name);
            it = FReaders.erase(it);
        }
        for (const std::string& name : names) {
            if (Find(name))
                continue;
            FReaders.push_back({name});
            FReaders.back().first = fresh ? "state" : "reader-added";
            StartReading(FReaders.back());
        }
        FirstLines(); // a reader that went may have held up those after it
        Follow();
    }

    // What the lines show, for the watcher to tell what differs from now on (when that changed).
    void Follow()
    {
        std::vector<std::pair<std::string, bool>> shown;
        for (const TFollowed& f : FReaders)
            if (f.stated)
                shown.emplace_back(f.name, Present(f.shown));
        if (FFollowing && *FFollowing == shown)
            return;
        FFollowing = shown;
        std::vector<TReaderWatcher::TFollowed> followed;
        for (const auto& [name, present] : shown)
            followed.push_back({name, present});
        FWatcher.Follow(std::move(followed));
    }

    void TokenSeen(const TTokenSeen& seen)
    {
        TFollowed* f = Find(seen.reader);
        if (f == nullptr || !f->stated)
            return; // a reader not yet stated: its reading is what its line will say
        if (!seen.present) {
            GiveUpReading(*f);
            f->retry.reset();
            if (Present(f->shown))
                StatusLine("token-removed", *f, Absent(f->name));
            f->shown = Absent(f->name);
            f->swapped = false;
            Follow();
            return;
        }
        if (seen.present == Present(f->shown) && !seen.swapped)
            return; // already read
        f->swapped = f->swapped || seen.swapped;
        StartReading(*f);
    }

    // ---- reading a token ----

    void StartReading(TFollowed& f)
    {
        GiveUpReading(f);
        f.retry.reset();
        f.reading = ++FReadings;
        f.since = Clock::now();
        f.cancel = std::make_shared<std::atomic<bool>>(false);
        ++FQueue->readings;
        std::thread([queue = FQueue, reader = f.name, reading = f.reading, cancel = f.cancel, pad = FPad,
                     features = FJson && !f.featuresRead] {
            TEvent e{TEvent::TKind::Read};
            e.reader = reader;
            e.reading = reading;
            e.status = ReadReaderStatus(reader, pad, cancel.get());
            if (features && !*cancel)
                e.features = ReadReaderCapabilities(reader);
            queue->Push(std::move(e));
            --queue->readings;
        }).detach();
    }

    // The reading in flight says nothing more once granted the token, and what it finds is dropped.
    void GiveUpReading(TFollowed& f)
    {
        if (f.cancel)
            *f.cancel = true;
        f.reading = 0;
        f.cancel.reset();
    }

    void ReadingEnded(TEvent& e)
    {
        TFollowed* f = Find(e.reader);
        if (f == nullptr || f->reading != e.reading)
            return; // given up
        f->reading = 0;
        f->cancel.reset();
        if (FJson && !f->featuresRead) {
            f->features = e.features;
            f->featuresRead = true;
        }
        if (HeldByAnotherProgram(e.status)) {
            // Held exclusively: shown held, and tried again (nothing tells when the other lets go).
            ShowHeld(*f, e.status);
            f->retry = Clock::now() + kRetryEvery;
        } else {
            Show(*f, e.status);
        }
        Follow();
    }

    // What the reading found, compared with what the lines showed.
    void Show(TFollowed& f, const TReaderStatus& status)
    {
        if (!f.stated) {
            First(f, status);
        } else if (f.swapped && Present(f.shown) && Present(status)) {
            StatusLine("token-removed", f, Absent(f.name));
            StatusLine("token-inserted", f, status);
        } else if (!Present(f.shown) && Present(status)) {
            StatusLine("token-inserted", f, status);
        } else if (Present(f.shown) && !Present(status)) {
            StatusLine("token-removed", f, Absent(f.name));
        } else if (Present(status) && Differs(f.shown, status)) {
            StatusLine("token-changed", f, status);
        }
        f.shown = status;
        f.busySaid = false;
        f.swapped = false;
    }

    // Another program holds the token: a first line says so, and busy names who.
    void ShowHeld(TFollowed& f, const TReaderStatus& held)
    {
        if (!f.stated)
            First(f, held); // busy follows the first line
        else if (!f.busySaid)
            BusyLine(f);
        f.busySaid = true;
    }

    // A reader's first line, in the order of the list: after those of the readers before it.
    void First(TFollowed& f, const TReaderStatus& status)
    {
        f.ready = status;
        FirstLines();
    }

    void FirstLines()
    {
        for (TFollowed& r : FReaders) {
            if (r.stated)
                continue;
            if (!r.ready)
                break;
            StatusLine(r.first, r, *r.ready);
            r.shown = *r.ready;
            r.ready.reset();
            r.stated = true;
            if (HeldByAnotherProgram(r.shown))
                BusyLine(r);
        }
    }

    std::optional<Clock::time_point> NextDeadline() const
    {
        std::optional<Clock::time_point> next;
        for (const TFollowed& f : FReaders) {
            std::optional<Clock::time_point> t;
            if (f.reading != 0 && !f.busySaid)
                t = f.since + kBusyAfter;
            else if (f.retry)
                t = f.retry;
            if (t && (!next || *t < *next))
                next = t;
        }
        return next;
    }

    void Timers()
    {
        const Clock::time_point now = Clock::now();
        for (TFollowed& f : FReaders) {
            if (f.reading != 0 && !f.busySaid && now >= f.since + kBusyAfter) {
                ShowHeld(f, Held(f.name)); // the reading waits on: it shows the counters when it ends
                Follow();
            } else if (f.reading == 0 && f.retry && now >= *f.retry) {
                StartReading(f);
            }
        }
    }

    std::ostream& FOut;
    std::shared_ptr<TQueue> FQueue;
    TSink FSink;
    TReaderWatcher FWatcher; // after FSink, which it tells
    const bool FJson;
    const bool FPad;
    const std::optional<std::string> FOnly; // --reader
    std::optional<pcsc::ServiceState> FService;
    std::vector<TFollowed> FReaders; // in the list's order
    std::uint64_t FReadings = 0;
    std::optional<std::vector<std::pair<std::string, bool>>> FFollowing; // as last given to the watcher
    bool FClosed = false;
};

} // namespace

int Watch(const TCommandLine& commandLine, std::ostream& out, std::ostream& err)
{
    if (commandLine.Has(kOptReader)) {
        // Named so by several readers now: which one is meant cannot be told. One not there yet is waited for.
        const std::string asked = "«" + TerminalSafe(ShownText(commandLine.Value(kOptReader)), false) + "»";
        TTarvikCard card;
        const std::size_t named = ReadersNamed(card.ReaderNames(), commandLine.Value(kOptReader)).size();
        if (named > 1) {
            err << "tokarix-pin-tool: под именем " << asked << " выводятся несколько считывателей; укажите имя точно\n";
            return kExitNoReader;
        }
        if (named == 0 && pcsc::ServiceStateOf(card.ServiceAnswer()) == pcsc::ServiceState::Running)
            err << "tokarix-pin-tool: считывателя " << asked
                << " пока нет; его строки появятся, когда он подключится\n";
    }
    const auto queue = std::make_shared<TQueue>();
    StopOnSignalsAndClose(queue);
    {
        TWatch watch(commandLine, out, queue);
        watch.Run();
    }
    if (queue->readings > 0) {
        // A reading still waits inside PC/SC for another program: end now, before what it uses is gone.
        out.flush();
        err.flush();
        std::_Exit(kExitOk);
    }
    return kExitOk;
}
