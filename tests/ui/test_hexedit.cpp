// THexEdit as a user meets it: typing, editing keys, paste/cut/clear by shortcut and by context menu,
// and the conversion between text and bytes.
#include "ui/Hexedit.h"

#include <QAction>
#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <array>
#include <memory>
#include <vector>

using Bytes = std::vector<std::uint8_t>;
Q_DECLARE_METATYPE(Bytes)

// One key press with the text that comes with it.
struct Press {
    Qt::Key key;
    QString text;
    Qt::KeyboardModifiers mods = Qt::NoModifier;
};
using Presses = QList<Press>;
Q_DECLARE_METATYPE(Press)
Q_DECLARE_METATYPE(Presses)

namespace {

constexpr auto kCtrl = Qt::ControlModifier;
constexpr auto kShift = Qt::ShiftModifier;
constexpr auto kMeta = Qt::MetaModifier;

// Editing keys with the texts an X server sends with them (the xcb platform passes them on).
const Press kDelete{Qt::Key_Delete, QStringLiteral("\x7f")};
const Press kBackspace{Qt::Key_Backspace, QStringLiteral("\b")};
const Press kReturn{Qt::Key_Return, QStringLiteral("\r")};
const Press kEscape{Qt::Key_Escape, QStringLiteral("\x1b")};
const Press kTab{Qt::Key_Tab, QStringLiteral("\t")};
const Press kLeft{Qt::Key_Left, {}};
const Press kRight{Qt::Key_Right, {}};
const Press kHome{Qt::Key_Home, {}};
const Press kEnd{Qt::Key_End, {}};

Press Ctrl(Press p)
{
    p.mods |= kCtrl;
    return p;
}
Press Shift(Press p)
{
    p.mods |= kShift;
    return p;
}
// Ctrl+letter sends the letter's control character.
Press CtrlLetter(char letter) { return {Qt::Key(Qt::Key_A + (letter - 'a')), QChar(letter - 'a' + 1), kCtrl}; }

// Plain typing of digits, letters and blanks.
Presses Typing(const char* chars)
{
    Presses out;
    for (const char* c = chars; *c; ++c)
        out.append({Qt::Key(QChar(*c).toUpper().unicode()), QString(QLatin1Char(*c))});
    return out;
}

void Send(QWidget* w, const Presses& presses)
{
    for (const Press& p : presses)
        QTest::sendKeyEvent(QTest::Click, w, p.key, p.text, p.mods);
}

// A fixed field of `pairs` zero pairs, as the challenge field is after SetBytes.
std::unique_ptr<THexEdit> FixedField(int pairs, bool readOnly = false)
{
    auto e = std::make_unique<THexEdit>();
    e->SetFixed(true);
    const Bytes zeros(static_cast<std::size_t>(pairs), 0);
    e->SetBytes(zeros.data(), pairs);
    e->setReadOnly(readOnly);
    return e;
}

void TriggerMenu(THexEdit& e, const char* name)
{
    std::unique_ptr<QMenu> menu(e.CreateHexContextMenu());
    auto* action = menu->findChild<QAction*>(QLatin1String(name));
    QVERIFY2(action != nullptr, name);
    if (action->isEnabled())
        action->trigger();
}

// The edit command routes a user has: shortcuts and the context menu.
enum class Route { CtrlV, ShiftInsert, MenuPaste, CtrlX, ShiftDelete, MenuCut, MenuDelete, DeleteKey };

void Run(THexEdit& e, Route r)
{
    switch (r) {
    case Route::CtrlV: Send(&e, {CtrlLetter('v')}); break;
    case Route::ShiftInsert: Send(&e, {Shift({Qt::Key_Insert, {}})}); break;
    case Route::MenuPaste: TriggerMenu(e, "edit-paste"); break;
    case Route::CtrlX: Send(&e, {CtrlLetter('x')}); break;
    case Route::ShiftDelete: Send(&e, {Shift(kDelete)}); break;
    case Route::MenuCut: TriggerMenu(e, "edit-cut"); break;
    case Route::MenuDelete: TriggerMenu(e, "edit-delete"); break;
    case Route::DeleteKey: Send(&e, {kDelete}); break;
    }
}

} // namespace

class TestHexEdit : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void setBytesShowsUpperCasePairs_data();
    void setBytesShowsUpperCasePairs();
    void getBytesParsesGroups_data();
    void getBytesParsesGroups();
    void getBytesNeverWritesPastBuffer();
    void freeModeTyping_data();
    void freeModeTyping();
    void freeModeEditingKeys_data();
    void freeModeEditingKeys();
    void fixedModeKeys_data();
    void fixedModeKeys();
    void modifiersLetNothingMoreIn_data();
    void modifiersLetNothingMoreIn();
    void dialogKeysReachTheDialog();
    void pasteByEveryRoute_data();
    void pasteByEveryRoute();
    void cutAndClearByEveryRoute_data();
    void cutAndClearByEveryRoute();
    void readOnlyFixedFieldStillCopies();
};

// Catches: lower-case digits, a trailing blank, and program text cut by the maximum length.
void TestHexEdit::setBytesShowsUpperCasePairs_data()
{
    QTest::addColumn<Bytes>("bytes");
    QTest::addColumn<int>("maxLength");
    QTest::addColumn<QString>("text");
    QTest::newRow("two bytes") << Bytes{0x0A, 0xFF} << 32767 << "0A FF";
    QTest::newRow("none") << Bytes{} << 32767 << "";
    QTest::newRow("beyond the length limit") << Bytes{1, 2, 3, 4} << 5 << "01 02 03 04";
}

void TestHexEdit::setBytesShowsUpperCasePairs()
{
    QFETCH(Bytes, bytes);
    QFETCH(int, maxLength);
    QFETCH(QString, text);
    THexEdit e;
    e.setText(QStringLiteral("junk"));
    e.setMaxLength(maxLength);
    QSignalSpy changed(&e, &QLineEdit::textChanged);
    e.SetBytes(bytes.data(), static_cast<int>(bytes.size()));
    QCOMPARE(e.text(), text);
    QCOMPARE(e.ByteCount(), static_cast<int>(bytes.size()));
    QCOMPARE(changed.count(), 1);
}

// Catches: wrong blank collapsing, a one-digit group refused, a long group accepted, hex-only checks
// that the field never made (non-hex groups are valued by the digit arithmetic).
void TestHexEdit::getBytesParsesGroups_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<Bytes>("bytes");
    QTest::newRow("empty") << "" << Bytes{};
    QTest::newRow("blanks only") << "    " << Bytes{};
    QTest::newRow("three-character group") << "12 345" << Bytes{};
    QTest::newRow("bad group after good ones") << "12 34 567 89" << Bytes{};
    QTest::newRow("runs of blanks, lower case") << "  a  B " << Bytes{0x0A, 0x0B};
    QTest::newRow("one-character group") << "12 3" << Bytes{0x12, 0x03};
    QTest::newRow("eight zero bytes") << "00 00 00 00 00 00 00 00" << Bytes(8, 0);
    QTest::newRow("not hex") << "1G ZZ" << Bytes{0x20, 0x33};
}

void TestHexEdit::getBytesParsesGroups()
{
    QFETCH(QString, text);
    QFETCH(Bytes, bytes);
    THexEdit e;
    e.setText(text);
    std::uint8_t buf[32] = {};
    std::uint8_t n = 99;
    e.GetBytes(buf, n);
    QCOMPARE(Bytes(buf, buf + n), bytes);
}

// Catches: a text with more groups than the caller's buffer overrunning it.
void TestHexEdit::getBytesNeverWritesPastBuffer()
{
    THexEdit e;
    e.setText(QStringLiteral("01 02 03 04 05"));
    std::array<std::uint8_t, 8> buf;
    buf.fill(0xEE);
    std::uint8_t n = 99;
    e.GetBytes(buf.data(), 4, n);
    QCOMPARE(n, std::uint8_t(0));
    for (std::size_t i = 4; i < buf.size(); ++i)
        QCOMPARE(buf[i], std::uint8_t(0xEE));
    e.GetBytes(buf.data(), 5, n);
    QCOMPARE(Bytes(buf.begin(), buf.begin() + n), (Bytes{1, 2, 3, 4, 5}));
}

// Catches: letters not upper-cased, non-hex characters let through, the automatic blank missing, added
// in the middle or doubled, the length limit refusing the blank, and textChanged missing the blank.
void TestHexEdit::freeModeTyping_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<int>("caret");
    QTest::addColumn<int>("maxLength");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("text");
    QTest::newRow("blank after a pair") << "" << 0 << 23 << "123"
                                        << "12 3";
    QTest::newRow("non-hex refused") << "" << 0 << 23 << "g-z!"
                                     << "";
    QTest::newRow("upper-cased") << "" << 0 << 23 << "a"
                                 << "A";
    QTest::newRow("typed blank not doubled") << "" << 0 << 23 << "12 3"
                                             << "12 3";
    QTest::newRow("middle of the text") << "12 34" << 2 << 23 << "5"
                                        << "125 34";
    QTest::newRow("backspace deletes") << "12 3" << 4 << 23 << "\b\b"
                                       << "12";
    QTest::newRow("limit: blank added, digit refused") << "00 00 00 00 00 00 00 00" << 23 << 23 << "1"
                                                       << "00 00 00 00 00 00 00 00 ";
    QTest::newRow("limit reached while typing") << "00 00 00 00 00 00 00 0" << 22 << 23 << "12"
                                                << "00 00 00 00 00 00 00 01 ";
}

void TestHexEdit::freeModeTyping()
{
    QFETCH(QString, start);
    QFETCH(int, caret);
    QFETCH(int, maxLength);
    QFETCH(QString, typed);
    QFETCH(QString, text);
    THexEdit e;
    e.setMaxLength(maxLength);
    e.setText(start);
    e.setCursorPosition(caret);
    QSignalSpy changed(&e, &QLineEdit::textChanged);
    QTest::keyClicks(&e, typed);
    QCOMPARE(e.text(), text);
    if (text != start)
        QCOMPARE(changed.last().at(0).toString(), text);
}

// Catches: an editing key of free mode lost because the text it carries ("\x7f" with Delete, "\b" with
// Backspace, control characters with Ctrl) is taken for a typed character, typing that an undo can no
// longer take back, and the base control's redo leaving a selection or caret outside the text, which
// mangles the next key.
void TestHexEdit::freeModeEditingKeys_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<int>("selStart");
    QTest::addColumn<int>("selLen");
    QTest::addColumn<Presses>("keys");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("caret");
    const QString t = QStringLiteral("12 34");
    QTest::newRow("Delete") << t << 0 << 0 << Presses{kDelete} << "2 34" << 0;
    QTest::newRow("Delete, selection") << t << 1 << 3 << Presses{kDelete} << "14" << 1;
    QTest::newRow("Backspace") << t << 5 << 0 << Presses{kBackspace} << "12 3" << 4;
    QTest::newRow("Ctrl+Backspace") << t << 5 << 0 << Presses{Ctrl(kBackspace)} << "12 " << 3;
    QTest::newRow("Ctrl+Delete") << t << 0 << 0 << Presses{Ctrl(kDelete)} << "34" << 0;
    QTest::newRow("arrows, Delete") << t << 5 << 0 << Presses{kLeft, kLeft, kRight, kLeft, kDelete} << "12 4" << 3;
    QTest::newRow("Shift+Home, Delete") << t << 4 << 0 << Presses{Shift(kHome), kDelete} << "4" << 0;
    QTest::newRow("Home, Shift+End, Backspace") << t << 2 << 0 << Presses{kHome, Shift(kEnd), kBackspace} << "" << 0;
    QTest::newRow("End, Shift+Left, typing")
        << t << 0 << 0 << Presses{kEnd, Shift(kLeft)} + Typing("f") << "12 3F" << 5;
    QTest::newRow("Ctrl+A, typing") << t << 5 << 0 << Presses{CtrlLetter('a')} + Typing("5") << "5" << 1;
    QTest::newRow("Ctrl+Z after typing") << "" << 0 << 0 << Typing("1234") + Presses{CtrlLetter('z')} << "" << 0;
    QTest::newRow("Return, Esc, Tab") << t << 2 << 0 << Presses{kReturn, kEscape, kTab} << t << 2;
    QTest::newRow("redo of a replaced backward selection")
        << "" << 0 << 0
        << Typing("00000") + Presses{kHome, kRight, kRight, Shift(kLeft)} + Typing("1000")
               + Presses{CtrlLetter('z'), Shift(CtrlLetter('z'))} + Typing("b")
        << "01000B 00 0" << 6;
    QTest::newRow("redo of a Delete") << t << 0 << 0
                                      << Presses{kDelete, kEnd} + Typing("5")
                                             + Presses{CtrlLetter('z'), CtrlLetter('z'), Shift(CtrlLetter('z')),
                                                       kBackspace}
                                      << "2 3" << 3;
}

void TestHexEdit::freeModeEditingKeys()
{
    QFETCH(QString, start);
    QFETCH(int, selStart);
    QFETCH(int, selLen);
    QFETCH(Presses, keys);
    QFETCH(QString, text);
    QFETCH(int, caret);
    THexEdit e;
    e.setMaxLength(23);
    e.setText(start);
    e.setSelection(selStart, selLen);
    Send(&e, keys);
    QCOMPARE(e.text(), text);
    QCOMPARE(e.cursorPosition(), caret);
}

// Catches: overwrite at the wrong place, caret not jumping the blanks or running past the layout,
// Backspace deleting, Delete and word-deletion keys changing a fixed layout (with the texts they carry),
// a read-only field typed into, an unset layout (ByteCount 0) accepting input, a selection not
// collapsed to its start, the caret keys lost.
void TestHexEdit::fixedModeKeys_data()
{
    QTest::addColumn<QString>("start"); // empty: three zero pairs set by SetBytes
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<int>("selStart");
    QTest::addColumn<int>("selLen");
    QTest::addColumn<Presses>("keys");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("caret");
    const QString z = QStringLiteral("00 00 00");
    QTest::newRow("F at 1") << "" << false << 1 << 0 << Typing("f") << "0F 00 00" << 3;
    QTest::newRow("F at blank 2") << "" << false << 2 << 0 << Typing("F") << z << 3;
    QTest::newRow("E at last digit") << "" << false << 7 << 0 << Typing("E") << "00 00 0E" << 8;
    QTest::newRow("at the end") << "" << false << 8 << 0 << Typing("1") << z << 8;
    QTest::newRow("a upper-cased") << "" << false << 0 << 0 << Typing("a") << "A0 00 00" << 1;
    QTest::newRow("g discarded") << "" << false << 4 << 0 << Typing("g") << z << 4;
    QTest::newRow("blank moves on") << "" << false << 0 << 0 << Typing(" ") << z << 1;
    QTest::newRow("typing runs over the layout") << "" << false << 0 << 0 << Typing("123456789") << "12 34 56" << 8;
    QTest::newRow("selection collapses") << "" << false << 3 << 2 << Typing("F") << "00 F0 00" << 4;
    QTest::newRow("backspace at 3") << "" << false << 3 << 0 << Presses{kBackspace} << z << 1;
    QTest::newRow("backspace at 4") << "" << false << 4 << 0 << Presses{kBackspace} << z << 3;
    QTest::newRow("backspace at 0") << "" << false << 0 << 0 << Presses{kBackspace} << z << 0;
    QTest::newRow("shift+backspace") << "" << false << 3 << 0 << Presses{Shift(kBackspace)} << z << 1;
    QTest::newRow("delete") << "" << false << 0 << 0 << Presses{kDelete} << z << 0;
    QTest::newRow("delete, selection") << "" << false << 0 << 5 << Presses{kDelete} << z << 5;
    QTest::newRow("ctrl+delete") << "" << false << 0 << 0 << Presses{Ctrl(kDelete)} << z << 0;
    QTest::newRow("ctrl+backspace") << "" << false << 4 << 0 << Presses{Ctrl(kBackspace)} << z << 4;
    QTest::newRow("caret keys") << "" << false << 4 << 0 << Presses{kHome, kRight, kRight, kRight} + Typing("1")
                                << "00 10 00" << 4;
    QTest::newRow("shift+end, typing") << "" << false << 3 << 0 << Presses{Shift(kEnd)} + Typing("1") << "00 10 00"
                                       << 4;
    QTest::newRow("Return, Esc, Tab") << "" << false << 1 << 0 << Presses{kReturn, kEscape, kTab} << z << 1;
    QTest::newRow("read-only typing") << "" << true << 1 << 0 << Typing("F") << z << 1;
    QTest::newRow("read-only backspace") << "" << true << 3 << 0 << Presses{kBackspace} << z << 1;
    QTest::newRow("no layout yet") << "00 00" << false << 0 << 0 << Typing("1") << "00 00" << 0;
}

void TestHexEdit::fixedModeKeys()
{
    QFETCH(QString, start);
    QFETCH(bool, readOnly);
    QFETCH(int, selStart);
    QFETCH(int, selLen);
    QFETCH(Presses, keys);
    QFETCH(QString, text);
    QFETCH(int, caret);
    auto e = FixedField(3, readOnly);
    if (!start.isEmpty()) {
        e = std::make_unique<THexEdit>();
        e->SetFixed(true);
        e->setText(start);
    }
    e->setSelection(selStart, selLen);
    Send(e.get(), keys);
    QCOMPARE(e->text(), text);
    QCOMPARE(e->cursorPosition(), caret);
}

// Catches: a key with modifiers getting in what plain typing would refuse (Meta+g, AltGr symbols,
// formatting characters typed with Ctrl+Shift), or getting in a way plain typing does not (inserted
// into a fixed layout instead of overwriting it), and a multi-character text slipping through whole.
void TestHexEdit::modifiersLetNothingMoreIn_data()
{
    QTest::addColumn<bool>("fixed");
    QTest::addColumn<Press>("key");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("caret");
    const QString t = QStringLiteral("12 34 56");
    QTest::newRow("free, Meta+g") << false << Press{Qt::Key_G, "g", kMeta} << t << 0;
    QTest::newRow("free, Meta+a types as a does") << false << Press{Qt::Key_A, "a", kMeta} << "A12 34 56" << 1;
    QTest::newRow("free, Ctrl+Shift ZWNJ") << false << Press{Qt::Key_unknown, QChar(0x200C), kCtrl | kShift} << t << 0;
    QTest::newRow("free, AltGr symbol") << false << Press{Qt::Key_E, QChar(0x20AC), kCtrl | Qt::AltModifier} << t << 0;
    QTest::newRow("free, Ctrl+1") << false << Press{Qt::Key_1, "1", kCtrl} << t << 0;
    QTest::newRow("free, Ctrl+F") << false << CtrlLetter('f') << t << 0;
    QTest::newRow("free, keypad digit") << false << Press{Qt::Key_7, "7", Qt::KeypadModifier} << "712 34 56" << 1;
    QTest::newRow("free, several characters") << false << Press{Qt::Key_unknown, "ag\b"} << "A12 34 56" << 1;
    QTest::newRow("fixed, Meta+z") << true << Press{Qt::Key_Z, "z", kMeta} << t << 0;
    QTest::newRow("fixed, Meta+a overwrites") << true << Press{Qt::Key_A, "a", kMeta} << "A2 34 56" << 1;
    QTest::newRow("fixed, Ctrl+Shift ZWNJ") << true << Press{Qt::Key_unknown, QChar(0x200C), kCtrl | kShift} << t << 0;
    QTest::newRow("fixed, Ctrl+F") << true << CtrlLetter('f') << t << 0;
    QTest::newRow("fixed, several characters") << true << Press{Qt::Key_unknown, "ag\b"} << "A2 34 56" << 1;
}

void TestHexEdit::modifiersLetNothingMoreIn()
{
    QFETCH(bool, fixed);
    QFETCH(Press, key);
    QFETCH(QString, text);
    QFETCH(int, caret);
    THexEdit e;
    e.SetFixed(fixed);
    const std::uint8_t bytes[] = {0x12, 0x34, 0x56};
    e.SetBytes(bytes, 3);
    e.setCursorPosition(0);
    Send(&e, {key});
    QCOMPARE(e.text(), text);
    QCOMPARE(e.cursorPosition(), caret);
}

// Catches: the field keeping Enter or Esc (with their "\r" and "\x1b") from the dialog's default and
// cancel buttons.
void TestHexEdit::dialogKeysReachTheDialog()
{
    for (bool fixed : {false, true}) {
        for (const Press& key : {kReturn, kEscape}) {
            QDialog dialog;
            auto* e = new THexEdit(&dialog);
            e->SetFixed(fixed);
            auto* ok = new QPushButton(QStringLiteral("OK"), &dialog);
            ok->setDefault(true);
            QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
            dialog.show();
            e->setFocus();
            Send(e, {key});
            QCOMPARE(dialog.result(), key.key == Qt::Key_Return ? QDialog::Accepted : QDialog::Rejected);
            QVERIFY(!dialog.isVisible());
        }
    }
}

// Catches: a paste route (shortcut or menu) that bypasses the fixed-mode overwrite, non-hex clipboard
// characters written, a fixed-mode paste reading past its 767 characters, a read-only field pasted into,
// free-mode paste filtered or not limited.
void TestHexEdit::pasteByEveryRoute_data()
{
    QTest::addColumn<bool>("fixed");
    QTest::addColumn<int>("pairs"); // fixed: SetBytes of that many zeros; -1: use `start` unset
    QTest::addColumn<QString>("start");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<int>("caret");
    QTest::addColumn<QString>("clip");
    QTest::addColumn<int>("maxLength");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("newCaret");
    QTest::newRow("fixed, skips junk") << true << 4 << "" << false << 0 << "12-34 zz 56" << 8 << "12 34 56 00" << 8;
    QTest::newRow("fixed, runs to the end") << true << 3 << "" << false << 4 << "abcdef" << 8 << "00 0A BC" << 8;
    QTest::newRow("fixed, no digits") << true << 3 << "" << false << 2 << "xyz" << 8 << "00 00 00" << 2;
    QTest::newRow("fixed, read-only") << true << 3 << "" << true << 0 << "FF" << 8 << "00 00 00" << 0;
    QTest::newRow("fixed, clipboard cut at 767")
        << true << 1 << "" << false << 0 << QString(766, u'x') + QStringLiteral("AB") << 2 << "A0" << 1;
    QTest::newRow("fixed, no layout yet") << true << -1 << "00 00" << false << 0 << "FF" << 2 << "FF 00" << 2;
    QTest::newRow("free, unfiltered") << false << -1 << "12" << false << 2 << "zz 1" << 23 << "12zz 1" << 6;
    QTest::newRow("free, length limit") << false << -1 << "12" << false << 2 << "3456789" << 5 << "12345" << 5;
}

void TestHexEdit::pasteByEveryRoute()
{
    QFETCH(bool, fixed);
    QFETCH(int, pairs);
    QFETCH(QString, start);
    QFETCH(bool, readOnly);
    QFETCH(int, caret);
    QFETCH(QString, clip);
    QFETCH(int, maxLength);
    QFETCH(QString, text);
    QFETCH(int, newCaret);
    for (Route r : {Route::CtrlV, Route::ShiftInsert, Route::MenuPaste}) {
        std::unique_ptr<THexEdit> e = pairs >= 0 ? FixedField(pairs) : std::make_unique<THexEdit>();
        e->SetFixed(fixed);
        if (pairs < 0)
            e->setText(start);
        e->setMaxLength(maxLength);
        e->setReadOnly(readOnly);
        e->setCursorPosition(caret);
        QGuiApplication::clipboard()->setText(clip);
        Run(*e, r);
        QCOMPARE(e->text(), text);
        QCOMPARE(e->cursorPosition(), newCaret);
    }
}

// Catches: cut or clear changing a fixed layout or a read-only field (or filling the clipboard), and the
// free mode losing the ordinary cut and delete.
void TestHexEdit::cutAndClearByEveryRoute_data()
{
    QTest::addColumn<bool>("fixed");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<int>("route");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("clip");
    for (Route r : {Route::CtrlX, Route::ShiftDelete, Route::MenuCut, Route::MenuDelete, Route::DeleteKey}) {
        const bool cuts = r == Route::CtrlX || r == Route::ShiftDelete || r == Route::MenuCut;
        QTest::addRow("fixed %d", int(r)) << true << false << int(r) << "0A 0B"
                                          << "before";
        QTest::addRow("free %d", int(r)) << false << false << int(r) << "" << (cuts ? "0A 0B" : "before");
        QTest::addRow("free, read-only %d", int(r)) << false << true << int(r) << "0A 0B"
                                                    << "before";
    }
}

void TestHexEdit::cutAndClearByEveryRoute()
{
    QFETCH(bool, fixed);
    QFETCH(bool, readOnly);
    QFETCH(int, route);
    QFETCH(QString, text);
    QFETCH(QString, clip);
    THexEdit e;
    e.SetFixed(fixed);
    const std::uint8_t bytes[] = {0x0A, 0x0B};
    e.SetBytes(bytes, 2);
    e.setReadOnly(readOnly);
    e.selectAll();
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    Run(e, Route(route));
    QCOMPARE(e.text(), text);
    QCOMPARE(QGuiApplication::clipboard()->text(), clip);
}

// Catches: the read-only challenge field refusing to copy, by Ctrl+C or by the menu.
void TestHexEdit::readOnlyFixedFieldStillCopies()
{
    for (const char* how : {"key", "menu"}) {
        auto e = FixedField(2, true);
        e->setSelection(0, 2);
        QGuiApplication::clipboard()->clear();
        if (QByteArray(how) == "key")
            QTest::keyClick(e.get(), Qt::Key_C, Qt::ControlModifier);
        else
            TriggerMenu(*e, "edit-copy");
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("00"));
        QCOMPARE(e->text(), QStringLiteral("00 00"));
    }
}

QTEST_MAIN(TestHexEdit)
#include "test_hexedit.moc"
