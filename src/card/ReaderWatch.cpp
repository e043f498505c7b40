#include "card/ReaderWatch.h"

#include <algorithm>

namespace {

constexpr std::uint32_t kCounterShift = 16;

bool Present(std::uint32_t state) { return (state & pcsc::kStatePresent) != 0; }

// pcsc-lite counts the token events of a reader in the upper 16 bits; 0 means "not known".
std::uint32_t EventCount(std::uint32_t state) { return state >> kCounterShift; }

} // namespace

TReaderWatcher::TReaderWatcher(IReaderWatchSink& sink, pcsc::IPcsc& pcsc) : FSink(sink), FPcsc(pcsc) {}

TReaderWatcher::~TReaderWatcher() { Stop(); }

void TReaderWatcher::SetBackoff(std::chrono::milliseconds first, std::chrono::milliseconds max)
{
    FBackoffFirst = first;
    FBackoffMax = std::max(first, max);
}

void TReaderWatcher::Start()
{
    if (FThread.joinable())
        return;
    FStop = false;
    FFinished = false;
    FThread = std::thread([this] { Run(); });
}

template <typename Done>
void TReaderWatcher::WakeUntil(Done done)
{
    // A Cancel that arrives just before the thread enters GetStatusChange is lost, so repeat it until
    // the thread has seen what it was woken for.
    std::unique_lock lock(FMutex);
    while (!FFinished && !done()) {
        if (FContext != 0)
            FPcsc.Cancel(FContext);
        FWake.notify_all();
        FWake.wait_for(lock, std::chrono::milliseconds(20), [&] { return FFinished.load() || done(); });
    }
}

void TReaderWatcher::Stop()
{
    if (!FThread.joinable())
        return;
    FStop = true;
    WakeUntil([] { return false; });
    FThread.join();
}

void TReaderWatcher::Follow(std::vector<TFollowed> readers)
{
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(FMutex);
        FFollowed = std::move(readers);
        generation = ++FGeneration;
    }
    if (!FThread.joinable())
        return; // a thread started later arms the readers before its first wait
    // Without a context the thread is backing off; it arms the readers when the service is back.
    WakeUntil([&] { return FArmedGeneration >= generation || FContext == 0; });
}

void TReaderWatcher::ServiceShown(pcsc::ServiceState state)
{
    std::lock_guard lock(FMutex);
    FServiceShown = state;
}

bool TReaderWatcher::SleepUnlessStopped(std::chrono::milliseconds delay, bool wakeForReaders)
{
    std::unique_lock lock(FMutex);
    FWake.wait_for(lock, delay, [&] { return FStop.load() || (wakeForReaders && FGeneration != FArmedGeneration); });
    return !FStop;
}

void TReaderWatcher::Run()
{
    auto backoff = FBackoffFirst;
    bool brokeOff = false;    // the service failed a wait: its readers may differ when it answers again
    bool askedAtOnce = false; // ... and was asked again without backing off
    struct TReader {
        std::string name;
        bool knownPresent = false; // a token in it, as last seen or as the client showed it
        bool armed = false;        // its state is known on the current context and waited on
        std::uint32_t state = 0;   // that state
    };
    std::vector<TReader> readers;
    std::uint64_t generation = 0; // of `readers`
    bool rearm = true;            // some reader must be armed (anew) before the next wait
    pcsc::ReaderState list;       // the reader list (plug-and-play)
    list.reader = pcsc::kPnpNotification;
    std::vector<pcsc::ReaderState> states;
    std::vector<TReader*> waitedOn; // the reader of each states[i + 1]

    // The client is told when it shows the service otherwise: once, as it then shows what it finds, so a
    // service that keeps failing does not make it re-list every few hundred ms.
    auto tell = [&](pcsc::ServiceState now) {
        bool differs = false;
        {
            std::lock_guard lock(FMutex);
            differs = now != FServiceShown;
            FServiceShown = now;
        }
        if (differs || (brokeOff && now == pcsc::ServiceState::Running))
            FSink.ReadersChanged();
    };
    // No service, or it refused or failed us: its readers are gone for now. Waits, backing off; false
    // when stopped meanwhile.
    auto serviceLost = [&](pcsc::Result answer) {
        const pcsc::ServiceState state = pcsc::ServiceStateOf(answer);
        tell(state == pcsc::ServiceState::Running ? pcsc::ServiceState::Failed : state);
        const bool goOn = SleepUnlessStopped(backoff);
        backoff = std::min(backoff * 2, FBackoffMax);
        return goOn;
    };
    // Compares what the reader shows now with what was known of it, and tells the client of a token that
    // arrived or left (or was swapped for another) since.
    auto seen = [&](TReader& reader, std::uint32_t now, std::uint32_t before) {
        TTokenSeen told;
        told.reader = reader.name;
        told.present = Present(now);
        const bool counted = EventCount(before) != 0 && EventCount(now) != EventCount(before);
        told.swapped = told.present == reader.knownPresent && counted;
        if (told.present != reader.knownPresent || told.swapped)
            FSink.TokenSeen(told);
        reader.knownPresent = told.present;
    };

    while (!FStop) {
        pcsc::Context context = 0;
        const pcsc::Result established = FPcsc.EstablishContext(pcsc::kScopeUser, context);
        if (established != pcsc::kSuccess || context == 0) {
            if (!serviceLost(established))
                break;
            continue;
        }
        {
            std::lock_guard lock(FMutex);
            FContext = context;
        }

        // The upper 16 bits of the states carry the reader count. Learn it without waiting, so that
        // the first real wait reports only later changes.
        list.currentState = pcsc::kStateUnaware;
        list.eventState = 0;
        pcsc::Result r = FPcsc.GetStatusChange(context, 0, &list, 1);
        if (r == pcsc::kSuccess)
            list.currentState = list.eventState & ~pcsc::kStateChanged;
        const bool answered = r == pcsc::kSuccess || r == pcsc::kETimeout;
        if (answered) {
            backoff = FBackoffFirst;
            tell(pcsc::ServiceState::Running); // back, or broke off and answered at once: re-list
            brokeOff = false;
        }
        for (TReader& reader : readers)
            reader.armed = false; // a new context knows nothing of them
        rearm = true;

        while (!FStop) {
            if (r != pcsc::kSuccess && r != pcsc::kETimeout && r != pcsc::kECancelled)
                break;
            {
                std::lock_guard lock(FMutex);
                if (FGeneration != generation) {
                    readers.clear();
                    for (const TFollowed& f : FFollowed)
                        readers.push_back({f.reader, f.present}); // what the client shows of each
                    generation = FGeneration;
                    rearm = true;
                }
            }
            if (rearm) {
                rearm = false;
                for (TReader& reader : readers) {
                    if (reader.armed)
                        continue;
                    // Its state now, without waiting: a token that came or went since the client read the
                    // reader is told at once.
                    pcsc::ReaderState one;
                    one.reader = reader.name;
                    one.currentState = pcsc::kStateUnaware;
                    const pcsc::Result ra = FPcsc.GetStatusChange(context, 0, &one, 1);
                    if (ra == pcsc::kSuccess) {
                        const std::uint32_t now = one.eventState & ~pcsc::kStateChanged;
                        seen(reader, now, now);
                        reader.state = now;
                        reader.armed = true;
                    } else if (ra != pcsc::kEUnknownReader && ra != pcsc::kEReaderUnavailable
                               && ra != pcsc::kETimeout) {
                        r = ra; // the service is gone
                        break;
                    } else if (reader.knownPresent) {
                        seen(reader, 0, 0); // the reader is not there: neither is its token
                    }
                }
                if (r != pcsc::kSuccess && r != pcsc::kETimeout && r != pcsc::kECancelled)
                    break;
                {
                    std::lock_guard lock(FMutex);
                    FArmedGeneration = generation;
                }
                FWake.notify_all();
            }

            states.assign(1, list);
            waitedOn.clear();
            for (TReader& reader : readers) {
                if (!reader.armed)
                    continue;
                pcsc::ReaderState one;
                one.reader = reader.name;
                one.currentState = reader.state;
                states.push_back(one);
                waitedOn.push_back(&reader);
            }
            states[0].eventState = 0;
            r = FPcsc.GetStatusChange(context, pcsc::kInfiniteTimeout, states.data(), states.size());
            if (FStop)
                break;
            if (r == pcsc::kSuccess || r == pcsc::kETimeout || r == pcsc::kECancelled)
                askedAtOnce = false;
            if (r == pcsc::kSuccess) {
                bool changed = false;
                if (states[0].eventState & pcsc::kStateChanged) {
                    changed = true;
                    FSink.ReadersChanged();
                    // A reader that was missing may be back.
                    rearm = std::any_of(readers.begin(), readers.end(),
                                        [](const TReader& reader) { return !reader.armed; });
                }
                list.currentState = states[0].eventState & ~pcsc::kStateChanged;
                for (std::size_t i = 0; i < waitedOn.size(); ++i) {
                    if (!(states[i + 1].eventState & pcsc::kStateChanged))
                        continue;
                    // Also wakes for changes the client does not show (the token in use, mute): those only
                    // move the state the next wait compares with.
                    changed = true;
                    const std::uint32_t now = states[i + 1].eventState & ~pcsc::kStateChanged;
                    seen(*waitedOn[i], now, waitedOn[i]->state);
                    waitedOn[i]->state = now;
                }
                if (!changed && !SleepUnlessStopped(std::chrono::milliseconds(100), true))
                    break; // a service that answers without a change must not make us spin
            } else if ((r == pcsc::kEUnknownReader || r == pcsc::kEReaderUnavailable) && !waitedOn.empty()) {
                // A followed reader went away under the wait: arm again those still there; the others
                // when the list changes.
                for (TReader& reader : readers)
                    reader.armed = false;
                rearm = true;
                r = pcsc::kSuccess;
            }
        }

        {
            std::lock_guard lock(FMutex);
            FContext = 0;
        }
        FWake.notify_all();
        FPcsc.ReleaseContext(context);
        if (FStop)
            break;
        // A service that failed a wait is asked again at once: whether it is gone, or back already (a
        // restart), is what the client must be told. One that keeps failing is backed off from.
        brokeOff = true;
        if (answered && !askedAtOnce) {
            askedAtOnce = true;
            continue;
        }
        if (!serviceLost(r))
            break;
    }
    {
        std::lock_guard lock(FMutex);
        FFinished = true;
    }
    FWake.notify_all();
}
