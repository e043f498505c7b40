// Codes typed on the reader's keypad, as the code dialogs show them: the note in place of the code
// fields, the reader's wait and what its answers tell the holder, and keyboard entry where the reader
// cannot be used; against the PC/SC fake answering the reader's control codes.
#include <QAccessible>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "card/PinPad.h"
#include "card/SupportedCard.h"
#include "card/TarvikCard.h"
#include "fakes/FakePlatform.h"
#include "support/BlockingPcsc.h"
#include "support/ModalCatcher.h"
#include "support/PinDialogs.h"
#include "support/TokenRig.h"
#include "ui/CardWorker.h"
#include "ui/KeypadWait.h"
#include "ui/PinChange.h"
#include "ui/PinUnblock.h"
#include "ui/PinUnblockCR.h"
#include "ui/PukChange.h"

namespace {

constexpr std::uint32_t kModify = 0x42330007;

// A reader with a keypad: its feature list, its properties (4 to 8 digits, under the given USB
// identifiers) and the word it answers to a code change; `hold` keeps the change waiting until released,
// as a reader waits for the holder.
struct TKeypadReader {
    std::string tlvProperties = "06 01 04  07 01 08  0B 02 09 12  0C 02 01 7A";
    std::string answer = "90 00";
    bool hold = false;
    std::mutex lock;
    std::condition_variable released;
    bool free = false;
    int modifies = 0;

    pcsc::Result Answer(std::uint32_t code, const fake::Bytes& /*input*/, fake::Bytes& output)
    {
        if (code == pcsc::kIoctlGetFeatureRequest) {
            output = fake::FromHex("06 04 42 33 00 06  07 04 42 33 00 07  0A 04 42 33 00 0A  12 04 42 33 00 12");
        } else if (code == 0x4233000A) {
            output = fake::FromHex("00 00 02 00");
        } else if (code == 0x42330012) {
            output = fake::FromHex(tlvProperties);
        } else if (code == kModify) {
            std::unique_lock wait(lock);
            ++modifies;
            if (hold)
                released.wait(wait, [&] { return free; });
            output = fake::FromHex(answer);
        } else {
            return pcsc::kEUnsupportedFeature;
        }
        return pcsc::kSuccess;
    }
    // The code changes asked for so far; the job's thread counts them.
    int Modifies()
    {
        std::lock_guard hold_(lock);
        return modifies;
    }
    void Release()
    {
        {
            std::lock_guard hold_(lock);
            free = true;
        }
        released.notify_all();
    }
};

// The three dialogs, made by name.
using TMakeDialog = std::unique_ptr<TCodeDialog> (*)();
template <class T>
std::unique_ptr<TCodeDialog> Make()
{
    return std::make_unique<T>();
}

// What a dialog showed once open.
struct TFace {
    bool onKeypad = false;
    QString instruction;
    bool fieldsShown = false;
    bool waitShown = false;
    QString focus;
    int height = 0;
    bool allInside = true;  // every widget shown lies within the dialog
    int codeFieldsRead = 0; // password fields a screen reader finds in the dialog's tree
};

int CodeFieldsRead(QAccessibleInterface* node)
{
    if (!node)
        return 0;
    int found = node->state().passwordEdit ? 1 : 0;
    for (int i = 0; i < node->childCount(); ++i)
        found += CodeFieldsRead(node->child(i));
    return found;
}

// After a quit every event loop of the program returns at once, until a loop of the application's own
// has run, as the program's main loop would have.
void ClearQuit()
{
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

TFace FaceOf(TCodeDialog& dlg)
{
    TFace face;
    face.onKeypad = dlg.OnKeypad();
    face.instruction = dlg.findChild<QLabel*>(QStringLiteral("Label1"))->text();
    face.fieldsShown = dlg.findChild<QLineEdit*>(QStringLiteral("EdOldPin"))->isVisible();
    face.waitShown = dlg.findChild<QWidget*>(QStringLiteral("KeypadWait"))->isVisible();
    face.focus = dlg.focusWidget() ? dlg.focusWidget()->objectName() : QString();
    face.height = dlg.height();
    const auto widgets = dlg.findChildren<QWidget*>();
    for (const QWidget* w : widgets)
        if (w->isVisible() && !dlg.rect().contains(QRect(w->mapTo(&dlg, QPoint(0, 0)), w->size())))
            face.allInside = false;
    face.codeFieldsRead = CodeFieldsRead(QAccessible::queryAccessibleInterface(&dlg));
    return face;
}

} // namespace

Q_DECLARE_METATYPE(TMakeDialog)

class TestKeypad : public QObject, private TTokenRig {
    Q_OBJECT

    TKeypadReader* reader = nullptr;

    // A token of a family whose commands the reader can fill, in a reader with a keypad.
    void StartKeypadToken()
    {
        StartToken();
        card = std::make_shared<TCardKeyboxV2>(false);
        card->SetReader(kReader);
        pcsc->SetCardHandler(kReader, [](const fake::Bytes&) { return fake::FromHex("90 00"); });
        reader = new TKeypadReader;
        pcsc->SetControlHandler(kReader, [r = reader](std::uint32_t code, const fake::Bytes& in, fake::Bytes& out) {
            return r->Answer(code, in, out);
        });
    }

    // The token answers challenges, another one each time (the first starts with 10), and its PIN's
    // record; the challenges it gave so far.
    std::shared_ptr<std::atomic<int>> AnswerChallenges()
    {
        auto challenges = std::make_shared<std::atomic<int>>(0);
        pcsc->SetCardHandler(kReader, [challenges](const fake::Bytes& command) {
            if (command.size() > 1 && command[1] == 0x84)
                return fake::FromHex(std::to_string(10 + (*challenges)++) + " 02 03 04 05 06 07 08 90 00");
            if (command.size() > 1 && command[1] == 0xF2)
                return fake::FromHex("00 00 00 00 00 00 00 33 90 00");
            return fake::FromHex("90 00");
        });
        return challenges;
    }

private Q_SLOTS:
    void init() { unsetenv(pinpad::kNoPinPadVariable); }
    void cleanup()
    {
        unsetenv(pinpad::kNoPinPadVariable);
        if (reader)
            reader->Release();
        QTRY_COMPARE_WITH_TIMEOUT(TCardWorker::RunningJobs(), 0, 5000);
        EndToken();
        delete reader;
        reader = nullptr;
    }

    void answersTellTheirOwnText();
    void waitCountsDownTheReadersTime();
    void noteTakesTheFieldsPlace_data();
    void noteTakesTheFieldsPlace();
    void keyboardWhereTheKeypadCannotBeUsed_data();
    void keyboardWhereTheKeypadCannotBeUsed();
    void readersAnswers_data();
    void readersAnswers();
    void windowLivesWhileTheReaderWaits();
    void changeUnderAnotherProgramsHold();
    void quitWhileTheReaderWaits();
    void challengeResponseClosedAfterTheReadersWait();
    void challengeResponseTakesTheNewPinOnTheKeypad_data();
    void challengeResponseTakesTheNewPinOnTheKeypad();
    void screenshots();
};

// Catches: a length the reader refused told without naming the code it refers to (the unblock code's
// name in its dialogs, the PIN's where only the new PIN is typed there), and a wrong-code answer of the
// card named after the other code.
void TestKeypad::answersTellTheirOwnText()
{
    const struct {
        const TCodeTexts* texts;
        std::uint32_t result;
        QString text;
    } cases[] = {
        {&kPinChangeTexts, 0x6403,
         QStringLiteral("Длина ПИН-кода должна быть от 5 до 7 символов\r\nПовторите, пожалуйста, ввод")},
        {&kPukChangeTexts, 0x6403,
         QStringLiteral("Длина кода разблокировки должна быть от 5 до 7 символов\r\nПовторите, пожалуйста, ввод")},
        {&kPinUnblockTexts, 0x6403,
         QStringLiteral("Длина кода разблокировки должна быть от 5 до 7 символов\r\nПовторите, пожалуйста, ввод")},
        {&kUnblockByResponseTexts, 0x6403,
         QStringLiteral("Длина ПИН-кода должна быть от 5 до 7 символов\r\nПовторите, пожалуйста, ввод")},
        {&kPinUnblockTexts, 0x63C2, QStringLiteral("Неправильный код разблокировки. Осталось попыток - 2")},
    };
    for (const auto& c : cases)
        QCOMPARE(KeypadFailureText(c.result, *c.texts, 5, 7), c.text);
}

// Catches: a wait that does not show, a count that does not move or is not the reader's, a bar left
// behind when the reader answered.
void TestKeypad::waitCountsDownTheReadersTime()
{
    QCOMPARE(KeypadSeconds(0), 30);
    QCOMPARE(KeypadSeconds(3), 3);

    QWidget window;
    auto* wait = new TKeypadWait(QStringLiteral("Изменить"), &window);
    window.show();
    auto* bar = wait->findChild<QProgressBar*>(QStringLiteral("KeypadBar"));
    auto* idle = wait->findChild<QLabel*>(QStringLiteral("KeypadIdle"));
    QVERIFY(idle->isVisible() && !bar->isVisible());
    QCOMPARE(idle->text(), QStringLiteral("Ввод начнётся после нажатия кнопки \"Изменить\"."));

    wait->Start(2);
    QVERIFY(bar->isVisible() && !idle->isVisible());
    QCOMPARE(wait->BarText(), QStringLiteral("Считыватель ждёт ввода: 2 с"));
    QTRY_COMPARE_WITH_TIMEOUT(wait->BarText(), QStringLiteral("Считыватель ждёт ввода: 1 с"), 2000);
    // Past the reader's time it still waits (a key gave it time anew): the bar only says so.
    QTRY_COMPARE_WITH_TIMEOUT(wait->BarText(), QStringLiteral("Считыватель ждёт ввода"), 2000);
    QCOMPARE(bar->maximum(), 0);

    wait->Stop();
    QVERIFY(idle->isVisible() && !bar->isVisible() && wait->BarText().isEmpty());
}

void TestKeypad::noteTakesTheFieldsPlace_data()
{
    QTest::addColumn<TMakeDialog>("make");
    QTest::addColumn<QString>("note");
    QTest::newRow("pin") << &Make<
        TPinChangeDlg> << QStringLiteral("Введите на клавиатуре считывателя текущий ПИН-код, затем дважды новый");
    QTest::newRow("puk") << &Make<
        TPukChangeDlg> << QStringLiteral("Введите на клавиатуре считывателя текущий код разблокировки, затем дважды новый");
    QTest::newRow("unblock") << &Make<
        TPinUnblockDlg> << QStringLiteral("Введите на клавиатуре считывателя код разблокировки, затем дважды новый ПИН-код");
}

// Catches: code fields left to type into beside a keypad (or left in the screen reader's tree, or their
// room left in the dialog), a note of the wrong dialog, the wrong operation sent to the reader (none, or
// a card command with codes from the computer).
void TestKeypad::noteTakesTheFieldsPlace()
{
    QFETCH(TMakeDialog, make);
    QFETCH(QString, note);
    StartKeypadToken();
    auto dialog = make();
    TModalCatcher boxes(TModalCatcher::TCatch::MessageBoxes);
    TFace face;
    bool closed = false;
    WhenShown(*dialog, [&] {
        face = FaceOf(*dialog);
        QTest::keyClick(dialog.get(), Qt::Key_Return); // the focused button starts the entry
        closed = !dialog->isVisible();
    });
    dialog->Execute(card);
    QVERIFY(face.onKeypad);
    QCOMPARE(face.instruction, note);
    QVERIFY(!face.fieldsShown && face.waitShown);
    QCOMPARE(face.focus, QStringLiteral("OKBtn"));
    QCOMPARE(face.codeFieldsRead, 0);
    QVERIFY2(face.height < 249 - 50, qPrintable(QString::number(face.height)));
    QVERIFY(face.allInside);
    QCOMPARE(reader->Modifies(), 1);
    QVERIFY(closed);
    QCOMPARE(boxes.Caught().size(), 1);
    for (const fake::Bytes& sent : pcsc->Sent())
        QVERIFY2(sent.size() < 2 || sent[1] != 0x24, "a code change went past the reader");

    // The next opening without the keypad has its fields and their room again.
    setenv(pinpad::kNoPinPadVariable, "1", 1);
    TFace typed;
    WhenShown(*dialog, [&] { typed = FaceOf(*dialog); });
    dialog->Execute(card);
    QVERIFY(typed.fieldsShown && !typed.waitShown);
    QCOMPARE(typed.height, 249);
    QCOMPARE(typed.codeFieldsRead, 3);

    // And the keypad again after the fields showed: their room goes again (the layout measured them).
    unsetenv(pinpad::kNoPinPadVariable);
    TFace again;
    WhenShown(*dialog, [&] {
        again = FaceOf(*dialog);
        QTest::keyClick(dialog.get(), Qt::Key_Return);
    });
    dialog->Execute(card);
    QVERIFY(again.onKeypad);
    QCOMPARE(again.height, face.height);
}

void TestKeypad::keyboardWhereTheKeypadCannotBeUsed_data()
{
    QTest::addColumn<QString>("why");
    QTest::newRow("turned off") << QStringLiteral("env");
    QTest::newRow("known to lack a keypad") << QStringLiteral("lying");
    QTest::newRow("no keypad") << QStringLiteral("plain");
    QTest::newRow("token of no known family") << QStringLiteral("unknown");
}

// Catches: a keypad used where the holder turned it off, where the reader is a model known to lie about
// it, where it is missing, or where the token's command is not known.
void TestKeypad::keyboardWhereTheKeypadCannotBeUsed()
{
    QFETCH(QString, why);
    StartKeypadToken();
    if (why == QLatin1String("env"))
        setenv(pinpad::kNoPinPadVariable, "1", 1);
    if (why == QLatin1String("lying"))
        reader->tlvProperties = "06 01 04  07 01 08  0B 02 6B 07  0C 02 31 30";
    if (why == QLatin1String("plain"))
        pcsc->SetControlHandler(kReader, nullptr);
    if (why == QLatin1String("unknown")) {
        card = std::make_shared<TCardWithPin>();
        card->SetReader(kReader);
    }
    TPinChangeDlg dialog;
    TFace face;
    WhenShown(dialog, [&] { face = FaceOf(dialog); });
    dialog.Execute(card);
    QVERIFY(!face.onKeypad);
    QVERIFY(face.instruction.startsWith(QStringLiteral("Чтобы изменить ПИН-код носителя, введите")));
    QVERIFY(face.fieldsShown && !face.waitShown);
    QCOMPARE(face.focus, QStringLiteral("EdOldPin"));
    QCOMPARE(reader->Modifies(), 0);
    if (why == QLatin1String("env"))
        QCOMPARE(pcsc->Controls().size(), std::size_t(0)); // turned off: the reader is not even asked
}

void TestKeypad::readersAnswers_data()
{
    QTest::addColumn<QString>("sw");
    QTest::addColumn<QString>("message"); // empty: none
    QTest::addColumn<bool>("open");
    QTest::newRow("done") << "90 00"
                          << "ПИН-код успешно изменен" << false;
    QTest::newRow("time ran out") << "64 00"
                                  << "Время ввода на клавиатуре считывателя истекло\nПовторите, пожалуйста, ввод"
                                  << true;
    QTest::newRow("cancelled on the reader") << "64 01" << QString() << true;
    QTest::newRow("codes differ") << "64 02"
                                  << "Новый ПИН-код и его подтверждение не совпадают\nПовторите, пожалуйста, ввод"
                                  << true;
    QTest::newRow("length") << "64 03"
                            << "Длина ПИН-кода должна быть от 4 до 8 символов\nПовторите, пожалуйста, ввод" << true;
    QTest::newRow("wrong code") << "63 C2"
                                << "Неправильный ПИН-код. Осталось попыток - 2" << true;
    QTest::newRow("blocked") << "69 83"
                             << "ПИН-код блокирован" << true;
}

// Catches: a reader's answer shown as another (or as the card's), a message for a cancel the holder made
// on the reader, a failure that closes the dialog or leaves its button off, a transaction left open.
void TestKeypad::readersAnswers()
{
    QFETCH(QString, sw);
    QFETCH(QString, message);
    QFETCH(bool, open);
    StartKeypadToken();
    reader->answer = sw.toStdString();
    TPinChangeDlg dialog;
    TModalCatcher boxes(TModalCatcher::TCatch::MessageBoxes);
    bool stays = false, again = false;
    WhenShown(dialog, [&] {
        dialog.findChild<QPushButton*>(QStringLiteral("OKBtn"))->click();
        stays = dialog.isVisible();
        again = dialog.findChild<QPushButton*>(QStringLiteral("OKBtn"))->isEnabled()
                && !dialog.findChild<QWidget*>(QStringLiteral("KeypadBar"))->isVisible();
    });
    dialog.Execute(card);
    QCOMPARE(stays, open);
    if (open)
        QVERIFY(again);
    QCOMPARE(boxes.Caught().size(), message.isEmpty() ? 0 : 1);
    if (!message.isEmpty())
        QCOMPARE(boxes.Caught().first().text, message);
    QCOMPARE(pcsc->TransactionsBegun(), pcsc->TransactionsEnded());
}

// Catches: a wait that freezes the window or hides its "Отмена", no visible count of the reader's time,
// an "Отмена" (or Escape, or the close box) that pretends to give up a wait the reader goes on with, the
// holder's later entry on the reader then changing the code unheard, and a second operation queued
// behind the first.
void TestKeypad::windowLivesWhileTheReaderWaits()
{
    StartKeypadToken();
    reader->hold = true;
    TPinChangeDlg dialog;
    TModalCatcher boxes(TModalCatcher::TCatch::MessageBoxes);
    QString barText, note;
    bool okOff = false, cancelOn = false, openAfterCancel = false, noteCancels = true;
    WhenShown(dialog, [&] {
        auto* ok = dialog.findChild<QPushButton*>(QStringLiteral("OKBtn"));
        auto* cancel = dialog.findChild<QPushButton*>(QStringLiteral("CancelBtn"));
        QTimer::singleShot(300, &dialog, [&] {
            // Inside the wait: the window paints and takes input.
            barText = dialog.findChild<QProgressBar*>(QStringLiteral("KeypadBar"))->format();
            okOff = !ok->isEnabled();
            cancelOn = cancel->isEnabled() && cancel->isVisible();
            QTest::mouseClick(cancel, Qt::LeftButton);
            QTest::keyClick(&dialog, Qt::Key_Escape);
            dialog.close();
            openAfterCancel = dialog.isVisible();
            const auto* shown = dialog.findChild<QWidget*>(QStringLiteral("WaitNote"));
            note =
                shown && shown->isVisible() ? shown->findChild<QLabel*>(QStringLiteral("LbWait"))->text() : QString();
            noteCancels = shown && shown->findChild<QPushButton*>(QStringLiteral("BtWaitCancel"))->isVisible();
            ok->click(); // off: nothing queues behind the first entry
            // The holder finishes the entry on the reader after all.
            reader->Release();
        });
        ok->click();
    });
    dialog.Execute(card);
    QCOMPARE(barText, QStringLiteral("Считыватель ждёт ввода: 30 с"));
    QVERIFY(okOff && cancelOn);
    QVERIFY(openAfterCancel);
    QVERIFY2(note.contains(QStringLiteral("нажмите «Отмена» на клавиатуре считывателя")), qPrintable(note));
    QVERIFY(!noteCancels);
    QCOMPARE(boxes.Caught().size(), 1);
    QCOMPARE(boxes.Caught().first().text, QStringLiteral("ПИН-код успешно изменен"));
    QVERIFY(!dialog.isVisible());
    QCOMPARE(reader->Modifies(), 1);
}

// Catches: a countdown of the reader's time while the reader has not been asked at all (another program
// holds the token), a wait without the note that names the holder, and a change lost once the other
// program lets go.
void TestKeypad::changeUnderAnotherProgramsHold()
{
    FakePlatform os;
    os.pcscClients = {{4242, "otherprog"}};
    const FakePlatformGuard osGuard(os);
    StartKeypadToken();
    TBlockingPcsc holding(*pcsc);
    card = std::make_shared<TCardKeyboxV2>(false); // on the holding seam
    card->SetReader(kReader);
    TModalCatcher boxes(TModalCatcher::TCatch::MessageBoxes);
    QString note;
    bool barDuringNote = true;
    int asked = -1;
    {
        TPinChangeDlg dialog;
        WhenShown(dialog, [&] {
            holding.Hold();
            auto* poll = new QTimer(&dialog);
            QObject::connect(poll, &QTimer::timeout, &dialog, [&, poll] {
                const auto* shown = dialog.findChild<QWidget*>(QStringLiteral("WaitNote"));
                if (!shown || !shown->isVisible())
                    return;
                poll->stop();
                note = shown->findChild<QLabel*>(QStringLiteral("LbWait"))->text();
                barDuringNote = dialog.findChild<QWidget*>(QStringLiteral("KeypadBar"))->isVisible();
                asked = reader->Modifies();
                holding.Release();
            });
            poll->start(10);
            dialog.findChild<QPushButton*>(QStringLiteral("OKBtn"))->click();
        });
        dialog.Execute(card);
        QTRY_COMPARE(TCardWorker::RunningJobs(), 0);
    }
    card.reset(); // before the seam it was made on goes
    QVERIFY2(note.contains(QStringLiteral("занят другой программой")), qPrintable(note));
    QVERIFY2(note.contains(QStringLiteral("otherprog\u00A0(PID\u00A04242)")), qPrintable(note));
    QVERIFY(!barDuringNote);
    QCOMPARE(asked, 0);
    QCOMPARE(reader->Modifies(), 1);
    QCOMPARE(boxes.Caught().size(), 1);
    QCOMPARE(boxes.Caught().first().text, QStringLiteral("ПИН-код успешно изменен"));
}

// Catches: a program that cannot end while the reader waits for the holder (the quit waiting for the
// reader's answer), and a command still sent once the reader answers although the program is ending
// (here the new challenge that a spent one would get).
void TestKeypad::quitWhileTheReaderWaits()
{
    StartKeypadToken();
    const auto challenges = AnswerChallenges();
    reader->hold = true;
    reader->answer = "64 00"; // the reader's time ran out: the challenge is spent
    TPinUnblockCrDlg dialog;
    QElapsedTimer sinceQuit;
    qint64 returnedAfter = -1;
    WhenShown(dialog, [&] {
        TypeText(dialog.findChild<QLineEdit*>(QStringLiteral("EdResp")), QStringLiteral("0102030405060708"));
        QTimer::singleShot(300, &dialog, [&] {
            sinceQuit.start();
            QCoreApplication::exit(0);
        });
        dialog.findChild<QPushButton*>(QStringLiteral("OKBtn"))->click();
        returnedAfter = sinceQuit.isValid() ? sinceQuit.elapsed() : -1;
    });
    dialog.Execute(card, false);
    ClearQuit();
    QVERIFY2(returnedAfter >= 0 && returnedAfter < 500, qPrintable(QString::number(returnedAfter)));
    QCOMPARE(reader->Modifies(), 1);
    const int before = challenges->load();
    reader->Release();
    QTRY_COMPARE_WITH_TIMEOUT(TCardWorker::RunningJobs(), 0, 5000);
    QCOMPARE(challenges->load(), before);
}

// Catches: a challenge-response dialog whose "Отмена" during the reader's wait pretends to give it up,
// and one closed after the reader's answer that comes back (its transaction's end queued behind the
// reader's wait, shown with a note), or whose closing waits for the card.
void TestKeypad::challengeResponseClosedAfterTheReadersWait()
{
    StartKeypadToken();
    AnswerChallenges();
    reader->hold = true;
    reader->answer = "64 01"; // the holder cancels on the reader after all
    TPinUnblockCrDlg dialog;
    TShowCounter shows(dialog);
    TModalCatcher boxes(TModalCatcher::TCatch::MessageBoxes);
    QString note;
    bool openAfterCancel = false;
    WhenShown(dialog, [&] {
        TypeText(dialog.findChild<QLineEdit*>(QStringLiteral("EdResp")), QStringLiteral("0102030405060708"));
        QTimer::singleShot(300, &dialog, [&] {
            QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("CancelBtn")), Qt::LeftButton);
            openAfterCancel = dialog.isVisible();
            const auto* shown = dialog.findChild<QWidget*>(QStringLiteral("WaitNote"));
            note =
                shown && shown->isVisible() ? shown->findChild<QLabel*>(QStringLiteral("LbWait"))->text() : QString();
            reader->Release();
        });
        dialog.findChild<QPushButton*>(QStringLiteral("OKBtn"))->click();
    });
    QElapsedTimer clock;
    clock.start();
    dialog.Execute(card, false);
    QVERIFY(openAfterCancel);
    QVERIFY2(note.contains(QStringLiteral("клавиатуре считывателя")), qPrintable(note));
    QCOMPARE(boxes.Caught().size(), 1);
    QCOMPARE(boxes.Caught().first().text, QStringLiteral("Сообщите администратору новое значение поля \"Вызов\""));
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    QTest::qWait(1500); // past the wait note's second: nothing may bring the dialog back
    QVERIFY(!dialog.isVisible());
    QCOMPARE(shows.shown, 1);
    QCOMPARE(reader->Modifies(), 1);
    QTRY_COMPARE(pcsc->TransactionsEnded(), pcsc->TransactionsBegun());
}

void TestKeypad::challengeResponseTakesTheNewPinOnTheKeypad_data()
{
    QTest::addColumn<QString>("sw");
    QTest::addColumn<QString>("message"); // its start; "" for the new-challenge line alone
    QTest::addColumn<bool>("open");
    QTest::newRow("done") << "90 00"
                          << "Новый ПИН-код успешно установлен" << false;
    QTest::newRow("cancelled on the reader") << "64 01"
                                             << "" << true;
    QTest::newRow("time ran out") << "64 00"
                                  << "Время ввода на клавиатуре считывателя истекло" << true;
    QTest::newRow("codes differ") << "64 02"
                                  << "Новый ПИН-код и его подтверждение не совпадают" << true;
}

// Catches: PIN fields offered beside a keypad, the response not sent from the keyboard, a challenge kept
// after the reader answered (it is spent by then: the administrator's next response would fail), a
// cancel on the reader that leaves the holder unaware of the new challenge.
void TestKeypad::challengeResponseTakesTheNewPinOnTheKeypad()
{
    QFETCH(QString, sw);
    QFETCH(QString, message);
    QFETCH(bool, open);
    StartKeypadToken();
    AnswerChallenges();
    reader->answer = sw.toStdString();
    TPinUnblockCrDlg dialog;
    TModalCatcher boxes(TModalCatcher::TCatch::MessageBoxes);
    bool keypad = false, fieldsShown = true, stays = false;
    QString challengeAfter;
    WhenShown(dialog, [&] {
        keypad = dialog.OnKeypad();
        fieldsShown = dialog.findChild<QLineEdit*>(QStringLiteral("EdNewPin1"))->isVisible();
        TypeText(dialog.findChild<QLineEdit*>(QStringLiteral("EdResp")), QStringLiteral("0102030405060708"));
        dialog.findChild<QPushButton*>(QStringLiteral("OKBtn"))->click();
        stays = dialog.isVisible();
        challengeAfter = dialog.findChild<QLineEdit*>(QStringLiteral("EdChallenge"))->text();
    });
    dialog.Execute(card, false);
    QVERIFY(keypad && !fieldsShown);
    QCOMPARE(reader->Modifies(), 1);
    QCOMPARE(stays, open);
    QCOMPARE(boxes.Caught().size(), 1);
    const QString shown = boxes.Caught().first().text;
    QVERIFY2(shown.startsWith(message), qPrintable(shown));
    if (open) {
        QVERIFY2(shown.endsWith(QStringLiteral("Сообщите администратору новое значение поля \"Вызов\"")),
                 qPrintable(shown));
        QVERIFY2(challengeAfter.startsWith(QStringLiteral("11")), qPrintable(challengeAfter));
    }
    // The response went to the card from the keyboard, the new PIN never did.
    bool authenticated = false;
    for (const fake::Bytes& sent : pcsc->Sent()) {
        authenticated = authenticated || (sent.size() > 1 && sent[1] == 0x82);
        QVERIFY2(sent.size() < 2 || sent[1] != 0xF4, "a set-PIN went past the reader");
    }
    QVERIFY(authenticated);
}

// Not a check: saves the keypad dialogs' pictures (before the entry, and the PIN change while the reader
// waits) when TARVIK_SCREENSHOT_DIR is set.
void TestKeypad::screenshots()
{
    const QString dir = qEnvironmentVariable("TARVIK_SCREENSHOT_DIR");
    if (dir.isEmpty())
        QSKIP("TARVIK_SCREENSHOT_DIR not set");
    TModalCatcher boxes(TModalCatcher::TCatch::MessageBoxes); // the reader's answers
    const struct {
        TMakeDialog make;
        const char* name;
        bool wait; // also a picture while the reader waits
    } shots[] = {{&Make<TPinChangeDlg>, "pinchange", true},
                 {&Make<TPukChangeDlg>, "pukchange", false},
                 {&Make<TPinUnblockDlg>, "pinunblock", false}};
    for (const auto& shot : shots) {
        StartKeypadToken();
        reader->hold = true;
        auto dialog = shot.make();
        bool saved = false;
        WhenShown(*dialog, [&] {
            const QString suffix = dialog->devicePixelRatioF() > 1.0 ? QStringLiteral("@2x") : QString();
            const auto save = [&](const char* state) {
                return dialog->grab().save(QDir(dir).filePath(
                    QStringLiteral("%1-keypad%2%3.png").arg(QLatin1String(shot.name), QLatin1String(state), suffix)));
            };
            saved = save("");
            if (!shot.wait)
                return;
            QTimer::singleShot(1300, dialog.get(), [&] {
                saved = saved && save("-wait");
                QTest::keyClick(dialog.get(), Qt::Key_Escape); // the note: only the reader cancels now
                saved = saved && save("-cancel");
                reader->Release(); // the reader answers: only then can the dialog close
            });
            dialog->findChild<QPushButton*>(QStringLiteral("OKBtn"))->click();
        });
        dialog->Execute(card);
        QVERIFY(saved);
        cleanup();
    }
    // The keypad's entry while another program holds the token: the note, no countdown yet.
    FakePlatform os;
    os.pcscClients = {{4242, "otherprog"}};
    const FakePlatformGuard osGuard(os);
    StartKeypadToken();
    {
        TBlockingPcsc holding(*pcsc);
        card = std::make_shared<TCardKeyboxV2>(false);
        card->SetReader(kReader);
        TPinChangeDlg held;
        bool savedHeld = false;
        WhenShown(held, [&] {
            holding.Hold();
            QTimer::singleShot(1300, &held, [&] {
                savedHeld = held.grab().save(QDir(dir).filePath(QStringLiteral("pinchange-keypad-held.png")));
                holding.Release();
            });
            held.findChild<QPushButton*>(QStringLiteral("OKBtn"))->click();
        });
        held.Execute(card);
        QVERIFY(savedHeld);
        QTRY_COMPARE(TCardWorker::RunningJobs(), 0);
        card.reset();
    }
    cleanup();
    StartKeypadToken();
    TPinUnblockCrDlg cr;
    bool saved = false;
    WhenShown(cr, [&] {
        TypeText(cr.findChild<QLineEdit*>(QStringLiteral("EdResp")), QStringLiteral("4F0A"));
        saved = cr.grab().save(QDir(dir).filePath(QStringLiteral("pinunblockcr-keypad.png")));
    });
    cr.Execute(card, false);
    QVERIFY(saved);
}

QTEST_MAIN(TestKeypad)
#include "test_keypad.moc"
