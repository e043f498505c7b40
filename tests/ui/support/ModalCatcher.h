// Watches for modal windows while a test drives a window: records each one (message boxes with their
// title, text, icon and buttons) and closes it, so that code calling exec() returns.
#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

struct TCaughtModal {
    QString className; // e.g. "QMessageBox", "TPinChangeDlg"
    QString title;
    QString text; // message boxes only
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons; // message boxes only, texts without '&', in the box's order
};

class TModalCatcher : public QObject {
    Q_OBJECT

public:
    // Closes each modal window with answer (message boxes: that standard button when present, else the
    // escape button; other dialogs: reject()). A handler, when set, is called first and may close the
    // window itself.
    explicit TModalCatcher(QObject* parent = nullptr);

    void SetAnswer(QMessageBox::StandardButton answer) { FAnswer = answer; }
    void SetHandler(std::function<void(QWidget*)> handler) { FHandler = std::move(handler); }

    const QList<TCaughtModal>& Caught() const { return FCaught; }
    void Clear() { FCaught.clear(); }

private:
    void Poll();

    QTimer FTimer;
    QPointer<QWidget> FCurrent;
    QList<TCaughtModal> FCaught;
    QMessageBox::StandardButton FAnswer = QMessageBox::NoButton;
    std::function<void(QWidget*)> FHandler;
};
