// The note a window shows while a card call has waited too long: what it waits for, who holds the token,
// and "Отмена" (Escape too). It is added below the window's content, which grows by its height while
// it shows, so nothing the user typed or reads is covered.
#pragma once

#include <QFrame>
#include <QSize>

class QLabel;
class QPushButton;
class QShortcut;

class TWaitNote : public QFrame {
    Q_OBJECT
public:
    // A hidden child of owner, which must have a fixed size. takesFocus: "Отмена" takes the focus when
    // shown, for a window whose controls the wait has disabled; a note that comes by itself over a window
    // still in use leaves the focus where the user has it.
    explicit TWaitNote(QWidget* owner, bool takesFocus = true);

    // Shows text (CR LF line breaks as line breaks) below the owner's content; cancellable: with
    // "Отмена" (Escape too). Again while shown, the text and the button change.
    void ShowText(const QString& text, bool cancellable = true);
    // The owner back to its size, the focus where it was.
    void HideNote();
    bool Shown() const { return FShown; }
    bool Cancellable() const { return FCancellable; }
    QString Text() const;

Q_SIGNALS:
    void CancelClicked();

private:
    void Place();

    QWidget* FOwner;
    QLabel* FText;
    QPushButton* FCancel;
    QShortcut* FEscape;
    QWidget* FFocusBefore = nullptr;
    QSize FOwnerSize;
    int FHeight = 0;
    bool FShown = false;
    bool FCancellable = false;
    bool FTakesFocus;
};

// The note's texts while an action waits: for a token another program holds (what happens, and who
// holds it when that can be seen); for the token's own work; for work that has gone too far to be given
// up; and for a reader that waits for the holder on its own keypad, which only the reader can cancel.
QString ServiceWaitText();
QString TokenWaitText();
QString CommittedWaitText();
QString KeypadCancelText();
// The same for the main window's own read of the token.
QString ReadWaitText();
