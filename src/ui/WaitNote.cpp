/*
 * Shows a waiting message under a fixed-size window by enlarging the window and placing the note
 * in the new strip. ShowText records the owner's size and focus, then Place does the geometry;
 * HideNote undoes both. The button and the Escape shortcut both end in CancelClicked, which only
 * reports the wish: whoever runs the wait must act on it and hide the note.
 */
#include "ui/WaitNote.h"

#include "card/Pcsc.h"
#include "ui/BusyToken.h"

#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QShortcut>

namespace {

constexpr int kMargin = 8;
constexpr int kSpacing = 6;

const char* const kServiceWait = "Носитель занят другой программой. Операция будет выполнена, когда он освободится.";
const char* const kTokenWait = "Носитель выполняет операцию…";
const char* const kCommittedWait = "Носитель выполняет операцию…\r\nОтменить её уже нельзя: дождитесь ответа носителя.";
const char* const kKeypadCancel =
    "Считыватель ждёт ввода на своей клавиатуре.\r\nЧтобы отменить ввод, нажмите «Отмена» "
    "на клавиатуре считывателя.";
const char* const kReadWait = "Носитель занят другой программой, его состояние не прочитано.\r\nСостояние обновится "
                              "само, когда носитель освободится.";

// The holders' part is fetched anew on each call, so the text is not one to keep for a later wait.
QString WithHolders(const char* text)
{
    return QString::fromUtf8(text) + SharingViolationNote(pcsc::kESharingViolation);
}

} // namespace

QString ServiceWaitText() { return WithHolders(kServiceWait); }

QString TokenWaitText() { return QString::fromUtf8(kTokenWait); }

QString CommittedWaitText() { return QString::fromUtf8(kCommittedWait); }

QString KeypadCancelText() { return QString::fromUtf8(kKeypadCancel); }

QString ReadWaitText() { return WithHolders(kReadWait); }

TWaitNote::TWaitNote(QWidget* owner, bool takesFocus) : QFrame(owner), FOwner(owner), FTakesFocus(takesFocus)
{
    setObjectName(QStringLiteral("WaitNote"));
    setFrameShape(QFrame::StyledPanel);
    setFrameShadow(QFrame::Raised);
    setAutoFillBackground(true);
    FText = new QLabel(this);
    FText->setObjectName(QStringLiteral("LbWait"));
    FText->setWordWrap(true);
    // Program names come from outside: never markup.
    FText->setTextFormat(Qt::PlainText);
    FText->setAccessibleName(QStringLiteral("Ожидание носителя"));
    FCancel = new QPushButton(QStringLiteral("Отмена"), this);
    FCancel->setObjectName(QStringLiteral("BtWaitCancel"));
    // Enter pressed elsewhere in a dialog must not land on this button.
    FCancel->setAutoDefault(false);
    connect(FCancel, &QPushButton::clicked, this, &TWaitNote::CancelClicked);
    // The shortcut belongs to the owner, so hiding the note does not silence it; it is switched on
    // and off explicitly, leaving Escape to the window otherwise.
    FEscape = new QShortcut(QKeySequence(Qt::Key_Escape), owner);
    FEscape->setContext(Qt::WindowShortcut);
    FEscape->setEnabled(false);
    connect(FEscape, &QShortcut::activated, this, &TWaitNote::CancelClicked);
    hide();
}

QString TWaitNote::Text() const { return FText->text(); }

void TWaitNote::ShowText(const QString& text, bool cancellable)
{
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    FText->setText(shown);
    FText->setAccessibleName(shown);
    // Only the first call records these: on a repeated call the owner is already enlarged and the
    // focus may be on the note's own button.
    if (!FShown) {
        FShown = true;
        FOwnerSize = FOwner->size();
        FFocusBefore = FOwner->focusWidget();
    }
    // Set before Place, which reserves the button's row by it.
    FCancellable = cancellable;
    FCancel->setVisible(cancellable);
    FEscape->setEnabled(cancellable);
    Place();
    show();
    raise();
    if (cancellable && FTakesFocus)
        FCancel->setFocus();
    // Paints at once instead of waiting for the event loop.
    repaint();
}

// FHeight is the height already added, so a repeated call replaces it rather than adding to it.
// With a text 30 high and a button 24 high the note takes 8 + 30 + 6 + 24 + 8 = 76, and a bottom
// margin of 9 becomes 85; without the button it takes 46, and the margin becomes 85 - 76 + 46 =
// 55.
void TWaitNote::Place()
{
    const int width = FOwnerSize.width();
    const QSize button = FCancel->sizeHint();
    const int textWidth = width - 2 * kMargin;
    const int textHeight = FText->heightForWidth(textWidth);
    const int buttonRow = FCancellable ? kSpacing + button.height() : 0;
    const int height = kMargin + textHeight + buttonRow + kMargin;
    FText->setGeometry(kMargin, kMargin, textWidth, textHeight);
    FCancel->setGeometry(width - kMargin - button.width(), kMargin + textHeight + kSpacing, button.width(),
                         button.height());
    // The owner's layout keeps its content where it was: the new room is the note's alone.
    if (QLayout* layout = FOwner->layout()) {
        QMargins margins = layout->contentsMargins();
        margins.setBottom(margins.bottom() - FHeight + height);
        layout->setContentsMargins(margins);
    }
    FHeight = height;
    FOwner->setFixedSize(width, FOwnerSize.height() + height);
    setGeometry(0, FOwnerSize.height(), width, height);
}

void TWaitNote::HideNote()
{
    if (!FShown)
        return;
    FShown = false;
    FEscape->setEnabled(false);
    // The focus goes back only where the note took it, or where the user had moved it into the note.
    const bool giveFocusBack = FTakesFocus || FCancel->hasFocus();
    // Hiding moves the focus off the button, so the question above has to come first.
    hide();
    if (QLayout* layout = FOwner->layout()) {
        QMargins margins = layout->contentsMargins();
        margins.setBottom(margins.bottom() - FHeight);
        layout->setContentsMargins(margins);
    }
    FHeight = 0;
    FOwner->setFixedSize(FOwnerSize);
    // A disabled widget cannot take the focus, so controls disabled for the wait must be enabled
    // again before HideNote is called.
    if (giveFocusBack && FFocusBefore && FFocusBefore->isEnabled())
        FFocusBefore->setFocus();
    FFocusBefore = nullptr;
}
