// What the access-code dialogs share: the message box owned by a dialog, the edit for an access code,
// the guard that ends a card transaction, and the one layout and flow of the three dialogs that ask for
// an existing code and a new code twice (PIN change, unblock-code change, unblock with the unblock code).
#pragma once

#include "report/CodeOperations.h"
#include "ui/CardWorker.h"
#include "ui/KeypadWait.h"
#include "ui/MessageBox.h"

#include <QByteArray>
#include <QDialog>
#include <QFont>
#include <QLineEdit>
#include <QMessageBox>
#include <QSize>
#include <QValidator>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;
class TCardWithPin;
class TCardWorker;
class TKeypadWait;
class TTarvikCard;

// Accepts only text that code page 1251 can hold, so that what was typed is what the token receives.
// Anything else is refused as it is typed or pasted, silently.
class TCp1251Validator : public QValidator {
    Q_OBJECT
public:
    using QValidator::QValidator;
    State validate(QString& input, int& pos) const override;
};

// An access-code edit: at most 8 characters, echoed as password, code page 1251 only. Nothing typed here
// leaves through the clipboard, the selection or a drag, and it keeps no undo history (empty it with
// WipeEdit, never with clear(), which keeps the code for undo).
class TCodeEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit TCodeEdit(QWidget* parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
};

// The code of an edit as the bytes the token receives (code page 1251), wiped when it goes out of scope.
class TCodeBytes {
public:
    explicit TCodeBytes(const QString& text);
    ~TCodeBytes();
    TCodeBytes(const TCodeBytes&) = delete;
    TCodeBytes& operator=(const TCodeBytes&) = delete;

    const std::string& Bytes() const { return FBytes; }
    bool Ok() const { return FOk; } // false: a character the code page lacks (never typed: the validator)

private:
    explicit TCodeBytes(QByteArray&& utf8);

    bool FOk = false;
    std::string FBytes;
};

// The texts and rules that tell the three code dialogs apart (Label1 the instruction, Label2 to Label4
// the field captions; the keypad note in place of the instruction and the code fields), and the size.
struct TCodeDialogTexts : TCodeTexts {
    QSize clientSize;
};

// The face of the code dialogs: Liberation Sans (metric-compatible with the classic dialog face the fixed
// sizes were made for), DejaVu Sans where it is missing; 9 points, so that the Russian captions fit.
QFont CodeDialogFont();

// Width of a code edit: eight echo characters with room to spare, the rest is left to the captions.
constexpr int kCodeEditWidth = 80;

// The message shown when the token cannot be connected: the first line, the card's error text and, for
// a token another program holds, who holds it.
QString ConnectFailedMessage(const TTarvikCard& card);
// The same from what a card job kept of the card's failure: its error text and PC/SC result.
QString ConnectFailedMessage(const std::string& errorText, std::uint32_t pcscResult);

// The window of a code dialog: a fixed dialog box with a title and a close box, nothing to resize.
inline constexpr Qt::WindowFlags kCodeDialogFlags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                                                    | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint
                                                    | Qt::MSWindowsFixedSizeDialogHint;

// The buttons of a code dialog: OK (named OKBtn, the default button) and "Отмена" (CancelBtn, closes
// the dialog with the result cancel), in a row at the bottom right.
struct TCodeDialogButtons {
    QPushButton* ok;
    QPushButton* cancel;
    QHBoxLayout* row;
};
TCodeDialogButtons NewCodeDialogButtons(QDialog* dialog, const QString& okCaption);

// The dialog's top-level layout with the margins and spacing the fixed sizes were made for.
QVBoxLayout* NewCodeDialogLayout(QDialog* dialog);

// The height the dialog's layout needs at that width for the widgets it shows now. Every nested layout is
// measured anew: one keeps the sizes of widgets it showed before they were hidden.
int ShownLayoutHeight(QWidget& dialog, int width);

// Both new-code fields emptied and the focus in the first, for the user to type the new code again.
void RetypeNewCode(TCodeEdit& newCode, TCodeEdit& confirmation);

// The tests of what was typed (CheckCodeInput), with Ctrl read anew before each test it leaves out when
// held down. A failure is shown in owner's message box with its text and leaves the focus in the new code
// (both new-code fields emptied, but for a code too short); then false. firstCode: nullptr where the
// dialog has no code field before the new one.
bool CheckNewCode(QWidget* owner, const TCodeTexts& texts, const TCodeEdit* firstCode, TCodeEdit& newCode,
                  TCodeEdit& confirmation);

// The dialogs' shared parts for the screen reader: a dialog is read as it is shown, without the widgets
// it hides (the code fields while the reader's keypad takes the codes). Installed once, by the first
// code dialog made.
void ReadDialogsAsShown();

// The card work of one click of a code dialog: its operation on the card, given the job's control so
// that it commits before the command that changes the token.
using TCodeWork = std::function<bool(TCardWithPin& card, TJobControl& control)>;

// The three dialogs that ask for an existing code and a new code twice. One click runs one operation:
// the codes typed into the fields, or typed on the reader's keypad; both then take the same run, the
// same wait and the same outcome (TellOutcome).
class TCodeDialog : public QDialog {
    Q_OBJECT
public:
    // Resets the three edits and shows the dialog modally, at once: first it asks the token's reader
    // whether it takes the codes on its keypad (not when the environment turned the keypad off; while
    // another program holds the token the dialog shows that wait, and "Отмена" there closes it). With a
    // keypad the note and the reader's wait take the code fields' place and the dialog shrinks to them.
    // Focuses EdOldPin (or the button that starts the keypad entry). QDialog::Accepted after a successful
    // card operation, QDialog::Rejected when the user closed it. The card object is shared with the card
    // work of this opening, which may hold it a while after a cancelled wait.
    int Execute(std::shared_ptr<TCardWithPin> card);
    ~TCodeDialog() override;

    // Every way of closing empties the code fields. While the card works, closing gives up the wait
    // instead and the dialog stays (or, once the operation cannot be given up, says why).
    void done(int result) override;

    // The codes are typed on the reader's keypad in this opening.
    bool OnKeypad() const { return FOnKeypad; }

protected:
    TCodeDialog(const TCodeDialogTexts& texts, QWidget* parent);

private:
    void OKBtnClick();
    // This click's work with the codes typed, after the tests of what was typed (empty when one failed).
    TCodeWork TypedWork();
    // This click's work with the codes typed on the reader.
    TCodeWork KeypadWork() const;
    void TellOutcome(TCardWorker::TEnd end, const TCodeJobOutcome& outcome);
    // The question to the reader at the opening; false when the holder gave the opening up.
    bool AskReader();
    void ShowKeypadMode(bool onKeypad);
    // The fields in their rows, and the tab order; buttons: the row of OK and "Отмена".
    void LayOut(QHBoxLayout& buttons);
    void FocusFirst();
    QMessageBox::StandardButton ShowMessageBox(const QString& text, TMsgKind kind,
                                               QMessageBox::StandardButtons buttons = QMessageBox::Ok);
    void ClearCodes();

    const TCodeDialogTexts& FTexts;
    std::shared_ptr<TCardWithPin> FCard;
    TCardWorker* FWorker;

    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QLabel* Label4;
    TCodeEdit* EdOldPin;
    TCodeEdit* EdNewPin1;
    TCodeEdit* EdNewPin2;
    QPushButton* OKBtn;
    QPushButton* CancelBtn;

    TKeypadWait* FKeypadWait;
    bool FOnKeypad = false;
    TKeypadFacts FKeypad;
};
