#include "ui/Hexedit.h"

#include "ui/WipeText.h"

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScopeGuard>

#include <algorithm>

namespace {

// Longest clipboard text a fixed-mode paste looks at; far beyond any layout of 255 pairs.
constexpr qsizetype kPasteLimit = 767;

bool IsHexDigit(char16_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

char16_t UpperAscii(char16_t c) { return (c >= 'a' && c <= 'z') ? static_cast<char16_t>(c - 32) : c; }

// The single-byte code of a character as the rest of the program's texts use it (code page 1251):
// what HexToByte's arithmetic works on. Characters that code page lacks count as '?'.
std::uint8_t Cp1251Code(QChar ch)
{
    const char16_t u = ch.unicode();
    if (u < 0x80)
        return static_cast<std::uint8_t>(u);
    if (u >= 0x0410 && u <= 0x044F)
        return static_cast<std::uint8_t>(u - 0x0410 + 0xC0);
    if (u == 0x0401)
        return 0xA8;
    if (u == 0x0451)
        return 0xB8;
    return '?';
}

} // namespace

THexEdit::THexEdit(QWidget* parent) : QLineEdit(parent)
{
    // A dropped text would bypass the typing rules; a plain edit control takes no drops either.
    setAcceptDrops(false);
}

THexEdit::~THexEdit() = default;

void THexEdit::setMaxLength(int length) { FMaxLength = std::clamp(length, 0, 32767); }

QString THexEdit::ByteToHex(std::uint8_t b)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    QString s(2, QChar(u'0'));
    s[0] = QLatin1Char(kDigits[b >> 4]);
    s[1] = QLatin1Char(kDigits[b & 0x0F]);
    return s;
}

std::uint8_t THexEdit::HexToByte(QStringView group)
{
    auto value = [](QChar ch) {
        std::uint8_t v = static_cast<std::uint8_t>(Cp1251Code(ch) - 48);
        if (v > 32)
            v = static_cast<std::uint8_t>(v - 32);
        if (v > 9)
            v = static_cast<std::uint8_t>(v - 7);
        return v;
    };
    if (group.isEmpty())
        return 0;
    if (group.size() == 1)
        return value(group[0]);
    return static_cast<std::uint8_t>(16 * value(group[0]) + value(group[1]));
}

void THexEdit::DeleteChar(QString& text, qsizetype p)
{
    if (p >= 0 && p < text.size())
        text.remove(p, 1);
}

void THexEdit::SetBytes(const std::uint8_t* bytes, int n)
{
    n = std::clamp(n, 0, 255);
    if (bytes == nullptr)
        n = 0;
    QString t;
    t.reserve(3 * n);
    for (int k = 0; k < n; ++k) {
        t += ByteToHex(bytes[k]);
        if (k + 1 < n)
            t += u' ';
    }
    FByteCount = n;
    // The base length limit stays at its maximum (see setMaxLength), so this text is never cut.
    setText(t);
}

void THexEdit::GetBytes(std::uint8_t* bytes, std::size_t capacity, std::uint8_t& n) const
{
    n = 0;
    // Runs of blanks count as one blank (one pass: a long run costs no more than a short one). The copy may
    // be a response to a challenge: it is wiped however this ends.
    QString t;
    const auto wipe = qScopeGuard([&t] { WipeText(t); });
    const QString shown = text();
    t.reserve(shown.size() + 1);
    for (QChar ch : shown) {
        if (ch != u' ' || !t.endsWith(u' '))
            t += ch;
    }
    if (t.startsWith(u' '))
        DeleteChar(t, 0);
    if (t.isEmpty())
        return;
    if (!t.endsWith(u' '))
        t += u' ';

    bool bad = false;
    std::uint8_t count = 0;
    std::size_t stored = 0;
    qsizetype start = 0;
    for (qsizetype end = t.indexOf(u' '); end >= 0; end = t.indexOf(u' ', start)) {
        const QStringView group = QStringView(t).mid(start, end - start);
        if (!bad) {
            if (group.size() < 1 || group.size() > 2 || stored >= capacity || bytes == nullptr)
                bad = true;
            else
                bytes[stored++] = HexToByte(group);
        }
        ++count;
        start = end + 1;
    }
    n = bad ? 0 : count;
}

namespace {

int SelStart(const QLineEdit* e) { return e->hasSelectedText() ? e->selectionStart() : e->cursorPosition(); }

} // namespace

void THexEdit::InsertLimited(const QString& s)
{
    const qsizetype kept = text().size() - selectedText().size();
    const qsizetype room = FMaxLength - kept;
    if (room <= 0 || s.isEmpty())
        return;
    insert(s.left(room));
}

void THexEdit::TypeChar(QChar typed)
{
    const char16_t c = UpperAscii(typed.unicode());
    if (c < 32 || (c > 32 && !IsHexDigit(c)))
        return; // discarded

    if (!FFixed) {
        if (isReadOnly())
            return;
        if (c > 32) {
            // The text is looked at in a scope of its own: a copy still shared at insert() would make the
            // edit copy its buffer, and the old buffer, freed unwiped, would keep what was typed so far.
            bool blank = false;
            {
                const QString t = text();
                const qsizetype groupLen = t.size() - (t.lastIndexOf(u' ') + 1);
                blank = groupLen == 2 && SelStart(this) == t.size();
            }
            // insert() rather than setText(): the blank stays part of the undo history of the typing.
            // It is not held to the maximum length: after a full last pair it is added even when the
            // digit itself is then refused.
            if (blank)
                insert(QStringLiteral(" "));
        }
        InsertLimited(QString(QChar(c)));
        return;
    }

    const int i = SelStart(this);
    setCursorPosition(i);
    const int last = 3 * FByteCount - 1;
    if (isReadOnly() || i >= last)
        return;
    QString t = text();
    if (t.size() < last)
        t = t.leftJustified(last, u' ');
    if (i % 3 != 2 && c != u' ')
        t[i] = QChar(c);
    const int caret = std::min(i % 3 == 1 ? i + 2 : i + 1, last);
    setText(t);
    setCursorPosition(caret);
}

void THexEdit::MendSelection()
{
    // Qt 6.4's redo can leave the selection at (-1, 1) (after typing over a backward selection) or the
    // caret past the end of the text (after a deletion): the next key then removes the wrong characters,
    // and an undo after it puts NUL characters into the text.
    const int len = static_cast<int>(text().size());
    if (hasSelectedText() && (selectionStart() < 0 || selectionEnd() > len))
        deselect();
    if (cursorPosition() > len)
        setCursorPosition(len);
}

void THexEdit::FixedBackspace()
{
    // Nothing is deleted: from the start of a pair the caret lands before the low digit on its left.
    const int i = SelStart(this);
    setCursorPosition(i);
    if (i > 0)
        setCursorPosition(i % 3 == 0 ? i - 2 : i - 1);
}

namespace {

// Whether an ordinary edit would take the key as typing rather than as a command: its text does not
// start with a control character (X servers send "\x7f" with Delete, "\b" with Backspace, "\x01" with
// Ctrl+A), and Ctrl, alone or with Shift, is not held. AltGr, reported by some layouts as Ctrl+Alt, and
// Meta still type.
bool TypesText(const QKeyEvent& event)
{
    const QString typed = event.text();
    if (typed.isEmpty() || typed.front().category() == QChar::Other_Control)
        return false;
    const Qt::KeyboardModifiers mods = event.modifiers() & ~Qt::KeypadModifier;
    return mods != Qt::ControlModifier && mods != (Qt::ControlModifier | Qt::ShiftModifier);
}

bool IsFixedDeletion(const QKeyEvent& event)
{
    const int key = event.key();
    return key == Qt::Key_Delete || (key == Qt::Key_Backspace && (event.modifiers() & Qt::ControlModifier))
           || event.matches(QKeySequence::Delete) || event.matches(QKeySequence::DeleteEndOfWord)
           || event.matches(QKeySequence::DeleteStartOfWord) || event.matches(QKeySequence::DeleteEndOfLine)
           || event.matches(QKeySequence::DeleteCompleteLine);
}

} // namespace

void THexEdit::keyPressEvent(QKeyEvent* event)
{
    // Edit commands reached by shortcut would go to the base control without the rules of this one.
    if (event->matches(QKeySequence::Paste)) {
        HexPaste();
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::Cut)) {
        HexCut();
        event->accept();
        return;
    }
    if (FFixed && IsFixedDeletion(*event)) {
        event->accept();
        return;
    }
    if (FFixed && event->key() == Qt::Key_Backspace) {
        FixedBackspace();
        event->accept();
        return;
    }

    // The key without its text: the base control does what the key means as a command (caret moves,
    // selection, undo, select all, copy, free mode's deletions) and so never inserts anything itself.
    QKeyEvent command(event->type(), event->key(), event->modifiers(), event->nativeScanCode(),
                      event->nativeVirtualKey(), event->nativeModifiers(), QString(), event->isAutoRepeat(),
                      event->count(), event->device());
    QLineEdit::keyPressEvent(&command);
    if (command.isAccepted()) {
        MendSelection();
        event->accept();
        return;
    }
    // Not a command. Enter, Esc and Tab go on to the dialog (default and cancel buttons, focus chain);
    // a typing key has its characters filtered, whatever modifiers it carries.
    if (!TypesText(*event)) {
        event->ignore();
        return;
    }
    for (QChar ch : event->text())
        TypeChar(ch);
    event->accept();
}

void THexEdit::inputMethodEvent(QInputMethodEvent* event)
{
    // Composed text goes through the same rules as typed characters; no preedit is shown.
    for (QChar ch : event->commitString())
        TypeChar(ch);
    event->accept();
}

void THexEdit::PasteText(const QString& clip)
{
    if (FFixed) {
        FixedPaste(clip);
        return;
    }
    if (isReadOnly() || clip.isEmpty())
        return;
    InsertLimited(clip);
}

void THexEdit::FixedPaste(const QString& clipText)
{
    if (clipText.isEmpty() || isReadOnly())
        return;
    QString clip = clipText.left(kPasteLimit);
    for (QChar& ch : clip)
        ch = QChar(UpperAscii(ch.unicode()));

    QString t = text();
    const int b = SelStart(this);
    const int last = 3 * FByteCount - 1;
    if (t.size() < last)
        t = t.leftJustified(last, u' ');
    int caret = b;
    qsizetype k = 0;
    for (qsizetype p = std::max(b, 0); p < t.size(); ++p) {
        if (p % 3 == 2)
            continue;
        while (k < clip.size() && !IsHexDigit(clip[k].unicode()))
            ++k;
        if (k >= clip.size())
            break;
        t[p] = clip[k++];
        caret = static_cast<int>(p + 1);
    }
    setText(t);
    setCursorPosition(caret);
}

void THexEdit::HexPaste() { PasteText(QGuiApplication::clipboard()->text()); }

void THexEdit::HexCut()
{
    // The base control's cut() deletes even from a read-only edit.
    if (!FFixed && !isReadOnly())
        cut();
}

void THexEdit::HexClear()
{
    // Clear removes the selection only, never a single character.
    if (!FFixed && !isReadOnly() && hasSelectedText())
        del();
}

QMenu* THexEdit::CreateHexContextMenu()
{
    // The stock menu's actions call the base control's edit slots directly, so the menu is built here
    // with the same (translated) texts and states, wired to this control's commands.
    auto tr = [](const char* text) { return QCoreApplication::translate("QLineEdit", text); };
    auto withKey = [](const QString& text, QKeySequence::StandardKey key) {
        const QString shortcut = QKeySequence(key).toString(QKeySequence::NativeText);
        return shortcut.isEmpty() ? text : text + u'\t' + shortcut;
    };
    const bool editable = !isReadOnly();
    const bool plain = echoMode() == QLineEdit::Normal;
    auto* menu = new QMenu(this);
    auto add = [menu](const QString& text, const char* name, bool enabled, auto&& slot) {
        QAction* action = menu->addAction(text);
        action->setObjectName(QLatin1String(name));
        action->setEnabled(enabled);
        QObject::connect(action, &QAction::triggered, slot);
        return action;
    };
    add(withKey(tr("&Undo"), QKeySequence::Undo), "edit-undo", editable && isUndoAvailable(), [this] {
        undo();
        MendSelection();
    });
    add(withKey(tr("&Redo"), QKeySequence::Redo), "edit-redo", editable && isRedoAvailable(), [this] {
        redo();
        MendSelection();
    });
    menu->addSeparator();
    add(withKey(tr("Cu&t"), QKeySequence::Cut), "edit-cut", editable && !FFixed && plain && hasSelectedText(),
        [this] { HexCut(); });
    add(withKey(tr("&Copy"), QKeySequence::Copy), "edit-copy", plain && hasSelectedText(), [this] { copy(); });
    add(withKey(tr("&Paste"), QKeySequence::Paste), "edit-paste",
        editable && !QGuiApplication::clipboard()->text().isEmpty(), [this] { HexPaste(); });
    add(tr("Delete"), "edit-delete", editable && !FFixed && hasSelectedText(), [this] { HexClear(); });
    menu->addSeparator();
    add(withKey(tr("Select All"), QKeySequence::SelectAll), "select-all",
        !text().isEmpty() && selectedText().size() != text().size(), [this] { selectAll(); });
    return menu;
}

void THexEdit::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu* menu = CreateHexContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

void THexEdit::mouseReleaseEvent(QMouseEvent* event)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (event->button() == Qt::MiddleButton && clipboard->supportsSelection()) {
        if (!isReadOnly()) {
            deselect();
            setCursorPosition(cursorPositionAt(event->position().toPoint()));
            PasteText(clipboard->text(QClipboard::Selection));
        }
        event->accept();
        return;
    }
    QLineEdit::mouseReleaseEvent(event);
}
