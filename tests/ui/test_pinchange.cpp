// The three code dialogs (PIN change, unblock-code change, unblock with the unblock code) against the
// PC/SC fake: input checks, the card step and its messages, what is cleared and focused afterwards.
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <memory>

#include "card/SupportedCard.h"
#include "fakes/FakePcsc.h"
#include "fakes/MemoryScan.h"
#include "support/FakeKeyboard.h"
#include "support/ModalCatcher.h"
#include "support/PinDialogs.h"
#include "support/TokenRig.h"
#include "ui/PinChange.h"
#include "ui/PinUnblock.h"
#include "ui/PukChange.h"

namespace {

// Picks the dialog under test. It travels as a test data column, and Facts and MakeDialog turn it
// into the expected texts and the matching dialog object.
enum class EDlg { Pin, Puk, Unblock };

// What tells the dialogs apart in these tests: the command header and the texts.
struct TDlgFacts {
    // Five bytes in hex; the last, 10, is 16 in decimal, the length of the code bytes that follow.
    // Callers add the separating blank themselves.
    const char* header; // command header before the 16 code bytes
    // UTF-8 bytes rather than a QString, because cardAnswers_data also passes it to a "%s" row
    // name; comparisons convert it with fromUtf8.
    const char* caption;
    QString mismatch;
    QString tooShort;
    QString sameAsOld; // empty: no such test
    QString success;
    QString wrongTwoLeft;
    QString blocked;
};

// The tables are function statics, built on the first call and kept until the program ends, so
// callers may hold the returned reference for a whole test.
const TDlgFacts& Facts(EDlg dlg)
{
    static const TDlgFacts pin{"80 24 00 05 10",
                               "Изменение ПИН-кода",
                               "Новый ПИН-код и его подтверждение не совпадают\nПовторите, пожалуйста, ввод",
                               "Длина нового ПИН-кода не может быть меньше 4 символов",
                               "Новый и старый ПИН-код не должны совпадать",
                               "ПИН-код успешно изменен",
                               "Неправильный ПИН-код. Осталось попыток - 2",
                               "ПИН-код блокирован"};
    // The header differs from the PIN one only in the fourth byte, 06 instead of 05, so a dialog
    // that sends the other dialog's command fails to match.
    static const TDlgFacts puk{"80 24 00 06 10",
                               "Изменение кода разблокировки",
                               "Новый код разблокировки и его подтверждение не совпадают\nПовторите, пожалуйста, ввод",
                               "Длина нового кода разблокировки не может быть меньше 4 символов",
                               "Новый и старый код разблокировки не должны совпадать",
                               "Код разблокировки успешно изменен",
                               "Неправильный код разблокировки. Осталось попыток - 2",
                               "Код разблокировки блокирован"};
    // The texts here are mixed on purpose of the operation: the first field takes the unblock
    // code, so the wrong and blocked messages name that code, while the mismatch and length
    // messages name the new PIN.
    static const TDlgFacts unblock{"80 24 01 06 10",
                                   "Разблокировка",
                                   "Новый ПИН-код и его подтверждение не совпадают\nПовторите, пожалуйста, ввод",
                                   "Длина нового ПИН-кода не может быть меньше 4 символов",
                                   QString(),
                                   "Новый ПИН-код успешно установлен",
                                   "Неправильный код разблокировки. Осталось попыток - 2",
                                   "Код разблокировки блокирован"};
    // There is no default label, so a compiler that checks enum switches can report a new
    // enumerator left out here. The return after the switch covers Unblock and gives every path a
    // value.
    switch (dlg) {
    case EDlg::Pin: return pin;
    case EDlg::Puk: return puk;
    case EDlg::Unblock: break;
    }
    return unblock;
}

// The caller owns the dialog. Handing it out as TCodeDialog lets one test body drive all three
// kinds through the same object names and Execute.
std::unique_ptr<TCodeDialog> MakeDialog(EDlg dlg)
{
    switch (dlg) {
    case EDlg::Pin: return std::make_unique<TPinChangeDlg>();
    case EDlg::Puk: return std::make_unique<TPukChangeDlg>();
    case EDlg::Unblock: break;
    }
    return std::make_unique<TPinUnblockDlg>();
}

// The 16 code bytes of a command for two ASCII codes, padded with the base card's 00.
std::string AsciiCodeBytesHex(const QString& oldCode, const QString& newCode)
{
    fake::Bytes bytes;
    for (const QString& code : {oldCode, newCode}) {
        // Latin-1 gives one byte per character for ASCII, but it has no Cyrillic, so a row with
        // Cyrillic codes must supply its bytes itself.
        QByteArray ascii = code.toLatin1();
        // Pads to the fixed width of 8: "1234" becomes 31 32 33 34 00 00 00 00, and an empty code
        // becomes eight 00 bytes.
        ascii.resize(8, '\0');
        bytes.insert(bytes.end(), ascii.begin(), ascii.end());
    }
    return fake::ToHex(bytes);
}

// What the dialog showed and held when the inside of a run ended.
struct TAfter {
    QString old, new1, new2;
    QString focus;
    bool open = false;
};

} // namespace

// The macro specialises a Qt template, so it has to stand at global scope, outside the unnamed
// namespace. It makes EDlg usable with addColumn and QFETCH.
Q_DECLARE_METATYPE(EDlg)

class TestCodeDialogs : public QObject, private TTokenRig {
    Q_OBJECT

private:
    TFakeKeyboard keyboard;

    // Types the three codes, presses the OK button once and records the state that follows.
    TAfter TypeAndPress(TCodeDialog& dlg, const QString& old, const QString& new1, const QString& new2)
    {
        TAfter after;
        // The steps are handed over before Execute is called, because Execute returns only after
        // the run of the dialog is over. The lambda fills the local result by reference, which is
        // valid as it runs inside that call.
        WhenShown(dlg, [&] {
            TypeText(dlg.findChild<QLineEdit*>("EdOldPin"), old);
            TypeText(dlg.findChild<QLineEdit*>("EdNewPin1"), new1);
            TypeText(dlg.findChild<QLineEdit*>("EdNewPin2"), new2);
            dlg.findChild<QPushButton*>("OKBtn")->click();
            // The state is read right after the click, while the run is still going on: the fields
            // are emptied when the dialog closes, so reading them after Execute would show nothing
            // of what the press did.
            after.open = dlg.isVisible();
            after.old = HeldText(dlg, "EdOldPin");
            after.new1 = HeldText(dlg, "EdNewPin1");
            after.new2 = HeldText(dlg, "EdNewPin2");
            // With no focused widget the name stays empty, which then fails the comparison with a
            // field name instead of dereferencing null.
            after.focus = dlg.focusWidget() ? dlg.focusWidget()->objectName() : QString();
        });
        dlg.Execute(card);
        return after;
    }

private Q_SLOTS:
    // QtTest calls this before each data row, so every row gets a fresh start of the token and
    // Ctrl up, whatever key answers the row before had set.
    void init()
    {
        StartToken();
        keyboard.SetCtrl(false);
    }

    // Runs after a failed row too, where a failed QCOMPARE has left the test function early; that
    // is why the token is ended here and not at the end of each test.
    void cleanup() { EndToken(); }

    void inputChecks_data()
    {
        QTest::addColumn<EDlg>("dlg");
        QTest::addColumn<QString>("old");
        QTest::addColumn<QString>("new1");
        QTest::addColumn<QString>("new2");
        // The answers to successive reads of the Ctrl key, in order. One row gives two different
        // answers; the others give one.
        QTest::addColumn<QList<bool>>("ctrl");
        QTest::addColumn<QString>("message"); // mismatch / tooShort / sameAsOld / sent
        // True for the mismatch and sameAsOld rows and false for tooShort, where the typed text
        // stays. The sent rows don't use it, since the test returns before looking at the fields.
        QTest::addColumn<bool>("newEmptied");
        QTest::addColumn<QString>("codeBytes"); // the 16 code bytes sent; empty: the ASCII codes padded

        const QList<bool> up{false};
        const QList<bool> held{true};
        QTest::newRow("trailing blank in the confirmation") << EDlg::Pin << "1111"
                                                            << "1234"
                                                            << "1234 " << up << "mismatch" << true << QString();
        QTest::newRow("confirmation differs in letter case") << EDlg::Puk << "1111"
                                                             << "abcd"
                                                             << "ABCD" << up << "mismatch" << true << QString();
        // Ctrl lifts the length and sameness tests but not this one: a confirmation that differs
        // is refused either way.
        QTest::newRow("mismatch is checked even with Ctrl") << EDlg::Unblock << "1111"
                                                            << "12345"
                                                            << "1234" << held << "mismatch" << true << QString();
        QTest::newRow("three characters") << EDlg::Unblock << "11111111"
                                          << "123"
                                          << "123" << up << "tooShort" << false << QString();
        // Two empty fields are equal, so the mismatch test lets them pass and the length test,
        // with 0 characters, is the one that reports.
        QTest::newRow("both new fields empty") << EDlg::Pin << "1111"
                                               << ""
                                               << "" << up << "tooShort" << false << QString();
        // With Ctrl the minimum of four doesn't apply: "123" is sent as 31 32 33 followed by five
        // 00 bytes.
        QTest::newRow("three characters with Ctrl") << EDlg::Pin << "1111"
                                                    << "123"
                                                    << "123" << held << "sent" << false << QString();
        QTest::newRow("empty new code with Ctrl") << EDlg::Puk << "87654321"
                                                  << ""
                                                  << "" << held << "sent" << false << QString();
        // Four characters satisfy the length test, so the comparison with the current code is
        // reached.
        QTest::newRow("new PIN equals the current one") << EDlg::Pin << "1234"
                                                        << "1234"
                                                        << "1234" << up << "sameAsOld" << true << QString();
        QTest::newRow("new unblock code equals the current one")
            << EDlg::Puk << "12345678"
            << "12345678"
            << "12345678" << up << "sameAsOld" << true << QString();
        QTest::newRow("equal codes with Ctrl") << EDlg::Pin << "1234"
                                               << "1234"
                                               << "1234" << held << "sent" << false << QString();
        // The two fields hold different kinds of code here, so equality means nothing and the
        // command is sent even without Ctrl.
        QTest::newRow("unblock code equal to the new PIN") << EDlg::Unblock << "1234"
                                                           << "1234"
                                                           << "1234" << up << "sent" << false << QString();
        // Ctrl held for the length test but released for the next one: each test reads the key itself.
        QTest::newRow("Ctrl released between the tests")
            << EDlg::Pin << "123"
            << "123"
            << "123" << QList<bool>{true, false} << "sameAsOld" << true << QString();
        // The current code has no length test of its own. Left empty, it goes out as eight 00
        // bytes and the card decides.
        QTest::newRow("empty current code goes to the card") << EDlg::Unblock << ""
                                                             << "5678"
                                                             << "5678" << up << "sent" << false << QString();
        // The expected bytes are Windows-1251, one per character: the leading blank is 20 and "п"
        // is EF. Trimming would lose the 20, and UTF-8 would take two bytes for each Cyrillic
        // letter.
        QTest::newRow("blanks and Cyrillic are part of a code")
            << EDlg::Pin << " пин"
            << "Ключ 1"
            << "Ключ 1" << up << "sent" << false << "20 EF E8 ED 00 00 00 00 CA EB FE F7 20 31 00 00";
    }

    // Catches: a check made in the wrong order, skipped with Ctrl when it must not be (or not skipped),
    // the wrong fields emptied, or a code altered (trimmed, case-folded, re-encoded) on its way to the card.
    void inputChecks()
    {
        QFETCH(EDlg, dlg);
        QFETCH(QString, old);
        QFETCH(QString, new1);
        QFETCH(QString, new2);
        QFETCH(QList<bool>, ctrl);
        QFETCH(QString, message);
        QFETCH(bool, newEmptied);
        QFETCH(QString, codeBytes);
        keyboard.SetCtrl(std::deque<bool>(ctrl.begin(), ctrl.end()));
        const TDlgFacts& facts = Facts(dlg);
        const bool sent = message == QLatin1String("sent");
        // Only rows that should reach the card announce a command. For "1111" and "123" the code
        // part is 31 31 31 31 00 00 00 00 31 32 33 00 00 00 00 00.
        if (sent)
            pcsc->Expect(std::string(facts.header) + " "
                             + (codeBytes.isEmpty() ? AsciiCodeBytesHex(old, new1) : codeBytes.toStdString()),
                         "90 00");

        auto dialog = MakeDialog(dlg);
        // Has to exist before OK is pressed, as the message box comes up inside that press and
        // would otherwise wait for a user.
        TModalCatcher boxes(TModalCatcher::TCatch::MessageBoxes);
        const TAfter after = TypeAndPress(*dialog, old, new1, new2);

        // Exactly one box: a failed check must not be followed by the next check's message. The
        // size test also guards the first() below.
        QCOMPARE(boxes.Caught().size(), 1);
        const TCaughtModal& shown = boxes.Caught().first();
        QCOMPARE(shown.title, QString::fromUtf8(facts.caption));
        if (sent) {
            QCOMPARE(shown.text, facts.success);
            QCOMPARE(shown.icon, QMessageBox::Information);
            QVERIFY(!after.open);
            QCOMPARE(pcsc->TransactionsBegun(), 1);
            QCOMPARE(pcsc->TransactionsEnded(), 1);
            return;
        }
        // "sent" has returned above, so whatever is neither of the two words named here stands for
        // sameAsOld.
        const QString expected = message == QLatin1String("mismatch")   ? facts.mismatch
                                 : message == QLatin1String("tooShort") ? facts.tooShort
                                                                        : facts.sameAsOld;
        QCOMPARE(shown.text, expected);
        QCOMPARE(shown.icon, QMessageBox::Critical);
        QCOMPARE(shown.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QVERIFY(after.open);
        // The focus goes to the first new-code field for each of the three failed checks,
        // including tooShort, where the fields keep their text.
        QCOMPARE(after.focus, QStringLiteral("EdNewPin1"));
        // The current code survives every failed input check; only the new pair may be emptied.
        VERIFY_CODE_FIELD(after.old, old, "EdOldPin");
        VERIFY_CODE_FIELD(after.new1, newEmptied ? QString() : new1, "EdNewPin1");
        VERIFY_CODE_FIELD(after.new2, newEmptied ? QString() : new2, "EdNewPin2");
        // Input checks come before any contact with the card, so a refused input must not even
        // open a connection.
        QCOMPARE(pcsc->Calls(FakePcsc::Call::Connect), 0);
    }

    void cardAnswers_data()
    {
        QTest::addColumn<EDlg>("dlg");
        QTest::addColumn<QString>("sw");
        QTest::addColumn<QString>("message"); // success / wrong / blocked / literal text
        QTest::addColumn<bool>("oldEmptied");

        // Three answers for each of three dialogs give nine rows. The caption in the row name
        // keeps the names distinct.
        for (EDlg dlg : {EDlg::Pin, EDlg::Puk, EDlg::Unblock}) {
            const char* name = Facts(dlg).caption;
            QTest::addRow("%s: success", name) << dlg << "90 00"
                                               << "success" << false;
            // The last digit of 63 C2 carries the tries left, 2 here, which has to turn up in the
            // wrongTwoLeft text.
            QTest::addRow("%s: wrong code, two tries left", name) << dlg << "63 C2"
                                                                  << "wrong" << true;
            QTest::addRow("%s: blocked", name) << dlg << "69 83"
                                               << "blocked" << false;
        }
        // This status has a text of its own, while 6A 82 below falls back to a general message
        // with the status word in hex. Both rows carry the literal text in the message column.
        QTest::newRow("data not found") << EDlg::Pin << "6A 88"
                                        << "Требуемые данные не найдены" << false;
        QTest::newRow("other status") << EDlg::Puk << "6A 82"
                                      << "Ошибка работы с картой 6A82" << false;
    }

    // Catches: a failure reported as success, the wrong code name in the message, a field cleared on a
    // failure other than a wrong code, or a transaction left open after the card step.
    void cardAnswers()
    {
        QFETCH(EDlg, dlg);
        QFETCH(QString, sw);
        QFETCH(QString, message);
        QFETCH(bool, oldEmptied);
        const TDlgFacts& facts = Facts(dlg);
        // The star leaves the code bytes open, since inputChecks already pins them down; here only
        // the header and the answer matter.
        pcsc->Expect(std::string(facts.header) + " *", sw.toStdString());

        auto dialog = MakeDialog(dlg);
        TModalCatcher boxes(TModalCatcher::TCatch::MessageBoxes);
        // These codes pass every input check with Ctrl up: the confirmation matches, the length is
        // 4 and the new code differs from the old. The card's answer alone decides the outcome.
        const TAfter after = TypeAndPress(*dialog, "1111", "2222", "2222");

        QCOMPARE(boxes.Caught().size(), 1);
        const TCaughtModal& shown = boxes.Caught().first();
        const bool success = message == QLatin1String("success");
        const QString expected = success                               ? facts.success
                                 : message == QLatin1String("wrong")   ? facts.wrongTwoLeft
                                 : message == QLatin1String("blocked") ? facts.blocked
                                                                       : message;
        QCOMPARE(shown.text, expected);
        QCOMPARE(shown.icon, success ? QMessageBox::Information : QMessageBox::Critical);
        QCOMPARE(after.open, !success);
        QCOMPARE(pcsc->TransactionsBegun(), 1);
        // The transaction must be closed on the failing answers as well as on success.
        QCOMPARE(pcsc->TransactionsEnded(), 1);
        if (success)
            return;
        // Only a wrong current code empties its field. The new code and its confirmation stay, so
        // just the first field has to be typed again.
        VERIFY_CODE_FIELD(after.old, oldEmptied ? QString() : QStringLiteral("1111"), "EdOldPin");
        VERIFY_CODE_FIELD(after.new1, QStringLiteral("2222"), "EdNewPin1");
        VERIFY_CODE_FIELD(after.new2, QStringLiteral("2222"), "EdNewPin2");
        if (oldEmptied)
            QCOMPARE(after.focus, QStringLiteral("EdOldPin"));
    }

    // Catches: a connection failure, or a transaction the service refused, that loses the card's error
    // text, touches the fields, closes the dialog, or still sends a command (a code outside a transaction).
    void connectFailure_data()
    {
        QTest::addColumn<bool>("connects");
        QTest::newRow("no token") << false;
        QTest::newRow("transaction refused") << true;
    }
    void connectFailure()
    {
        QFETCH(bool, connects);
        // The two rows fail at different steps: with the card removed the connection itself fails,
        // otherwise it succeeds and the transaction is refused.
        if (connects)
            pcsc->FailAlways(FakePcsc::Call::BeginTransaction, pcsc::kWRemovedCard);
        else
            pcsc->RemoveCard(kReader);
        TPinUnblockDlg dialog;
        TModalCatcher boxes(TModalCatcher::TCatch::MessageBoxes);
        const TAfter after = TypeAndPress(dialog, "1111", "2222", "2222");

        QCOMPARE(boxes.Caught().size(), 1);
        const QString prefix = QStringLiteral("Ошибка работы к носителем\n");
        const QString text = boxes.Caught().first().text;
        QVERIFY2(text.startsWith(prefix), qPrintable(text));
        QCOMPARE(text.mid(prefix.size()), QString::fromUtf8(card->GetErrorText()));
        // Without this, an empty error text would satisfy the comparison above.
        QVERIFY(text.size() > prefix.size());
        QCOMPARE(boxes.Caught().first().icon, QMessageBox::Critical);
        QVERIFY(after.open);
        VERIFY_CODE_FIELD(after.old, QStringLiteral("1111"), "EdOldPin");
        VERIFY_CODE_FIELD(after.new1, QStringLiteral("2222"), "EdNewPin1");
        // A refused attempt still counts as a call, hence 1 when the connection worked. No
        // matching end may follow, because no transaction was opened.
        QCOMPARE(pcsc->Calls(FakePcsc::Call::BeginTransaction), connects ? 1 : 0);
        QCOMPARE(pcsc->Calls(FakePcsc::Call::EndTransaction), 0);
        QCOMPARE(pcsc->Calls(FakePcsc::Call::Transmit), 0);
        // FailAlways stays in force until cleared, so it is lifted before cleanup ends the token.
        pcsc->ClearFailures();
    }

    // Catches: an operation that fails before any command reaches the token (status word still 0)
    // reported as a success and the dialog closed.
    void failureWithoutStatusWord()
    {
        // Overrides the PIN step to fail without sending anything, so the dialog gets a false
        // result and no status word to explain it.
        struct TSilentFailure : TCardWithPin {
            bool ChangePin(const std::string&, const std::string&) override { return false; }
        } silent;
        silent.SetReader(kReader);
        TPinChangeDlg dialog;
        TModalCatcher boxes(TModalCatcher::TCatch::MessageBoxes);
        bool open = false;
        // TypeAndPress isn't used because it runs the dialog with the rig's card; this run needs
        // the failing one.
        WhenShown(dialog, [&] {
            TypeText(dialog.findChild<QLineEdit*>("EdOldPin"), "1111");
            TypeText(dialog.findChild<QLineEdit*>("EdNewPin1"), "2222");
            TypeText(dialog.findChild<QLineEdit*>("EdNewPin2"), "2222");
            dialog.findChild<QPushButton*>("OKBtn")->click();
            open = dialog.isVisible();
        });
        // Borrowed is given the address of a stack object, so silent must outlive the run. It is
        // declared before the dialog and therefore destroyed after it.
        QCOMPARE(dialog.Execute(Borrowed(&silent)), int(QDialog::Rejected));
        QVERIFY(open);
        QCOMPARE(boxes.Caught().size(), 1);
        QCOMPARE(boxes.Caught().first().text, QStringLiteral("Ошибка работы с картой, проблема подключения"));
        // Compares the two counts instead of fixing them at 1: what matters is that whatever was
        // begun has been ended.
        QCOMPARE(pcsc->TransactionsBegun(), pcsc->TransactionsEnded());
    }

    // Catches: codes surviving a close (seen at the next opening) or a next opening whose focus is not
    // in the first field; and a close that sends anything to the card.
    void nextExecuteStartsEmpty()
    {
        pcsc->Expect("80 24 00 05 10 *", "90 00");
        TPinChangeDlg dialog;
        TModalCatcher boxes(TModalCatcher::TCatch::MessageBoxes);
        TypeAndPress(dialog, "1111", "2222", "2222");
        QCOMPARE(boxes.Caught().size(), 1);

        // The same dialog object is opened twice more: the first opening follows a close by
        // success, the second a close by Escape with "9999" still typed.
        for (int opening = 0; opening < 2; ++opening) {
            TAfter seen;
            WhenShown(dialog, [&] {
                seen.old = HeldText(dialog, "EdOldPin");
                seen.new1 = HeldText(dialog, "EdNewPin1");
                seen.new2 = HeldText(dialog, "EdNewPin2");
                seen.focus = dialog.focusWidget() ? dialog.focusWidget()->objectName() : QString();
                TypeText(dialog.findChild<QLineEdit*>("EdOldPin"), "9999");
                QTest::keyClick(dialog.focusWidget(), Qt::Key_Escape);
                seen.open = dialog.isVisible();
            });
            QCOMPARE(dialog.Execute(card), int(QDialog::Rejected));
            QVERIFY(seen.old.isEmpty() && seen.new1.isEmpty() && seen.new2.isEmpty());
            QCOMPARE(seen.focus, QStringLiteral("EdOldPin"));
            QVERIFY(!seen.open);
            // Checks the field directly after the close, so emptying it only at the next opening
            // would not be enough.
            VERIFY_CODE_FIELD(dialog.findChild<QLineEdit*>("EdOldPin")->text(), QString(), "EdOldPin after close");
        }
        // The single command belongs to the change at the top; neither the openings nor the
        // Escapes may add one.
        QCOMPARE(pcsc->Calls(FakePcsc::Call::Transmit), 1);
    }

    // Catches: a character the token's code page lacks slipping into a code (it would reach the card as
    // '?'), or a code field longer than 8 characters.
    void onlyCodePageCharactersAreTyped()
    {
        TPinChangeDlg dialog;
        auto* edit = dialog.findChild<QLineEdit*>("EdOldPin");
        // The euro sign and "ж" exist in the code page and stay. The emoji is two UTF-16 units in
        // a QString, and both must be dropped.
        TypeText(edit, QStringLiteral("a€ж中😀b"));
        VERIFY_CODE_FIELD(edit->text(), QStringLiteral("a€жb"), "typed");
        edit->clear();
        QGuiApplication::clipboard()->setText(QStringLiteral("ab中"));
        edit->paste();
        // One unsuitable character rejects the whole paste: "ab" isn't kept, unlike with typing,
        // where only the bad characters are lost.
        VERIFY_CODE_FIELD(edit->text(), QString(), "pasted");
        TypeText(edit, QStringLiteral("123456789"));
        QCOMPARE(edit->text().size(), 8);
        QCOMPARE(edit->echoMode(), QLineEdit::Password);
    }

    // Catches: a code leaving a code field through the clipboard (shortcuts, the edit's own commands)
    // or the selection buffer.
    void codesNeverReachTheClipboard()
    {
        TPukChangeDlg dialog;
        dialog.show();
        // A known text on the clipboard tells "left alone" apart from both "code copied" and
        // "emptied".
        const QString sentinel = QStringLiteral("nothing copied");
        for (const char* name : {"EdOldPin", "EdNewPin1", "EdNewPin2"}) {
            auto* edit = dialog.findChild<QLineEdit*>(name);
            TypeText(edit, QStringLiteral("s3cr"));
            QGuiApplication::clipboard()->setText(sentinel);
            // Only some platforms, such as X11, have a selection buffer. There, merely selecting
            // text can publish it, so it gets the sentinel before selectAll.
            if (QGuiApplication::clipboard()->supportsSelection())
                QGuiApplication::clipboard()->setText(sentinel, QClipboard::Selection);
            edit->selectAll();
            QTest::keySequence(edit, QKeySequence::Copy);
            QTest::keyClick(edit, Qt::Key_Insert, Qt::ControlModifier);
            edit->copy();
            QTest::keySequence(edit, QKeySequence::Cut);
            QCOMPARE(QGuiApplication::clipboard()->text(), sentinel);
            if (QGuiApplication::clipboard()->supportsSelection())
                QCOMPARE(QGuiApplication::clipboard()->text(QClipboard::Selection), sentinel);
            // A refused cut must leave the text in place as well; otherwise the code would be lost
            // without reaching the clipboard.
            VERIFY_CODE_FIELD(edit->text(), QStringLiteral("s3cr"), name);
        }
    }
    void typedCodesLeaveNoCopy_data()
    {
        QTest::addColumn<EDlg>("dlg");
        QTest::addColumn<QString>("answer"); // the token's answer to the code command; empty: cancelled
        QTest::newRow("PIN changed") << EDlg::Pin << "90 00";
        QTest::newRow("wrong PIN") << EDlg::Pin << "63 C2";
        QTest::newRow("unblock code change cancelled") << EDlg::Puk << QString();
        QTest::newRow("unblock, blocked") << EDlg::Unblock << "69 83";
    }

    // Catches: a copy of a typed code left in memory, live or freed, once the dialog has closed: the field's
    // text or its undo history, a QString/QByteArray/std::string made from it on the way to the command,
    // the command buffer. Success, failure and cancel alike.
    void typedCodesLeaveNoCopy()
    {
        QFETCH(EDlg, dlg);
        QFETCH(QString, answer);
        // The codes are kept masked and handed out one character at a time, so that the test's own
        // reference doesn't turn up in the scan.
        const memscan::TMasked old = memscan::Mask("Zq7vWx3K");
        const memscan::TMasked fresh = memscan::Mask("Hb5mTr9P");
        // The second command byte is 24 in all three dialog headers, so that command gets the
        // row's answer and any other gets success.
        memscan::TUnrecordedTransmit token(*pcsc, [&answer](const std::uint8_t* command, std::uint32_t) {
            return command[1] == 0x24 ? answer.toStdString() : std::string("90 00");
        });
        // Swaps the provider for this run only. No check macro stands between here and the
        // restore, since a failing one would return early and leave a pointer to the dead local
        // token.
        pcsc::IPcsc* previous = pcsc::SetProvider(&token);
        {
            // The card, dialog and box catcher live in this inner block, so they are destroyed
            // before the scan, which then also covers memory they have freed.
            TCardWithPin quiet;
            quiet.SetReader(kReader);
            const std::unique_ptr<TCodeDialog> dialog = MakeDialog(dlg);
            TModalCatcher boxes(TModalCatcher::TCatch::MessageBoxes);
            WhenShown(*dialog, [&] {
                for (const auto& [name, code] :
                     {std::pair{"EdOldPin", &old}, std::pair{"EdNewPin1", &fresh}, std::pair{"EdNewPin2", &fresh}}) {
                    auto* edit = dialog->findChild<QLineEdit*>(name);
                    // Keys are sent one by one because TypeText would need the code as a whole
                    // string, and that copy could be found by the scan.
                    for (std::size_t i = 0; i < code->Size(); ++i)
                        QTest::keyClick(edit, code->At(i));
                }
                if (answer.isEmpty())
                    dialog->findChild<QPushButton*>("CancelBtn")->click();
                else
                    dialog->findChild<QPushButton*>("OKBtn")->click();
            });
            dialog->Execute(Borrowed(&quiet));
        }
        pcsc::SetProvider(previous);
        for (const auto& [code, what] : {std::pair{&old, "the existing code"}, std::pair{&fresh, "the new code"}}) {
            const std::vector<std::string> hits = memscan::FindCopies(*code, 5);
            // Names the first hit and counts the rest: three hits give "and 2 more". The min keeps
            // the unsigned subtraction at 0 for an empty list instead of wrapping.
            QVERIFY2(hits.empty(),
                     (std::string("a copy of ") + what + " at " + (hits.empty() ? std::string() : hits.front())
                      + " and " + std::to_string(hits.size() - std::min<std::size_t>(hits.size(), 1)) + " more")
                         .c_str());
        }
    }
};

// The dialogs are widgets and need a full application object, which this macro creates.
QTEST_MAIN(TestCodeDialogs)
#include "test_pinchange.moc"
