#include "ui/WipeText.h"

#include "card/Wipe.h"

#include <QByteArray>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QString>

namespace {

// Room reserved in an emptied edit: more than any code or response field takes.
constexpr qsizetype kReservedChars = 64;
// Edit commands written over the dropped undo history; the code edits keep none between two keys, the hex
// field's history of a typed response stays well below this.
constexpr int kHistoryOverwrites = 64;

// The whole element area of a heap buffer (from its start, not from where the string begins in it).
template <class TString>
void WipeBuffer(TString& s)
{
    auto& d = s.data_ptr();
    if (d.constAllocatedCapacity() == 0)
        return; // static text (a literal or the shared empty string): nothing of ours
    auto* begin = const_cast<typename TString::value_type*>(s.constData()) - d.freeSpaceAtBegin();
    WipeBytes(begin, static_cast<std::size_t>(d.constAllocatedCapacity()) * sizeof(*begin));
}

} // namespace

void WipeText(QString& text)
{
    WipeBuffer(text);
    text = QString();
}

void WipeText(QByteArray& bytes)
{
    WipeBuffer(bytes);
    bytes = QByteArray();
}

void DropUndoHistory(QLineEdit& edit)
{
    // setText, unlike clear(), forgets the history; the text it gets is the edit's own buffer (shared), so no
    // copy is made.
    const int cursor = edit.cursorPosition();
    const QSignalBlocker quiet(edit);
    edit.setText(edit.text());
    edit.setCursorPosition(cursor);
}

void WipeEdit(QLineEdit& edit)
{
    QString text = edit.text();         // the edit's own buffer
    QString shown = edit.displayText(); // the layout's (a copy of the text unless echoed as password)
    WipeText(text);
    WipeText(shown);
    edit.setText(QString()); // textChanged for whoever follows the field
    {
        // The history's room still holds the commands that typed the code; harmless ones go over them.
        const QSignalBlocker quiet(edit);
        const int maxLength = edit.maxLength();
        edit.setMaxLength(32767);
        for (int i = 0; i < kHistoryOverwrites / 2; ++i) {
            edit.insert(QStringLiteral("0"));
            edit.backspace();
        }
        edit.setMaxLength(maxLength);
        QString empty;
        empty.reserve(kReservedChars);
        edit.setText(empty); // the history goes again
    }
}
