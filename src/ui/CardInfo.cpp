#include "ui/CardInfo.h"
#include "ui_CardInfo.h"

#include "ui/About1.h"

#include "archive/DataStore.h"
#include "card/SupportedCard.h"
#include "common/Hex.h"
#include "platform/Platform.h"
#include "platform/RegistryExport.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTextBlock>
#include <QThread>
#include <QTimer>

#include <exception>
#include <typeinfo>

namespace {

// The private message that collects the report once the window is on screen.
const QEvent::Type kCollectEvent = static_cast<QEvent::Type>(QEvent::registerEventType(QEvent::User + 0x38));

constexpr int kMaxReaders = 256; // a reader list longer than this is not a real one
constexpr int kMaxServicePackChars = 128;

// The five registry keys exported into the archive, under the local machine hive.
const char* const kRegistryKeys[] = {
    "HKLM\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Quorvi Tokarix742 v1",
    "HKLM\\SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Microsoft Base Smart Card Crypto Provider",
    "HKLM\\SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Quorvi Cryptographic Provider",
    "HKLM\\SOFTWARE\\Microsoft\\Cryptography\\OID\\EncodingType "
    "1\\CryptDllImportPublicKeyInfoEx\\1.2.804.2.1.1.1.1.3.1.1",
    "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\Notify\\ScCertProp",
};

const char* const kModules[] = {"kmccnt.dll",         "kmccnt03.dll", "kmcdll.dll",   "Qv742CryptokiD.dll",
                                "QvSW1CryptokiD.dll", "QvC742d1.dll", "QvCngUa1.dll", "qvCspua1.dll"};
const char* const kServices[] = {"SCardSvr", "CertPropSvc", "ServiceKmc", "KmcServices"};

QString Padded(const QString& name, int width)
{
    QString s = name + QStringLiteral(": ");
    while (s.size() < width)
        s += QLatin1Char(' ');
    return s;
}

// Ends the card section's transaction on every way out, exceptions included.
class TransactionGuard {
public:
    explicit TransactionGuard(TCardWithPin& card) : FCard(card) {}
    ~TransactionGuard() { FCard.EndTransaction(); }
    TransactionGuard(const TransactionGuard&) = delete;
    TransactionGuard& operator=(const TransactionGuard&) = delete;

private:
    TCardWithPin& FCard;
};

class WaitCursor {
public:
    WaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QGuiApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

} // namespace

TCardInfoDlg::TCardInfoDlg(QWidget* parent) : QDialog(parent), ui(std::make_unique<Ui::CardInfoDlg>())
{
    ui->setupUi(this);
    setFixedSize(size());
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    Mo1 = ui->Mo1;
    CancelBtn = ui->CancelBtn;

    QFont font(QStringLiteral("Courier"));
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    font.setPixelSize(13);
    Mo1->setFont(font);
    // The report is read top to bottom; Tab moves on to the button instead of being typed.
    Mo1->setTabChangesFocus(true);

    Mn1 = new QMenu(this);
    Mn1->setObjectName(QStringLiteral("Mn1"));
    MnCopy1 = Mn1->addAction(QStringLiteral("&Копировать все в буфер обмена"));
    MnCopy1->setObjectName(QStringLiteral("MnCopy1"));
    MnSaveEx1 = Mn1->addAction(QStringLiteral("&Сохранить расширенную информацию..."));
    MnSaveEx1->setObjectName(QStringLiteral("MnSaveEx1"));
    connect(MnCopy1, &QAction::triggered, this, &TCardInfoDlg::MnCopy1Click);
    connect(MnSaveEx1, &QAction::triggered, this, &TCardInfoDlg::MnSaveEx1Click);
    connect(Mo1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { Mn1->exec(Mo1->viewport()->mapToGlobal(pos)); });
    // Shift+F10 opens the menu from the keyboard, as the menu key does.
    auto* menuShortcut = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F10), this);
    connect(menuShortcut, &QShortcut::activated, this, &TCardInfoDlg::ShowMenuAtCaret);
    Mo1->installEventFilter(this);

    CancelBtn->setAutoDefault(true);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);

    SaveDialog1 = new QFileDialog(this);
    SaveDialog1->setObjectName(QStringLiteral("SaveDialog1"));
    SaveDialog1->setAcceptMode(QFileDialog::AcceptSave);
    SaveDialog1->setFileMode(QFileDialog::AnyFile);
    SaveDialog1->setDefaultSuffix(QStringLiteral("rar"));
    SaveDialog1->setNameFilter(QStringLiteral("*.rar (*.rar)"));
    // Qt's own dialog: the same on every desktop, asks before overwriting, resizable, and the folder
    // typed must exist.
    SaveDialog1->setOption(QFileDialog::DontUseNativeDialog, true);
    SaveDialog1->setOption(QFileDialog::DontConfirmOverwrite, false);
    SaveDialog1->setSizeGripEnabled(true);
}

TCardInfoDlg::~TCardInfoDlg() = default;

int TCardInfoDlg::Execute(TCardWithPin* card, bool keySet1, const QString& typeText)
{
    FCard = card;
    FTypeText = typeText;
    FKeySetSelector = QStringLiteral("*");
    if (keySet1)
        FKeySetSelector = QStringLiteral("1");
    Mo1->setFocus();
    const int result = exec();
    // The caller destroys the card object now; nothing here may reach it afterwards.
    FCard = nullptr;
    FCollectPending = false;
    return result;
}

QString TCardInfoDlg::FormatTries(int value)
{
    if (value < 0)
        return QStringLiteral("-");
    return QString::number(value & 0x0F) + QLatin1Char('/') + QString::number(value >> 4);
}

QString TCardInfoDlg::ModuleLine(const QString& name)
{
    QString line = Padded(name, 21);
    const auto version = platform::Provider().GetModuleVersion(name.toStdString());
    if (!version)
        return line + QLatin1Char('-');
    const std::uint64_t v = *version;
    return line
           + QStringLiteral("%1.%2.%3.%4")
                 .arg((v >> 48) & 0xFFFF)
                 .arg((v >> 32) & 0xFFFF)
                 .arg((v >> 16) & 0xFFFF)
                 .arg(v & 0xFFFF);
}

QString TCardInfoDlg::ServiceLine(const QString& name)
{
    QString line = Padded(name, 18);
    switch (platform::Provider().GetServiceState(name.toStdString())) {
    case platform::ServiceState::Unknown: return line + QStringLiteral("unknown");
    case platform::ServiceState::NotInstalled: return line + QStringLiteral("not installed");
    case platform::ServiceState::Running: return line + QStringLiteral("running");
    case platform::ServiceState::NotRunning: break;
    }
    return line + QStringLiteral("not running");
}

QString TCardInfoDlg::VersionFromCaption(const QString& caption)
{
    QString s = caption.trimmed();
    const int blank = s.lastIndexOf(QLatin1Char(' '));
    return blank < 0 ? s : s.mid(blank + 1);
}

QString TCardInfoDlg::ReportText() const
{
    QString text;
    for (QTextBlock b = Mo1->document()->firstBlock(); b.isValid(); b = b.next())
        text += b.text() + QStringLiteral("\r\n");
    return text;
}

void TCardInfoDlg::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (!event->spontaneous())
        FormShow();
}

void TCardInfoDlg::FormShow()
{
    if (const QScreen* s = screen())
        move(s->availableGeometry().center() - rect().center());
    Mo1->clear();
    FCollectPending = true;
    QCoreApplication::postEvent(this, new QEvent(kCollectEvent));
}

bool TCardInfoDlg::event(QEvent* event)
{
    if (event->type() == kCollectEvent) {
        // A message left over from a showing that has already closed collects nothing.
        if (FCollectPending && isVisible()) {
            FCollectPending = false;
            CollectReport();
        }
        return true;
    }
    return QDialog::event(event);
}

void TCardInfoDlg::CollectReport()
{
    try {
        AddCardSection();
    } catch (const std::exception& e) {
        // What the card section appended stays; the system section is left out for this showing.
        ShowMessageBox(QString::fromUtf8(e.what()));
        return;
    }
    AddSystemSection();
    QTextCursor c(Mo1->document());
    c.movePosition(QTextCursor::Start);
    Mo1->setTextCursor(c);
    Mo1->ensureCursorVisible();
}

void TCardInfoDlg::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        reject();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool TCardInfoDlg::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == Mo1 && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // The form sees Esc before the memo does.
        if (key->key() == Qt::Key_Escape) {
            reject();
            return true;
        }
        // The menu key opens the menu at the caret, whatever the platform makes of the key; Shift+F10
        // too when the window's shortcut did not take it (the window is not the active one).
        if (key->key() == Qt::Key_Menu
            || (key->key() == Qt::Key_F10 && (key->modifiers() & ~Qt::KeypadModifier) == Qt::ShiftModifier)) {
            ShowMenuAtCaret();
            return true;
        }
    }
    // A context menu asked for from the keyboard is the menu key's, which is handled above; only the
    // mouse's goes on to the menu at the pointer.
    if (watched == Mo1 && event->type() == QEvent::ContextMenu
        && static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Keyboard)
        return true;
    return QDialog::eventFilter(watched, event);
}

void TCardInfoDlg::ShowMenuAtCaret()
{
    QPoint at = Mo1->cursorRect().bottomLeft();
    at.setX(qBound(0, at.x(), Mo1->viewport()->width() - 1));
    at.setY(qBound(0, at.y(), Mo1->viewport()->height() - 1));
    Mn1->exec(Mo1->viewport()->mapToGlobal(at));
}

void TCardInfoDlg::ShowMessageBox(const QString& text)
{
    QMessageBox box(QMessageBox::Critical, windowTitle(), text, QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void TCardInfoDlg::AddLine(const QString& text)
{
    // A text holding CR LF shows as two lines.
    QString t = text;
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    Mo1->appendPlainText(t);
}

void TCardInfoDlg::AddCardSection()
{
    if (!FCard) {
        AddLine(QStringLiteral("Носитель не подключен"));
        return;
    }
    TCardWithPin& card = *FCard;
    if (!card.ConnectCard()) {
        AddLine(QStringLiteral("Ошибка работы к носителем\r\n") + QString::fromStdString(card.GetErrorText()));
        return;
    }
    card.BeginTransaction();
    TransactionGuard guard(card);

    AddLine(QStringLiteral("-------- KmcInfo --------"));
    AddLine(QStringLiteral("RDR ") + QString::fromStdString(card.FReaderName));
    AddLine(QStringLiteral("TPE ") + FTypeText);
    std::uint8_t uid[8] = {};
    card.GetCardUid(uid);
    std::uint8_t reversed[8];
    for (int i = 0; i < 8; ++i)
        reversed[i] = uid[7 - i];
    AddLine(QStringLiteral("UID ") + QString::fromLatin1(HexBytes(reversed, 8)));

    if (typeid(card) == typeid(TCardWithPin)) {
        AddLine(QStringLiteral("ORD <unknown card type>"));
        return;
    }
    std::string model;
    card.GetModelName(model);
    AddLine(QStringLiteral("ORD ") + QString::fromStdString(model));
    std::string version;
    card.GetTokenVersion(version);
    if (version.empty())
        version = "-";
    AddLine(QStringLiteral("MDL ") + QString::fromStdString(version));

    if (!card.SelectApplication()) {
        AddLine(QStringLiteral("Ошибка:  ") + QString::fromStdString(card.GetErrorText()));
        return;
    }
    AddLine(QStringLiteral("PIN ") + FormatTries(card.GetPinTries()));
    AddLine(QStringLiteral("PUK ") + FormatTries(card.GetPukTries()));
    AddLine(QStringLiteral("CR  ") + FormatTries(card.GetResponseTries()));

    card.SelectDataArea();
    int containerVersion = -1, containerSize = -1, capacity = -1;
    card.GetContainerInfo(containerVersion, containerSize, capacity);
    if (containerSize < 0)
        AddLine(QStringLiteral("CNT -"));
    else
        AddLine(QStringLiteral("CNT V%1 Sz=%2").arg(containerVersion).arg(containerSize));
}

void TCardInfoDlg::AddSystemSection()
{
    platform::IPlatform& os = platform::Provider();
    AddLine(QString());
    AddLine(QStringLiteral("-------- OS Info --------"));
    const platform::OsVersion v = os.GetOsVersion();
    QString line = QStringLiteral("OS Version: %1.%2").arg(v.major).arg(v.minor);
    if (os.IsServerR2())
        line += QStringLiteral(" R2");
    line += os.IsWow64Os() ? QStringLiteral(" (x64)") : QStringLiteral(" (x86)");
    line += QLatin1Char(' ') + QString::fromStdString(v.servicePack).left(kMaxServicePackChars);
    AddLine(line);
    AddLine(QStringLiteral("Remote Session: ") + (os.IsRemoteSession() ? QStringLiteral("YES") : QStringLiteral("NO")));

    AddLine(QStringLiteral("----- PC/SC Devices -----"));
    {
        TTarvikCard lister;
        for (int n = 1; n <= kMaxReaders; ++n) {
            const std::string name = lister.GetReaderName(false, n);
            if (name.empty())
                break;
            AddLine(QString::fromStdString(name));
        }
    }

    AddLine(QStringLiteral("-------- Modules --------"));
    for (const char* m : kModules)
        AddLine(ModuleLine(QString::fromLatin1(m)));
    AddLine(QStringLiteral("------- Services --------"));
    for (const char* s : kServices)
        AddLine(ServiceLine(QString::fromLatin1(s)));
}

void TCardInfoDlg::MnCopy1Click()
{
    QGuiApplication::clipboard()->setText(ReportText());
    // The short hourglass is the only sign that the copy happened.
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    QTimer::singleShot(100, this, [] { QGuiApplication::restoreOverrideCursor(); });
}

void TCardInfoDlg::MnSaveEx1Click()
{
    SaveDialog1->selectFile(QStringLiteral("card"));
    if (SaveDialog1->exec() != QDialog::Accepted)
        return;
    const QStringList files = SaveDialog1->selectedFiles();
    if (files.isEmpty())
        return;
    SaveExtendedInfo(files.first());
}

void TCardInfoDlg::ExportRegistryKeys(TDataStore& store)
{
    std::vector<std::string> paths;
    for (const char* key : kRegistryKeys)
        paths.emplace_back(key + 5); // without "HKLM\"
    const auto keys = platform::Provider().ReadLocalMachineKeys(paths);
    for (std::size_t i = 0; i < paths.size() && i < keys.size(); ++i) {
        if (!keys[i])
            continue;
        const std::string keyText = kRegistryKeys[i];
        const int entry = store.OpenEntry(keyText.substr(keyText.rfind('\\') + 1) + ".txt");
        for (const std::string& line : platform::RegistryExportLines(keyText, *keys[i]))
            store.AppendLine(entry, Utf8ToCp1251(line));
    }
}

void TCardInfoDlg::AddInfoEntry(TDataStore& store)
{
    const int info = store.OpenEntry("info.txt");
    store.AppendLine(info, "VER = " + VersionFromCaption(TAboutBox::VersionText()).toStdString());
    if (FCard) {
        std::uint8_t atr[kReaderAtrSize] = {};
        int atrLen = 0;
        FCard->GetReaderAtr(FCard->FReaderName, atr, atrLen);
        QString atrText;
        if (atrLen > 0 && atrLen <= static_cast<int>(kReaderAtrSize)) {
            atrText = QString::fromLatin1(HexBytes(atr, static_cast<std::size_t>(atrLen)));
        } else if (atrLen > static_cast<int>(kReaderAtrSize) && FCard->FCardHandle != 0) {
            // Longer than the presence query buffers: take it from the report's connection.
            std::uint8_t full[pcsc::kMaxAtrSize + 3] = {};
            std::uint32_t len = sizeof full, protocol = 0;
            if (pcsc::Provider().Status(FCard->FCardHandle, full, len, protocol) == pcsc::kSuccess
                && len <= sizeof full)
                atrText = QString::fromLatin1(HexBytes(full, len));
        }
        store.AppendLine(info, "ATR = " + atrText.toStdString());
        const std::uint32_t ifd = FCard->GetReaderVersion();
        store.AppendLine(info, QStringLiteral("IFD = %1.%2.%3.%4")
                                   .arg(ifd >> 24)
                                   .arg((ifd >> 16) & 0xFF)
                                   .arg((ifd >> 8) & 0xFF)
                                   .arg(ifd & 0xFF)
                                   .toStdString());
    }
    const std::string report = Utf8ToCp1251(ReportText().toStdString());
    store.AppendBytes(info, report.data(), report.size());
}

void TCardInfoDlg::AddCardAndRegistryEntries(TDataStore& store)
{
    if (FCard)
        FCard->ExportCardData(store);
    store.SetRootFolder("\\reg\\");
    ExportRegistryKeys(store);
}

void TCardInfoDlg::FillExtendedInfo(TDataStore& store)
{
    AddInfoEntry(store);
    AddCardAndRegistryEntries(store);
}

bool TCardInfoDlg::SaveExtendedInfo(const QString& fileName)
{
    repaint();
    QString failure;
    try {
        TRarDataStore store;
        if (!store.UseKeySet(FKeySetSelector.toStdString())) {
            // Nothing is read from the card and nothing is written without a usable key set.
            ShowMessageBox(QStringLiteral("Не удалось сохранить файл «%1»: %2")
                               .arg(fileName, QString::fromStdString(store.CheckSave())));
            return false;
        }
        AddInfoEntry(store);
        std::string error;
        bool saved = false;
        {
            WaitCursor wait;
            AddCardAndRegistryEntries(store);
            saved = SaveStoreToFile(store, fileName.toStdString(), error);
            if (saved)
                QThread::msleep(100);
        }
        if (saved)
            return true;
        failure = QString::fromStdString(error);
    } catch (const std::exception& e) {
        failure = QStringLiteral("Не удалось сохранить файл «%1»: %2").arg(fileName, QString::fromUtf8(e.what()));
    }
    ShowMessageBox(failure);
    return false;
}
