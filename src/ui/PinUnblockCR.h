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
    // dialog until it is closed; the transaction ends on every way out. A failed connection is reported
    // and the dialog is not shown. While the token is waited for longer than a second the dialog shows
    // with the wait note; giving up closes it. The card object is shared with the card work of this
    // opening, which may hold it a while after a cancelled wait.
    void Execute(std::shared_ptr<TCardWithPin> card, bool showCheckNumbers);

    // Every way of closing stops the keep-alive and empties the response and the PIN fields. While the
    // card works, closing gives up the wait instead.
    void done(int result) override;

    // The new PIN is typed on the reader's keypad in this opening (the response stays the keyboard's).
    bool OnKeypad() const { return FKeypad.available; }

private:
    void OKBtnClick();
    // The unblock with the new PIN typed on the reader, twice; the response from the keyboard.
    void KeypadUnblock(const std::uint8_t* response);
    void ShowKeypadMode();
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
    // The challenge into EdChallenge, with its check number.
    void ShowChallenge(const TChallenge& challenge);

    std::shared_ptr<TCardWithPin> FCard;
    TCardWorker* FWorker;
    bool FGivenUp = false; // the last card job was given up: it ends the transaction itself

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
    bool FKeypadRunning = false; // the reader's wait runs
};
