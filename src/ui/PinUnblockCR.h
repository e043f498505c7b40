// Unblocking by challenge-response with an administrator: the token's challenge is shown, the user types
// the administrator's response and a new PIN. The card transaction is held the whole time the dialog is
// shown, so the challenge stays pending on the token; a keep-alive query touches the card every second.
#pragma once

#include <QDialog>
#include <QMessageBox>

#include <array>
#include <cstdint>
#include <memory>

#include "report/CodeOperations.h" // Crc16, CheckNumber
#include "ui/CodeDialog.h"
#include "ui/KeypadWait.h"

class QHBoxLayout;
class QLabel;
class QPushButton;
class QTimer;
class TCardWithPin;
class TCardWorker;
class THexEdit;

class TPinUnblockCrDlg : public QDialog {
    Q_OBJECT
public:
    explicit TPinUnblockCrDlg(QWidget* parent = nullptr);

    // Connects the card (hourglass meanwhile), opens a transaction, fetches a challenge and shows the
    // dialog until it is closed; then the transaction ends, in a job that comes after any still on its way,
    // waited for out of sight (TCardWorker::RunClosed). A failed connection is reported and the dialog is not shown.
    // While the token is waited for the dialog shows at once, with the wait note after a second; giving up closes it
    // (and the given-up job ends the transaction itself). The card object is shared with the card work of this opening,
    // which may hold it a while after a cancelled wait.
    void Execute(std::shared_ptr<TCardWithPin> card, bool showCheckNumbers);

    // Every way of closing stops the keep-alive and empties the response and the PIN fields. While the
    // card works, closing gives up the wait instead (or, once the response went out, says why it cannot).
    void done(int result) override;

    // The new PIN is typed on the reader's keypad in this opening (the response stays the keyboard's).
    bool OnKeypad() const { return FKeypad.available; }

private:
    // The unblock: the response from the keyboard, the new PIN typed into the fields or, twice, on the
    // reader's keypad; one run, one outcome.
    void OKBtnClick();
    // What a card job of the unblock leaves for the dialog: shared, since a job given up may end after
    // the dialog moved on.
    struct TUnblockOutcome {
        std::uint32_t result = 0;
        std::array<std::uint8_t, 8> challenge{}; // the new one after a spent one
    };
    void TellOutcome(TCardWorker::TEnd end, const TUnblockOutcome& outcome);
    // The opening's job: connect, the spanning transaction, the challenge, the keypad question. False when
    // the dialog is not to be shown (given up, or the failure reported).
    bool OpenTransaction();
    void EndTransaction();
    void ShowKeypadMode();
    // The controls in their rows, and the tab order; buttons: the row of OK and "Отмена".
    void LayOut(QHBoxLayout& buttons);
    void EdChallengeChange();
    void EdRespChange();
    void Timer1Timer();
    // The response and both PIN fields emptied, overwritten where Qt keeps them.
    void WipeCodes();
    QMessageBox::StandardButton ShowMessageBox(const QString& text, TMsgKind kind,
                                               QMessageBox::StandardButtons buttons = QMessageBox::Ok);

    using TChallenge = std::array<std::uint8_t, 8>;
    // A fresh challenge from the token into challenge; eight zero bytes when it gives none.
    static void FetchChallenge(TCardWithPin& card, TChallenge& challenge);
    // After a failed unblock (result the status word or SW_NONE): the challenge shown is spent and the
    // dialog stays with a new one for the administrator when the token took the response, which it
    // answered as wrong or, on the keypad, after which the reader answered for the new PIN's entry. Any
    // other failure ends the dialog. The one rule for both ways of typing the new PIN.
    static bool ChallengeSpent(std::uint32_t result, bool onKeypad);
    // The challenge into EdChallenge, with its check number.
    void ShowChallenge(const TChallenge& challenge);

    std::shared_ptr<TCardWithPin> FCard;
    TCardWorker* FWorker;

    QLabel* Label1;
    QLabel* Label2;
    QLabel* LbKsC;
    THexEdit* EdChallenge;
    QLabel* Label5;
    QLabel* LbKsR;
    THexEdit* EdResp;
    QLabel* Label3;
    TCodeEdit* EdNewPin1;
    QLabel* Label4;
    TCodeEdit* EdNewPin2;
    QPushButton* OKBtn;
    QPushButton* CancelBtn;
    QTimer* Timer1;

    QLabel* LbKeypad;
    TKeypadWait* FKeypadWait;
    TKeypadFacts FKeypad;
};
