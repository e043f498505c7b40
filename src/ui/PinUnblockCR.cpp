#include "ui/PinUnblockCR.h"

#include "ui/CardWorker.h"
#include "ui/WipeText.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <type_traits>

#include "card/PinPad.h"
#include "card/StatusWords.h"
#include "card/SupportedCard.h"
#include "ui/Hexedit.h"

namespace {

constexpr int kChallengeSize = 8;
constexpr int kHexFieldLength = 23; // 8 pairs and 7 blanks
constexpr int kKeepAliveMs = 1000;
constexpr QSize kClientSize(321, 273);

const TCodeTexts& kTexts = kUnblockByResponseTexts;
const char* const kInstruction = kTexts.instruction;
const char* const kKeypadInstruction = kUnblockByResponseKeypadInstruction;
const char* const kSuccess = kTexts.success;
const char* const kCodeName = kTexts.codeName;

// A hex field parsed into bytes (the response among them), wiped however the scope ends.
struct TResponseBytes {
    std::uint8_t bytes[32] = {};
    TResponseBytes() = default;
    TResponseBytes(const TResponseBytes&) = delete;
    TResponseBytes& operator=(const TResponseBytes&) = delete;
    ~TResponseBytes() { WipeBytes(bytes, sizeof bytes); }
};

// What a click of the dialog gives its card work to send: wiped when both let go of it.
struct TSecrets {
    explicit TSecrets(const QString& pin) : newPin(pin) {}
    ~TSecrets() { WipeBytes(response.data(), response.size()); }
    TSecrets(const TSecrets&) = delete;
    TSecrets& operator=(const TSecrets&) = delete;
    TResponseBytes parsed; // the response field's bytes
    TCodeBytes newPin;     // empty where the reader's keypad takes it
    TAdminResponse response{};
};

const char* const kChallengeCheckName = "Контрольное число вызова";
const char* const kResponseCheckName = "Контрольное число отклика";

int FieldCheckNumber(const THexEdit& edit)
{
    TResponseBytes parsed;
    std::uint8_t n = 0;
    edit.GetBytes(parsed.bytes, n);
    return CheckNumber(parsed.bytes, n);
}

// The number as the label shows it ("89 -") and, for screen readers, in the label's name after what it
// is: the user compares it with the administrator's, so it must be read, not only shown.
void ShowCheckNumber(QLabel& label, const char* name, const QString& number, const QString& shown)
{
    label.setText(shown);
    label.setAccessibleName(QString::fromUtf8(name) + QStringLiteral(": ") + number);
}

void ShowCheckNumber(QLabel& label, const char* name, const THexEdit& edit)
{
    const QString number = QString::number(FieldCheckNumber(edit));
    ShowCheckNumber(label, name, number, number + QStringLiteral(" -"));
}

// A field of the dialog by its object name, as a screen reader names it; a hex field holds 8 pairs.
template <class TField>
TField* NewField(const char* name, const QString& readName, QWidget* parent)
{
    auto* field = new TField(parent);
    field->setObjectName(QLatin1String(name));
    field->setAccessibleName(readName);
    if constexpr (std::is_same_v<TField, THexEdit>)
        field->setMaxLength(kHexFieldLength);
    return field;
}

QLabel* NewLabel(const QString& text, const char* name, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    return label;
}

} // namespace

TPinUnblockCrDlg::TPinUnblockCrDlg(QWidget* parent) : QDialog(parent, kCodeDialogFlags), FWorker(new TCardWorker(this))
{
    setWindowTitle(QString::fromUtf8(kTexts.caption));
    setModal(true);
    setFont(CodeDialogFont());

    Label1 = NewLabel(QString::fromUtf8(kInstruction), "Label1", this);
    Label1->setWordWrap(true);
    Label2 = NewLabel(QString::fromUtf8(kChallengeCaption), "Label2", this);
    LbKsC = NewLabel(QString(), "LbKsC", this);
    ShowCheckNumber(*LbKsC, kChallengeCheckName, QStringLiteral("00"), QStringLiteral("00 - "));
    EdChallenge = NewField<THexEdit>("EdChallenge", QStringLiteral("Вызов"), this);
    EdChallenge->SetFixed(true);
    EdChallenge->setReadOnly(true);
    EdChallenge->setText(QStringLiteral("00 00 00 00 00 00 00 00"));

    Label5 = NewLabel(QString::fromUtf8(kTexts.oldCaption), "Label5", this);
    LbKsR = NewLabel(QString(), "LbKsR", this);
    ShowCheckNumber(*LbKsR, kResponseCheckName, QStringLiteral("00"), QStringLiteral("00 - "));
    EdResp = NewField<THexEdit>("EdResp", QStringLiteral("Отклик"), this);

    Label3 = NewLabel(QString::fromUtf8(kTexts.newCaption), "Label3", this);
    EdNewPin1 = NewField<TCodeEdit>("EdNewPin1", QStringLiteral("Новый ПИН-код"), this);
    Label4 = NewLabel(QString::fromUtf8(kTexts.confirmCaption), "Label4", this);
    Label4->setWordWrap(true);
    EdNewPin2 = NewField<TCodeEdit>("EdNewPin2", QStringLiteral("Подтверждение нового ПИН-кода"), this);
    Label2->setBuddy(EdChallenge);
    Label5->setBuddy(EdResp);
    Label3->setBuddy(EdNewPin1);
    Label4->setBuddy(EdNewPin2);

    const TCodeDialogButtons buttons = NewCodeDialogButtons(this, QString::fromUtf8(kTexts.okCaption));
    OKBtn = buttons.ok;
    CancelBtn = buttons.cancel;

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(kKeepAliveMs);

    LbKeypad = NewLabel(QString::fromUtf8(kKeypadNoteNewPin), "LbKeypad", this);
    LbKeypad->setWordWrap(true);
    LbKeypad->hide();
    FKeypadWait = new TKeypadWait(QString::fromUtf8(kTexts.okCaption), this);
    FKeypadWait->hide();

    LayOut(*buttons.row);
    setFixedSize(kClientSize);

    connect(EdChallenge, &QLineEdit::textChanged, this, &TPinUnblockCrDlg::EdChallengeChange);
    connect(EdResp, &QLineEdit::textChanged, this, &TPinUnblockCrDlg::EdRespChange);
    connect(OKBtn, &QPushButton::clicked, this, &TPinUnblockCrDlg::OKBtnClick);
    connect(Timer1, &QTimer::timeout, this, &TPinUnblockCrDlg::Timer1Timer);
    FKeypadWait->Follow(*FWorker, *CancelBtn, [this] { return FKeypad.seconds; });
    ReadDialogsAsShown();
}

void TPinUnblockCrDlg::LayOut(QHBoxLayout& buttons)
{
    // Caption | check number | hex field; below, caption | PIN field, both right-aligned at the margin so
    // that the long confirmation caption gets the width the short PIN fields leave.
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(6);
    grid->setColumnStretch(0, 1);
    grid->addWidget(Label2, 0, 0);
    grid->addWidget(LbKsC, 0, 1, Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(EdChallenge, 0, 2);
    grid->addWidget(Label5, 1, 0);
    grid->addWidget(LbKsR, 1, 1, Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(EdResp, 1, 2);
    for (THexEdit* edit : {EdChallenge, EdResp}) {
        // Room for eight pairs of the widest hex digit, the blanks and the caret.
        const QFontMetrics metrics = edit->fontMetrics();
        int digit = 0;
        for (QChar ch : QStringLiteral("0123456789ABCDEF"))
            digit = std::max(digit, metrics.horizontalAdvance(ch));
        edit->setFixedWidth(16 * digit + 8 * metrics.horizontalAdvance(u' ') + 14);
    }
    auto* pins = new QGridLayout;
    pins->setHorizontalSpacing(8);
    pins->setVerticalSpacing(6);
    pins->setColumnStretch(0, 1);
    pins->addWidget(Label3, 0, 0);
    pins->addWidget(EdNewPin1, 0, 1);
    pins->addWidget(Label4, 1, 0);
    pins->addWidget(EdNewPin2, 1, 1);
    for (TCodeEdit* edit : {EdNewPin1, EdNewPin2})
        edit->setFixedWidth(kCodeEditWidth);

    QVBoxLayout* top = NewCodeDialogLayout(this);
    top->addWidget(Label1);
    top->addLayout(grid);
    top->addLayout(pins);
    top->addWidget(LbKeypad);
    top->addWidget(FKeypadWait);
    top->addStretch(1);
    top->addLayout(&buttons);

    setTabOrder(EdChallenge, EdResp);
    setTabOrder(EdResp, EdNewPin1);
    setTabOrder(EdNewPin1, EdNewPin2);
    setTabOrder(EdNewPin2, OKBtn);
    setTabOrder(OKBtn, CancelBtn);
}

void TPinUnblockCrDlg::Execute(std::shared_ptr<TCardWithPin> card, bool showCheckNumbers)
{
    LbKsC->setVisible(showCheckNumbers);
    LbKsR->setVisible(showCheckNumbers);
    WipeCodes();
    EdRespChange(); // the check number follows even when the field was empty already
    EdResp->setFocus();
    if (!card)
        return;
    FCard = std::move(card);
    // The transaction that spans this opening: taken by the opening's job, ended by the job that follows
    // the dialog's closing; nothing in between ends it.
    if (OpenTransaction()) {
        Timer1->start();
        exec();
        Timer1->stop();
        EndTransaction();
    }
    FCard.reset(); // this opening's only
}

bool TPinUnblockCrDlg::OpenTransaction()
{
    // Connects, opens the transaction that stays open while the dialog shows (the challenge stays pending
    // on the token) and fetches the first challenge.
    struct TOpening {
        bool connected = false;
        std::string errorText;
        std::uint32_t pcscResult = 0;
        TChallenge challenge{};
        TKeypadFacts keypad;
    };
    const auto opening = std::make_shared<TOpening>();
    const TCardWorker::TEnd end = FWorker->Run(FCard, [opening](TCardWithPin& c, TJobControl& control) {
        // Given up while the token was waited for: not one command goes out, the transaction ends here.
        if (!c.ConnectCard() || !c.BeginTransaction() || control.Cancelled()) {
            opening->errorText = c.GetErrorText();
            opening->pcscResult = c.FLastResult;
            c.Disconnect();
            return;
        }
        opening->connected = true;
        c.SelectApplication();
        FetchChallenge(c, opening->challenge);
        if (KeypadWanted(c))
            opening->keypad = AskKeypad(c);
    });
    FKeypad = opening->keypad;
    if (end == TCardWorker::TEnd::Done && opening->connected) {
        ShowChallenge(opening->challenge);
        ShowKeypadMode();
        return true;
    }
    hide(); // shown while the token was waited for
    if (end != TCardWorker::TEnd::Cancelled)
        ShowMessageBox(end == TCardWorker::TEnd::Failed ? ConnectFailedMessage(FWorker->Failure().toStdString(), 0)
                                                        : ConnectFailedMessage(opening->errorText, opening->pcscResult),
                       TMsgKind::Error);
    return false;
}

void TPinUnblockCrDlg::EndTransaction()
{
    // The opening's last job, after any still on its way on the card (a keep-alive at most: nothing that
    // cannot be given up lets the dialog close). Out of sight: the dialog has closed for good.
    FWorker->RunClosed(FCard, [](TCardWithPin& c, TJobControl&) {
        if (c.TransactionDepth() > 0)
            c.EndTransaction();
    });
}

QMessageBox::StandardButton TPinUnblockCrDlg::ShowMessageBox(const QString& text, TMsgKind kind,
                                                             QMessageBox::StandardButtons buttons)
{
    return ShowOwnedMessageBox(this, text, kind, buttons);
}

void TPinUnblockCrDlg::FetchChallenge(TCardWithPin& card, TChallenge& challenge)
{
    challenge.fill(0);
    card.GetChallenge(challenge.data()); // on failure the eight zero bytes are shown
}

bool TPinUnblockCrDlg::ChallengeSpent(std::uint32_t result, bool onKeypad)
{
    if (result == 0)
        return false;
    if (IsWrongCodeStatus(result))
        return true;
    // On the keypad the reader answers only once the token took the response.
    return onKeypad && result <= 0xFFFF
           && pinpad::ClassifyKeypadAnswer(static_cast<std::uint16_t>(result)) != pinpad::KeypadOutcome::CardRefused;
}

void TPinUnblockCrDlg::ShowChallenge(const TChallenge& challenge)
{
    EdChallenge->SetBytes(challenge.data(), kChallengeSize);
    EdChallengeChange(); // Qt signals no change when the text stays the same (eight zero bytes at first)
}

void TPinUnblockCrDlg::ShowKeypadMode()
{
    for (QWidget* w : std::initializer_list<QWidget*>{Label3, Label4, EdNewPin1, EdNewPin2})
        w->setVisible(!OnKeypad());
    Label1->setText(QString::fromUtf8(OnKeypad() ? kKeypadInstruction : kInstruction));
    LbKeypad->setVisible(OnKeypad());
    FKeypadWait->setVisible(OnKeypad());
    // As tall as what it shows: the PIN fields' room goes with them.
    setFixedSize(kClientSize.width(),
                 OnKeypad() ? ShownLayoutHeight(*this, kClientSize.width()) : kClientSize.height());
}

void TPinUnblockCrDlg::OKBtnClick()
{
    // The new PIN typed on the reader is checked there: no test of ours (nor the Ctrl rule) applies.
    if (!OnKeypad() && !CheckNewCode(this, kTexts, nullptr, *EdNewPin1, *EdNewPin2))
        return;
    auto secrets = std::make_shared<TSecrets>(OnKeypad() ? QString() : EdNewPin1->text());
    std::uint8_t count = 0;
    EdResp->GetBytes(secrets->parsed.bytes, count);
    if (count != kChallengeSize) {
        ShowMessageBox(QString::fromUtf8(kBadResponse), TMsgKind::Error);
        EdResp->setFocus();
        return;
    }
    if (!FCard || !secrets->newPin.Ok())
        return; // a PIN the code page lacks cannot be typed; never send one that differs from what was typed
    std::copy(secrets->parsed.bytes, secrets->parsed.bytes + kChallengeSize, secrets->response.begin());
    const auto outcome = std::make_shared<TUnblockOutcome>();
    // Still connected and in the transaction that Execute opened: the challenge is pending.
    const TCardWorker::TEnd end =
        FWorker->Run(FCard, [outcome, secrets, onKeypad = OnKeypad()](TCardWithPin& card, TJobControl& control) {
            if (!control.Commit())
                return; // the response goes out from here on
            const bool unblocked = onKeypad ? card.UnblockPinByResponseOnKeypad(secrets->response)
                                            : card.UnblockPinByResponse(secrets->response, secrets->newPin.Bytes());
            if (unblocked)
                return;
            outcome->result = FailureStatus(card);
            if (ChallengeSpent(outcome->result, onKeypad))
                FetchChallenge(card, outcome->challenge);
        });
    secrets.reset(); // wiped here (or when a given-up job ends), before any message is shown
    FKeypadWait->Stop();
    TellOutcome(end, *outcome);
}

void TPinUnblockCrDlg::TellOutcome(TCardWorker::TEnd end, const TUnblockOutcome& outcome)
{
    if (end == TCardWorker::TEnd::Cancelled) {
        // Given up before the response went out: the challenge still stands.
        WipeCodes();
        EdResp->setFocus();
        return;
    }
    if (end == TCardWorker::TEnd::Failed) {
        ShowMessageBox(ConnectFailedMessage(FWorker->Failure().toStdString(), 0), TMsgKind::Error);
        reject();
        return;
    }
    if (outcome.result == 0) {
        ShowMessageBox(QString::fromUtf8(kSuccess), TMsgKind::Information);
        accept();
        return;
    }
    const QString text = OnKeypad() ? KeypadFailureText(outcome.result, kTexts, FKeypad.minLength, FKeypad.maxLength)
                                    : QString::fromUtf8(CardResultMessage(outcome.result, kCodeName));
    if (!ChallengeSpent(outcome.result, OnKeypad())) {
        ShowMessageBox(text, TMsgKind::Error);
        reject();
        return;
    }
    // The administrator answers the new challenge.
    ShowChallenge(outcome.challenge);
    WipeEdit(*EdResp);
    EdResp->setFocus();
    // Even a cancel on the reader spent the challenge: that much must be said.
    const QString tell = QString::fromUtf8(kNewChallengeNote);
    ShowMessageBox(text.isEmpty() ? tell.trimmed() : text + tell, TMsgKind::Error);
}

void TPinUnblockCrDlg::EdChallengeChange() { ShowCheckNumber(*LbKsC, kChallengeCheckName, *EdChallenge); }

void TPinUnblockCrDlg::EdRespChange() { ShowCheckNumber(*LbKsR, kResponseCheckName, *EdResp); }

void TPinUnblockCrDlg::Timer1Timer()
{
    // Touches the card between the user's actions only; a job already on its way says enough.
    if (FCard && !FWorker->Busy())
        FWorker->Start(
            FCard, [](TCardWithPin& card, TJobControl&) { card.IsCardConnected(); }, nullptr);
}

void TPinUnblockCrDlg::done(int result)
{
    if (FWorker->Running()) {
        FWorker->CancelWait();
        return;
    }
    Timer1->stop();
    WipeCodes();
    QDialog::done(result);
}

void TPinUnblockCrDlg::WipeCodes()
{
    WipeEdit(*EdResp);
    WipeEdit(*EdNewPin1);
    WipeEdit(*EdNewPin2);
}
