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
    // Message boxes only:
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QStringList buttonTexts; // without '&', in the box's order
};

class TModalCatcher : public QObject {
    Q_OBJECT

public:
    enum class TCatch {
        AllModals,   // the dialogs an action opens, and their boxes
        MessageBoxes // only boxes: a test that runs a dialog itself leaves the dialog open
    };

    // Closes each modal window it catches: message boxes with the answer (that standard button when the
    // box has it, else its escape button), other dialogs with reject(). A handler, when set, is called
    // first and may close the window itself.
    explicit TModalCatcher(TCatch what = TCatch::AllModals, QObject* parent = nullptr);

    void SetAnswer(QMessageBox::StandardButton answer) { FAnswer = answer; }
    // Answers message boxes with the Enter key, as a keyboard user does (the box's default button).
    void SetAnswerByKeyboard(bool byKeyboard) { FByKeyboard = byKeyboard; }
    void SetHandler(std::function<void(QWidget*)> handler) { FHandler = std::move(handler); }

    const QList<TCaughtModal>& Caught() const { return FCaught; }
    void Clear() { FCaught.clear(); }

private:
    void Poll();
    void Answer(QMessageBox& box) const;

    TCatch FWhat;
    QTimer FTimer;
    QPointer<QWidget> FCurrent;
    QList<TCaughtModal> FCaught;
    QMessageBox::StandardButton FAnswer = QMessageBox::NoButton;
    bool FByKeyboard = false;
    std::function<void(QWidget*)> FHandler;
};
