// TForm1: the main window. Lists the readers, follows readers and tokens coming and going, shows the
// token type and the state of its PIN and unblock code, evaluates the command-line switches and opens
// the dialogs with a card object of the recognised family.
#pragma once

#include "card/Pcsc.h"
#include "ui/MessageBox.h"

#include <QEvent>
#include <QMainWindow>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <memory>

class QAction;
class QComboBox;
class QFrame;
class QLabel;
class QPushButton;
class QCoreApplication;

class TCardWithPin;
class TCardWorker;
struct TReaderStatus;
class THotplugWatcher;
class TWaitNote;
class TReaderEvent;
class TAboutBox;
class THelpDlg;
class TPinChangeDlg;
class TPukChangeDlg;
class TPinUnblockDlg;
class TPinUnblockCrDlg;
class TCardInfoDlg;

// Loads Qt's own Russian texts (standard buttons, context menus, file dialog) into app. A missing
// translation is not an error: Qt's English texts stay. Returns whether it was installed.
bool InstallQtTranslation(QCoreApplication& app);

class TForm1 : public QMainWindow {
    Q_OBJECT

public:
    // Builds the window and runs FormCreate (the "-?" switch).
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // The other windows, created once by the program and borrowed here.
    void SetDialogs(TAboutBox* aboutBox, THelpDlg* helpDlg, TPinChangeDlg* pinChangeDlg, TPukChangeDlg* pukChangeDlg,
                    TPinUnblockDlg* pinUnblockDlg, TPinUnblockCrDlg* pinUnblockCrDlg, TCardInfoDlg* cardInfoDlg);

    // The reader watcher the program runs (borrowed; nullptr to let go of it): told which reader the
    // display shows, it reports that reader's token coming and going at once.
    void SetHotplugWatcher(THotplugWatcher* watcher);

    // True after "-?" showed the switch help: the program must end without creating the other windows.
    bool QuitRequested() const { return FQuitRequested; }

    // The arguments HasSwitch looks at (without the program name). By default the application's; window
    // tests set their own before constructing a window.
    static void SetCommandLine(const QStringList& arguments);
    // Whether some argument is Switch's second character behind "-" or "/", letter case ignored.
    static bool HasSwitch(const QString& Switch);

    // The wording of a tries counter in the status display.
    static QString TriesText(int Value);

    // Posted to the window itself: re-read the selected reader (public for the start-up probe's timing).
    static constexpr QEvent::Type WM_CARD_REFRESH = static_cast<QEvent::Type>(QEvent::User + 0x33);

    // The token's counters are being read off the interface thread (the display shows "..." or, held by
    // another program, "-"); tests and the probes wait for the display to settle.
    bool ReadInFlight() const;

protected:
    // The dialogs the card actions open. Virtual so that the window tests can see which dialog an
    // action chose and what it was handed, without running the dialog.
    enum class TCardDialog { PinChange, PukChange, PinUnblock, PinUnblockCr };
    // The card object is shared with the dialog's card work, which may hold it after the dialog closed.
    virtual void ExecuteCardDialog(TCardDialog Which, std::shared_ptr<TCardWithPin> Card, bool ShowCheckNumbers);
    virtual void ExecuteInfoDialog(std::shared_ptr<TCardWithPin> Card, bool KeySet1, const QString& TypeText);

    bool event(QEvent* e) override;
    void showEvent(QShowEvent* e) override;

private:
    // Display states of the status panel (FState).
    enum : std::uint8_t {
        dsInitial = 0,      // at start and while a reader is being read
        dsNoCard = 1,       // no reader selected, or no token in it
        dsUnrecognised = 2, // token present, ATR not recognised
        dsRecognised = 4,
    };

    // ---- Handlers and operations ----------------------------------------------------------------
    void BuildUi();
    void FormCreate();
    void FormShow();
    // The start's choice of reader: the first listed, with "-a" the first that holds a token.
    void SelectAtStart();
    void WMCardRefresh();
    void WMDeviceChange();
    // The watched reader's token arrived or left (or was swapped): re-read it unless the display shows that.
    void WMReaderChange(const TReaderEvent& e);
    // Posts one WM_CARD_REFRESH (however many ask before it is handled); during an action, after it.
    void RequestRefresh();
    void RefreshReaderList();
    // Says in the reader list that the PC/SC service is not there, refused or failed (from its answer to
    // the listing); nothing while it answers.
    void ShowServiceState(std::uint32_t Answer);
    void CbDevChange();
    void Timer1Timer();
    // Starts reading the recognised token's counters on the worker; the display follows when it ends.
    // A read still running is given up first: its result would be older than what asked for this one.
    void ReadCardState();
    // The read's end: the counters (or why they are missing) into the display.
    void CardStateRead(const TReaderStatus& Status);
    // The read has waited too long: the token is shown as another program's, the holder named.
    void CardStateWaiting();
    // Gives up a read still running (nothing of it will be shown).
    void StopCardStateRead();
    // A token that another program held when it was last read, read again from the poll's ATR.
    void RetryBusyRead(const std::uint8_t* Atr, int AtrLen);
    // A recognised token is shown whose counters could not be read: says so, and why. False otherwise.
    bool RefuseUnreadToken();
    void UpdateStatusDisplay();
    void SetActionsEnabled(bool Enabled);
    void RecognizeCardType(const std::uint8_t* Atr, int AtrLen);
    // A card object of the recognised family for the selected reader, or none. The caller owns it.
    std::unique_ptr<TCardWithPin> CreateCardObject();
    // The window's modal message box, titled with its caption. Yes wins over OK/Cancel, which win over OK.
    QMessageBox::StandardButton ShowMessageBox(const QString& Text, TMsgKind Kind,
                                               QMessageBox::StandardButtons Buttons = QMessageBox::Ok);

    void ChangePIN1Click();
    void ChangePUK1Click();
    void UnblockPIN1Click();
    void InfoClick1();
    void Help1Click();
    void About1Click();
    void ExitN1Click();
    // The frame of the three card actions: a card object for the dialog, the poll off meanwhile, the
    // counters read again afterwards.
    void RunCardAction(TCardDialog Which);
    // Brackets an action that holds a card object: no refresh runs meanwhile; one asked for then runs
    // after it.
    void BeginAction();
    void EndAction();

    // ---- Fields -----------------------------------------------------------------------------------
    QString FPollReader;       // reader watched by the poll; empty stops it
    int FPollState = 0;        // FState at the last CbDevChange
    bool FPollEnabled = false; // false while an action's dialog is open
    QString FReader;           // selected reader
    // The reader the user (or the start) chose, kept by name while the list loses it (the service
    // stopped, the reader unplugged): chosen and read again when it is listed again.
    QString FChosenReader;
    bool FChosenListed = false;                                     // it was in the list when the list was last built
    pcsc::ServiceState FServiceState = pcsc::ServiceState::Running; // as the last listing met it
    bool FStartPending = false; // started without the service: the start's choice waits for it
    QString FTypeName;          // display name of the recognised type
    std::uint8_t FState = dsInitial;
    std::uint8_t FCardType = 0;
    int FPinTries = -1;
    int FPukTries = -1;
    int FCrTries = -1;

    // Why the last ReadCardState could not read the counters (kSuccess when it could), and its text.
    std::uint32_t FReadResult = 0;
    QString FReadError;

    bool FQuitRequested = false;
    bool FShown = false;
    QTimer* FDeviceChangeDelay = nullptr;
    THotplugWatcher* FWatcher = nullptr;
    TCardWorker* FReadWorker = nullptr; // the display's reading of the counters
    TWaitNote* FReadNote = nullptr;     // says that the reading waits for a token another program holds
    QTimer* FReadNoteDelay = nullptr;
    int FActionDepth = 0;             // actions holding a card object (a dialog, the report)
    bool FRefreshPosted = false;      // a WM_CARD_REFRESH is on its way
    bool FRefreshAfterAction = false; // asked for during an action
    bool FRefreshAfterRelist = false; // asked for while the reader list is about to be rebuilt

    TAboutBox* FAboutBox = nullptr;
    THelpDlg* FHelpDlg = nullptr;
    TPinChangeDlg* FPinChangeDlg = nullptr;
    TPukChangeDlg* FPukChangeDlg = nullptr;
    TPinUnblockDlg* FPinUnblockDlg = nullptr;
    TPinUnblockCrDlg* FPinUnblockCrDlg = nullptr;
    TCardInfoDlg* FCardInfoDlg = nullptr;

    // ---- Controls (object names as the members) ---------------------------------------------------
    QLabel* Label1 = nullptr;
    QComboBox* CbDev = nullptr;
    QFrame* Panel2 = nullptr;
    QLabel* Label2 = nullptr; // "Тип носителя:"
    QLabel* Label3 = nullptr; // "ПИН-код:"
    QLabel* Label4 = nullptr; // "Код разблокировки:"
    QLabel* LbType = nullptr;
    QLabel* LbPin = nullptr;
    QLabel* LbPuk = nullptr;
    QPushButton* BtChangePin = nullptr;
    QPushButton* BtUnblock = nullptr;
    QTimer* Timer1 = nullptr;
    QAction* ExitN1 = nullptr;
    QAction* ChangePIN1 = nullptr;
    QAction* ChangePuk1 = nullptr;
    QAction* UnblockPIN1 = nullptr;
    QAction* N5 = nullptr;
    QAction* Help1 = nullptr;
    QAction* About1 = nullptr;
};
