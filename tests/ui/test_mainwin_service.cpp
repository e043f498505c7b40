// The main window with the program's reader watcher while the PC/SC service stops and returns, refuses
// or fails, and while the reader list loses the chosen reader: that reader kept by name and read again by
// itself, and the service's state said in the reader list as a screen reader reads it.
#include "card/Pcsc.h"
#include "fakes/FakePcsc.h"
#include "support/MainWindow.h"
#include "support/TokenRig.h"
#include "ui/Hotplug.h"
#include "ui/MainPt.h"

#include <QAccessible>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QtTest>

namespace {

const char* const kReaderA = "Reader A";
const char* const kReaderB = "Reader B";
const char* const kAtr742 = "3B 98 13 81 31 FE 43 30 51 52 54 00 00 00 07 42";
const char* const kAtrKeyboxV2 = "3B B7 18 00 81 31 70 43 10 4B 42 4F 58 56 32 01";
const QString kNoCard = QStringLiteral("<носитель не подключен>");
const QString kNotRunning = QStringLiteral("Служба смарт-карт (pcscd) не запущена");

// Reader A holds a TX-742, reader B a Keybox V2; every counter of both reads 3 tries.
struct TReaderToken {
    const char* reader;
    const char* atr;
    const char* type;
};
const TReaderToken kTokens[] = {{kReaderA, kAtr742, "TX-742"}, {kReaderB, kAtrKeyboxV2, "Keybox V2"}};

void Insert(FakePcsc& pcsc, const TReaderToken& token)
{
    pcsc.InsertCard(token.reader, token.atr);
    pcsc.SetCardHandler(token.reader, [](const fake::Bytes&) { return fake::Bytes{0x33, 0x90, 0x00}; });
}

// The window and the watcher, as the program runs them.
struct TWatchedWindow {
    explicit TWatchedWindow(FakePcsc& pcsc) : watcher(&form, pcsc)
    {
        watcher.Start();
        form.SetHotplugWatcher(&watcher);
    }
    ~TWatchedWindow()
    {
        form.SetHotplugWatcher(nullptr);
        watcher.Stop();
    }
    QComboBox& List() { return Named<QComboBox>(form, "CbDev"); }
    QLabel& Label(const char* name) { return Named<QLabel>(form, QLatin1String(name)); }
    // The chosen reader with its token read, as shown now (without waiting for a reading).
    bool Shows(const TReaderToken& token)
    {
        return List().currentText() == QLatin1String(token.reader)
               && Label("LbType").text() == QLatin1String(token.type)
               && Label("LbPin").text() == QStringLiteral("3 попытки");
    }
    // What a screen reader reads of the reader list: its name (on Linux the entry, else the accessible
    // name) and its description.
    QString SpokenName() { return QAccessible::queryAccessibleInterface(&List())->text(QAccessible::Name); }
    QString SpokenDescription()
    {
        return QAccessible::queryAccessibleInterface(&List())->text(QAccessible::Description);
    }

    TSettledForm form;
    THotplugWatcher watcher;
};

// Chooses the reader with the arrow keys, as a user does.
void Choose(TWatchedWindow& w, const char* reader)
{
    QComboBox& list = w.List();
    const int target = list.findText(QLatin1String(reader));
    QVERIFY(target >= 0);
    while (list.currentIndex() != target)
        QTest::keyClick(&list, list.currentIndex() < target ? Qt::Key_Down : Qt::Key_Up);
}

} // namespace

class TestMainwinService : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { TForm1::SetCommandLine({}); }

    // Catches: a window left blank for good after the service stopped and started while a token was
    // shown (the reader list rebuilt empty, the selection lost, the poll idle), a reader other than the
    // one chosen selected afterwards (the first listed, or the old position in a list that came back in
    // another order), a reader unplugged and plugged back that stays unchosen, and a stopped service
    // that looks like an empty reader (not said, or not read by a screen reader, or said after it is back).
    void ChosenReaderKeptThroughOutages()
    {
        FakePcsc pcsc;
        ReportToQtTest(pcsc);
        for (const TReaderToken& token : kTokens) {
            pcsc.AddReader(token.reader);
            Insert(pcsc, token);
        }
        TWatchedWindow w(pcsc);
        QVERIFY(ShowAndSettle(w.form));

        enum TKind { Stop, StopReordered, Unplug };
        struct TOutage {
            int downMs;
            int token; // the reader chosen before it, by its entry of kTokens
            TKind kind;
        };
        // Ten in a row, some shorter and some longer than the poll's interval.
        const TOutage outages[] = {{300, 0, Stop},   {1200, 1, Stop},          {600, 0, StopReordered}, {3000, 1, Stop},
                                   {400, 1, Unplug}, {1500, 0, StopReordered}, {800, 1, StopReordered}, {2000, 0, Stop},
                                   {500, 0, Unplug}, {1000, 1, Stop}};
        QStringList delays;
        for (const TOutage& outage : outages) {
            const TReaderToken& token = kTokens[outage.token];
            Choose(w, token.reader);
            QVERIFY2(QTest::qWaitFor([&] { return w.Shows(token); }, 2000), token.reader);
            QElapsedTimer down;
            down.start();
            if (outage.kind == Unplug) {
                pcsc.RemoveReader(token.reader);
                QTRY_COMPARE(w.List().count(), 1);
                QCOMPARE(w.List().currentIndex(), -1);           // not the other reader instead
                QCOMPARE(w.List().placeholderText(), QString()); // the service is there
            } else {
                pcsc.SetServiceRunning(false);
                QTRY_COMPARE(w.List().placeholderText(), kNotRunning);
                QCOMPARE(w.List().count(), 0);
                QCOMPARE(w.SpokenName(), kNotRunning);
                QCOMPARE(w.SpokenDescription(), kNotRunning);
            }
            QCOMPARE(w.Label("LbType").text(), kNoCard);
            QCOMPARE(ActionsEnabled(w.form), 0);
            if (outage.kind == StopReordered) {
                // The list comes back the other way round.
                for (const char* reader : {kReaderA, kReaderB})
                    pcsc.RemoveReader(reader);
                for (const TReaderToken* t : {&kTokens[1], &kTokens[0]}) {
                    pcsc.AddReader(t->reader);
                    Insert(pcsc, *t);
                }
            }
            QTest::qWait(std::max(0, outage.downMs - static_cast<int>(down.elapsed())));
            QElapsedTimer back;
            back.start();
            if (outage.kind == Unplug) {
                pcsc.AddReader(token.reader);
                Insert(pcsc, token);
            } else {
                pcsc.SetServiceRunning(true);
            }
            QVERIFY2(QTest::qWaitFor([&] { return w.Shows(token); }, 2000),
                     qPrintable(QStringLiteral("after %1 ms down: %2 %3")
                                    .arg(outage.downMs)
                                    .arg(w.List().currentText(), w.Label("LbType").text())));
            delays << QString::number(back.elapsed());
            QCOMPARE(w.List().placeholderText(), QString());
            QCOMPARE(w.SpokenName(), QLatin1String(token.reader));
            QCOMPARE(w.SpokenDescription(), QString());
            QCOMPARE(ActionsEnabled(w.form), 1);
        }
        qInfo("token shown again after the outages' end, ms: %s", qPrintable(delays.join(u' ')));
    }

    // Catches: a window started while the service is stopped, refuses (polkit) or fails that does not say
    // so, says it wrongly or only visually, keeps saying it once the service answers, or then leaves the
    // list without a chosen reader although it never had the chance to choose one.
    void StartedWithoutTheService_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("notice");
        QTest::addColumn<QString>("description");
        QTest::newRow("not running") << "stopped" << kNotRunning << kNotRunning;
        const QString refused = QStringLiteral("Служба смарт-карт (pcscd) отказала в доступе (polkit)");
        QTest::newRow("refused") << "refused" << refused << refused;
        const QString failed = QStringLiteral("Служба смарт-карт (pcscd) ответила ошибкой");
        QTest::newRow("failing") << "failing" << failed
                                 << failed + QStringLiteral(": ")
                                        + QString::fromStdString(pcsc::LibraryErrorText(pcsc::kFCommError));
    }
    void StartedWithoutTheService()
    {
        QFETCH(QString, how);
        QFETCH(QString, notice);
        QFETCH(QString, description);

        FakePcsc pcsc;
        ReportToQtTest(pcsc);
        for (const TReaderToken& token : kTokens) {
            pcsc.AddReader(token.reader);
            Insert(pcsc, token);
        }
        if (how == QLatin1String("stopped"))
            pcsc.SetServiceRunning(false);
        else
            pcsc.FailAlways(FakePcsc::Call::EstablishContext,
                            how == QLatin1String("refused") ? pcsc::kWSecurityViolation : pcsc::kFCommError);
        TWatchedWindow w(pcsc);
        QVERIFY(ShowAndSettle(w.form));
        QCOMPARE(w.List().placeholderText(), notice);
        QCOMPARE(w.SpokenName(), notice);
        QCOMPARE(w.SpokenDescription(), description);
        QCOMPARE(w.Label("LbType").text(), kNoCard);
        QCOMPARE(ActionsEnabled(w.form), 0);

        pcsc.SetServiceRunning(true);
        pcsc.ClearFailures();
        QVERIFY(QTest::qWaitFor([&] { return w.Shows(kTokens[0]); }, 2000));
        QCOMPARE(w.List().placeholderText(), QString());
        QCOMPARE(w.SpokenDescription(), QString());
    }
};

QTEST_MAIN(TestMainwinService)
#include "test_mainwin_service.moc"
