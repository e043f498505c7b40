// Reader arrival and removal, from the PC/SC plug-and-play notification.
// One helper thread waits in GetStatusChange on its own context and does nothing but post an event to
// the window it serves; all card work stays on the UI thread.
#pragma once

#include "card/Pcsc.h"

#include <QEvent>
#include <QObject>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class THotplugWatcher {
public:
    // The event type posted to the target on every change of the reader list, and whenever the PC/SC
    // service went away or came back (the list may then differ in any way).
    static QEvent::Type EventType();

    // target must outlive the watcher (or the watcher must be stopped first).
    explicit THotplugWatcher(QObject* target, pcsc::IPcsc& pcsc = pcsc::Provider());
    ~THotplugWatcher();
    THotplugWatcher(const THotplugWatcher&) = delete;
    THotplugWatcher& operator=(const THotplugWatcher&) = delete;

    void Start();
    // Wakes the waiting thread (Cancel on its context) and joins it. Safe to call more than once.
    void Stop();
    bool Running() const { return FThread.joinable(); }

    // Waits between attempts to reach a PC/SC service that is not there, doubling up to the maximum.
    void SetBackoff(std::chrono::milliseconds first, std::chrono::milliseconds max);

private:
    void Run();
    void Post();
    bool SleepUnlessStopped(std::chrono::milliseconds delay);

    QObject* FTarget;
    pcsc::IPcsc& FPcsc;
    std::thread FThread;
    std::atomic<bool> FStop{false};
    std::atomic<bool> FFinished{false};
    std::mutex FMutex;
    std::condition_variable FWake;
    pcsc::Context FContext = 0; // guarded by FMutex: Stop() cancels the wait on it
    std::chrono::milliseconds FBackoffFirst{250};
    std::chrono::milliseconds FBackoffMax{4000};
};
