// The challenge-response unblock dialog against the PC/SC fake: the transaction held while it is open,
// the challenge and its check numbers, the input tests, and what each card answer leads to.
#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <memory>

#include "card/SupportedCard.h"
#include "fakes/FakePcsc.h"
#include "fakes/MemoryScan.h"
#include "support/FakeKeyboard.h"
#include "support/ModalCatcher.h"
#include "support/PinDialogs.h"
#include "support/TokenRig.h"
#include "ui/CardWorker.h"
#include "ui/Hexedit.h"
#include "ui/PinUnblockCR.h"

namespace {

// Two different values, so a test that opens twice or answers wrongly can tell a fresh challenge
// from a stale one. They are written as the hex text the dialog's field shows; a scripted answer
// adds the status "90 00" to them.
const char* const kChallenge1 = "C1 C2 C3 C4 C5 C6 C7 C8";
const char* const kChallenge2 = "D1 D2 D3 D4 D5 D6 D7 D8";
// The last byte asks for eight bytes, the length of a challenge.
const char* const kGetChallenge = "00 84 00 00 08";
// The base card's response-key reference is 00.
const char* const kExternalAuth = "00 82 00 00 08";
// The leading line break is part of the text: this sentence is appended to the card's own error
// message when the dialog stays open with a new challenge.
const char* const kTellNewChallenge = "\nСообщите администратору новое значение поля \"Вызов\"";

// What the dialog showed and held when the inside of a run ended.
struct TSeen {
    // Copied out as plain values because the dialog empties its fields on closing, so nothing can
    // be read from it once Execute() has returned.
    QString challenge;
    QString ksC, ksR;
    QString ksCRead, ksRRead; // what a screen reader reads of the two labels
    bool ksVisible = false;
    QString resp, new1, new2;
    QString focus;
    bool open = false;
    bool waitCursor = false;
    // Counted at the moment of the snapshot. One begun and none ended means that the transaction
    // is held while the dialog is open; the tests read the final count from the fake after
    // Execute().
    int transactionsBegun = 0, transactionsEnded = 0;
};

} // namespace

class TestPinUnblockCr : public QObject, private TTokenRig {
    Q_OBJECT

private:
    // Holds the Ctrl state that the inputChecks() rows choose; init() puts it back to released, so
    // a row with Ctrl down does not affect the next one.
    TFakeKeyboard keyboard;

    // Has to be called from inside the run: visibility, focus, the cursor and the open transaction
    // all change when the dialog closes.
    void Record(TPinUnblockCrDlg& dlg, TSeen& seen)
    {
        seen.challenge = dlg.findChild<QLineEdit*>("EdChallenge")->text();
        seen.ksC = dlg.findChild<QLabel*>("LbKsC")->text();
        seen.ksR = dlg.findChild<QLabel*>("LbKsR")->text();
        seen.ksCRead = QAccessible::queryAccessibleInterface(dlg.findChild<QLabel*>("LbKsC"))->text(QAccessible::Name);
        seen.ksRRead = QAccessible::queryAccessibleInterface(dlg.findChild<QLabel*>("LbKsR"))->text(QAccessible::Name);
        // A child widget counts as visible only while its window is, so this is false for a closed
        // dialog even when the check numbers were switched on.
        seen.ksVisible = dlg.findChild<QLabel*>("LbKsC")->isVisible() && dlg.findChild<QLabel*>("LbKsR")->isVisible();
        seen.resp = HeldText(dlg, "EdResp");
        seen.new1 = HeldText(dlg, "EdNewPin1");
        seen.new2 = HeldText(dlg, "EdNewPin2");
        // Asks the dialog, not the application, for its focus widget: this names the child that
        // last took focus inside the dialog even if the window is not the active one.
        seen.focus = dlg.focusWidget() ? dlg.focusWidget()->objectName() : QString();
        seen.open = dlg.isVisible();
        // Qt returns null here when no override cursor is set, so a non-null pointer means that
        // the hourglass is on.
        seen.waitCursor = QGuiApplication::overrideCursor() != nullptr;
        seen.transactionsBegun = pcsc->TransactionsBegun();
        seen.transactionsEnded = pcsc->TransactionsEnded();
    }

    // Pastes the response, types the new PIN twice, presses the OK button `presses` times, records the state.
    TSeen TypeAndPress(TPinUnblockCrDlg& dlg, const QString& resp, const QString& new1, const QString& new2,
                       int presses = 1, bool showCheckNumbers = false)
    {
        // The lambda below captures this and the arguments by reference. That works because
        // Execute() runs it before this method returns.
        TSeen seen;
        WhenShown(dlg, [&] {
            // With an empty response the paste is left out and the field stays as the dialog
            // opened it.
            if (!resp.isEmpty()) {
                QGuiApplication::clipboard()->setText(resp);
                QTest::keySequence(dlg.findChild<QLineEdit*>("EdResp"), QKeySequence::Paste);
            }
            TypeText(dlg.findChild<QLineEdit*>("EdNewPin1"), new1);
            TypeText(dlg.findChild<QLineEdit*>("EdNewPin2"), new2);
            // The visibility test ends the loop once a press has closed the dialog, so a closed
            // dialog's button is not clicked again.
            for (int i = 0; i < presses && dlg.isVisible(); ++i)
                dlg.findChild<QPushButton*>("OKBtn")->click();
            Record(dlg, seen);
        });
        dlg.Execute(card, showCheckNumbers);
        return seen;
    }

private Q_SLOTS:
    void init()
    {
        // Every row gets a newly started token, which is why the tests can compare absolute counts
        // of commands and transactions.
        StartToken();
        keyboard.SetCtrl(false);
    }

    void cleanup()
    {
        // The transaction's end is the opening's last job, which nothing waits for.
        QTRY_COMPARE(TCardWorker::RunningJobs(), 0);
        EndToken();
        QVERIFY(!QGuiApplication::overrideCursor());
    }

    void crc16_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("crc");
        QTest::addColumn<int>("checkNumber");
        // The arithmetic binds tighter than <<, so the column gets one number: 0x906E is 36974,
        // the remainder by 89 is 39, and 39 + 11 gives 50. Remainders run from 0 to 88, so a check
        // number lies between 11 and 99 and has two digits.
        QTest::newRow("check value") << QByteArray("123456789") << 0x906E << 0x906E % 89 + 11;
        // The -1 means that the CRC itself is not compared in this row. The check number 20 is
        // what the dialog tests expect for an all-zero challenge or response.
        QTest::newRow("eight zero bytes") << QByteArray(8, '\0') << -1 << 20;
        // No bytes give CRC 0 and so the check number 0 + 11 = 11, the value the dialog shows
        // beside an empty response.
        QTest::newRow("no bytes") << QByteArray() << 0 << 11;
    }

    // Catches: a CRC of another kind (start value, reflection, final complement) or a check number
    // formula off by the offset, which would make the administrator's check values disagree.
    void crc16()
    {
        QFETCH(QByteArray, data);
        QFETCH(int, crc);
        QFETCH(int, checkNumber);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.constData());
        // Rows with a negative CRC test the check number only.
        if (crc >= 0)
            QCOMPARE(int(Crc16(bytes, int(data.size()))), crc);
        QCOMPARE(CheckNumber(bytes, int(data.size())), checkNumber);
        // A negative length has to count as no data, with the same result 0 as an empty array.
        QCOMPARE(int(Crc16(bytes, -1)), 0);
    }

    void checkNumbers_data()
    {
        // The ksC and ksR columns hold the labels' full text, the number followed by " -". The
        // answers carry the status bytes after the data.
        QTest::addColumn<bool>("show");
        QTest::addColumn<QString>("challengeAnswer");
        QTest::addColumn<QString>("challenge");
        QTest::addColumn<QString>("ksC");
        QTest::addColumn<QString>("typed"); // typed key by key; "|" first: pasted
        QTest::addColumn<QString>("ksR");
        QTest::newRow("shown, zero challenge, zero response") << true << "00 00 00 00 00 00 00 00 90 00"
                                                              << "00 00 00 00 00 00 00 00"
                                                              << "20 -"
                                                              << "0000000000000000"
                                                              << "20 -";
        // An empty field gives 11, not the 20 of eight zero bytes: the number tells "nothing
        // entered" from "zeros entered".
        QTest::newRow("shown, empty response") << true << "00 00 00 00 00 00 00 00 90 00"
                                               << "00 00 00 00 00 00 00 00"
                                               << "20 -"
                                               << ""
                                               << "11 -";
        // The switch only hides the labels; their texts are still kept up to date, so both numbers
        // are expected here too. A single group of three digits is not a readable response and
        // counts as no bytes, hence 11.
        QTest::newRow("hidden, malformed response") << false << "00 00 00 00 00 00 00 00 90 00"
                                                    << "00 00 00 00 00 00 00 00"
                                                    << "20 -"
                                                    << "|123"
                                                    << "11 -";
        // The field goes on with eight bytes the token did not give: zeros.
        QTest::newRow("challenge refused by the token") << true << "6A 81"
                                                        << "00 00 00 00 00 00 00 00"
                                                        << "20 -"
                                                        << ""
                                                        << "11 -";
        // The expected number comes from CheckNumber() itself, so this row tests that the label
        // follows the token's bytes. The formula is pinned by fixed numbers in crc16().
        QTest::newRow("challenge of the token")
            << true << "C1 C2 C3 C4 C5 C6 C7 C8 90 00" << kChallenge1
            << QStringLiteral("%1 -").arg(
                   CheckNumber(reinterpret_cast<const std::uint8_t*>("\xC1\xC2\xC3\xC4\xC5\xC6\xC7\xC8"), 8))
            << ""
            << "11 -";
    }

    // Catches: check numbers not following the fields (the program's own changes included), shown
    // without the switch, a number a screen reader cannot read (only the caption in the label's name), or
    // a stale challenge left in the field when the token gives none.
    void checkNumbers()
    {
        QFETCH(bool, show);
        QFETCH(QString, challengeAnswer);
        QFETCH(QString, challenge);
        QFETCH(QString, ksC);
        QFETCH(QString, typed);
        QFETCH(QString, ksR);
        pcsc->Expect(kGetChallenge, challengeAnswer.toStdString());
        TPinUnblockCrDlg dialog;
        TSeen seen;
        WhenShown(dialog, [&] {
            auto* resp = dialog.findChild<QLineEdit*>("EdResp");
            if (typed.startsWith(u'|')) {
                QGuiApplication::clipboard()->setText(typed.mid(1));
                QTest::keySequence(resp, QKeySequence::Paste);
            } else {
                TypeText(resp, typed);
            }
            Record(dialog, seen);
        });
        dialog.Execute(card, show);
        QCOMPARE(seen.ksVisible, show);
        QCOMPARE(seen.challenge, challenge);
        QCOMPARE(seen.ksC, ksC);
        QCOMPARE(seen.ksR, ksR);
        QCOMPARE(seen.ksCRead, QStringLiteral("Контрольное число вызова: ") + ksC.chopped(2));
        QCOMPARE(seen.ksRRead, QStringLiteral("Контрольное число отклика: ") + ksR.chopped(2));
        QCOMPARE(seen.focus, QStringLiteral("EdResp"));
        QVERIFY(!seen.waitCursor);
        QCOMPARE(seen.transactionsBegun, 1);
        QCOMPARE(seen.transactionsEnded, 0);
        QTRY_COMPARE(pcsc->TransactionsEnded(), 1);
    }

    // Catches: a dialog shown (or a challenge asked for) although the token could not be connected or the
    // service refused the transaction, the card's error text missing, or the hourglass left on.
    void connectFailure_data()
    {
        // False: the card is gone and connecting fails. True: connecting works but the service
        // refuses to begin the transaction.
        QTest::addColumn<bool>("connects");
        QTest::newRow("no token") << false;
        QTest::newRow("transaction refused") << true;
    }
    void connectFailure()
    {
        QFETCH(bool, connects);
        // Set up before Execute(), because the dialog connects and begins its transaction there,
        // before it shows anything.
        if (connects)
            pcsc->FailAlways(FakePcsc::Call::BeginTransaction, pcsc::kWRemovedCard);
        else
            pcsc->RemoveCard(kReader);
        TPinUnblockCrDlg dialog;
        TShowCounter shows(dialog);
        TModalCatcher boxes(TModalCatcher::TCatch::MessageBoxes);
        dialog.Execute(card, true);
        QCOMPARE(shows.shown, 0);
        QCOMPARE(boxes.Caught().size(), 1);
        const QString prefix = QStringLiteral("Ошибка работы к носителем\n");
        // The expected text is read from the card after the failed run, so the test requires the
        // box to pass on that card error, whatever its wording.
        QCOMPARE(boxes.Caught().first().text, prefix + QString::fromUtf8(card->GetErrorText()));
        QCOMPARE(boxes.Caught().first().icon, QMessageBox::Critical);
        QCOMPARE(boxes.Caught().first().title, QStringLiteral("Разблокировка"));
        // A transaction is attempted only after a successful connect. As none was opened, none may
        // be ended, and with no transmit no challenge was asked for.
        QCOMPARE(pcsc->Calls(FakePcsc::Call::BeginTransaction), connects ? 1 : 0);
        QCOMPARE(pcsc->Calls(FakePcsc::Call::EndTransaction), 0);
        QCOMPARE(pcsc->Calls(FakePcsc::Call::Transmit), 0);
        // FailAlways() stays in force for every further call, so it is lifted before cleanup()
        // shuts the token down.
        pcsc->ClearFailures();
    }

    // The message column is a key that inputChecks() turns into the expected text, focus and card
    // traffic. Where two inputs are wrong at once, the row shows which test comes first.
    void inputChecks_data()
    {
        QTest::addColumn<QString>("resp");
        QTest::addColumn<QString>("new1");
        QTest::addColumn<QString>("new2");
        QTest::addColumn<bool>("ctrl");
        QTest::addColumn<QString>("message"); // mismatch / tooShort / response / sent
        QTest::addColumn<QString>("respBytes");
        QTest::newRow("mismatch wins over a malformed response") << "12 345"
                                                                 << "1234"
                                                                 << "1235" << false << "mismatch"
                                                                 << "";
        QTest::newRow("three-character PIN") << "01 02 03 04 05 06 07 08"
                                             << "123"
                                             << "123" << false << "tooShort"
                                             << "";
        // Ctrl held down lifts the four-character minimum: the same kind of input as in the row
        // above now goes to the card.
        QTest::newRow("short PIN with Ctrl") << "01 02 03 04 05 06 07 08"
                                             << "12"
                                             << "12" << true << "sent"
                                             << "01 02 03 04 05 06 07 08";
        QTest::newRow("the response test applies with Ctrl") << "01 02 03 04 05 06 07"
                                                             << "12"
                                                             << "12" << true << "response"
                                                             << "";
        QTest::newRow("seven pairs") << "01 02 03 04 05 06 07"
                                     << "1234"
                                     << "1234" << false << "response"
                                     << "";
        // There are eight groups, but the last has three digits. Counting groups alone would
        // accept it.
        QTest::newRow("a group of three") << "1 2 3 4 5 6 7 889"
                                          << "1234"
                                          << "1234" << false << "response"
                                          << "";
        QTest::newRow("empty response") << ""
                                        << "1234"
                                        << "1234" << false << "response"
                                        << "";
        // A group of one digit is a whole byte: "1" is sent as 01. This is why the response is
        // pasted with its spaces, which mark the groups.
        QTest::newRow("eight single digits") << "1 2 3 4 5 6 7 8"
                                             << "1234"
                                             << "1234" << false << "sent"
                                             << "01 02 03 04 05 06 07 08";
    }

    // Catches: the input tests in the wrong order, the response test skipped with Ctrl, a malformed
    // response reaching the card, or single-digit groups not read as bytes.
    void inputChecks()
    {
        QFETCH(QString, resp);
        QFETCH(QString, new1);
        QFETCH(QString, new2);
        QFETCH(bool, ctrl);
        QFETCH(QString, message);
        QFETCH(QString, respBytes);
        keyboard.SetCtrl(ctrl);
        // The challenge is fetched on opening, before any input, so it is expected in rejected
        // rows too.
        pcsc->Expect(kGetChallenge, std::string(kChallenge1) + " 90 00");
        const bool sent = message == QLatin1String("sent");
        // An accepted input leads to three commands in this order: the response, the read of the
        // PIN's information record, the new PIN. They are scripted only for the "sent" rows, so a
        // rejected input that reached the card would meet an unscripted command.
        if (sent) {
            pcsc->Expect(std::string(kExternalAuth) + " " + respBytes.toStdString(), "90 00");
            pcsc->Expect("80 F2 80 05 00", "00 00 00 00 00 00 00 30 90 00");
            // The PIN travels in a fixed field of eight bytes, filled up with zeros: "12" becomes
            // 31 32 00 00 00 00 00 00. The length byte 0A in the command, ten, covers the bytes 05
            // 33 and these eight.
            QByteArray pin = new1.toLatin1();
            pin.resize(8, '\0');
            pcsc->Expect("80 F4 01 05 0A 05 33 "
                             + fake::ToHex(reinterpret_cast<const std::uint8_t*>(pin.constData()), 8),
                         "90 00");
        }
        TPinUnblockCrDlg dialog;
        TModalCatcher boxes(TModalCatcher::TCatch::MessageBoxes);
        const TSeen seen = TypeAndPress(dialog, resp, new1, new2);

        QCOMPARE(boxes.Caught().size(), 1);
        const QString text = boxes.Caught().first().text;
        // On success the dialog has already closed by the time the click returns, so the snapshot
        // taken after it finds the dialog no longer visible.
        if (sent) {
            QCOMPARE(text, QStringLiteral("Новый ПИН-код успешно установлен"));
            QCOMPARE(boxes.Caught().first().icon, QMessageBox::Information);
            QVERIFY(!seen.open);
            return;
        }
        QCOMPARE(boxes.Caught().first().icon, QMessageBox::Critical);
        QVERIFY(seen.open);
        // After a mismatch both PIN fields are emptied, since neither entry can be taken as the
        // right one, and focus goes to the first of them.
        if (message == QLatin1String("mismatch")) {
            QCOMPARE(text,
                     QStringLiteral("Новый ПИН-код и его подтверждение не совпадают\nПовторите, пожалуйста, ввод"));
            QVERIFY(seen.new1.isEmpty() && seen.new2.isEmpty());
            QCOMPARE(seen.focus, QStringLiteral("EdNewPin1"));
        } else if (message == QLatin1String("tooShort")) {
            QCOMPARE(text, QStringLiteral("Длина нового ПИН-кода не может быть меньше 4 символов"));
            QCOMPARE(seen.focus, QStringLiteral("EdNewPin1"));
        } else {
            QCOMPARE(text,
                     QStringLiteral("Поле \"Отклик\" должно быть заполнено и \nдолжно содержать 8 групп по 2 символа"));
            QCOMPARE(seen.focus, QStringLiteral("EdResp"));
            // A rejected response stays in the field for correction; it may be empty only if the
            // row entered nothing.
            QVERIFY(!seen.resp.isEmpty() || resp.isEmpty());
        }
        QCOMPARE(pcsc->Sent().size(), std::size_t(1)); // the challenge only
    }

    // Catches: a pasted lower-case response read differently from the same response in upper case.
    void lowerCasePastedResponse()
    {
        pcsc->Expect(kGetChallenge, std::string(kChallenge1) + " 90 00");
        // The bytes stand for the lower-case text pasted below: "0a" must arrive as 0A and "ab" as
        // AB.
        pcsc->Expect(std::string(kExternalAuth) + " 0A 0B 0C 0D 0E 0F AB CD", "90 00");
        pcsc->Expect("80 F2 80 05 00", "00 00 00 00 00 00 00 30 90 00");
        pcsc->Expect("80 F4 01 05 0A 05 33 31 32 33 34 00 00 00 00", "90 00");
        TPinUnblockCrDlg dialog;
        TModalCatcher boxes(TModalCatcher::TCatch::MessageBoxes);
        TSeen seen;
        WhenShown(dialog, [&] {
            QGuiApplication::clipboard()->setText(QStringLiteral("0a 0b 0c 0d 0e 0f ab cd"));
            QTest::keySequence(dialog.findChild<QLineEdit*>("EdResp"), QKeySequence::Paste);
            TypeText(dialog.findChild<QLineEdit*>("EdNewPin1"), "1234");
            TypeText(dialog.findChild<QLineEdit*>("EdNewPin2"), "1234");
            dialog.findChild<QPushButton*>("OKBtn")->click();
            Record(dialog, seen);
        });
        dialog.Execute(card, false);
        QCOMPARE(boxes.Caught().size(), 1);
        QCOMPARE(boxes.Caught().first().text, QStringLiteral("Новый ПИН-код успешно установлен"));
        QVERIFY(!seen.open);
    }

    // Catches: a wrong response that closes the dialog, reconnects or opens a second transaction (the
    // new challenge would then belong to another session), keeps the old challenge or response, or
    // loses the sentence asking to pass the new challenge on.
    void wrongResponseGivesNewChallenge()
    {
        pcsc->Expect(kGetChallenge, std::string(kChallenge1) + " 90 00");
        pcsc->Expect(std::string(kExternalAuth) + " *", "63 C2");
        pcsc->Expect(kGetChallenge, std::string(kChallenge2) + " 90 00");
        TPinUnblockCrDlg dialog;
        TModalCatcher boxes(TModalCatcher::TCatch::MessageBoxes);
        QString ksBefore;
        TSeen seen;
        WhenShown(dialog, [&] {
            ksBefore = dialog.findChild<QLabel*>("LbKsC")->text();
            TypeText(dialog.findChild<QLineEdit*>("EdResp"), "1122334455667788");
            TypeText(dialog.findChild<QLineEdit*>("EdNewPin1"), "1234");
            TypeText(dialog.findChild<QLineEdit*>("EdNewPin2"), "1234");
            dialog.findChild<QPushButton*>("OKBtn")->click();
            Record(dialog, seen);
        });
        dialog.Execute(card, true);

        QCOMPARE(boxes.Caught().size(), 1);
        QCOMPARE(boxes.Caught().first().text,
                 QStringLiteral("Неправильный отклик. Осталось попыток - 2") + kTellNewChallenge);
        QCOMPARE(boxes.Caught().first().icon, QMessageBox::Critical);
        QVERIFY(seen.open);
        QCOMPARE(seen.challenge, QString::fromLatin1(kChallenge2));
        QVERIFY(seen.ksC != ksBefore);
        QCOMPARE(seen.ksCRead, QStringLiteral("Контрольное число вызова: ") + seen.ksC.chopped(2));
        QVERIFY(seen.resp.isEmpty());
        QCOMPARE(seen.ksR, QStringLiteral("11 -"));
        QCOMPARE(seen.focus, QStringLiteral("EdResp"));
        VERIFY_CODE_FIELD(seen.new1, QStringLiteral("1234"), "EdNewPin1");
        VERIFY_CODE_FIELD(seen.new2, QStringLiteral("1234"), "EdNewPin2");
        QCOMPARE(seen.transactionsBegun, 1);
        QCOMPARE(seen.transactionsEnded, 0);
        QCOMPARE(pcsc->Calls(FakePcsc::Call::Connect), 1);
        QTRY_COMPARE(pcsc->TransactionsEnded(), 1);
    }

    void otherFailureCloses_data()
    {
        QTest::addColumn<bool>("removed");
        QTest::addColumn<QString>("authAnswer");
        QTest::addColumn<QString>("record"); // the PIN's information record; empty: not asked for
        QTest::addColumn<QString>("message");
        QTest::newRow("response key blocked") << false << "69 83"
                                              << ""
                                              << "Отклик блокирован";
        // Nothing is scripted for the response here: the card is pulled before the button is
        // pressed, so no answer can come.
        QTest::newRow("token removed") << true << ""
                                       << ""
                                       << "Ошибка работы с картой, проблема подключения";
        // No set-PIN command follows (the fake fails the test on an unscripted one).
        QTest::newRow("information record without the counter") << false << "90 00"
                                                                << "00 00 00 00 00 10 90 00"
                                                                << "Ошибка работы с картой, проблема подключения";
    }

    // Catches: a failure other than a wrong response that leaves the dialog open (with a challenge
    // that can no longer be answered) or the transaction open, or a record too short for its counter
    // that goes on to set the PIN with an invented one.
    void otherFailureCloses()
    {
        QFETCH(bool, removed);
        QFETCH(QString, authAnswer);
        QFETCH(QString, record);
        QFETCH(QString, message);
        pcsc->Expect(kGetChallenge, std::string(kChallenge1) + " 90 00");
        if (!authAnswer.isEmpty())
            pcsc->Expect(std::string(kExternalAuth) + " *", authAnswer.toStdString());
        if (!record.isEmpty())
            pcsc->Expect("80 F2 80 05 00", record.toStdString());
        TPinUnblockCrDlg dialog;
        TModalCatcher boxes(TModalCatcher::TCatch::MessageBoxes);
        TSeen seen;
        WhenShown(dialog, [&] {
            TypeText(dialog.findChild<QLineEdit*>("EdResp"), "1122334455667788");
            TypeText(dialog.findChild<QLineEdit*>("EdNewPin1"), "1234");
            TypeText(dialog.findChild<QLineEdit*>("EdNewPin2"), "1234");
            if (removed)
                pcsc->RemoveCard(kReader);
            dialog.findChild<QPushButton*>("OKBtn")->click();
            Record(dialog, seen);
        });
        dialog.Execute(card, false);
        QCOMPARE(boxes.Caught().size(), 1);
        QCOMPARE(boxes.Caught().first().text, message);
        QVERIFY(!seen.open);
        QVERIFY(seen.new1.isEmpty() && seen.resp.isEmpty());
        QTRY_COMPARE(pcsc->TransactionsBegun(), pcsc->TransactionsEnded() + (removed ? 1 : 0));
        QTRY_COMPARE(pcsc->Calls(FakePcsc::Call::EndTransaction), 1);
    }

    // Catches: a close that sends a card command or keeps the transaction, a timer left running, and a
    // next opening that shows the previous challenge or typed values.
    void cancelEndsTransactionWithoutCommand()
    {
        pcsc->Expect(kGetChallenge, std::string(kChallenge1) + " 90 00");
        pcsc->Expect(kGetChallenge, std::string(kChallenge2) + " 90 00");
        TPinUnblockCrDlg dialog;
        TSeen first, second;
        WhenShown(dialog, [&] {
            TypeText(dialog.findChild<QLineEdit*>("EdResp"), "1122");
            TypeText(dialog.findChild<QLineEdit*>("EdNewPin1"), "1234");
            Record(dialog, first);
            dialog.findChild<QPushButton*>("CancelBtn")->click();
        });
        dialog.Execute(card, false);
        QCOMPARE(pcsc->Sent().size(), std::size_t(1));
        QTRY_COMPARE(pcsc->TransactionsEnded(), 1);
        QVERIFY(!dialog.findChild<QTimer*>("Timer1")->isActive());

        WhenShown(dialog, [&] {
            Record(dialog, second);
            QTest::keyClick(dialog.focusWidget(), Qt::Key_Escape);
        });
        dialog.Execute(card, false);
        QCOMPARE(first.challenge, QString::fromLatin1(kChallenge1));
        QCOMPARE(second.challenge, QString::fromLatin1(kChallenge2));
        QVERIFY(second.resp.isEmpty() && second.new1.isEmpty() && second.new2.isEmpty());
        QVERIFY(!first.waitCursor);
        QCOMPARE(pcsc->Sent().size(), std::size_t(2));
        QTRY_COMPARE(pcsc->TransactionsEnded(), 2);
    }

    // Catches: a keep-alive that does not reach the card while the dialog waits for the administrator
    // (another program, or the reader's power management, could then take the token).
    void keepAliveReachesTheCard()
    {
        pcsc->Expect(kGetChallenge, std::string(kChallenge1) + " 90 00");
        TPinUnblockCrDlg dialog;
        bool reached = false;
        int interval = 0;
        WhenShown(dialog, [&] {
            auto* timer = dialog.findChild<QTimer*>("Timer1");
            interval = timer->interval();
            const int before = pcsc->Calls(FakePcsc::Call::Status);
            reached = QTest::qWaitFor([&] { return pcsc->Calls(FakePcsc::Call::Status) > before; }, 5000);
        });
        dialog.Execute(card, false);
        QVERIFY(reached);
        QCOMPARE(interval, 1000);
        QTRY_COMPARE(pcsc->TransactionsEnded(), 1);
    }
    // Catches: a response or a PIN brought back by undo after the dialog emptied its field (the response
    // after a wrong answer, every field after a close).
    void undoNeverBringsACodeBack()
    {
        pcsc->Expect(kGetChallenge, std::string(kChallenge1) + " 90 00");
        pcsc->Expect(std::string(kExternalAuth) + " *", "63 C2");
        pcsc->Expect(kGetChallenge, std::string(kChallenge2) + " 90 00");
        TPinUnblockCrDlg dialog;
        TModalCatcher boxes(TModalCatcher::TCatch::MessageBoxes);
        QString response;
        WhenShown(dialog, [&] {
            auto* edit = dialog.findChild<QLineEdit*>("EdResp");
            TypeText(edit, "1122334455667788");
            TypeText(dialog.findChild<QLineEdit*>("EdNewPin1"), "1234");
            TypeText(dialog.findChild<QLineEdit*>("EdNewPin2"), "1234");
            dialog.findChild<QPushButton*>("OKBtn")->click();
            QTest::keySequence(edit, QKeySequence::Undo); // one step: the whole typing comes back or nothing
            response = HeldText(dialog, "EdResp");
        });
        dialog.Execute(card, false);
        VERIFY_CODE_FIELD(response, QString(), "EdResp after the wrong response and undo");
        for (const char* name : {"EdResp", "EdNewPin1", "EdNewPin2"}) {
            auto* edit = dialog.findChild<QLineEdit*>(name);
            edit->undo();
            VERIFY_CODE_FIELD(edit->text(), QString(), name);
        }
    }

    void typedCodesLeaveNoCopy_data()
    {
        QTest::addColumn<QString>("answer"); // the token's answer to the response; empty: cancelled
        QTest::newRow("unblocked") << "90 00";
        QTest::newRow("wrong response") << "63 C2";
        QTest::newRow("cancelled") << QString();
    }

    // Catches: a copy of the typed response (as the field's hex text or as bytes) or of the new PIN left in
    // memory, live or freed, once the dialog has closed; success, failure and cancel alike.
    void typedCodesLeaveNoCopy()
    {
        QFETCH(QString, answer);
        // The same response in three forms: the digits as typed, the first four groups as the
        // field shows them with spaces, and the eight bytes sent to the card. A leftover in one
        // form would not be found by a search for another.
        const memscan::TMasked typed = memscan::Mask("A73FC95B1E6D2084");
        const memscan::TMasked shown = memscan::Mask("A7 3F C9 5B");
        const memscan::TMasked bytes = memscan::Mask("\xA7\x3F\xC9\x5B\x1E\x6D\x20\x84");
        const memscan::TMasked pin = memscan::Mask("Hb5mTr9P");
        // Stands in for the usual fake, whose Sent() keeps the commands it was given and would
        // itself hold the response and the PIN. It picks its answer by the second command byte, so
        // it needs no script and can give the challenge again after a wrong response.
        memscan::TUnrecordedTransmit token(*pcsc, [&answer](const std::uint8_t* command, std::uint32_t) {
            switch (command[1]) {
            case 0x84: return std::string(kChallenge1) + " 90 00";
            case 0x82: return answer.toStdString();
            case 0xF2: return std::string("00 00 00 00 00 00 00 00 90 00");
            default: return std::string("90 00");
            }
        });
        // The inner block matters: dialog and card are destroyed while this provider is still set,
        // and only then is the previous one put back. The search further down therefore runs after
        // the dialog and its fields are gone.
        pcsc::IPcsc* previous = pcsc::SetProvider(&token);
        {
            TCardWithPin quiet;
            quiet.SetReader(kReader);
            TPinUnblockCrDlg dialog;
            TModalCatcher boxes(TModalCatcher::TCatch::MessageBoxes);
            WhenShown(dialog, [&] {
                for (const auto& [name, code] :
                     {std::pair{"EdResp", &typed}, std::pair{"EdNewPin1", &pin}, std::pair{"EdNewPin2", &pin}}) {
                    auto* edit = dialog.findChild<QLineEdit*>(name);
                    // Sent one character at a time, so the test does not build a plain string of
                    // the code that the search would then find.
                    for (std::size_t i = 0; i < code->Size(); ++i)
                        QTest::keyClick(edit, code->At(i));
                }
                // The "cancelled" row types all three codes as well, but they never go to the
                // card; their copies in the fields must vanish all the same.
                if (answer.isEmpty())
                    dialog.findChild<QPushButton*>("CancelBtn")->click();
                else
                    dialog.findChild<QPushButton*>("OKBtn")->click();
            });
            dialog.Execute(Borrowed(&quiet), true);
        }
        pcsc::SetProvider(previous);
        for (const auto& [code, prefix, what] : {std::tuple{&shown, shown.Size(), "the response as shown"},
                                                 std::tuple{&bytes, std::size_t(5), "the response"},
                                                 std::tuple{&typed, std::size_t(6), "the response as typed"},
                                                 std::tuple{&pin, std::size_t(5), "the PIN"}}) {
            const std::vector<std::string> hits = memscan::FindCopies(*code, prefix);
            // The message names the first hit and counts the others: three hits read "and 2 more".
            // The min() keeps the unsigned subtraction from wrapping when there are none, and the
            // check for empty keeps front() from being called on an empty vector.
            QVERIFY2(hits.empty(),
                     (std::string("a copy of ") + what + " at " + (hits.empty() ? std::string() : hits.front())
                      + " and " + std::to_string(hits.size() - std::min<std::size_t>(hits.size(), 1)) + " more")
                         .c_str());
        }
    }
};

// The class with Q_OBJECT is declared in this source file and not in a header, so the generated
// moc code has to be included after it.
QTEST_MAIN(TestPinUnblockCr)
#include "test_pinunblockcr.moc"
