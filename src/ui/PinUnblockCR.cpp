#include "ui/PinUnblockCR.h"

#include "ui/CardWorker.h"
#include "ui/WipeText.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <array>

#include "card/PinPad.h"
#include "card/StatusWords.h"
#include "card/SupportedCard.h"
#include "ui/Hexedit.h"

namespace {

constexpr int kChallengeSize = 8;
constexpr int kHexFieldLength = 23; // 8 pairs and 7 blanks
constexpr int kKeepAliveMs = 1000;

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
    EdChallenge = new THexEdit(this);
    EdChallenge->setObjectName(QStringLiteral("EdChallenge"));
    EdChallenge->SetFixed(true);
    EdChallenge->setReadOnly(true);
    EdChallenge->setMaxLength(kHexFieldLength);
    EdChallenge->setText(QStringLiteral("00 00 00 00 00 00 00 00"));
    EdChallenge->setAccessibleName(QStringLiteral("Вызов"));

    Label5 = NewLabel(QString::fromUtf8(kTexts.oldCaption), "Label5", this);
    LbKsR = NewLabel(QString(), "LbKsR", this);
    ShowCheckNumber(*LbKsR, kResponseCheckName, QStringLiteral("00"), QStringLiteral("00 - "));
    EdResp = new THexEdit(this);
    EdResp->setObjectName(QStringLiteral("EdResp"));
    EdResp->setMaxLength(kHexFieldLength);
    EdResp->setAccessibleName(QStringLiteral("Отклик"));

    Label3 = NewLabel(QString::fromUtf8(kTexts.newCaption), "Label3", this);
    EdNewPin1 = new TCodeEdit(this);
    EdNewPin1->setObjectName(QStringLiteral("EdNewPin1"));
    EdNewPin1->setAccessibleName(QStringLiteral("Новый ПИН-код"));
    Label4 = NewLabel(QString::fromUtf8(kTexts.confirmCaption), "Label4", this);
    Label4->setWordWrap(true);
    EdNewPin2 = new TCodeEdit(this);
    EdNewPin2->setObjectName(QStringLiteral("EdNewPin2"));
    EdNewPin2->setAccessibleName(QStringLiteral("Подтверждение нового ПИН-кода"));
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

    LbKeypad = NewLabel(QString::fromUtf8(kKeypadNoteNewPin), "LbKeypad", this);
    LbKeypad->setWordWrap(true);
    LbKeypad->hide();
    FKeypadWait = new TKeypadWait(QString::fromUtf8(kTexts.okCaption), this);
    FKeypadWait->hide();

    QVBoxLayout* top = NewCodeDialogLayout(this);
    top->addWidget(Label1);
    top->addLayout(grid);
    top->addLayout(pins);
    top->addWidget(LbKeypad);
    top->addWidget(FKeypadWait);
    top->addStretch(1);
    top->addLayout(buttons.row);

    setTabOrder(EdChallenge, EdResp);
    setTabOrder(EdResp, EdNewPin1);
    setTabOrder(EdNewPin1, EdNewPin2);
    setTabOrder(EdNewPin2, OKBtn);
    setTabOrder(OKBtn, CancelBtn);

    setFixedSize(321, 273);

    connect(EdChallenge, &QLineEdit::textChanged, this, &TPinUnblockCrDlg::EdChallengeChange);
    connect(EdResp, &QLineEdit::textChanged, this, &TPinUnblockCrDlg::EdRespChange);
    connect(OKBtn, &QPushButton::clicked, this, &TPinUnblockCrDlg::OKBtnClick);
    connect(Timer1, &QTimer::timeout, this, &TPinUnblockCrDlg::Timer1Timer);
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
    FGivenUp = false;
    FKeypad = {};
    const auto release = qScopeGuard([this] {
        // The transaction opened here ends however the dialog is left, unless a given-up job ends it.
        if (!FGivenUp && FCard) {
            FWorker->Run(FCard, [](TCardWithPin& c, TJobControl&) {
                if (c.TransactionDepth() > 0)
                    c.EndTransaction();
            });
        }
        FCard.reset(); // this opening's only
    });

    // Connects, opens the transaction that stays open while the dialog shows (the challenge stays pending
    // on the token) and fetches the first challenge.
    struct TOutcome {
        bool connected = false;
        std::string errorText;
        std::uint32_t pcscResult = 0;
        TChallenge challenge{};
        TKeypadFacts keypad;
    };
    const auto outcome = std::make_shared<TOutcome>();
    const TCardWorker::TEnd end = FWorker->Run(FCard, [outcome](TCardWithPin& c, TJobControl& control) {
        if (!c.ConnectCard() || !c.BeginTransaction()) {
            outcome->errorText = c.GetErrorText();
            outcome->pcscResult = c.FLastResult;
            c.Disconnect();
            return;
        }
        // Given up while the token was waited for: not one command goes out.
        if (control.Cancelled()) {
            c.Disconnect();
            return;
        }
        outcome->connected = true;
        c.SelectApplication();
        FetchChallenge(c, outcome->challenge);
        if (KeypadWanted(c))
            outcome->keypad = AskKeypad(c);
    });
    if (end == TCardWorker::TEnd::Cancelled) {
        FGivenUp = true;
        hide();
        return;
    }
    if (end == TCardWorker::TEnd::Failed || !outcome->connected) {
        hide(); // shown while the token was waited for
        ShowMessageBox(end == TCardWorker::TEnd::Failed ? ConnectFailedMessage(FWorker->Failure().toStdString(), 0)
                                                        : ConnectFailedMessage(outcome->errorText, outcome->pcscResult),
                       TMsgKind::Error);
        return;
    }
    ShowChallenge(outcome->challenge);
    FKeypad = outcome->keypad;
    ShowKeypadMode();

    Timer1->start();
    const auto keepAlive = qScopeGuard([this] { Timer1->stop(); });
    exec();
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

void TPinUnblockCrDlg::ShowChallenge(const TChallenge& challenge)
{
    EdChallenge->SetBytes(challenge.data(), kChallengeSize);
    EdChallengeChange(); // Qt signals no change when the text stays the same (eight zero bytes at first)
}

void TPinUnblockCrDlg::ShowKeypadMode()
{
    for (QWidget* w : std::initializer_list<QWidget*>{Label3, Label4, EdNewPin1, EdNewPin2})
        w->setVisible(!FKeypad.available);
    Label1->setText(QString::fromUtf8(FKeypad.available ? kKeypadInstruction : kInstruction));
    LbKeypad->setVisible(FKeypad.available);
    FKeypadWait->setVisible(FKeypad.available);
}

void TPinUnblockCrDlg::OKBtnClick()
{
    if (FKeypadRunning)
        return;
    // The new PIN typed on the reader is checked there: no test of ours (nor the Ctrl rule) applies.
    if (!FKeypad.available && !CheckNewCode(this, kTexts, nullptr, *EdNewPin1, *EdNewPin2))
        return;
    TResponseBytes parsed;
    std::uint8_t count = 0;
    EdResp->GetBytes(parsed.bytes, count);
    if (count != kChallengeSize) {
        ShowMessageBox(QString::fromUtf8(kBadResponse), TMsgKind::Error);
        EdResp->setFocus();
        return;
    }
    if (!FCard)
        return;
    if (FKeypad.available) {
        KeypadUnblock(parsed.bytes);
        return;
    }

    // What the card job leaves for the dialog: shared, since a job given up may end after the dialog moved on.
    struct TOutcome {
        std::uint32_t result = 0;
        bool sent = false;
        TChallenge challenge{}; // the new one after a rejected response
    };
    struct TSecrets {
        explicit TSecrets(const QString& pin) : newPin(pin) {}
        ~TSecrets() { WipeBytes(response.data(), response.size()); }
        TCodeBytes newPin;
        std::array<std::uint8_t, kChallengeSize> response{};
    };
    const auto outcome = std::make_shared<TOutcome>();
    TCardWorker::TEnd end = TCardWorker::TEnd::Done;
    {
        const auto secrets = std::make_shared<TSecrets>(EdNewPin1->text());
        if (!secrets->newPin.Ok())
            return; // cannot happen through typing; never send a code that differs from what was typed
        std::copy(parsed.bytes, parsed.bytes + kChallengeSize, secrets->response.begin());
        // Still connected and in the transaction that Execute opened: the challenge is pending.
        end = FWorker->Run(FCard, [outcome, secrets](TCardWithPin& card, TJobControl& control) {
            if (!control.Commit())
                return;
            outcome->sent = true;
            if (!card.UnblockPinByResponse(secrets->response, secrets->newPin.Bytes()))
                outcome->result = FailureStatus(card);
            // The answered challenge is spent; the administrator must answer a new one.
            if (IsWrongCodeStatus(outcome->result))
                FetchChallenge(card, outcome->challenge);
        });
    } // the new PIN's bytes are wiped here (or when a given-up job ends), before any message is shown

    if (end == TCardWorker::TEnd::Cancelled) {
        WipeCodes();
        EdResp->setFocus();
        return;
    }
    const std::uint32_t result = end == TCardWorker::TEnd::Failed ? SW_NONE : outcome->result;
    if (result == 0) {
        ShowMessageBox(QString::fromUtf8(kSuccess), TMsgKind::Information);
        accept();
        return;
    }
    if (end == TCardWorker::TEnd::Failed) {
        ShowMessageBox(ConnectFailedMessage(FWorker->Failure().toStdString(), 0), TMsgKind::Error);
        reject();
        return;
    }
    QString message = QString::fromUtf8(CardResultMessage(result, kCodeName));
    if (IsWrongCodeStatus(result)) {
        ShowChallenge(outcome->challenge);
        WipeEdit(*EdResp);
        EdResp->setFocus();
        message += QString::fromUtf8(kNewChallengeNote);
        ShowMessageBox(message, TMsgKind::Error);
        return;
    }
    ShowMessageBox(message, TMsgKind::Error);
    reject();
}

void TPinUnblockCrDlg::KeypadUnblock(const std::uint8_t* response)
{
    struct TOutcome {
        std::uint32_t result = 0;
        TChallenge challenge{}; // the new one after a failure
    };
    struct TResponse {
        ~TResponse() { WipeBytes(bytes.data(), bytes.size()); }
        std::array<std::uint8_t, kChallengeSize> bytes{};
    };
    const auto outcome = std::make_shared<TOutcome>();
    QString failure;
    TCardWorker::TEnd end = TCardWorker::TEnd::Done;
    FKeypadRunning = true;
    OKBtn->setEnabled(false);
    EdResp->setEnabled(false);
    CancelBtn->setFocus();
    {
        const auto secret = std::make_shared<TResponse>();
        std::copy(response, response + kChallengeSize, secret->bytes.begin());
        // Still connected and in the transaction that Execute opened: the challenge is pending.
        end = RunWhileReaderWaits(
            *FWorker, *FKeypadWait, FKeypad.seconds, *CancelBtn, FCard,
            [outcome, secret](TCardWithPin& card, TJobControl& control) {
                if (!control.Commit())
                    return;
                if (!card.UnblockPinByResponseOnKeypad(secret->bytes)) {
                    outcome->result = FailureStatus(card);
                    // Once the response went out the challenge is spent, whatever the reader answered.
                    FetchChallenge(card, outcome->challenge);
                }
            },
            failure);
    }
    FKeypadRunning = false;
    OKBtn->setEnabled(true);
    EdResp->setEnabled(true);

    if (end == TCardWorker::TEnd::Cancelled) {
        // The given-up job may still send the response: the administrator answers a challenge fetched
        // after it ended.
        WipeEdit(*EdResp);
        EdResp->setFocus();
        const auto fresh = std::make_shared<TChallenge>();
        FWorker->Start(
            FCard, [fresh](TCardWithPin& card, TJobControl&) { FetchChallenge(card, *fresh); },
            [this, fresh](TCardWorker::TEnd ended, const QString&) {
                if (ended == TCardWorker::TEnd::Done)
                    ShowChallenge(*fresh);
            });
        return;
    }
    if (end == TCardWorker::TEnd::Failed) {
        ShowMessageBox(ConnectFailedMessage(failure.toStdString(), 0), TMsgKind::Error);
        reject();
        return;
    }
    if (outcome->result == 0) {
        ShowMessageBox(QString::fromUtf8(kSuccess), TMsgKind::Information);
        accept();
        return;
    }
    const std::uint32_t result = outcome->result;
    const QString text = KeypadFailureText(result, kTexts.mismatch, kCodeName, FKeypad.minLength, FKeypad.maxLength);
    const bool readerAnswer =
        result <= 0xFFFF
        && pinpad::ClassifyKeypadAnswer(static_cast<std::uint16_t>(result)) != pinpad::KeypadOutcome::CardRefused;
    if (readerAnswer || IsWrongCodeStatus(result)) {
        ShowChallenge(outcome->challenge);
        WipeEdit(*EdResp);
        EdResp->setFocus();
        // Even a cancel on the reader spent the challenge: that much must be said.
        ShowMessageBox(text.isEmpty() ? QString::fromUtf8(kNewChallengeNote).trimmed()
                                      : text + QString::fromUtf8(kNewChallengeNote),
                       TMsgKind::Error);
        return;
    }
    ShowMessageBox(text, TMsgKind::Error);
    reject();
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
