// The reader hotplug watcher against a small thread-safe PC/SC service model: reader count changes,
// the service going away and coming back, and a prompt stop; and against the PC/SC fake's blocking wait:
// the watched reader's token coming and going.
#include "card/TarvikCard.h"
#include "fakes/FakePcsc.h"
#include "support/TokenRig.h"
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

// Counts the watcher's events and keeps its reader events ("Reader A +", "Reader A -", "Reader A swapped");
// they must arrive on the receiver's (UI) thread.
class Receiver : public QObject {
public:
    int events = 0;
    QStringList readerEvents;
    bool wrongThread = false;
    bool event(QEvent* e) override
    {
        MarkTakenOver(e);
        if (e->type() == THotplugWatcher::ReaderEventType()) {
            const auto* r = static_cast<TReaderEvent*>(e);
            readerEvents << r->Reader() + (r->Swapped() ? QStringLiteral(" swapped") : r->Present() ? " +" : " -");
        } else if (e->type() == THotplugWatcher::EventType()) {
            ++events;
        } else {
            return QObject::event(e);
        }
        wrongThread |= QThread::currentThread() != thread();
        return true;
    }
};

const char* const kAtr742 = "3B 98 13 81 31 FE 43 30 51 52 54 00 00 00 07 42";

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

    // Catches: a watcher that misses the watched reader's token coming and going, reports another
    // reader's, wakes the window for its own connections to the token (which pcsc-lite's fake shows as
    // in use), keeps reporting the reader it watched before, or does not tell at once of a token that
    // came or went before its wait began.
    void ReportsTheWatchedReadersTokenOnly()
    {
        FakePcsc pcsc;
        ReportToQtTest(pcsc);
        pcsc.AddReader("Reader A");
        pcsc.AddReader("Reader B");
        Receiver receiver;
        THotplugWatcher watcher(&receiver, pcsc);
        watcher.Start();
        watcher.WatchReader("Reader A", false);

        pcsc.InsertCard("Reader B", kAtr742);
        pcsc.InsertCard("Reader A", kAtr742);
        QTRY_COMPARE(receiver.readerEvents, QStringList{"Reader A +"});
        {
            TTarvikCard card; // the window reading the token
            card.SetReader("Reader A");
            std::uint8_t atr[64];
            int atrLen = 0;
            QVERIFY(card.Connect(atr, atrLen));
        }
        pcsc.RemoveCard("Reader A");
        QTRY_COMPARE(receiver.readerEvents, (QStringList{"Reader A +", "Reader A -"}));

        watcher.WatchReader("Reader B", false); // the window shows no token there, but one is in it
        QTRY_COMPARE(receiver.readerEvents.size(), 3);
        QCOMPARE(receiver.readerEvents.last(), QStringLiteral("Reader B +"));
        pcsc.InsertCard("Reader A", kAtr742);
        pcsc.RemoveCard("Reader B");
        QTRY_COMPARE(receiver.readerEvents.size(), 4);
        QCOMPARE(receiver.readerEvents.last(), QStringLiteral("Reader B -"));
        QCOMPARE(receiver.events, 0); // the list did not change
        QVERIFY(!receiver.wrongThread);
        watcher.Stop();
        QCOMPARE(pcsc.OpenContexts(), 0);
    }

    // Catches: a watcher that forgets the watched reader when the service restarts, or misses a token
    // that left while the service was down; an exit that hangs in the wait on two states.
    void KeepsTheReaderAcrossAServiceRestart()
    {
        FakePcsc pcsc;
        ReportToQtTest(pcsc);
        pcsc.InsertCard("Reader A", kAtr742);
        Receiver receiver;
        THotplugWatcher watcher(&receiver, pcsc);
        watcher.SetBackoff(std::chrono::milliseconds(5), std::chrono::milliseconds(20));
        watcher.Start();
        watcher.WatchReader("Reader A", true);
        QTRY_VERIFY(pcsc.Calls(FakePcsc::Call::GetStatusChange) >= 3); // the list, the reader, the wait

        pcsc.SetServiceRunning(false);
        QTRY_COMPARE(receiver.events, 1);
        pcsc.RemoveCard("Reader A");
        pcsc.SetServiceRunning(true);
        QTRY_COMPARE(receiver.events, 2);
        QTRY_COMPARE(receiver.readerEvents, QStringList{"Reader A -"});
        pcsc.InsertCard("Reader A", kAtr742);
        QTRY_COMPARE(receiver.readerEvents, (QStringList{"Reader A -", "Reader A +"}));
        watcher.Stop();
        QVERIFY(!watcher.Running());
        QCOMPARE(pcsc.OpenContexts(), 0);
    }
};

QTEST_GUILESS_MAIN(TestMainwinHotplug)
#include "test_mainwin_hotplug.moc"
