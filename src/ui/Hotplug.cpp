#include "ui/Hotplug.h"

#include <QCoreApplication>

#include <algorithm>

namespace {

constexpr std::uint32_t kCounterShift = 16;

bool Present(std::uint32_t state) { return (state & pcsc::kStatePresent) != 0; }

// pcsc-lite counts the token events of a reader in the upper 16 bits; 0 means "not known".
std::uint32_t EventCount(std::uint32_t state) { return state >> kCounterShift; }

} // namespace

TReaderEvent::TReaderEvent(QString reader, bool present, bool swapped)
    : QEvent(THotplugWatcher::ReaderEventType()), FReader(std::move(reader)), FPresent(present), FSwapped(swapped)
{
}

QEvent::Type THotplugWatcher::EventType()
{
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

QEvent::Type THotplugWatcher::ReaderEventType()
{
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

THotplugWatcher::THotplugWatcher(QObject* target, pcsc::IPcsc& pcsc) : FTarget(target), FPcsc(pcsc) {}

THotplugWatcher::~THotplugWatcher() { Stop(); }

void THotplugWatcher::SetBackoff(std::chrono::milliseconds first, std::chrono::milliseconds max)
{
    FBackoffFirst = first;
    FBackoffMax = std::max(first, max);
}

void THotplugWatcher::Start()
{
    if (FThread.joinable())
        return;
    FStop = false;
    FFinished = false;
    FThread = std::thread([this] { Run(); });
}

template <typename Done>
void THotplugWatcher::WakeUntil(Done done)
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

void THotplugWatcher::Stop()
{
    if (!FThread.joinable())
        return;
    FStop = true;
    WakeUntil([] { return false; });
    FThread.join();
}

void THotplugWatcher::WatchReader(const std::string& reader, bool present)
{
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(FMutex);
        if (reader == FReader)
            return;
        FReader = reader;
        FReaderPresent = present;
        generation = ++FReaderGeneration;
    }
    if (!FThread.joinable())
        return; // a thread started later arms the reader before its first wait
    // Without a context the thread is backing off; it arms the reader when the service is back.
    WakeUntil([&] { return FArmedGeneration >= generation || FContext == 0; });
}

void THotplugWatcher::ServiceShown(pcsc::ServiceState state)
{
    std::lock_guard lock(FMutex);
    FServiceShown = state;
}

void THotplugWatcher::Post()
{
    auto* e = new QEvent(EventType());
    MarkHandedOver(e);
    QCoreApplication::postEvent(FTarget, e);
}

void THotplugWatcher::PostReader(const std::string& reader, bool present, bool swapped)
{
    auto* e = new TReaderEvent(QString::fromStdString(reader), present, swapped);
    MarkHandedOver(e);
    QCoreApplication::postEvent(FTarget, e);
}

bool THotplugWatcher::SleepUnlessStopped(std::chrono::milliseconds delay, bool wakeForReader)
{
    std::unique_lock lock(FMutex);
    FWake.wait_for(lock, delay,
                   [&] { return FStop.load() || (wakeForReader && FReaderGeneration != FArmedGeneration); });
    return !FStop;
}

void THotplugWatcher::Run()
{
    auto backoff = FBackoffFirst;
    bool brokeOff = false;    // the service failed a wait: its readers may differ when it answers again
    bool askedAtOnce = false; // ... and was asked again without backing off
    // [0] the reader list, [1] the watched reader (used while `watching`).
    pcsc::ReaderState states[2];
    states[0].reader = pcsc::kPnpNotification;
    std::string reader;        // the reader in states[1]
    bool watching = false;     // states[1] is armed on the current context
    bool knownPresent = false; // a token in `reader`, as last seen or as the window showed it
    std::uint64_t armed = 0;   // generation of `reader`
    bool rearm = true;         // states[1] must be armed (anew) before the next wait

    // The window is told when it shows the service otherwise: once, as it then shows what it finds, so a
    // service that keeps failing does not make it re-list every few hundred ms.
    auto tell = [&](pcsc::ServiceState now) {
        bool differs = false;
        {
            std::lock_guard lock(FMutex);
            differs = now != FServiceShown;
            FServiceShown = now;
        }
        if (differs || (brokeOff && now == pcsc::ServiceState::Running))
            Post();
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
    // Compares what the reader shows now with what was known of it, and tells the window of a token
    // that arrived or left (or was swapped for another) since.
    auto readerSeen = [&](std::uint32_t now, std::uint32_t before) {
        const bool present = Present(now);
        const bool counted = EventCount(before) != 0 && EventCount(now) != EventCount(before);
        if (present != knownPresent)
            PostReader(reader, present, false);
        else if (counted)
            PostReader(reader, present, true);
        knownPresent = present;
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
        states[0].currentState = pcsc::kStateUnaware;
        states[0].eventState = 0;
        pcsc::Result r = FPcsc.GetStatusChange(context, 0, &states[0], 1);
        if (r == pcsc::kSuccess)
            states[0].currentState = states[0].eventState & ~pcsc::kStateChanged;
        const bool answered = r == pcsc::kSuccess || r == pcsc::kETimeout;
        if (answered) {
            backoff = FBackoffFirst;
            tell(pcsc::ServiceState::Running); // back, or broke off and answered at once: re-list
            brokeOff = false;
        }
        rearm = true; // a new context knows nothing of the reader

        while (!FStop) {
            if (r != pcsc::kSuccess && r != pcsc::kETimeout && r != pcsc::kECancelled)
                break;
            {
                std::lock_guard lock(FMutex);
                if (FReaderGeneration != armed) {
                    reader = FReader;
                    knownPresent = FReaderPresent; // what the window shows of the new reader
                    armed = FReaderGeneration;
                    rearm = true;
                }
            }
            if (rearm) {
                rearm = false;
                watching = false;
                if (!reader.empty()) {
                    // Its state now, without waiting: a token that came or went since the window read
                    // the reader is reported at once.
                    states[1].reader = reader;
                    states[1].currentState = pcsc::kStateUnaware;
                    states[1].eventState = 0;
                    const pcsc::Result ra = FPcsc.GetStatusChange(context, 0, &states[1], 1);
                    if (ra == pcsc::kSuccess) {
                        const std::uint32_t now = states[1].eventState & ~pcsc::kStateChanged;
                        readerSeen(now, now);
                        states[1].currentState = now;
                        watching = true;
                    } else if (ra != pcsc::kEUnknownReader && ra != pcsc::kEReaderUnavailable
                               && ra != pcsc::kETimeout) {
                        r = ra; // the service is gone
                        break;
                    } else if (knownPresent) {
                        readerSeen(0, 0); // the reader is not there: neither is its token
                    }
                }
                {
                    std::lock_guard lock(FMutex);
                    FArmedGeneration = armed;
                }
                FWake.notify_all();
            }

            states[0].eventState = 0;
            states[1].eventState = 0;
            r = FPcsc.GetStatusChange(context, pcsc::kInfiniteTimeout, states, watching ? 2 : 1);
            if (FStop)
                break;
            if (r == pcsc::kSuccess || r == pcsc::kETimeout || r == pcsc::kECancelled)
                askedAtOnce = false;
            if (r == pcsc::kSuccess) {
                bool changed = false;
                if (states[0].eventState & pcsc::kStateChanged) {
                    changed = true;
                    Post();
                    rearm = !watching; // a reader that was missing may be back
                }
                states[0].currentState = states[0].eventState & ~pcsc::kStateChanged;
                if (watching && (states[1].eventState & pcsc::kStateChanged)) {
                    // Also wakes for changes the window does not show (the token in use, mute): those
                    // only move the state the next wait compares with.
                    changed = true;
                    const std::uint32_t now = states[1].eventState & ~pcsc::kStateChanged;
                    readerSeen(now, states[1].currentState);
                    states[1].currentState = now;
                }
                if (!changed && !SleepUnlessStopped(std::chrono::milliseconds(100), true))
                    break; // a service that answers without a change must not make us spin
            } else if ((r == pcsc::kEUnknownReader || r == pcsc::kEReaderUnavailable) && watching) {
                // The watched reader went away under the wait: only the list is watched until it is back.
                if (knownPresent)
                    readerSeen(0, 0);
                watching = false;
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
        // restart), is what the window must be told. One that keeps failing is backed off from.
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
