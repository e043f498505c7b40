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
    // A hidden child of owner, which must have a fixed size.
    explicit TWaitNote(QWidget* owner);

    // Shows text (CR LF line breaks as line breaks) below the owner's content and moves the focus to
    // "Отмена"; again while shown, only the text changes.
    void ShowText(const QString& text);
    // The owner back to its size, the focus where it was.
    void HideNote();
    bool Shown() const { return FShown; }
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
};

// The note's text while an action waits for a token another program holds: what happens, and who holds
// it when that can be seen.
QString ActionWaitText();
// The same for the main window's own read of the token.
QString ReadWaitText();
