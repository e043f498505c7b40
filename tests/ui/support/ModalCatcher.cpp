#include "support/ModalCatcher.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>

TModalCatcher::TModalCatcher(QObject* parent) : QObject(parent)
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
    FCurrent = modal;

    TCaughtModal caught;
    caught.className = QString::fromLatin1(modal->metaObject()->className());
    caught.title = modal->windowTitle();
    auto* box = qobject_cast<QMessageBox*>(modal);
    if (box) {
        caught.text = box->text();
        caught.icon = box->icon();
        for (QAbstractButton* button : box->buttons())
            caught.buttons << button->text().remove(QLatin1Char('&'));
    }
    FCaught << caught;

    if (FHandler) {
        FHandler(modal);
        if (!FCurrent || !FCurrent->isVisible())
            return;
    }
    if (box) {
        QAbstractButton* button = FAnswer != QMessageBox::NoButton ? box->button(FAnswer) : nullptr;
        if (!button)
            button = box->escapeButton();
        if (!button && !box->buttons().isEmpty())
            button = box->buttons().first();
        if (button)
            button->click();
        else
            box->done(0);
    } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
        dialog->reject();
    } else {
        modal->close();
    }
}
