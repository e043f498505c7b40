// Readers and tokens coming and going, from PC/SC's waiting status query.
// One helper thread waits in GetStatusChange on its own context, for the reader list (the plug-and-play
// notification) and for the one reader the window shows, and does nothing but post events to the window
// it serves; all card work stays on the UI thread. The wait costs nothing while nothing changes.
#pragma once

#include "card/Pcsc.h"
#include "common/Handover.h"

#include <QEvent>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// Posted when the watched reader's token arrived or left: what the watcher saw, for the window to compare
// with what it shows.
class TReaderEvent : public QEvent {
public:
    TReaderEvent(QString reader, bool present, bool swapped);
    QString Reader() const { return FReader; }
    // A token is in the reader now.
    bool Present() const { return FPresent; }
    // Presence is as before, but tokens left and arrived meanwhile (another token may be there).
    bool Swapped() const { return FSwapped; }

private:
    QString FReader;
    bool FPresent;
    bool FSwapped;
};

class THotplugWatcher {
public:
    // Both kinds of event are filled on the watcher's thread: the target's event handler calls
    // MarkTakenOver(event) before it reads one.
    // The event type posted to the target on every change of the reader list, and whenever the PC/SC
    // service went away or came back (the list may then differ in any way).
    static QEvent::Type EventType();
    // The type of TReaderEvent.
    static QEvent::Type ReaderEventType();

    // target must outlive the watcher (or the watcher must be stopped first).
    explicit THotplugWatcher(QObject* target, pcsc::IPcsc& pcsc = pcsc::Provider());
    ~THotplugWatcher();
    THotplugWatcher(const THotplugWatcher&) = delete;
    THotplugWatcher& operator=(const THotplugWatcher&) = delete;

    void Start();
    // Wakes the waiting thread (Cancel on its context) and joins it. Safe to call more than once.
    void Stop();
    bool Running() const { return FThread.joinable(); }

    // The reader whose token is watched from now on (empty: none), and whether the window shows a token
    // in it: a reader found otherwise when the wait begins is reported at once. The same reader again
    // changes nothing. Returns once the thread waits on the new reader (or cannot wait at all).
    void WatchReader(const std::string& reader, bool present);

    // What the window shows of the service since it last listed the readers. The watcher tells the window
    // (a change of the list) whenever it finds the service otherwise, also after a change the window
    // noticed first.
    void ServiceShown(pcsc::ServiceState state);

    // Waits between attempts to reach a PC/SC service that is not there, doubling up to the maximum.
    void SetBackoff(std::chrono::milliseconds first, std::chrono::milliseconds max);

private:
    void Run();
    void Post();
    void PostReader(const std::string& reader, bool present, bool swapped);
    // False when stopped meanwhile; wakeForReader also ends it early for a new reader to watch.
    bool SleepUnlessStopped(std::chrono::milliseconds delay, bool wakeForReader = false);
    // Cancels the wait, again and again, until done() holds (called under FMutex) or the thread ended.
    template <typename Done>
    void WakeUntil(Done done);

    QObject* FTarget;
    pcsc::IPcsc& FPcsc;
    std::thread FThread;
    std::atomic<bool> FStop{false};
    std::atomic<bool> FFinished{false};
    std::mutex FMutex;
    std::condition_variable FWake;
    pcsc::Context FContext = 0; // guarded by FMutex: Stop() and WatchReader() cancel the wait on it
    // Guarded by FMutex: the reader asked for, and its generation (the thread's copy says what it waits on).
    std::string FReader;
    bool FReaderPresent = false;
    std::uint64_t FReaderGeneration = 0;
    std::uint64_t FArmedGeneration = 0;
    pcsc::ServiceState FServiceShown = pcsc::ServiceState::Running; // guarded by FMutex
    std::chrono::milliseconds FBackoffFirst{250};
    // A service that returns is found within the maximum: the window shows its readers again that soon.
    std::chrono::milliseconds FBackoffMax{500};
};
