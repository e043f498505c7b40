/*
 * Polls for the active modal window from a timer, which keeps firing inside the nested event loop
 * of exec(). Each newly seen window is recorded first, then offered to the handler, and closed
 * here only if the handler left it open.
 */
#include "support/ModalCatcher.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QTest>

TModalCatcher::TModalCatcher(TCatch what, QObject* parent) : QObject(parent), FWhat(what)
{
    FTimer.setInterval(5);
    connect(&FTimer, &QTimer::timeout, this, &TModalCatcher::Poll);
    FTimer.start();
}

void TModalCatcher::Poll()
{
    // Windows are created once and shown again: a hidden one counts as new the next time.
    if (FCurrent && !FCurrent->isVisible())
        FCurrent = nullptr;
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || modal == FCurrent || !modal->isVisible())
        return;
    auto* box = qobject_cast<QMessageBox*>(modal);
    if (!box && FWhat == TCatch::MessageBoxes)
        return;
    // Set before the handler runs: if that spins the event loop, later ticks see the same window
    // and leave it alone.
    FCurrent = modal;

    TCaughtModal caught;
    caught.className = QString::fromLatin1(modal->metaObject()->className());
    caught.title = modal->windowTitle();
    if (box) {
        caught.text = box->text();
        caught.icon = box->icon();
        caught.buttons = box->standardButtons();
        for (QAbstractButton* button : box->buttons())
            caught.buttonTexts << button->text().remove(QLatin1Char('&'));
    }
    FCaught << caught;

    if (FHandler) {
        FHandler(modal);
        // The QPointer turns null if the handler destroyed the window, so modal is not touched
        // after that.
        if (!FCurrent || !FCurrent->isVisible())
            return;
    }
    if (box)
        Answer(*box);
    else if (auto* dialog = qobject_cast<QDialog*>(modal))
        dialog->reject();
    else
        modal->close();
}

void TModalCatcher::Answer(QMessageBox& box) const
{
    // The key goes to the focused child, or to the box itself when nothing has focus.
    if (FByKeyboard) {
        QTest::keyClick(box.focusWidget() ? box.focusWidget() : &box, Qt::Key_Return);
        return;
    }
    QAbstractButton* button = FAnswer != QMessageBox::NoButton ? box.button(FAnswer) : nullptr;
    if (!button)
        button = box.escapeButton();
    // Last resort, so that exec() still returns; a box without buttons ends through done(0).
    if (!button && !box.buttons().isEmpty())
        button = box.buttons().first();
    if (button)
        button->click();
    else
        box.done(0);
}
