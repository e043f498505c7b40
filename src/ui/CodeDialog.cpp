#include "ui/CodeDialog.h"

#include "ui/BusyToken.h"
#include "ui/CardWorker.h"
#include "ui/KeypadWait.h"
#include "ui/TarvikStyle.h"
#include "ui/WipeText.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QContextMenuEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include "card/PinPad.h"
#include "card/StatusWords.h"
#include "card/SupportedCard.h"
#include "ui/KeyboardState.h"

QString ConnectFailedMessage(const TTarvikCard& card)
{
    return ConnectFailedMessage(card.GetErrorText(), card.FLastResult);
}

QString ConnectFailedMessage(const std::string& errorText, std::uint32_t pcscResult)
{
    return QString::fromUtf8(kConnectFailed) + QString::fromStdString(errorText) + SharingViolationNote(pcscResult);
}

namespace {

constexpr int kCodeMaxLength = 8;

QString CaptionName(const QString& caption)
{
    // The accessible name of an edit is its caption without the trailing colon.
    QString name = caption;
    if (name.endsWith(u':'))
        name.chop(1);
    return name;
}

} // namespace

QFont CodeDialogFont() { return TTarvikStyle::PointFont(9); }

QValidator::State TCp1251Validator::validate(QString& input, int& /*pos*/) const
{
    QByteArray utf8 = input.toUtf8(); // the code as typed so far: wiped before the answer
    const bool ok = CanEncodeCp1251(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    WipeText(utf8);
    return ok ? Acceptable : Invalid;
}

TCodeEdit::TCodeEdit(QWidget* parent) : QLineEdit(parent)
{
    setMaxLength(kCodeMaxLength);
    setEchoMode(QLineEdit::Password);
    setDragEnabled(false);
    setValidator(new TCp1251Validator(this));
    WipeEdit(*this); // an empty text with room for a code
}

void TCodeEdit::keyPressEvent(QKeyEvent* event)
{
    // A code never leaves the edit: no copy, and no cut that would pretend to copy it. Nor is there an undo
    // history that would bring a cleared code back.
    if (event->matches(QKeySequence::Copy) || event->matches(QKeySequence::Cut) || event->matches(QKeySequence::Undo)
        || event->matches(QKeySequence::Redo)) {
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
    if (!hasSelectedText())
        DropUndoHistory(*this);
}

void TCodeEdit::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu* menu = createStandardContextMenu();
    const auto actions = menu->actions();
    for (QAction* action : actions) {
        const QString name = action->objectName();
        if (name == QLatin1String("edit-copy") || name == QLatin1String("edit-cut")
            || name == QLatin1String("edit-undo") || name == QLatin1String("edit-redo"))
            menu->removeAction(action);
    }
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

namespace {

// The code in UTF-8, the step on the way to code page 1251 (a temporary, wiped by the caller).
QByteArray Utf8Of(const QString& text) { return text.toUtf8(); }

} // namespace

TCodeBytes::TCodeBytes(const QString& text) : TCodeBytes(Utf8Of(text)) {}

// Built in place (no temporary string that would keep a copy of the code), then the UTF-8 step goes.
TCodeBytes::TCodeBytes(QByteArray&& utf8)
    : FBytes(Utf8ToCp1251(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())), &FOk))
{
    WipeText(utf8);
}

TCodeBytes::~TCodeBytes() { WipeBytes(FBytes); }

TCodeDialogButtons NewCodeDialogButtons(QDialog* dialog, const QString& okCaption)
{
    auto* ok = new QPushButton(okCaption, dialog);
    ok->setObjectName(QStringLiteral("OKBtn"));
    ok->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Отмена"), dialog);
    cancel->setObjectName(QStringLiteral("CancelBtn"));
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);

    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(ok);
    row->addWidget(cancel);
    return {ok, cancel, row};
}

QVBoxLayout* NewCodeDialogLayout(QDialog* dialog)
{
    auto* top = new QVBoxLayout(dialog);
    top->setContentsMargins(10, 10, 10, 10);
    top->setSpacing(8);
    return top;
}

int ShownLayoutHeight(QWidget& dialog, int width)
{
    QLayout* top = dialog.layout();
    const auto nested = top->findChildren<QLayout*>();
    for (QLayout* layout : nested)
        layout->invalidate();
    top->invalidate();
    return top->totalHeightForWidth(width);
}

void RetypeNewCode(TCodeEdit& newCode, TCodeEdit& confirmation)
{
    WipeEdit(newCode);
    WipeEdit(confirmation);
    newCode.setFocus();
}

bool CheckNewCode(QWidget* owner, const TCodeTexts& texts, const TCodeEdit* firstCode, TCodeEdit& newCode,
                  TCodeEdit& confirmation)
{
    const TCodeBytes first(firstCode ? firstCode->text() : QString());
    const TCodeBytes code(newCode.text());
    const TCodeBytes confirmed(confirmation.text());
    const TCodeInputFault fault = CheckCodeInput(texts, first.Bytes(), code.Bytes(), confirmed.Bytes(),
                                                 [] { return KeyboardState().CtrlDown(); });
    if (fault == TCodeInputFault::None)
        return true;
    ShowOwnedMessageBox(owner, QString::fromUtf8(CodeInputText(texts, fault)), TMsgKind::Error);
    if (fault == TCodeInputFault::TooShort)
        newCode.setFocus();
    else
        RetypeNewCode(newCode, confirmation);
    return false;
}

TCodeDialog::TCodeDialog(const TCodeDialogTexts& texts, QWidget* parent)
    : QDialog(parent, kCodeDialogFlags), FTexts(texts), FWorker(new TCardWorker(this))
{
    setWindowTitle(QString::fromUtf8(texts.caption));
    setModal(true);
    setFont(CodeDialogFont());

    Label1 = new QLabel(QString::fromUtf8(texts.instruction), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setWordWrap(true);
    Label2 = new QLabel(QString::fromUtf8(texts.oldCaption), this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label3 = new QLabel(QString::fromUtf8(texts.newCaption), this);
    Label3->setObjectName(QStringLiteral("Label3"));
    Label4 = new QLabel(QString::fromUtf8(texts.confirmCaption), this);
    Label4->setObjectName(QStringLiteral("Label4"));
    // Long captions wrap rather than being cut at the fixed width.
    for (QLabel* label : {Label2, Label3, Label4}) {
        label->setWordWrap(true);
        label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    }

    EdOldPin = new TCodeEdit(this);
    EdOldPin->setObjectName(QStringLiteral("EdOldPin"));
    EdNewPin1 = new TCodeEdit(this);
    EdNewPin1->setObjectName(QStringLiteral("EdNewPin1"));
    EdNewPin2 = new TCodeEdit(this);
    EdNewPin2->setObjectName(QStringLiteral("EdNewPin2"));
    const QList<std::pair<QLabel*, TCodeEdit*>> rows = {{Label2, EdOldPin}, {Label3, EdNewPin1}, {Label4, EdNewPin2}};
    for (const auto& [label, edit] : rows) {
        label->setBuddy(edit);
        edit->setAccessibleName(CaptionName(label->text()));
        edit->setFixedWidth(kCodeEditWidth);
    }

    const TCodeDialogButtons buttons = NewCodeDialogButtons(this, QString::fromUtf8(texts.okCaption));
    OKBtn = buttons.ok;
    CancelBtn = buttons.cancel;
    FKeypadWait = new TKeypadWait(QString::fromUtf8(texts.okCaption), this);
    FKeypadWait->hide();
    LayOut(*buttons.row);
    setFixedSize(texts.clientSize);

    connect(OKBtn, &QPushButton::clicked, this, &TCodeDialog::OKBtnClick);
    FKeypadWait->Follow(*FWorker, *CancelBtn, [this] { return FKeypad.seconds; });
    ReadDialogsAsShown();
}

void TCodeDialog::LayOut(QHBoxLayout& buttons)
{
    auto* grid = new QGridLayout;
    grid->setColumnStretch(0, 1);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(6);
    const std::pair<QLabel*, TCodeEdit*> rows[] = {{Label2, EdOldPin}, {Label3, EdNewPin1}, {Label4, EdNewPin2}};
    int row = 0;
    for (const auto& [label, edit] : rows) {
        grid->addWidget(label, row, 0, Qt::AlignVCenter);
        grid->addWidget(edit, row, 1, Qt::AlignVCenter);
        ++row;
    }

    QVBoxLayout* top = NewCodeDialogLayout(this);
    top->addWidget(Label1);
    top->addSpacing(4);
    top->addLayout(grid);
    top->addWidget(FKeypadWait);
    top->addStretch(1);
    top->addLayout(&buttons);

    setTabOrder(EdOldPin, EdNewPin1);
    setTabOrder(EdNewPin1, EdNewPin2);
    setTabOrder(EdNewPin2, OKBtn);
    setTabOrder(OKBtn, CancelBtn);
}

TCodeDialog::~TCodeDialog() = default;

int TCodeDialog::Execute(std::shared_ptr<TCardWithPin> card)
{
    FCard = std::move(card);
    ClearCodes();
    ShowKeypadMode(false);
    int result = QDialog::Rejected;
    if (AskReader()) {
        FocusFirst();
        result = exec();
    } else {
        hide(); // shown while the token was waited for
    }
    FCard.reset(); // this opening's only
    return result;
}

bool TCodeDialog::AskReader()
{
    // What the reader offers, asked on a connection of this opening (not for a token whose commands are
    // unknown: it never uses the keypad); the operation's own connection asks again, and without a keypad
    // there the operation is refused rather than typed here. In a transaction of its own, so that a token
    // another program holds is waited for as such.
    FKeypad = {};
    if (!FCard || !FTexts.keypadOperation || !KeypadWanted(*FCard))
        return true;
    const auto facts = std::make_shared<TKeypadFacts>();
    const TCardWorker::TEnd end = FWorker->Run(FCard, [facts](TCardWithPin& token, TJobControl& control) {
        if (token.ConnectCard() && token.BeginTransaction() && !control.Cancelled())
            *facts = AskKeypad(token);
        token.Disconnect();
    });
    if (end == TCardWorker::TEnd::Cancelled)
        return false;
    if (end == TCardWorker::TEnd::Done)
        FKeypad = *facts;
    ShowKeypadMode(FKeypad.available);
    return true;
}

QMessageBox::StandardButton TCodeDialog::ShowMessageBox(const QString& text, TMsgKind kind,
                                                        QMessageBox::StandardButtons buttons)
{
    return ShowOwnedMessageBox(this, text, kind, buttons);
}

void TCodeDialog::ShowKeypadMode(bool onKeypad)
{
    FOnKeypad = onKeypad;
    Label1->setText(QString::fromUtf8(onKeypad ? FTexts.keypadNote : FTexts.instruction));
    for (QWidget* w : std::initializer_list<QWidget*>{Label2, Label3, Label4, EdOldPin, EdNewPin1, EdNewPin2})
        w->setVisible(!onKeypad);
    FKeypadWait->setVisible(onKeypad);
    // As tall as what it shows: the code fields' room goes with them.
    const int width = FTexts.clientSize.width();
    setFixedSize(width, onKeypad ? ShownLayoutHeight(*this, width) : FTexts.clientSize.height());
}

void TCodeDialog::FocusFirst()
{
    if (FOnKeypad)
        OKBtn->setFocus();
    else
        EdOldPin->setFocus();
}

void TCodeDialog::OKBtnClick()
{
    if (!FCard)
        return;
    TCodeWork work = FOnKeypad ? KeypadWork() : TypedWork();
    if (!work)
        return;
    const auto outcome = std::make_shared<TCodeJobOutcome>();
    const TCardWorker::TEnd end =
        FWorker->Run(FCard, [outcome, work = std::move(work)](TCardWithPin& card, TJobControl& control) {
            RunCodeJob(card, control.Flag(), *outcome, [&](TCardWithPin& c) { return work(c, control); });
        });
    FKeypadWait->Stop();
    TellOutcome(end, *outcome);
}

TCodeWork TCodeDialog::TypedWork()
{
    if (!CheckNewCode(this, FTexts, EdOldPin, *EdNewPin1, *EdNewPin2))
        return {};
    struct TCodes {
        TCodes(const QString& oldText, const QString& newText) : oldCode(oldText), newCode(newText) {}
        TCodeBytes oldCode, newCode;
    };
    // Wiped when both the dialog and the job let go of them: before any message is shown, unless the wait
    // was given up (then when the job ends).
    auto codes = std::make_shared<TCodes>(EdOldPin->text(), EdNewPin1->text());
    if (!codes->oldCode.Ok() || !codes->newCode.Ok())
        return {}; // cannot happen through typing; never send a code that differs from what was typed
    return [codes, operation = FTexts.operation](TCardWithPin& card, TJobControl& control) {
        return control.Commit() && (card.*operation)(codes->oldCode.Bytes(), codes->newCode.Bytes());
    };
}

TCodeWork TCodeDialog::KeypadWork() const
{
    // No test of what was typed applies (the Ctrl rule neither): the reader enforces its limits. The card
    // commits the job as it hands the entry to the reader.
    return [operation = FTexts.keypadOperation](TCardWithPin& card, TJobControl&) { return (card.*operation)(); };
}

void TCodeDialog::TellOutcome(TCardWorker::TEnd end, const TCodeJobOutcome& outcome)
{
    if (end == TCardWorker::TEnd::Cancelled) {
        // Given up before anything reached the token: back to where the holder was; what was typed must be
        // typed again.
        ClearCodes();
        FocusFirst();
        return;
    }
    if (end == TCardWorker::TEnd::Failed || !outcome.connected) {
        ShowMessageBox(end == TCardWorker::TEnd::Failed ? ConnectFailedMessage(FWorker->Failure().toStdString(), 0)
                                                        : ConnectFailedMessage(outcome.errorText, outcome.pcscResult),
                       TMsgKind::Error);
        return;
    }
    if (outcome.result == 0) {
        ShowMessageBox(QString::fromUtf8(FTexts.success), TMsgKind::Information);
        accept();
        return;
    }
    const QString text = FOnKeypad ? KeypadFailureText(outcome.result, FTexts, FKeypad.minLength, FKeypad.maxLength)
                                   : QString::fromUtf8(CardResultMessage(outcome.result, FTexts.codeName));
    if (!text.isEmpty()) // nothing for a cancel on the reader: the holder chose it there
        ShowMessageBox(text, TMsgKind::Error);
    // A wrong code typed here is typed again; the new code stays.
    if (!FOnKeypad && IsWrongCodeStatus(outcome.result)) {
        WipeEdit(*EdOldPin);
        EdOldPin->setFocus();
    }
}

void TCodeDialog::done(int result)
{
    // While the card works, closing gives the wait up where it can, and says why not where it cannot.
    if (FWorker->Running()) {
        FWorker->CancelWait();
        return;
    }
    ClearCodes();
    QDialog::done(result);
}

void TCodeDialog::ClearCodes()
{
    for (TCodeEdit* edit : {EdOldPin, EdNewPin1, EdNewPin2})
        WipeEdit(*edit);
}

namespace {

// A dialog's accessible children: its child widgets that show (or would show with it), as Qt's own
// widget interface lists them otherwise.
class TShownChildren : public QAccessibleWidget {
public:
    explicit TShownChildren(QWidget* dialog) : QAccessibleWidget(dialog, QAccessible::Dialog) {}

    int childCount() const override { return static_cast<int>(Shown().size()); }
    QAccessibleInterface* child(int index) const override
    {
        const QList<QWidget*> shown = Shown();
        return index >= 0 && index < shown.size() ? QAccessible::queryAccessibleInterface(shown.at(index)) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        return child ? static_cast<int>(Shown().indexOf(qobject_cast<QWidget*>(child->object()))) : -1;
    }

private:
    QList<QWidget*> Shown() const
    {
        QList<QWidget*> shown;
        for (QObject* o : widget()->children()) {
            auto* w = qobject_cast<QWidget*>(o);
            if (w && !w->isWindow() && !qobject_cast<QMenu*>(w) && w->isVisibleTo(widget()))
                shown.append(w);
        }
        return shown;
    }
};

QAccessibleInterface* ShownChildrenFactory(const QString& /*key*/, QObject* object)
{
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget && (widget->inherits("TCodeDialog") || widget->inherits("TPinUnblockCrDlg")))
        return new TShownChildren(widget);
    return nullptr;
}

} // namespace

void ReadDialogsAsShown()
{
    static const bool installed = [] {
        QAccessible::installFactory(ShownChildrenFactory);
        return true;
    }();
    (void)installed;
}
