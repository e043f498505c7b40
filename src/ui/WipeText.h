// Overwriting Qt texts that held an access code or an administrator's response.
#pragma once

class QByteArray;
class QLineEdit;
class QString;

// Overwrites every character of the string's buffer (its unused room included) and empties the string.
// A buffer shared with another string is overwritten for that one too: that is how the text an edit
// keeps is reached (QLineEdit::text() shares it).
void WipeText(QString& text);
void WipeText(QByteArray& bytes);

// Empties an edit that held a code: its text and the text its layout shows are overwritten where Qt keeps
// them, the undo history is dropped and its room overwritten with harmless commands, and the new empty text
// has room for a code, so that typing one does not leave shorter copies behind as the text grows.
void WipeEdit(QLineEdit& edit);

// Drops an edit's undo history, the text and caret staying as they are.
void DropUndoHistory(QLineEdit& edit);
