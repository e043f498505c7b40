// THexEdit: a one-line edit for short byte strings written as pairs of hex digits separated by
// single blanks ("0A FF 12").
//
// Free mode (Fixed false, the default): of the typed characters only hex digits and control characters
// get through, letters are upper-cased, and a blank is added by itself when a digit is typed at the end
// right after a complete pair. A paste is not typing: it inserts the clipboard text at the caret as it
// stands, unfiltered and not upper-cased, cut only to the maximum length.
// Fixed mode (Fixed true): the text is a layout of ByteCount() pairs set by SetBytes. Typing overwrites
// digits in place and the caret jumps over the blanks; Backspace only moves the caret back; Delete, cut
// and clear do nothing; paste overwrites digits from the caret on with the hex digits of the clipboard.
// Keyboard shortcuts and the context menu take these rules for every command, middle-click paste those of
// paste, input-method text those of typing.
// A key is either a command (caret moves, selection, undo, select all, copy, free mode's deletions),
// which the base control carries out, or typing, whose characters go through the filter whatever
// modifiers are held; the text a key carries ("\x7f" with Delete on X11) never gets in by itself.
//
// The maximum length applies to what the user types or pastes in free mode only: text set by the
// program (SetBytes, setText) is never cut by it. That is why maxLength/setMaxLength are re-declared
// here; call them through a THexEdit pointer (uic-generated code and setProperty do).
#pragma once

#include <QLineEdit>

#include <cstddef>
#include <cstdint>
#include <span>

class QMenu;

class THexEdit : public QLineEdit {
    Q_OBJECT
    Q_PROPERTY(bool Fixed READ Fixed WRITE SetFixed)
    Q_PROPERTY(int maxLength READ maxLength WRITE setMaxLength)

public:
    explicit THexEdit(QWidget* parent = nullptr);
    ~THexEdit() override;

    bool Fixed() const { return FFixed; }
    // Only sets the flag; the text stays as it is.
    void SetFixed(bool fixed) { FFixed = fixed; }

    // Number of pairs of the fixed layout; 0 until SetBytes.
    int ByteCount() const { return FByteCount; }

    // Shows n bytes (n is clamped to 0..255) as "XX XX ..." and makes n the layout size.
    // Fires textChanged when the text changes.
    void SetBytes(const std::uint8_t* bytes, int n);
    void SetBytes(std::span<const std::uint8_t> bytes) { SetBytes(bytes.data(), static_cast<int>(bytes.size())); }

    // Parses the text into bytes: runs of blanks count as one, every group of one or two characters is
    // one byte (valued by HexToByte, not checked for being hex), any longer group makes the whole text
    // count as empty. n receives the number of bytes, 0 for an empty or malformed text. A text with more
    // groups than `capacity` also gives n = 0: nothing is ever written past bytes[capacity - 1].
    void GetBytes(std::uint8_t* bytes, std::size_t capacity, std::uint8_t& n) const;
    template <std::size_t N>
    void GetBytes(std::uint8_t (&bytes)[N], std::uint8_t& n) const
    {
        GetBytes(bytes, N, n);
    }

    int maxLength() const { return FMaxLength; }
    // Limits typing and pasting in free mode; does not cut the present text.
    void setMaxLength(int length);

    // Two upper-case hex digits of b, high digit first.
    static QString ByteToHex(std::uint8_t b);
    // Value of a group of one or two characters with the control's digit arithmetic: "0"-"9", "A"-"F"
    // and "a"-"f" give their hex values; other characters give what the arithmetic yields.
    static std::uint8_t HexToByte(QStringView group);
    // Removes the character at p when p is inside the text.
    static void DeleteChar(QString& text, qsizetype p);

    // The edit commands with this control's rules (also reached by the shortcuts and the context menu).
    void HexPaste();
    void HexCut();
    void HexClear();
    // The edit's context menu (undo, redo, cut, copy, paste, delete, select all) with these rules;
    // the actions carry object names such as "edit-paste". The caller owns the menu.
    QMenu* CreateHexContextMenu();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // The character handler for typed text: a hex digit or the blank gets in by the mode's rules,
    // anything else (control characters included) is discarded.
    void TypeChar(QChar ch);
    // Fixed mode's Backspace: moves the caret back over the layout, deletes nothing.
    void FixedBackspace();
    // Puts right a selection or caret that the base control's undo history left outside the text.
    void MendSelection();
    void PasteText(const QString& clip);
    void FixedPaste(const QString& clip);
    void InsertLimited(const QString& text);

    bool FFixed = false;
    int FByteCount = 0;
    int FMaxLength = 32767;
};
