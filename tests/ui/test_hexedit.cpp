// THexEdit as a user meets it: typing, editing keys, paste/cut/clear by shortcut and by context menu,
// and the conversion between text and bytes.
#include "ui/Hexedit.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QSignalSpy>
#include <QtTest>

#include <array>
#include <memory>
#include <vector>

using Bytes = std::vector<std::uint8_t>;
Q_DECLARE_METATYPE(Bytes)

namespace {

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
    case Route::CtrlV: QTest::keyClick(&e, Qt::Key_V, Qt::ControlModifier); break;
    case Route::ShiftInsert: QTest::keyClick(&e, Qt::Key_Insert, Qt::ShiftModifier); break;
    case Route::MenuPaste: TriggerMenu(e, "edit-paste"); break;
    case Route::CtrlX: QTest::keyClick(&e, Qt::Key_X, Qt::ControlModifier); break;
    case Route::ShiftDelete: QTest::keyClick(&e, Qt::Key_Delete, Qt::ShiftModifier); break;
    case Route::MenuCut: TriggerMenu(e, "edit-cut"); break;
    case Route::MenuDelete: TriggerMenu(e, "edit-delete"); break;
    case Route::DeleteKey: QTest::keyClick(&e, Qt::Key_Delete); break;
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
    void fixedModeKeys_data();
    void fixedModeKeys();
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

// Catches: overwrite at the wrong place, caret not jumping the blanks or running past the layout,
// Backspace deleting, Delete and word-deletion keys changing a fixed layout, a read-only field typed
// into, an unset layout (ByteCount 0) accepting input, a selection not collapsed to its start.
void TestHexEdit::fixedModeKeys_data()
{
    QTest::addColumn<QString>("start"); // empty: three zero pairs set by SetBytes
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<int>("selStart");
    QTest::addColumn<int>("selLen");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("mods");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("caret");
    const int none = Qt::NoModifier;
    QTest::newRow("F at 1") << "" << false << 1 << 0 << int(Qt::Key_F) << none << "0F 00 00" << 3;
    QTest::newRow("F at blank 2") << "" << false << 2 << 0 << int(Qt::Key_F) << none << "00 00 00" << 3;
    QTest::newRow("E at last digit") << "" << false << 7 << 0 << int(Qt::Key_E) << none << "00 00 0E" << 8;
    QTest::newRow("at the end") << "" << false << 8 << 0 << int(Qt::Key_1) << none << "00 00 00" << 8;
    QTest::newRow("a upper-cased") << "" << false << 0 << 0 << int(Qt::Key_A) << none << "A0 00 00" << 1;
    QTest::newRow("g discarded") << "" << false << 4 << 0 << int(Qt::Key_G) << none << "00 00 00" << 4;
    QTest::newRow("blank moves on") << "" << false << 0 << 0 << int(Qt::Key_Space) << none << "00 00 00" << 1;
    QTest::newRow("selection collapses") << "" << false << 3 << 2 << int(Qt::Key_F) << none << "00 F0 00" << 4;
    QTest::newRow("backspace at 3") << "" << false << 3 << 0 << int(Qt::Key_Backspace) << none << "00 00 00" << 1;
    QTest::newRow("backspace at 4") << "" << false << 4 << 0 << int(Qt::Key_Backspace) << none << "00 00 00" << 3;
    QTest::newRow("backspace at 0") << "" << false << 0 << 0 << int(Qt::Key_Backspace) << none << "00 00 00" << 0;
    QTest::newRow("delete") << "" << false << 0 << 0 << int(Qt::Key_Delete) << none << "00 00 00" << 0;
    QTest::newRow("ctrl+delete") << "" << false << 0 << 0 << int(Qt::Key_Delete) << int(Qt::ControlModifier)
                                 << "00 00 00" << 0;
    QTest::newRow("ctrl+backspace") << "" << false << 4 << 0 << int(Qt::Key_Backspace) << int(Qt::ControlModifier)
                                    << "00 00 00" << 4;
    QTest::newRow("read-only typing") << "" << true << 1 << 0 << int(Qt::Key_F) << none << "00 00 00" << 1;
    QTest::newRow("read-only backspace") << "" << true << 3 << 0 << int(Qt::Key_Backspace) << none << "00 00 00" << 1;
    QTest::newRow("no layout yet") << "00 00" << false << 0 << 0 << int(Qt::Key_1) << none << "00 00" << 0;
}

void TestHexEdit::fixedModeKeys()
{
    QFETCH(QString, start);
    QFETCH(bool, readOnly);
    QFETCH(int, selStart);
    QFETCH(int, selLen);
    QFETCH(int, key);
    QFETCH(int, mods);
    QFETCH(QString, text);
    QFETCH(int, caret);
    auto e = FixedField(3, readOnly);
    if (!start.isEmpty()) {
        e = std::make_unique<THexEdit>();
        e->SetFixed(true);
        e->setText(start);
    }
    e->setSelection(selStart, selLen);
    QTest::keyClick(e.get(), Qt::Key(key), Qt::KeyboardModifiers(mods));
    QCOMPARE(e->text(), text);
    QCOMPARE(e->cursorPosition(), caret);
}

// Catches: a paste route (shortcut or menu) that bypasses the fixed-mode overwrite, non-hex clipboard
// characters written, a read-only field pasted into, free-mode paste filtered or not limited.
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

// Catches: cut or clear changing a fixed layout (or filling the clipboard), and the free mode losing
// the ordinary cut and delete.
void TestHexEdit::cutAndClearByEveryRoute_data()
{
    QTest::addColumn<bool>("fixed");
    QTest::addColumn<int>("route");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("clip");
    for (Route r : {Route::CtrlX, Route::ShiftDelete, Route::MenuCut, Route::MenuDelete, Route::DeleteKey}) {
        const bool cuts = r == Route::CtrlX || r == Route::ShiftDelete || r == Route::MenuCut;
        QTest::addRow("fixed %d", int(r)) << true << int(r) << "0A 0B"
                                          << "before";
        QTest::addRow("free %d", int(r)) << false << int(r) << "" << (cuts ? "0A 0B" : "before");
    }
}

void TestHexEdit::cutAndClearByEveryRoute()
{
    QFETCH(bool, fixed);
    QFETCH(int, route);
    QFETCH(QString, text);
    QFETCH(QString, clip);
    THexEdit e;
    e.SetFixed(fixed);
    const std::uint8_t bytes[] = {0x0A, 0x0B};
    e.SetBytes(bytes, 2);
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
