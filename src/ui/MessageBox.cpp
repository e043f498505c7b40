/*
 * Reduces the requested buttons to one of three fixed sets, picks the icon from the kind, then
 * runs the box in a nested event loop, so the caller gets the answer as the return value.
 */
#include "ui/MessageBox.h"

#include <QWidget>

QMessageBox::StandardButton ShowOwnedMessageBox(QWidget* owner, const QString& text, TMsgKind kind,
                                                QMessageBox::StandardButtons buttons)
{
    QMessageBox::StandardButtons shown = QMessageBox::Ok;
    // Yes is tested first, so Yes | Ok | Cancel shows Yes and No; Cancel alone matches neither
    // branch and leaves the single OK.
    if (buttons & QMessageBox::Yes)
        shown = QMessageBox::Yes | QMessageBox::No;
    else if ((buttons & QMessageBox::Ok) && (buttons & QMessageBox::Cancel))
        shown = QMessageBox::Ok | QMessageBox::Cancel;

    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (kind) {
    case TMsgKind::Error: icon = QMessageBox::Critical; break;
    case TMsgKind::Warning: icon = QMessageBox::Warning; break;
    case TMsgKind::Information: icon = QMessageBox::Information; break;
    case TMsgKind::Plain: break;
    }

    QString shownText = text;
    shownText.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QMessageBox box(icon, owner ? owner->windowTitle() : QString(), shownText, shown, owner);
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::WindowModal);
    // Esc or closing the box counts as No, Cancel or the lone OK, depending on the set shown.
    return static_cast<QMessageBox::StandardButton>(box.exec());
}
