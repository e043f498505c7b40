// Readers and tokens coming and going, from PC/SC's waiting status query: the window's watcher and the
// terminal's --watch. One thread waits in GetStatusChange on its own context, for the reader list (the
// plug-and-play notification) and for the readers its client follows, and tells the client's sink what it
// saw, on that thread; all card work stays with the client. The wait costs nothing while nothing changes.
// No Qt.
#pragma once

#include "card/Pcsc.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What the watcher saw of a followed reader's token, compared with what the client showed of it. Another
// program's use of a token is no news: pcscd does not wake a waiting client for it.
struct TTokenSeen {
    std::string reader;
    bool present = false; // a token is in the reader now
    bool swapped = false; // presence as before, but tokens left and arrived meanwhile (another may be there)
};

// Called on the watcher's thread: quick, and nothing of the watcher from inside.
class IReaderWatchSink {
public:
    virtual ~IReaderWatchSink() = default;
    // The reader list changed, or the service went away or came back, or was found otherwise than the
    // client showed it (the list may then differ in any way).
    virtual void ReadersChanged() = 0;
    virtual void TokenSeen(const TTokenSeen& seen) = 0;
};

class TReaderWatcher {
public:
    struct TFollowed {
        std::string reader;
        bool present = false; // the client shows a token in it
    };

    // sink must outlive the watcher (or the watcher must be stopped first).
    explicit TReaderWatcher(IReaderWatchSink& sink, pcsc::IPcsc& pcsc = pcsc::Provider());
    ~TReaderWatcher();
    TReaderWatcher(const TReaderWatcher&) = delete;
    TReaderWatcher& operator=(const TReaderWatcher&) = delete;

    void Start();
    // Wakes the waiting thread (Cancel on its context) and joins it. Safe to call more than once.
    void Stop();
    bool Running() const { return FThread.joinable(); }

    // The readers followed from now on (none: the list alone), each with whether the client shows a token
    // in it: one found otherwise when the wait begins is told at once. Returns once the thread waits on
    // them (or cannot wait at all).
    void Follow(std::vector<TFollowed> readers);

    // What the client shows of the service since it last listed the readers. The watcher tells the client
    // (ReadersChanged) whenever it finds the service otherwise, also after a change the client met first.
    void ServiceShown(pcsc::ServiceState state);

    // Waits between attempts to reach a PC/SC service that is not there, doubling up to the maximum.
    void SetBackoff(std::chrono::milliseconds first, std::chrono::milliseconds max);

private:
    void Run();
    // False when stopped meanwhile; wakeForReaders also ends it early for new readers to follow.
    bool SleepUnlessStopped(std::chrono::milliseconds delay, bool wakeForReaders = false);
    // Cancels the wait, again and again, until done() holds (called under FMutex) or the thread ended.
    template <typename Done>
    void WakeUntil(Done done);

    IReaderWatchSink& FSink;
    pcsc::IPcsc& FPcsc;
    std::thread FThread;
    std::atomic<bool> FStop{false};
    std::atomic<bool> FFinished{false};
    std::mutex FMutex;
    std::condition_variable FWake;
    pcsc::Context FContext = 0; // guarded by FMutex: Stop() and Follow() cancel the wait on it
    // Guarded by FMutex: the readers asked for, and their generation (the thread's copy says what it waits on).
    std::vector<TFollowed> FFollowed;
    std::uint64_t FGeneration = 0;
    std::uint64_t FArmedGeneration = 0;
    pcsc::ServiceState FServiceShown = pcsc::ServiceState::Running;
    std::chrono::milliseconds FBackoffFirst{250};
    // A service that returns is found within the maximum: the client shows its readers again that soon.
    std::chrono::milliseconds FBackoffMax{500};
};
