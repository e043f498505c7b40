// The hex field under a stream of user actions taken from the fuzzer's input: key presses with any key,
// any modifiers and any text (the natural one, a control character, random characters), pastes of random
// clipboard texts by shortcut and by menu, caret and selection moves, input-method text, and the other
// edit commands, in both modes, on the offscreen platform. After every step the field's invariants hold:
//  - fixed mode keeps its layout: hex digits at the digit positions, blanks between, 3N - 1 characters;
//    only a key that types a hex digit, or a paste, changes it;
//  - free mode: typing gets in hex digits and blanks only, and no step takes the text beyond the maximum
//    length except the one blank that the field adds after a full pair at the end;
//  - a read-only field never changes; the caret stays inside the text;
//  - GetBytes gives the groups of the text and writes nothing past the caller's buffer, whatever its size.
#include "ui/Hexedit.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "FuzzInput.h"

namespace {

QByteArray Shown(const QString& s)
{
    QByteArray out;
    for (QChar c : s) {
        if (c.unicode() >= 32 && c.unicode() < 127)
            out += static_cast<char>(c.unicode());
        else
            out += "\\u" + QByteArray::number(c.unicode(), 16).rightJustified(4, '0');
    }
    return out;
}

[[noreturn]] void Fail(const char* what, const QString& before, const QString& after)
{
    // Fuzzer texts are made-up bytes, never anyone's code: printing them helps to read a crash.
    std::fprintf(stderr, "hexedit invariant broken: %s\n  before [%s]\n  after  [%s]\n", what,
                 Shown(before).constData(), Shown(after).constData());
    std::abort();
}

bool IsHexDigit(QChar c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); }

bool HasHexDigit(const QString& s)
{
    return std::any_of(s.begin(), s.end(), [](QChar c) { return IsHexDigit(c.toUpper()); });
}

// Keys worth pressing, with the text an X server sends with each.
struct TKey {
    Qt::Key key;
    const char* text;
};
constexpr TKey kKeys[] = {
    {Qt::Key_0, "0"},       {Qt::Key_1, "1"},          {Qt::Key_9, "9"},          {Qt::Key_A, "a"},
    {Qt::Key_C, "c"},       {Qt::Key_F, "f"},          {Qt::Key_G, "g"},          {Qt::Key_K, "k"},
    {Qt::Key_U, "u"},       {Qt::Key_V, "v"},          {Qt::Key_X, "x"},          {Qt::Key_Y, "y"},
    {Qt::Key_Z, "z"},       {Qt::Key_Space, " "},      {Qt::Key_Delete, "\x7f"},  {Qt::Key_Backspace, "\b"},
    {Qt::Key_Return, "\r"}, {Qt::Key_Enter, "\r"},     {Qt::Key_Escape, "\x1b"},  {Qt::Key_Tab, "\t"},
    {Qt::Key_Backtab, ""},  {Qt::Key_Home, ""},        {Qt::Key_End, ""},         {Qt::Key_Left, ""},
    {Qt::Key_Right, ""},    {Qt::Key_Up, ""},          {Qt::Key_Down, ""},        {Qt::Key_Insert, ""},
    {Qt::Key_unknown, ""},  {Qt::Key_Direction_L, ""}, {Qt::Key_Direction_R, ""}, {Qt::Key_Menu, ""},
};
constexpr std::size_t kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);

// Characters a random text is drawn from, most of them near the field's business.
char16_t RandomChar(TFuzzInput& in)
{
    const std::uint8_t pick = in.Byte();
    static constexpr char kNear[] = "0123456789abcdefABCDEFgGzZ -\t\r\n\b\x7f";
    if (pick < 200)
        return static_cast<char16_t>(kNear[pick % (sizeof(kNear) - 1)]);
    return in.Unit();
}

QString RandomText(TFuzzInput& in, std::size_t maxLen)
{
    const std::size_t n = std::min<std::size_t>(in.Byte(), maxLen);
    QString s;
    for (std::size_t k = 0; k < n; ++k)
        s += QChar(RandomChar(in));
    return s;
}

Qt::KeyboardModifiers Modifiers(std::uint8_t b)
{
    Qt::KeyboardModifiers m;
    if (b & 1)
        m |= Qt::ShiftModifier;
    if (b & 2)
        m |= Qt::ControlModifier;
    if (b & 4)
        m |= Qt::AltModifier;
    if (b & 8)
        m |= Qt::MetaModifier;
    if (b & 16)
        m |= Qt::KeypadModifier;
    return m;
}

void CheckBytes(const THexEdit& e, std::size_t capacity)
{
    // Exactly `capacity` bytes on the heap, so that AddressSanitizer sees a write past them.
    auto buf = std::make_unique<std::uint8_t[]>(capacity);
    std::uint8_t n = 77;
    e.GetBytes(buf.get(), capacity, n);
    const QStringList groups = e.text().split(u' ', Qt::SkipEmptyParts);
    const bool bad = std::any_of(groups.begin(), groups.end(), [](const QString& g) { return g.size() > 2; });
    const std::size_t expected = bad || static_cast<std::size_t>(groups.size()) > capacity ? 0 : groups.size() % 256;
    if (n != expected)
        Fail("GetBytes count", e.text(), QString::number(n));
    for (std::size_t k = 0; k < n; ++k) {
        if (buf[k] != THexEdit::HexToByte(groups[static_cast<qsizetype>(k)]))
            Fail("GetBytes value", e.text(), groups[static_cast<qsizetype>(k)]);
    }
}

struct TState {
    bool fixed = false;
    bool readOnly = false;
    int pairs = 0;
    int maxLength = 0;
    qsizetype bound = 0;  // free mode: the text never gets longer than this
    bool foreign = false; // free mode: a paste brought in characters that typing could not
    QString initial;
};

void CheckField(const THexEdit& e, const TState& st, const QString& before, bool mayChange, bool mayGrow)
{
    const QString t = e.text();
    if (e.cursorPosition() < 0 || e.cursorPosition() > t.size())
        Fail("caret outside the text", before, t);
    if (st.readOnly && t != st.initial)
        Fail("read-only field changed", before, t);
    if (!mayChange && t != before)
        Fail("changed by a step that cannot change it", before, t);
    if (st.fixed) {
        const qsizetype layout = st.pairs > 0 ? 3 * st.pairs - 1 : 0;
        if (t.size() != layout)
            Fail("fixed layout length", before, t);
        for (qsizetype p = 0; p < t.size(); ++p) {
            if (p % 3 == 2 ? t[p] != u' ' : !IsHexDigit(t[p]))
                Fail("fixed layout character", before, t);
        }
        return;
    }
    if (t.size() > st.bound)
        Fail("beyond the maximum length", before, t);
    // A step may type several characters (a key's text, input-method text); beyond the limit only the
    // blank after a full pair at the end can come.
    if (mayGrow && t.size() > before.size() && t.size() > st.maxLength
        && !(t.endsWith(u' ') && t.size() - 1 <= std::max<qsizetype>(st.maxLength, before.size())))
        Fail("grew beyond the maximum length", before, t);
    if (!st.foreign && std::any_of(t.begin(), t.end(), [](QChar c) { return c != u' ' && !IsHexDigit(c); }))
        Fail("typing let in a character that is not hex", before, t);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    static QApplication* app = new QApplication(*argc, *argv);
    (void)app;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    TFuzzInput in(data, size);
    const std::uint8_t flags = in.Byte();
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear(); // what the last input left there
    TState st;
    st.fixed = flags & 1;
    const std::uint8_t pairsByte = in.Byte();
    st.pairs = flags & 2 ? pairsByte : pairsByte % 13;
    st.maxLength = in.Byte();
    const std::size_t capacity = in.Byte() % 40;

    THexEdit e;
    e.SetFixed(st.fixed);
    e.setMaxLength(st.maxLength);
    if (st.fixed || (flags & 4)) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.pairs));
        for (auto& b : bytes)
            b = in.Byte();
        e.SetBytes(bytes.data(), st.pairs);
    }
    if (!st.fixed)
        st.pairs = 0;
    st.readOnly = flags & 8;
    e.setReadOnly(st.readOnly);
    st.initial = e.text();
    st.bound = std::max<qsizetype>(st.maxLength, st.initial.size()) + 1;

    for (int step = 0; step < 64 && !in.Empty(); ++step) {
        const QString before = e.text();
        bool mayChange = true;
        bool mayGrow = true;
        const std::uint8_t op = in.Byte() % 10;
        if (op < 5) {
            const std::uint8_t k = in.Byte();
            const TKey& key = kKeys[k % kKeyCount];
            const Qt::KeyboardModifiers mods = Modifiers(in.Byte());
            QString text;
            switch (in.Byte() % 4) {
            case 0: text = QString::fromLatin1(key.text); break;
            case 1:
                text = key.key >= Qt::Key_A && key.key <= Qt::Key_Z ? QChar(key.key - Qt::Key_A + 1) : QString();
                break;
            case 2: break;
            default: text = RandomText(in, 3); break;
            }
            QKeyEvent press(QEvent::KeyPress, key.key, mods, text);
            const bool pastes = press.matches(QKeySequence::Paste);
            // A fixed layout changes only by a typed hex digit or a paste of one: its undo history is
            // empty, since every change of it sets the whole text.
            if (st.fixed)
                mayChange = HasHexDigit(pastes ? clipboard->text() : text);
            mayGrow = !press.matches(QKeySequence::Undo) && !press.matches(QKeySequence::Redo);
            QApplication::sendEvent(&e, &press);
            QKeyEvent release(QEvent::KeyRelease, key.key, mods, text);
            QApplication::sendEvent(&e, &release);
        } else if (op == 5) {
            const QString clip = RandomText(in, 255);
            clipboard->setText(clip);
            if (!st.fixed && std::any_of(clip.begin(), clip.end(), [](QChar c) { return c != u' ' && !IsHexDigit(c); }))
                st.foreign = true;
            switch (in.Byte() % 3) {
            case 0: {
                QKeyEvent press(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier, QStringLiteral("\x16"));
                QApplication::sendEvent(&e, &press);
                break;
            }
            case 1: {
                QKeyEvent press(QEvent::KeyPress, Qt::Key_Insert, Qt::ShiftModifier, QString());
                QApplication::sendEvent(&e, &press);
                break;
            }
            default: e.HexPaste(); break;
            }
        } else if (op == 6) {
            const int len = static_cast<int>(before.size());
            const int start = in.Byte() % (len + 1);
            const int count = static_cast<int>(in.Byte() % (len + 1)) - start;
            e.setSelection(start, count);
            mayChange = false;
        } else if (op == 7) {
            QInputMethodEvent ime(QString(), {});
            ime.setCommitString(RandomText(in, 8));
            if (st.fixed && !HasHexDigit(ime.commitString()))
                mayChange = false;
            QApplication::sendEvent(&e, &ime);
        } else if (op == 8) {
            // The context menu's commands; in fixed mode only paste may change the text.
            std::unique_ptr<QMenu> menu(e.CreateHexContextMenu());
            const QList<QAction*> actions = menu->actions();
            QAction* a = actions.at(in.Byte() % actions.size());
            if (st.fixed && a->objectName() != QLatin1String("edit-paste"))
                mayChange = false;
            mayGrow = a->objectName() != QLatin1String("edit-undo") && a->objectName() != QLatin1String("edit-redo");
            if (a->isEnabled())
                a->trigger();
        } else {
            if (in.Byte() & 1)
                e.HexCut();
            else
                e.HexClear();
            if (st.fixed)
                mayChange = false;
        }
        CheckField(e, st, before, mayChange, mayGrow);
        CheckBytes(e, capacity);
    }
    return 0;
}
