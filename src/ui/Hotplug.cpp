#include "ui/Hotplug.h"

#include <QCoreApplication>

#include <algorithm>

QEvent::Type THotplugWatcher::EventType()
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

void THotplugWatcher::Stop()
{
    if (!FThread.joinable())
        return;
    FStop = true;
    FWake.notify_all();
    // A Cancel that arrives just before the thread enters GetStatusChange is lost, so repeat it until
    // the thread has seen the stop flag.
    while (!FFinished) {
        {
            std::lock_guard lock(FMutex);
            if (FContext != 0)
                FPcsc.Cancel(FContext);
        }
        std::unique_lock lock(FMutex);
        FWake.wait_for(lock, std::chrono::milliseconds(20), [this] { return FFinished.load(); });
    }
    FThread.join();
}

void THotplugWatcher::Post() { QCoreApplication::postEvent(FTarget, new QEvent(EventType())); }

bool THotplugWatcher::SleepUnlessStopped(std::chrono::milliseconds delay)
{
    std::unique_lock lock(FMutex);
    FWake.wait_for(lock, delay, [this] { return FStop.load(); });
    return !FStop;
}

void THotplugWatcher::Run()
{
    auto backoff = FBackoffFirst;
    bool lost = false; // the window was told that the readers are gone
    pcsc::ReaderState state;
    state.reader = pcsc::kPnpNotification;
    // No service, or it stopped (or refused the notification): its readers are gone for now. Said once,
    // so a service that keeps failing does not make the window re-list every few hundred ms. Then waits,
    // backing off; false when stopped meanwhile.
    auto serviceLost = [&] {
        if (!lost)
            Post();
        lost = true;
        const bool goOn = SleepUnlessStopped(backoff);
        backoff = std::min(backoff * 2, FBackoffMax);
        return goOn;
    };

    while (!FStop) {
        pcsc::Context context = 0;
        if (FPcsc.EstablishContext(pcsc::kScopeUser, context) != pcsc::kSuccess || context == 0) {
            if (!serviceLost())
                break;
            continue;
        }
        {
            std::lock_guard lock(FMutex);
            FContext = context;
        }

        // The upper 16 bits of the states carry the reader count. Learn it without waiting, so that
        // the first real wait reports only later changes.
        state.currentState = pcsc::kStateUnaware;
        state.eventState = 0;
        pcsc::Result r = FPcsc.GetStatusChange(context, 0, &state, 1);
        if (r == pcsc::kSuccess)
            state.currentState = state.eventState & ~pcsc::kStateChanged;
        if (r == pcsc::kSuccess || r == pcsc::kETimeout) {
            backoff = FBackoffFirst;
            if (lost)
                Post(); // the service is back: its readers may have changed in any way
            lost = false;
        }

        while (!FStop) {
            if (r != pcsc::kSuccess && r != pcsc::kETimeout && r != pcsc::kECancelled)
                break;
            state.eventState = 0;
            r = FPcsc.GetStatusChange(context, pcsc::kInfiniteTimeout, &state, 1);
            if (FStop)
                break;
            if (r == pcsc::kSuccess) {
                if (state.eventState & pcsc::kStateChanged)
                    Post();
                else if (!SleepUnlessStopped(std::chrono::milliseconds(100)))
                    break; // a service that answers without a change must not make us spin
                state.currentState = state.eventState & ~pcsc::kStateChanged;
            } else if (r == pcsc::kECancelled || r == pcsc::kETimeout) {
                continue;
            }
        }

        {
            std::lock_guard lock(FMutex);
            FContext = 0;
        }
        FPcsc.ReleaseContext(context);
        if (FStop || !serviceLost())
            break;
    }
    {
        std::lock_guard lock(FMutex);
        FFinished = true;
    }
    FWake.notify_all();
}
