// Readers and tokens coming and going, for the main window: the card layer's watcher (card/ReaderWatch)
// following the one reader the window shows, its news posted to the window as events. All card work
// stays on the UI thread.
#pragma once

#include "card/Pcsc.h"
#include "card/ReaderWatch.h"
#include "common/Handover.h"

#include <QEvent>
#include <QObject>
#include <QString>

#include <chrono>
#include <mutex>
#include <string>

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
    THotplugWatcher(const THotplugWatcher&) = delete;
    THotplugWatcher& operator=(const THotplugWatcher&) = delete;

    void Start() { FWatcher.Start(); }
    // Wakes the waiting thread and joins it. Safe to call more than once.
    void Stop() { FWatcher.Stop(); }
    bool Running() const { return FWatcher.Running(); }

    // The reader whose token is watched from now on (empty: none), and whether the window shows a token
    // in it: a reader found otherwise when the wait begins is reported at once. The same reader again
    // changes nothing. Returns once the thread waits on the new reader (or cannot wait at all).
    void WatchReader(const std::string& reader, bool present);

    // What the window shows of the service since it last listed the readers: told otherwise, the
    // watcher posts a change of the list.
    void ServiceShown(pcsc::ServiceState state) { FWatcher.ServiceShown(state); }

    // Waits between attempts to reach a PC/SC service that is not there, doubling up to the maximum.
    void SetBackoff(std::chrono::milliseconds first, std::chrono::milliseconds max) { FWatcher.SetBackoff(first, max); }

private:
    // Posts what the watcher tells.
    class TPoster final : public IReaderWatchSink {
    public:
        explicit TPoster(QObject* target) : FTarget(target) {}
        void ReadersChanged() override;
        void TokenSeen(const TTokenSeen& seen) override;

    private:
        QObject* FTarget;
    };

    TPoster FPoster;
    TReaderWatcher FWatcher; // after FPoster: stopped before the poster goes
    std::mutex FMutex;
    std::string FReader; // guarded by FMutex: the reader watched
};
