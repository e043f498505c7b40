// Card work off the interface thread: while another program holds the token a dialog stays alive, says
// after a second that it waits and who holds the token, gives up on "Отмена" (or Escape) without sending
// a single command, and an exception from the card layer ends as the action's failure.
#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

#include <unistd.h>

#include "card/SupportedCard.h"
#include "fakes/FakePcsc.h"
#include "fakes/FakePlatform.h"
#include "support/BlockingPcsc.h"
#include "support/FakeKeyboard.h"
#include "support/ModalCatcher.h"
#include "support/PinDialogs.h"
#include "support/TokenRig.h"
#include "ui/CardInfo.h"
#include "ui/CardWorker.h"
#include "ui/PinChange.h"
#include "ui/PinUnblockCR.h"

namespace {

constexpr const char* kReader = "Reader A";
const QString kHolder = QStringLiteral("otherprog\u00A0(PID\u00A04242)");

// What a test saw of a window while its card work waited.
struct TSeen {
    qint64 noteAfterMs = -1;
    QString noteText;
    bool okEnabled = true;
    bool modal = false;
    bool hourglass = false;
};

QWidget* Note(QWidget& window) { return window.findChild<QWidget*>(QStringLiteral("WaitNote")); }

// Calls `act` once, from inside the card work's wait, when the window's wait note shows; records what
// was shown then. Lives as long as the returned timer.
std::unique_ptr<QTimer> OnNote(QWidget& window, TSeen& seen, std::function<void()> act)
{
    auto timer = std::make_unique<QTimer>();
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    timer->setInterval(10);
    QObject::connect(timer.get(), &QTimer::timeout, &window, [&window, &seen, clock, t = timer.get(), act] {
        QWidget* note = Note(window);
        if (!note || !note->isVisible())
            return;
        t->stop();
        seen.noteAfterMs = clock->elapsed();
        seen.noteText = note->findChild<QLabel*>(QStringLiteral("LbWait"))->text();
        const auto* ok = window.findChild<QPushButton*>(QStringLiteral("OKBtn"));
        seen.okEnabled = ok && ok->isEnabled();
        seen.modal = QApplication::activeModalWidget() == &window;
        seen.hourglass = QGuiApplication::overrideCursor() != nullptr;
        act();
    });
    timer->start();
    return timer;
}

QString NoteText(QWidget& window)
{
    QWidget* note = Note(window);
    return note && note->isVisible() ? note->findChild<QLabel*>(QStringLiteral("LbWait"))->text() : QString();
}

bool NoteCancels(QWidget& window)
{
    QWidget* note = Note(window);
    return note && note->isVisible() && note->findChild<QPushButton*>(QStringLiteral("BtWaitCancel"))->isVisible();
}

int CommandsWith(const std::vector<fake::Bytes>& sent, std::uint8_t ins)
{
    return static_cast<int>(
        std::count_if(sent.begin(), sent.end(), [ins](const fake::Bytes& c) { return c.size() > 1 && c[1] == ins; }));
}

void TypeCodes(QDialog& dlg)
{
    TypeText(dlg.findChild<QLineEdit*>("EdOldPin"), "1111");
    TypeText(dlg.findChild<QLineEdit*>("EdNewPin1"), "2222");
    TypeText(dlg.findChild<QLineEdit*>("EdNewPin2"), "2222");
}

} // namespace

class TestCardWait : public QObject {
    Q_OBJECT

private:
    TFakeKeyboard keyboard;
    FakePlatform os;
    std::unique_ptr<FakePlatformGuard> osGuard;
    std::unique_ptr<FakePcsc> fake;
    std::unique_ptr<TBlockingPcsc> pcsc;
    std::shared_ptr<TCardWithPin> card;

    // A token of a family whose selection is a command, answering every command with success.
    void UseFamilyToken()
    {
        fake->SetCardHandler(kReader, [](const fake::Bytes&) { return fake::Bytes{0x90, 0x00}; });
        card = std::make_shared<TCardKeyboxV2>(false);
        card->SetReader(kReader);
    }

    void CheckWaited(const TSeen& seen)
    {
        QVERIFY2(seen.noteAfterMs >= TCardWorker::kWaitNoteMs - 50 && seen.noteAfterMs < 2500,
                 qPrintable(QString::number(seen.noteAfterMs)));
        QVERIFY2(seen.noteText.contains(QStringLiteral("занят другой программой")), qPrintable(seen.noteText));
        QVERIFY2(seen.noteText.contains(QStringLiteral("Службу смарт-карт сейчас использует: ") + kHolder),
                 qPrintable(seen.noteText));
        QVERIFY(seen.modal);
        QVERIFY(seen.hourglass);
    }

private Q_SLOTS:
    void init()
    {
        os.pcscClients = {{4242, "otherprog"}};
        osGuard = std::make_unique<FakePlatformGuard>(os);
        fake = std::make_unique<FakePcsc>();
        ReportToQtTest(*fake);
        fake->AddReader(kReader);
        fake->InsertCard(kReader, "3B 02 14 50");
        pcsc = std::make_unique<TBlockingPcsc>(*fake);
        card = std::make_shared<TCardWithPin>();
        card->SetReader(kReader);
        keyboard.SetCtrl(false);
    }

    void cleanup()
    {
        pcsc->Release();
        QTRY_COMPARE(TCardWorker::RunningJobs(), 0);
        card.reset();
        pcsc.reset();
        fake.reset();
        osGuard.reset();
    }

    // Catches: a dialog that freezes while the token is held (no note, a late one, one without the
    // holder), buttons left enabled or the dialog no longer modal meanwhile, and an operation lost or
    // sent twice once the other program lets go.
    void waitsThenChanges()
    {
        fake->Expect("80 24 00 05 10 *", "90 00");
        pcsc->Hold();
        TPinChangeDlg dlg;
        TModalCatcher boxes(TModalCatcher::TCatch::MessageBoxes);
        TSeen seen;
        std::unique_ptr<QTimer> probe;
        WhenShown(dlg, [&] {
            TypeCodes(dlg);
            probe = OnNote(dlg, seen, [&] { pcsc->Release(); });
            dlg.findChild<QPushButton*>("OKBtn")->click();
        });
        QCOMPARE(dlg.Execute(card), int(QDialog::Accepted));
        CheckWaited(seen);
        QVERIFY(!seen.okEnabled);
        QCOMPARE(boxes.Caught().size(), 1);
        QCOMPARE(boxes.Caught().first().text, QStringLiteral("ПИН-код успешно изменен"));
        QCOMPARE(fake->Sent().size(), std::size_t(1));
        QVERIFY(!QGuiApplication::overrideCursor());
    }

    void cancelSendsNothing_data()
    {
        QTest::addColumn<bool>("escape");
        QTest::newRow("Отмена") << false;
        QTest::newRow("Escape") << true;
    }

    // Catches: a cancelled wait whose operation still reaches the token when the other program lets go,
    // a transaction or connection left open by it, a dialog that closes or keeps the typed codes, and a
    // cancel that leaves the dialog disabled or the hourglass on.
    void cancelSendsNothing()
    {
        QFETCH(bool, escape);
        pcsc->Hold();
        TPinChangeDlg dlg;
        TModalCatcher boxes(TModalCatcher::TCatch::MessageBoxes);
        TSeen seen;
        std::unique_ptr<QTimer> probe;
        bool open = false, emptied = false, okEnabled = false, hourglass = true;
        QString focus;
        WhenShown(dlg, [&] {
            TypeCodes(dlg);
            probe = OnNote(dlg, seen, [&] {
                if (escape)
                    QTest::keyClick(dlg.focusWidget(), Qt::Key_Escape);
                else
                    Note(dlg)->findChild<QPushButton*>("BtWaitCancel")->click();
            });
            dlg.findChild<QPushButton*>("OKBtn")->click();
            open = dlg.isVisible();
            emptied = dlg.findChild<QLineEdit*>("EdOldPin")->text().isEmpty()
                      && dlg.findChild<QLineEdit*>("EdNewPin1")->text().isEmpty()
                      && dlg.findChild<QLineEdit*>("EdNewPin2")->text().isEmpty();
            okEnabled = dlg.findChild<QPushButton*>("OKBtn")->isEnabled();
            focus = dlg.focusWidget() ? dlg.focusWidget()->objectName() : QString();
            hourglass = QGuiApplication::overrideCursor() != nullptr;
            // The other program lets go only now: the given-up work must still send nothing.
            pcsc->Release();
            QTRY_COMPARE(TCardWorker::RunningJobs(), 0);
        });
        dlg.Execute(card);
        CheckWaited(seen);
        QVERIFY(open);
        QVERIFY(emptied);
        QVERIFY(okEnabled);
        QCOMPARE(focus, QStringLiteral("EdOldPin"));
        QVERIFY(!hourglass);
        QVERIFY(boxes.Caught().isEmpty());
        QVERIFY(fake->Sent().empty());
        QCOMPARE(fake->TransactionsBegun(), fake->TransactionsEnded());
        QCOMPARE(fake->OpenHandles(), 0);
    }

    void slowTokenCancel_data()
    {
        QTest::addColumn<QString>("slow"); // the command the token takes its time over
        QTest::addColumn<bool>("changed"); // it is the code command: the change has gone out
        QTest::newRow("the selection") << "00 A4" << false;
        QTest::newRow("the code command") << "80 24" << true;
    }

    // Catches: a cancel while the token is slow to answer that still sends the code command after the
    // answer, a code command already sent whose outcome is dropped in silence (the dialog back as if
    // nothing happened), and a note that blames another program for a token that is only slow.
    void slowTokenCancel()
    {
        QFETCH(QString, slow);
        QFETCH(bool, changed);
        UseFamilyToken();
        pcsc->HoldCommand(fake::FromHex(slow.toStdString()));
        TPinChangeDlg dlg;
        TModalCatcher boxes(TModalCatcher::TCatch::MessageBoxes);
        TSeen seen;
        std::unique_ptr<QTimer> probe;
        QString noteAfter;
        bool cancels = true, openAfter = false, openAtEnd = true;
        WhenShown(dlg, [&] {
            TypeCodes(dlg);
            probe = OnNote(dlg, seen, [&] {
                cancels = NoteCancels(dlg);
                QTest::keyClick(dlg.focusWidget(), Qt::Key_Escape);
                noteAfter = NoteText(dlg);
                openAfter = dlg.isVisible();
                pcsc->Release(); // the token answers
            });
            dlg.findChild<QPushButton*>("OKBtn")->click();
            openAtEnd = dlg.isVisible();
            QTRY_COMPARE(TCardWorker::RunningJobs(), 0);
        });
        const int result = dlg.Execute(card);
        QVERIFY2(seen.noteText.startsWith(QStringLiteral("Носитель выполняет операцию…")), qPrintable(seen.noteText));
        QVERIFY(!seen.noteText.contains(QStringLiteral("другой программой")));
        QVERIFY(openAfter);
        QCOMPARE(CommandsWith(fake->Sent(), 0x24), changed ? 1 : 0);
        if (changed) {
            // Too late to give up: the dialog says so, waits for the answer and tells it.
            QVERIFY(!cancels);
            QVERIFY2(noteAfter.contains(QStringLiteral("Отменить её уже нельзя")), qPrintable(noteAfter));
            QCOMPARE(result, int(QDialog::Accepted));
            QCOMPARE(boxes.Caught().size(), 1);
            QCOMPARE(boxes.Caught().first().text, QStringLiteral("ПИН-код успешно изменен"));
        } else {
            QVERIFY(cancels);
            QVERIFY(noteAfter.isEmpty());
            QVERIFY(openAtEnd);
            QVERIFY(boxes.Caught().isEmpty());
        }
        QCOMPARE(fake->TransactionsBegun(), fake->TransactionsEnded());
    }

    // Catches: giving up the challenge's wait that leaves the dialog open without a challenge, or whose
    // work still fetches one (a challenge pending on the token) when the other program lets go.
    void challengeWaitGivenUp()
    {
        pcsc->Hold();
        TPinUnblockCrDlg dlg;
        TShowCounter shows(dlg);
        TSeen seen;
        const auto probe = OnNote(dlg, seen, [&] { Note(dlg)->findChild<QPushButton*>("BtWaitCancel")->click(); });
        dlg.Execute(card, false);
        CheckWaited(seen);
        QCOMPARE(shows.shown, 1);
        QVERIFY(!dlg.isVisible());
        pcsc->Release();
        QTRY_COMPARE(TCardWorker::RunningJobs(), 0);
        QVERIFY(fake->Sent().empty());
        QCOMPARE(fake->TransactionsBegun(), fake->TransactionsEnded());
        QCOMPARE(fake->OpenHandles(), 0);
    }

    void reportWait_data()
    {
        QTest::addColumn<bool>("giveUp");
        QTest::newRow("waited for") << false;
        QTest::newRow("given up") << true;
    }
    // Catches: an information window frozen while the token is held, a report that never comes once the
    // other program lets go, a given-up report that still reads the token then, and a report whose reader
    // list is the one from before the wait.
    void reportWait()
    {
        QFETCH(bool, giveUp);
        fake->SetCardHandler(kReader, [](const fake::Bytes&) { return fake::Bytes{0x90, 0x00}; });
        pcsc->Hold();
        TCardInfoDlg dlg;
        TModalCatcher boxes(TModalCatcher::TCatch::MessageBoxes);
        TSeen seen;
        QString report;
        const auto probe = OnNote(dlg, seen, [&] {
            if (giveUp) {
                Note(dlg)->findChild<QPushButton*>("BtWaitCancel")->click();
            } else {
                fake->AddReader("Reader B"); // plugged in while the user waited
                pcsc->Release();
            }
        });
        QTimer::singleShot(0, &dlg, [&] {
            // Closed once the report is there (or by itself when given up).
            QTimer* poll = new QTimer(&dlg);
            QObject::connect(poll, &QTimer::timeout, &dlg, [&dlg, &report, poll] {
                const auto* memo = dlg.findChild<QPlainTextEdit*>(QStringLiteral("Mo1"));
                if (dlg.isVisible() && !memo->toPlainText().isEmpty() && QApplication::activeModalWidget() == &dlg) {
                    report = dlg.ReportText();
                    poll->stop();
                    dlg.reject();
                }
            });
            poll->start(10);
        });
        dlg.Execute(card, false, QStringLiteral("TX-742"));
        CheckWaited(seen);
        pcsc->Release();
        QTRY_COMPARE(TCardWorker::RunningJobs(), 0);
        if (giveUp) {
            QVERIFY(report.isEmpty());
            QVERIFY(fake->Sent().empty());
        } else {
            QVERIFY2(report.contains(QStringLiteral("RDR Reader A")), qPrintable(report));
            QVERIFY2(report.contains(QStringLiteral("----- PC/SC Devices -----\r\nReader A\r\nReader B\r\n")),
                     qPrintable(report));
            QVERIFY(report.indexOf(QStringLiteral("RDR ")) < report.indexOf(QStringLiteral("-------- OS Info")));
            QVERIFY(!fake->Sent().empty());
        }
        QVERIFY(boxes.Caught().isEmpty());
        QCOMPARE(fake->TransactionsBegun(), fake->TransactionsEnded());
    }

    void archiveWaitGivenUp_data()
    {
        QTest::addColumn<bool>("slow"); // the token is slow to answer the export, not held by another program
        QTest::newRow("held by another program") << false;
        QTest::newRow("slow token") << true;
    }

    // Catches: an archive save given up while it waited that still sends the card export's commands once
    // the token answers (and writes the file all the same), and a slow token's note that blames another
    // program.
    void archiveWaitGivenUp()
    {
        QFETCH(bool, slow);
        UseFamilyToken();
        QTemporaryDir folder;
        const QString target = folder.filePath(QStringLiteral("card.rar"));
        TCardInfoDlg dlg;
        TModalCatcher boxes(TModalCatcher::TCatch::MessageBoxes);
        TSeen seen;
        std::unique_ptr<QTimer> probe;
        bool saved = true;
        std::size_t sentBefore = 0;
        QTimer::singleShot(0, &dlg, [&] {
            QTimer* poll = new QTimer(&dlg);
            QObject::connect(poll, &QTimer::timeout, &dlg, [&, poll] {
                const auto* memo = dlg.findChild<QPlainTextEdit*>(QStringLiteral("Mo1"));
                if (!dlg.isVisible() || memo->toPlainText().isEmpty() || QApplication::activeModalWidget() != &dlg)
                    return;
                poll->stop();
                sentBefore = fake->Sent().size();
                if (slow)
                    pcsc->HoldCommand({0x00, 0xA4}); // the export's first selection
                else
                    pcsc->Hold();
                probe = OnNote(dlg, seen, [&] { Note(dlg)->findChild<QPushButton*>("BtWaitCancel")->click(); });
                saved = dlg.SaveExtendedInfo(target);
                dlg.reject();
            });
            poll->start(10);
        });
        dlg.Execute(card, false, QStringLiteral("Keybox V2"));
        if (slow)
            QVERIFY2(seen.noteText == QStringLiteral("Носитель выполняет операцию…"), qPrintable(seen.noteText));
        else
            CheckWaited(seen);
        pcsc->Release();
        QTRY_COMPARE(TCardWorker::RunningJobs(), 0);
        QVERIFY(!saved);
        // Nothing after the command the token was at when the save was given up.
        QCOMPARE(fake->Sent().size(), sentBefore + (slow ? 1 : 0));
        QVERIFY(!QFileInfo::exists(target));
        QVERIFY(boxes.Caught().isEmpty());
        QCOMPARE(fake->TransactionsBegun(), fake->TransactionsEnded());
    }

    void cancelContract_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("given up") << "cancel";
        QTest::newRow("given up once committed") << "commit";
        QTest::newRow("replaced by the next job") << "start";
    }

    // Catches: a job's done that runs inside Cancel or Start (the caller's state changing under it), the
    // end of a given-up or replaced job that still arrives, and a committed job given up in silence.
    void cancelContract()
    {
        QFETCH(QString, how);
        const bool commit = how == QLatin1String("commit");
        std::promise<void> letGo;
        std::shared_future<void> held = letGo.get_future().share();
        TCardWorker worker;
        auto reached = std::make_shared<std::atomic<bool>>(false);
        int firstDone = 0, secondDone = 0;
        TCardWorker::TEnd firstEnd = TCardWorker::TEnd::Cancelled;
        worker.Start(
            card,
            [held, reached, commit](TCardWithPin&, TJobControl& control) {
                if (commit)
                    control.Commit();
                *reached = true;
                held.wait();
            },
            [&](TCardWorker::TEnd end, const QString&) {
                ++firstDone;
                firstEnd = end;
            });
        QTRY_VERIFY(reached->load());
        bool givenUp = true;
        if (how == QLatin1String("start"))
            worker.Start(
                card, [](TCardWithPin&, TJobControl&) {}, [&](TCardWorker::TEnd, const QString&) { ++secondDone; });
        else
            givenUp = worker.Cancel();
        QCOMPARE(firstDone, 0);
        QCOMPARE(givenUp, !commit);
        QCOMPARE(worker.Busy(), commit || how == QLatin1String("start"));
        letGo.set_value();
        QTRY_COMPARE(TCardWorker::RunningJobs(), 0);
        QTRY_VERIFY(!worker.Busy());
        QTest::qWait(20); // an end that should not come has had its chance
        QCOMPARE(firstDone, commit ? 1 : 0);
        if (commit)
            QCOMPARE(firstEnd, TCardWorker::TEnd::Done);
        QCOMPARE(secondDone, how == QLatin1String("start") ? 1 : 0);
    }

    // Catches: jobs that share threads so that one given up while it still waits for the token holds up
    // the next action, and a job's thread that ends with its job (the next then waits for a new one).
    void givenUpJobHoldsUpNothing()
    {
        std::promise<void> letGo;
        std::shared_future<void> held = letGo.get_future().share();
        TCardWorker first, second;
        auto heldOn = std::make_shared<std::atomic<pid_t>>(0);
        first.Start(
            [held, heldOn](const TCancelFlag&) {
                *heldOn = gettid();
                held.wait();
            },
            nullptr);
        QTRY_VERIFY(heldOn->load() != 0);
        first.Cancel(); // given up while it waits
        // Kernel thread numbers: a new thread may get the very id (the descriptor) of one that just ended.
        std::vector<pid_t> ranOn;
        for (int round = 0; round < 3; ++round) {
            QTest::qWait(20); // the last job's thread has gone back to waiting for work
            QElapsedTimer clock;
            clock.start();
            auto on = std::make_shared<pid_t>(0);
            QCOMPARE(second.Run(card, [on](TCardWithPin&, TJobControl&) { *on = gettid(); }), TCardWorker::TEnd::Done);
            QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
            ranOn.push_back(*on);
        }
        QVERIFY(ranOn[0] != heldOn->load());
        QVERIFY(ranOn[1] == ranOn[0] && ranOn[2] == ranOn[0]);
        QCOMPARE(TCardWorker::RunningJobs(), 1); // the given-up one, still waiting
        letGo.set_value();
        QTRY_COMPARE(TCardWorker::RunningJobs(), 0);
    }

    // Catches: an exception from the card layer that passes through Qt's event handling (the test
    // program aborts) or closes the dialog instead of being the operation's failure.
    void exceptionIsTheFailure()
    {
        struct TThrowing : TCardWithPin {
            bool ChangePin(const std::string&, const std::string&) override { throw std::runtime_error("сбой модели"); }
        };
        auto throwing = std::make_shared<TThrowing>();
        throwing->SetReader(kReader);
        TPinChangeDlg dlg;
        TModalCatcher boxes(TModalCatcher::TCatch::MessageBoxes);
        bool open = false;
        WhenShown(dlg, [&] {
            TypeCodes(dlg);
            dlg.findChild<QPushButton*>("OKBtn")->click();
            open = dlg.isVisible();
        });
        dlg.Execute(throwing);
        QVERIFY(open);
        QCOMPARE(boxes.Caught().size(), 1);
        QCOMPARE(boxes.Caught().first().icon, QMessageBox::Critical);
        QCOMPARE(boxes.Caught().first().text, QStringLiteral("Ошибка работы к носителем\nсбой модели"));
        QCOMPARE(fake->TransactionsBegun(), fake->TransactionsEnded());
    }
};

QTEST_MAIN(TestCardWait)
#include "test_cardwait.moc"
