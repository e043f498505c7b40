// The windows' message boxes: owned by a window, titled with its caption, the icon by kind.
#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

// The kind of a message: picks the icon (Plain: none).
enum class TMsgKind { Error, Warning, Information, Plain };

// A modal message box owned by `owner` and titled with its current caption. Buttons: Yes and No when the
// set holds Yes, else OK and Cancel when it holds both, else OK alone. The text is shown as plain text
// (it may carry a card's or the system's error text); CR LF line breaks are shown as line breaks.
QMessageBox::StandardButton ShowOwnedMessageBox(QWidget* owner, const QString& text, TMsgKind kind,
                                                QMessageBox::StandardButtons buttons = QMessageBox::Ok);
