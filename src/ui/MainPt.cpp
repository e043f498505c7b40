#include "ui/MainPt.h"

#include "card/Pcsc.h"
#include "card/ReaderReading.h"
#include "card/Recognize.h"
#include "card/SupportedCard.h"
#include "card/TarvikCard.h"
#include "common/Hex.h"
#include "common/WindowSwitches.h"
#include "report/CodeOperations.h"
#include "report/StatusText.h"
#include "ui/BusyToken.h"
#include "ui/CardWorker.h"
#include "ui/Hotplug.h"
#include "ui/KeyboardState.h"
#include "ui/MessageBox.h"
#include "ui/TarvikStyle.h"
#include "ui/WaitNote.h"

#include "ui/About1.h"
#include "ui/CardInfo.h"
#include "ui/HelpForm.h"
#include "ui/PinChange.h"
#include "ui/PinUnblock.h"
#include "ui/PinUnblockCR.h"
#include "ui/PukChange.h"

#include "generated/Version.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLibraryInfo>
#include <QMenuBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QShowEvent>
#include <QStyle>
#include <QTranslator>

#include <algorithm>
#include <optional>

namespace {

const char* const kCaption = "Управление ПИН-кодом";
const char* const kHelpText = "Параметры командной строки:\r\n/c - отображать контрольное число\r\n"
                              "/a - первое активное устройство\r\n/s - специальный режим выравнивания\r\n";
// "Управление ПИН-кодом, версия X.YY.\r\nРабота программы завершается."
const char* const kExitNoticeHead = "Управление ПИН-кодом, версия ";
const char* const kExitNoticeTail = ".\r\nРабота программы завершается.";
// An action on a token whose counters could not be read: why, instead of nothing.
const char* const kTokenBusy = "Носитель занят другой программой, его состояние не прочитано.";
const char* const kTokenBusyTail = "\r\nСостояние обновится само, когда носитель освободится.";
const char* const kReadFailed = "Состояние носителя не удалось прочитать.";
// Said in the empty reader list when the PC/SC service gives none.
const char* const kServiceNotRunning = "Служба смарт-карт (pcscd) не запущена";
const char* const kServiceRefused = "Служба смарт-карт (pcscd) отказала в доступе (polkit)";
const char* const kServiceFailed = "Служба смарт-карт (pcscd) ответила ошибкой";
const char* const kReaderListName = "Устройство";

// The client area is laid out in fixed pixels (the fonts chosen fit them; see SetWindowFont).
constexpr int kClientWidth = 329;
constexpr int kClientHeight = 182;

std::optional<QStringList> gCommandLine;

QStringList CommandLine()
{
    if (gCommandLine)
        return *gCommandLine;
    QStringList args = QCoreApplication::arguments();
    if (!args.isEmpty())
        args.removeFirst(); // the program name is no switch, whatever it is called
    return args;
}

// Tries left: a counter that is active and whose remaining-tries nibble is not 0.

// The classic 8-point dialog size, so the captions fit the fixed layout.
QFont WindowFont() { return TTarvikStyle::PointFont(8); }

} // namespace

bool InstallQtTranslation(QCoreApplication& app)
{
    auto* translator = new QTranslator(&app);
    if (translator->load(QStringLiteral("qtbase_ru"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))
        && QCoreApplication::installTranslator(translator))
        return true;
    delete translator;
    return false;
}

void TForm1::SetCommandLine(const QStringList& arguments) { gCommandLine = arguments; }

bool TForm1::HasSwitch(const QString& Switch)
{
    if (Switch.size() < 2 || Switch[1].unicode() > 0x7F)
        return false;
    std::vector<std::string> arguments;
    for (const QString& arg : CommandLine())
        arguments.push_back(arg.toStdString());
    return HasWindowSwitch(arguments, static_cast<char>(Switch[1].unicode()));
}

QString TForm1::TriesText(int Value) { return QString::fromStdString(TriesWording(Value)); }

TForm1::TForm1(QWidget* parent) : QMainWindow(parent)
{
    BuildUi();
    FormCreate();
}

TForm1::~TForm1() = default;

bool TForm1::ReadInFlight() const { return FReadWorker->Busy(); }

void TForm1::BuildUi()
{
    setWindowTitle(QString::fromUtf8(kCaption));
    setFont(WindowFont());
    // Single border, system menu and minimise, no maximise: the layout is fixed.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);

    auto* client = new QWidget(this);
    client->setObjectName(QStringLiteral("Client"));
    client->setFixedSize(kClientWidth, kClientHeight);
    setCentralWidget(client);

    Label1 = new QLabel(QStringLiteral("Устройство:"), client);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(8, 8, 313, 14);

    CbDev = new QComboBox(client);
    CbDev->setObjectName(QStringLiteral("CbDev"));
    CbDev->setEditable(false);
    CbDev->setGeometry(8, 24, 313, 22);
    CbDev->setAccessibleName(QString::fromUtf8(kReaderListName));
    Label1->setBuddy(CbDev);

    Panel2 = new QFrame(client);
    Panel2->setObjectName(QStringLiteral("Panel2"));
    Panel2->setFrameShape(QFrame::Panel);
    Panel2->setFrameShadow(QFrame::Sunken);
    Panel2->setGeometry(8, 54, 313, 82);

    auto caption = [this](const char* name, const QString& text, int y) {
        auto* label = new QLabel(text, Panel2);
        label->setObjectName(QString::fromLatin1(name));
        label->setGeometry(10, y, 110, 16);
        return label;
    };
    // Their accessible names (caption and value) are set with the value, in UpdateStatusDisplay.
    auto value = [this](const char* name, int y) {
        auto* label = new QLabel(QStringLiteral("-"), Panel2);
        label->setObjectName(QString::fromLatin1(name));
        label->setGeometry(122, y, 184, 16);
        // Reader and card texts come from outside: never interpreted as markup.
        label->setTextFormat(Qt::PlainText);
        label->setTextInteractionFlags(Qt::NoTextInteraction);
        return label;
    };
    Label2 = caption("Label2", QStringLiteral("Тип носителя:"), 10);
    Label3 = caption("Label3", QStringLiteral("ПИН-код:"), 34);
    Label4 = caption("Label4", QStringLiteral("Код разблокировки:"), 58);
    LbType = value("LbType", 10);
    LbPin = value("LbPin", 34);
    LbPuk = value("LbPuk", 58);

    // Every command has its underlined letter (Alt and the letter); no two buttons, nor two items of one
    // menu, share one.
    BtChangePin = new QPushButton(QStringLiteral("&Изменить ПИН-код"), client);
    BtChangePin->setObjectName(QStringLiteral("BtChangePin"));
    BtChangePin->setGeometry(8, 146, 153, 27);
    BtUnblock = new QPushButton(QStringLiteral("&Разблокировать носитель"), client);
    BtUnblock->setObjectName(QStringLiteral("BtUnblock"));
    BtUnblock->setGeometry(168, 146, 153, 27);
    setTabOrder(CbDev, BtChangePin);
    setTabOrder(BtChangePin, BtUnblock);
    // Enter presses the focused button, as it does in a dialog (outside one Qt takes only Space).
    BtChangePin->setAutoDefault(true);
    BtUnblock->setAutoDefault(true);

    QMenu* fileMenu = menuBar()->addMenu(QStringLiteral("&Файл"));
    fileMenu->setObjectName(QStringLiteral("File1"));
    ExitN1 = fileMenu->addAction(QStringLiteral("&Выход"));
    ExitN1->setObjectName(QStringLiteral("ExitN1"));

    QMenu* serviceMenu = menuBar()->addMenu(QStringLiteral("&Сервис"));
    serviceMenu->setObjectName(QStringLiteral("Service1"));
    ChangePIN1 = serviceMenu->addAction(QStringLiteral("&Изменить ПИН-код..."));
    ChangePIN1->setObjectName(QStringLiteral("ChangePIN1"));
    ChangePuk1 = serviceMenu->addAction(QStringLiteral("Изменить &код разблокировки..."));
    ChangePuk1->setObjectName(QStringLiteral("ChangePuk1"));
    UnblockPIN1 = serviceMenu->addAction(QStringLiteral("&Разблокировать..."));
    UnblockPIN1->setObjectName(QStringLiteral("UnblockPIN1"));
    serviceMenu->addSeparator();
    N5 = serviceMenu->addAction(QStringLiteral("Информация о &носителе"));
    N5->setObjectName(QStringLiteral("N5"));

    QMenu* helpMenu = menuBar()->addMenu(QStringLiteral("&Помощь"));
    helpMenu->setObjectName(QStringLiteral("Help2"));
    Help1 = helpMenu->addAction(QStringLiteral("&Инструкция"));
    Help1->setObjectName(QStringLiteral("Help1"));
    About1 = helpMenu->addAction(QStringLiteral("&О Программе"));
    About1->setObjectName(QStringLiteral("About1"));

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(500);

    FDeviceChangeDelay = new QTimer(this);
    FDeviceChangeDelay->setSingleShot(true);
    FDeviceChangeDelay->setInterval(15);
    FReadWorker = new TCardWorker(nullptr);
    FReadWorker->setParent(this);
    FReadNote = new TWaitNote(this, false); // the window stays in use while its reading waits
    FReadNoteDelay = new QTimer(this);
    FReadNoteDelay->setSingleShot(true);
    FReadNoteDelay->setInterval(TCardWorker::kWaitNoteMs);
    connect(FReadNoteDelay, &QTimer::timeout, this, &TForm1::CardStateWaiting);
    // The reading goes on by itself; "Отмена" only puts the note away.
    connect(FReadNote, &TWaitNote::CancelClicked, FReadNote, &TWaitNote::HideNote);

    // activated, not currentIndexChanged: selecting by program must not read the reader.
    connect(CbDev, &QComboBox::activated, this, [this](int) { CbDevChange(); });
    connect(BtChangePin, &QPushButton::clicked, this, &TForm1::ChangePIN1Click);
    connect(BtUnblock, &QPushButton::clicked, this, &TForm1::UnblockPIN1Click);
    connect(ExitN1, &QAction::triggered, this, &TForm1::ExitN1Click);
    connect(ChangePIN1, &QAction::triggered, this, &TForm1::ChangePIN1Click);
    connect(ChangePuk1, &QAction::triggered, this, &TForm1::ChangePUK1Click);
    connect(UnblockPIN1, &QAction::triggered, this, &TForm1::UnblockPIN1Click);
    connect(N5, &QAction::triggered, this, &TForm1::InfoClick1);
    connect(Help1, &QAction::triggered, this, &TForm1::Help1Click);
    connect(About1, &QAction::triggered, this, &TForm1::About1Click);
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
    connect(FDeviceChangeDelay, &QTimer::timeout, this, &TForm1::RefreshReaderList);

    setFixedSize(kClientWidth, kClientHeight + menuBar()->sizeHint().height());
    SetActionsEnabled(false);
    UpdateStatusDisplay();
    Timer1->start();
}

void TForm1::SetHotplugWatcher(THotplugWatcher* watcher)
{
    FWatcher = watcher;
    if (FWatcher && FShown)
        FWatcher->ServiceShown(FServiceState);
    if (FWatcher && !FPollReader.isEmpty())
        FWatcher->WatchReader(FPollReader.toStdString(), FPollState != dsNoCard);
}

void TForm1::SetDialogs(TAboutBox* aboutBox, THelpDlg* helpDlg, TPinChangeDlg* pinChangeDlg,
                        TPukChangeDlg* pukChangeDlg, TPinUnblockDlg* pinUnblockDlg, TPinUnblockCrDlg* pinUnblockCrDlg,
                        TCardInfoDlg* cardInfoDlg)
{
    FAboutBox = aboutBox;
    FHelpDlg = helpDlg;
    FPinChangeDlg = pinChangeDlg;
    FPukChangeDlg = pukChangeDlg;
    FPinUnblockDlg = pinUnblockDlg;
    FPinUnblockCrDlg = pinUnblockCrDlg;
    FCardInfoDlg = cardInfoDlg;
}

// ---- Start ----------------------------------------------------------------------------------------

void TForm1::FormCreate()
{
    if (HasSwitch(QStringLiteral("-?"))) {
        ShowMessageBox(QString::fromUtf8(kHelpText), TMsgKind::Information, QMessageBox::Ok);
        FQuitRequested = true;
    }
}

void TForm1::showEvent(QShowEvent* e)
{
    QMainWindow::showEvent(e);
    if (!FShown && !e->spontaneous()) {
        FShown = true;
        FormShow();
    }
}

void TForm1::FormShow()
{
    RefreshReaderList();
    SelectAtStart();
    // Without the service there was nothing to choose from: the choice is made when it first answers.
    FStartPending = FServiceState != pcsc::ServiceState::Running;
    RequestRefresh();
}

void TForm1::SelectAtStart()
{
    if (CbDev->count() > 0)
        CbDev->setCurrentIndex(0);
    if (HasSwitch(QStringLiteral("-a"))) {
        std::string first;
        {
            TTarvikCard card;
            first = card.GetReaderName(true, 1);
        }
        if (!first.empty()) {
            const int index = CbDev->findText(QString::fromStdString(first), Qt::MatchExactly);
            if (index >= 0)
                CbDev->setCurrentIndex(index);
        }
    }
}

// ---- Events ---------------------------------------------------------------------------------------

bool TForm1::event(QEvent* e)
{
    MarkTakenOver(e); // the hotplug watcher's events come from its thread
    if (e->type() == WM_CARD_REFRESH) {
        WMCardRefresh();
        return true;
    }
    if (e->type() == THotplugWatcher::EventType()) {
        WMDeviceChange();
        return true;
    }
    if (e->type() == THotplugWatcher::ReaderEventType()) {
        WMReaderChange(*static_cast<TReaderEvent*>(e));
        return true;
    }
    return QMainWindow::event(e);
}

void TForm1::WMCardRefresh()
{
    FRefreshPosted = false;
    // A refresh posted before an action began must not read the card behind the action's dialog.
    if (FActionDepth > 0) {
        FRefreshAfterAction = true;
        return;
    }
    CbDevChange();
}

void TForm1::RequestRefresh()
{
    if (FActionDepth > 0) {
        FRefreshAfterAction = true;
        return;
    }
    if (FRefreshPosted)
        return;
    FRefreshPosted = true;
    QCoreApplication::postEvent(this, new QEvent(WM_CARD_REFRESH));
}

void TForm1::WMReaderChange(const TReaderEvent& e)
{
    if (e.Reader() != FPollReader)
        return; // about a reader the display no longer shows
    // The poll may have seen this change first: then it has been read already.
    if (e.Present() == (FPollState != dsNoCard) && !e.Swapped())
        return;
    // A reader that left takes the list with it: read the selection as the new list leaves it.
    if (FDeviceChangeDelay->isActive()) {
        FRefreshAfterRelist = true;
        return;
    }
    RequestRefresh();
}

void TForm1::WMDeviceChange()
{
    // The service needs a moment to settle after a change; repeated notifications share one re-list.
    FDeviceChangeDelay->start();
}

void TForm1::RefreshReaderList()
{
    // Not FReader: a refresh that found the reader gone emptied it, and the chosen reader must still be
    // chosen when it is back.
    const QString chosen = FChosenReader;
    std::vector<std::string> names;
    std::uint32_t answer = pcsc::kSuccess;
    {
        TTarvikCard card;
        names = card.ReaderNames();
        answer = card.ServiceAnswer();
    }
    CbDev->clear();
    for (const std::string& name : names)
        CbDev->addItem(QString::fromStdString(name));
    ShowServiceState(answer);
    // Long reader names are cut in the fixed-width field; the open list shows them whole.
    int widest = 0;
    for (int i = 0; i < CbDev->count(); ++i)
        widest = std::max(widest, CbDev->fontMetrics().horizontalAdvance(CbDev->itemText(i)));
    CbDev->view()->setMinimumWidth(widest + 2 * CbDev->style()->pixelMetric(QStyle::PM_DefaultFrameWidth) + 16);
    // Adding to an empty list selects its first entry; only the chosen reader stays selected.
    CbDev->setCurrentIndex(chosen.isEmpty() ? -1 : CbDev->findText(chosen, Qt::MatchExactly));
    if (FStartPending && FServiceState == pcsc::ServiceState::Running) {
        FStartPending = false;
        if (chosen.isEmpty())
            SelectAtStart();
    }
    const bool listed = CbDev->currentIndex() >= 0;
    const bool back = listed && !FChosenListed;
    FChosenListed = listed;
    if (!listed) {
        StopCardStateRead();
        FState = dsNoCard;
        // The reader is gone with its token: its actions cannot work any more, and the information window
        // reports no token rather than a family object's failure to reach it.
        FCardType = 0;
        SetActionsEnabled(false);
        UpdateStatusDisplay();
    } else if (back || FReader != chosen || (FState == dsNoCard && FPollState != dsNoCard)) {
        // The chosen reader is listed again (the service restarted, the reader was plugged back): what it
        // holds now is unknown, and the poll no longer watches it, or still believes its old token shown.
        // Read it now, or after the action that holds the card.
        RequestRefresh();
    }
    if (FRefreshAfterRelist) {
        FRefreshAfterRelist = false;
        RequestRefresh();
    }
}

void TForm1::ShowServiceState(std::uint32_t Answer)
{
    QString notice;
    QString detail;
    FServiceState = pcsc::ServiceStateOf(Answer);
    if (FWatcher)
        FWatcher->ServiceShown(FServiceState);
    switch (FServiceState) {
    case pcsc::ServiceState::Running: break;
    case pcsc::ServiceState::NotRunning: notice = QString::fromUtf8(kServiceNotRunning); break;
    case pcsc::ServiceState::Refused: notice = QString::fromUtf8(kServiceRefused); break;
    case pcsc::ServiceState::Failed:
        notice = QString::fromUtf8(kServiceFailed);
        detail = QString::fromStdString(pcsc::LibraryErrorText(Answer));
        if (detail.isEmpty())
            detail = QString::fromStdString("Error " + HexValue(Answer, 8));
        break;
    }
    // Shown where a reader would be. On Linux a screen reader reads the list's entry as its name, and
    // the accessible name only while no entry is chosen: that is where the notice goes, after the label.
    CbDev->setPlaceholderText(notice);
    CbDev->setAccessibleName(notice.isEmpty() ? QString::fromUtf8(kReaderListName) : notice);
    CbDev->setAccessibleDescription(detail.isEmpty() ? notice : notice + QStringLiteral(": ") + detail);
    CbDev->setToolTip(detail.isEmpty() ? QString() : notice + QStringLiteral(": ") + detail);
}

void TForm1::CbDevChange()
{
    StopCardStateRead(); // what it would show is older than what asked for this reading
    FReader = CbDev->currentIndex() >= 0 ? CbDev->currentText() : QString();
    if (!FReader.isEmpty()) {
        FChosenReader = FReader;
        FChosenListed = true;
    }
    CbDev->repaint();
    FState = dsInitial;
    FReadResult = pcsc::kSuccess;
    FReadError.clear();

    std::uint8_t atr[kReaderAtrSize] = {};
    int atrLen = 0;
    {
        TTarvikCard card;
        card.GetReaderAtr(FReader.toStdString(), atr, atrLen);
    }
    if (atrLen == 0) {
        FCardType = 0;
        FState = dsNoCard;
    } else {
        // An ATR longer than the buffer is reported without its bytes: present, but not recognisable.
        if (atrLen <= static_cast<int>(kReaderAtrSize))
            RecognizeCardType(atr, atrLen);
        else
            FCardType = 0;
        FState = FCardType != 0 ? dsRecognised : dsUnrecognised;
        if (FState == dsRecognised) {
            FPinTries = FPukTries = FCrTries = kTriesReading;
            UpdateStatusDisplay();
            ReadCardState();
        }
    }
    SetActionsEnabled(FState == dsRecognised && FCardType != ctKeyboxV4 && !ReadInFlight());
    UpdateStatusDisplay();

    FPollReader = FReader;
    FPollState = FState;
    FPollEnabled = true;
    if (FWatcher)
        FWatcher->WatchReader(FReader.toStdString(), FState != dsNoCard);
}

void TForm1::Timer1Timer()
{
    // While the service gives no readers the list is asked again on every tick; and a service found gone
    // by the poll re-lists too. The watcher tells of both, but it may have met the service at other
    // moments than the window and seen no change.
    if (FServiceState != pcsc::ServiceState::Running) {
        if (!FDeviceChangeDelay->isActive())
            RefreshReaderList();
        return;
    }
    if (!FPollEnabled || FPollReader.isEmpty())
        return;
    std::uint8_t atr[kReaderAtrSize] = {};
    int atrLen = 0;
    std::uint32_t answer = pcsc::kSuccess;
    {
        TTarvikCard card;
        card.GetReaderAtr(FPollReader.toStdString(), atr, atrLen);
        answer = card.ServiceAnswer();
    }
    if (pcsc::ServiceStateOf(answer) != pcsc::ServiceState::Running) {
        WMDeviceChange();
        return;
    }
    // Only presence is compared with what is shown; a token swapped within one interval is not seen.
    if ((atrLen == 0 && FPollState != dsNoCard) || (atrLen != 0 && FPollState == dsNoCard))
        RequestRefresh();
    else if (atrLen != 0 && FState == dsRecognised && FCardType == 0 && FReadResult == pcsc::kESharingViolation
             && !ReadInFlight())
        RetryBusyRead(atr, atrLen); // no event tells when the other program lets go
}

void TForm1::RetryBusyRead(const std::uint8_t* Atr, int AtrLen)
{
    if (AtrLen > static_cast<int>(kReaderAtrSize))
        return;
    RecognizeCardType(Atr, AtrLen);
    if (FCardType == 0) {
        RequestRefresh(); // another token, which the display must show as such
        return;
    }
    ReadCardState(); // the display follows when the reading ends
}

void TForm1::RecognizeCardType(const std::uint8_t* Atr, int AtrLen)
{
    const TRecognition r = RecognizeAtr(Atr, AtrLen);
    FCardType = r.cardType;
    if (r.typeName != nullptr)
        FTypeName = QString::fromUtf8(r.typeName);
}

std::unique_ptr<TCardWithPin> TForm1::CreateCardObject()
{
    return CreateCardForType(FCardType, FReader.toStdString(), HasSwitch(QStringLiteral("-s")));
}

void TForm1::ReadCardState()
{
    StopCardStateRead();
    // The last reading's answer stands until this one ends: an action meanwhile goes by what is shown (a
    // token another program holds is refused as busy also while it is tried again).
    const auto status = std::make_shared<TReaderStatus>();
    FReadWorker->Start([status, reader = FReader.toStdString(), pad = HasSwitch(QStringLiteral("-s"))](
                           const TCancelFlag& cancelled) { *status = ReadReaderStatus(reader, pad, &cancelled); },
                       [this, status](TCardWorker::TEnd end, const QString& failure) {
                           if (end == TCardWorker::TEnd::Cancelled || status->cancelled)
                               return;
                           if (end == TCardWorker::TEnd::Failed) {
                               // Nothing may leave the reading, but should something: the token as unread, and why.
                               status->token = TTokenState::Recognised;
                               status->cardType = ctUnknown;
                               status->readFailed = true;
                               status->failure = SW_NONE;
                               status->failureText = failure.toStdString();
                           }
                           CardStateRead(*status);
                       });
    FReadNoteDelay->start();
}

void TForm1::StopCardStateRead()
{
    FReadWorker->Cancel();
    FReadNoteDelay->stop();
    FReadNote->HideNote();
}

void TForm1::CardStateRead(const TReaderStatus& status)
{
    FReadNoteDelay->stop();
    FReadNote->HideNote();
    // The reading's answer is what the reader holds now, also when the token left or was swapped meanwhile.
    FState = status.token == TTokenState::Absent         ? dsNoCard
             : status.token == TTokenState::Unrecognised ? dsUnrecognised
                                                         : dsRecognised;
    FCardType = status.cardType; // of no family once its counters could not be read
    if (!status.typeName.empty())
        FTypeName = QString::fromStdString(status.typeName);
    FPinTries = status.pinTries;
    FPukTries = status.pukTries;
    FCrTries = status.crTries;
    FReadResult = status.readFailed ? status.failure : pcsc::kSuccess;
    FReadError = FReadResult != pcsc::kSuccess ? QString::fromStdString(status.failureText) : QString();
    FPollState = FState;
    SetActionsEnabled(FState == dsRecognised && FCardType != ctKeyboxV4);
    UpdateStatusDisplay();
}

void TForm1::CardStateWaiting()
{
    if (!ReadInFlight())
        return;
    // As a token another program holds: its type, no counters, and an action says why. The reading goes
    // on and shows the counters when the other program lets go. The family stays what the ATR said: the
    // information window still gets its object.
    FPinTries = FPukTries = FCrTries = -1;
    FReadResult = pcsc::kESharingViolation;
    FReadError = QString::fromStdString(pcsc::LibraryErrorText(pcsc::kESharingViolation));
    SetActionsEnabled(FState == dsRecognised);
    UpdateStatusDisplay();
    FReadNote->ShowText(ReadWaitText());
}

void TForm1::UpdateStatusDisplay()
{
    QString type = QStringLiteral("-");
    QString pin = QStringLiteral("-");
    QString puk = QStringLiteral("-");
    switch (FState) {
    case dsNoCard: type = QString::fromUtf8(kNoTokenWording); break;
    case dsUnrecognised: type = QString::fromUtf8(kUnrecognisedWording); break;
    case dsRecognised:
        type = FTypeName;
        pin = TriesText(FPinTries);
        puk = QString::fromStdString(UnblockWording(FPukTries, FCrTries));
        break;
    default: break;
    }
    const auto show = [](QLabel* label, const QLabel* caption, const QString& text) {
        label->setText(text);
        // A screen reader's review mode reads names only: the value belongs in the name, after its caption.
        label->setAccessibleName(caption->text() + u' ' + text);
    };
    show(LbType, Label2, type);
    show(LbPin, Label3, pin);
    show(LbPuk, Label4, puk);
    repaint();
}

void TForm1::SetActionsEnabled(bool Enabled)
{
    BtChangePin->setEnabled(Enabled);
    BtUnblock->setEnabled(Enabled);
    ChangePIN1->setEnabled(Enabled);
    UnblockPIN1->setEnabled(Enabled);
    ChangePuk1->setEnabled(Enabled);
}

QMessageBox::StandardButton TForm1::ShowMessageBox(const QString& Text, TMsgKind Kind,
                                                   QMessageBox::StandardButtons Buttons)
{
    return ShowOwnedMessageBox(this, Text, Kind, Buttons);
}

// ---- Actions --------------------------------------------------------------------------------------

bool TForm1::RefuseUnreadToken()
{
    if (FState != dsRecognised || (FCardType != 0 && FReadResult == pcsc::kSuccess))
        return false;
    const bool busy = FReadResult == pcsc::kESharingViolation;
    QString text = QString::fromUtf8(busy ? kTokenBusy : kReadFailed);
    if (!FReadError.isEmpty())
        text += QStringLiteral("\r\n") + FReadError;
    if (busy)
        text += SharingViolationNote(FReadResult) + QString::fromUtf8(kTokenBusyTail);
    ShowMessageBox(text, TMsgKind::Information);
    return true;
}

void TForm1::BeginAction()
{
    if (ReadInFlight()) {
        // The action's card work goes first; the display is read again after it.
        StopCardStateRead();
        FRefreshAfterAction = true;
    }
    ++FActionDepth;
    FPollEnabled = false;
}

void TForm1::EndAction()
{
    FPollEnabled = true;
    if (--FActionDepth == 0 && FRefreshAfterAction) {
        FRefreshAfterAction = false;
        RequestRefresh();
    }
}

void TForm1::RunCardAction(TCardDialog Which)
{
    std::shared_ptr<TCardWithPin> card = CreateCardObject();
    if (!card)
        return;
    BeginAction();
    const auto end = qScopeGuard([this] { EndAction(); });
    ExecuteCardDialog(Which, card, Which == TCardDialog::PinUnblockCr && HasSwitch(QStringLiteral("-c")));
    repaint();
    card.reset();
    ReadCardState(); // the display follows when the reading ends
}

void TForm1::ChangePIN1Click()
{
    if (RefuseUnreadToken())
        return;
    RunCardAction(TCardDialog::PinChange);
}

void TForm1::ChangePUK1Click()
{
    if (RefuseUnreadToken())
        return;
    if (!KeyboardState().CtrlDown() && FState == dsRecognised) {
        if (const char* refusal = PukChangeRefusal(FPukTries)) {
            ShowMessageBox(QString::fromUtf8(refusal), TMsgKind::Information);
            return;
        }
    }
    RunCardAction(TCardDialog::PukChange);
}

void TForm1::UnblockPIN1Click()
{
    if (RefuseUnreadToken())
        return;
    if (!KeyboardState().CtrlDown() && FState == dsRecognised) {
        if (const char* refusal = UnblockRefusal(FPukTries, FCrTries)) {
            ShowMessageBox(QString::fromUtf8(refusal), TMsgKind::Information);
            return;
        }
    }
    RunCardAction(UnblocksByResponse(FCrTries) ? TCardDialog::PinUnblockCr : TCardDialog::PinUnblock);
}

void TForm1::InfoClick1()
{
    // An unrecognised token still gets its report, through the base class.
    std::shared_ptr<TCardWithPin> card =
        CreateCardForReport(FCardType, FReader.toStdString(), HasSwitch(QStringLiteral("-s")), FState > dsNoCard);
    BeginAction();
    const auto end = qScopeGuard([this] { EndAction(); });
    ExecuteInfoDialog(card, HasSwitch(QStringLiteral("-1")), LbType->text());
    repaint();
    card.reset();
}

void TForm1::Help1Click()
{
    if (FHelpDlg)
        FHelpDlg->exec();
}

void TForm1::About1Click()
{
    if (FAboutBox)
        FAboutBox->Execute();
}

void TForm1::ExitN1Click()
{
    if (KeyboardState().ShiftDown())
        ShowMessageBox(QString::fromUtf8(kExitNoticeHead) + QString::fromLatin1(kTarvikVersion)
                           + QString::fromUtf8(kExitNoticeTail),
                       TMsgKind::Plain, QMessageBox::Ok);
    close();
}

void TForm1::ExecuteCardDialog(TCardDialog Which, std::shared_ptr<TCardWithPin> Card, bool ShowCheckNumbers)
{
    switch (Which) {
    case TCardDialog::PinChange:
        if (FPinChangeDlg)
            FPinChangeDlg->Execute(Card);
        break;
    case TCardDialog::PukChange:
        if (FPukChangeDlg)
            FPukChangeDlg->Execute(Card);
        break;
    case TCardDialog::PinUnblock:
        if (FPinUnblockDlg)
            FPinUnblockDlg->Execute(Card);
        break;
    case TCardDialog::PinUnblockCr:
        if (FPinUnblockCrDlg)
            FPinUnblockCrDlg->Execute(Card, ShowCheckNumbers);
        break;
    }
}

void TForm1::ExecuteInfoDialog(std::shared_ptr<TCardWithPin> Card, bool KeySet1, const QString& TypeText)
{
    if (FCardInfoDlg)
        FCardInfoDlg->Execute(Card, KeySet1, TypeText);
}
