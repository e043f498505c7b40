// The reader hotplug watcher against a small thread-safe PC/SC service model: reader count changes,
// the service going away and coming back, and a prompt stop.
#include "ui/Hotplug.h"

#include <QCoreApplication>
#include <QtTest>

#include <condition_variable>
#include <mutex>

namespace {

// Just enough of PC/SC for the plug-and-play wait: a service that can be up or down and a reader count.
class PnpService final : public pcsc::IPcsc {
public:
    void SetReaders(int count)
    {
        std::lock_guard lock(m);
        readers = count;
        cv.notify_all();
    }
    void SetUp(bool isUp)
    {
        std::lock_guard lock(m);
        up = isUp;
        if (!isUp)
            ++generation; // every context of the old service is dead
        cv.notify_all();
    }
    int Establishes() const
    {
        std::lock_guard lock(m);
        return establishes;
    }
    int Cancels() const
    {
        std::lock_guard lock(m);
        return cancels;
    }
    bool Waiting() const
    {
        std::lock_guard lock(m);
        return waiting;
    }
    int OpenContexts() const
    {
        std::lock_guard lock(m);
        return open;
    }

    pcsc::Result EstablishContext(std::uint32_t, pcsc::Context& context) override
    {
        std::lock_guard lock(m);
        ++establishes;
        if (!up)
            return pcsc::kENoService;
        context = static_cast<pcsc::Context>(generation * 100 + establishes);
        ++open;
        return pcsc::kSuccess;
    }
    pcsc::Result ReleaseContext(pcsc::Context) override
    {
        std::lock_guard lock(m);
        --open;
        return pcsc::kSuccess;
    }
    pcsc::Result GetStatusChange(pcsc::Context context, std::uint32_t timeoutMs, pcsc::ReaderState* states,
                                 std::size_t count) override
    {
        std::unique_lock lock(m);
        if (count != 1 || states[0].reader != pcsc::kPnpNotification)
            return pcsc::kEUnknownReader;
        const int known = static_cast<int>(states[0].currentState >> 16);
        const std::uint64_t myGeneration = context / 100;
        const int myCancel = cancels;
        auto changed = [&] { return readers != known; };
        waiting = true;
        if (timeoutMs != 0)
            cv.wait(lock, [&] { return changed() || cancels != myCancel || generation != myGeneration; });
        waiting = false;
        if (generation != myGeneration)
            return pcsc::kENoService;
        if (cancels != myCancel)
            return pcsc::kECancelled;
        states[0].eventState = (static_cast<std::uint32_t>(readers) << 16) | (changed() ? pcsc::kStateChanged : 0);
        return changed() ? pcsc::kSuccess : pcsc::kETimeout;
    }
    pcsc::Result Cancel(pcsc::Context) override
    {
        std::lock_guard lock(m);
        ++cancels;
        cv.notify_all();
        return pcsc::kSuccess;
    }

    // Not used by the watcher.
    pcsc::Result ListReaders(pcsc::Context, char*, std::uint32_t&) override { return pcsc::kENoService; }
    pcsc::Result Connect(pcsc::Context, const std::string&, std::uint32_t, std::uint32_t, pcsc::Handle&,
                         std::uint32_t&) override
    {
        return pcsc::kENoService;
    }
    pcsc::Result Reconnect(pcsc::Handle, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t&) override
    {
        return pcsc::kENoService;
    }
    pcsc::Result Disconnect(pcsc::Handle, std::uint32_t) override { return pcsc::kENoService; }
    pcsc::Result BeginTransaction(pcsc::Handle) override { return pcsc::kENoService; }
    pcsc::Result EndTransaction(pcsc::Handle, std::uint32_t) override { return pcsc::kENoService; }
    pcsc::Result Status(pcsc::Handle, std::uint8_t*, std::uint32_t&, std::uint32_t&) override
    {
        return pcsc::kENoService;
    }
    pcsc::Result Transmit(pcsc::Handle, std::uint32_t, const std::uint8_t*, std::uint32_t, std::uint8_t*,
                          std::uint32_t&) override
    {
        return pcsc::kENoService;
    }
    pcsc::Result GetAttrib(pcsc::Handle, std::uint32_t, std::uint8_t*, std::uint32_t&) override
    {
        return pcsc::kENoService;
    }

private:
    mutable std::mutex m;
    std::condition_variable cv;
    bool up = true;
    bool waiting = false;
    int readers = 2;
    int establishes = 0;
    int cancels = 0;
    int open = 0;
    std::uint64_t generation = 1;
};

// Counts the watcher's events; they must arrive on the receiver's (UI) thread.
class Receiver : public QObject {
public:
    int events = 0;
    bool wrongThread = false;
    bool event(QEvent* e) override
    {
        if (e->type() != THotplugWatcher::EventType())
            return QObject::event(e);
        ++events;
        wrongThread |= QThread::currentThread() != thread();
        return true;
    }
};

} // namespace

class TestMainwinHotplug : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Catches: a watcher that reports the readers present at start as a change, or misses later
    // arrivals and removals.
    void ReportsEachChangeOfTheReaderList()
    {
        PnpService service;
        Receiver receiver;
        THotplugWatcher watcher(&receiver, service);
        watcher.Start();
        QTRY_VERIFY(service.Waiting());
        QCoreApplication::processEvents();
        QCOMPARE(receiver.events, 0);

        service.SetReaders(3);
        QTRY_COMPARE(receiver.events, 1);
        service.SetReaders(1);
        QTRY_COMPARE(receiver.events, 2);
        QVERIFY(!receiver.wrongThread);
        watcher.Stop();
        QCOMPARE(service.OpenContexts(), 0);
    }

    // Catches: a watcher that dies with the PC/SC service, or keeps using a dead context, or leaves
    // the window with the old list while the service is down.
    void SurvivesTheServiceStoppingAndStarting()
    {
        PnpService service;
        Receiver receiver;
        THotplugWatcher watcher(&receiver, service);
        watcher.SetBackoff(std::chrono::milliseconds(5), std::chrono::milliseconds(20));
        watcher.Start();
        QTRY_VERIFY(service.Waiting());

        service.SetUp(false);
        QTRY_COMPARE(receiver.events, 1); // the readers are gone
        const int triesWhileDown = service.Establishes();
        QTRY_VERIFY(service.Establishes() > triesWhileDown + 1); // keeps trying, backing off
        QCOMPARE(receiver.events, 1);                            // ... without re-listing on every attempt

        service.SetUp(true);
        QTRY_COMPARE(receiver.events, 2); // the service is back
        QTRY_VERIFY(service.Waiting());
        service.SetReaders(4);
        QTRY_COMPARE(receiver.events, 3); // and changes are seen on the new context
        watcher.Stop();
        QCOMPARE(service.OpenContexts(), 0);
    }

    // Catches: an exit that hangs in the infinite wait, or in the back-off while the service is down.
    void StopEndsTheWaitAndTheBackoff()
    {
        PnpService service;
        Receiver receiver;
        {
            THotplugWatcher watcher(&receiver, service);
            watcher.Start();
            QTRY_VERIFY(service.Waiting());
            watcher.Stop();
            QVERIFY(!watcher.Running());
            QVERIFY(service.Cancels() >= 1);
        }
        service.SetUp(false);
        {
            THotplugWatcher watcher(&receiver, service);
            watcher.SetBackoff(std::chrono::hours(1), std::chrono::hours(1));
            watcher.Start();
            QTRY_VERIFY(service.Establishes() >= 2);
        } // the destructor stops it
        QCOMPARE(service.OpenContexts(), 0);
    }
};

QTEST_GUILESS_MAIN(TestMainwinHotplug)
#include "test_mainwin_hotplug.moc"
