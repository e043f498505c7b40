#include "ui/CardInfo.h"
#include "ui_CardInfo.h"

#include "card/SupportedCard.h"
#include "card/TransactionGuard.h"
#include "ui/CardWorker.h"
#include "ui/MessageBox.h"

#include "platform/Platform.h"
#include "report/CardReport.h"
#include "report/SupportArchive.h"

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStringDecoder>
#include <QStringList>
#include <QTextBlock>
#include <QTimer>

#include <exception>

namespace {

// The private message that collects the report once the window is on screen.
const QEvent::Type kCollectEvent = static_cast<QEvent::Type>(QEvent::registerEventType(QEvent::User + 0x38));

// A report line as text. A byte order mark at its start belongs to the line (it followed a line break
// inside a reader name or an error text), so it is kept, not skipped.
QString LineText(const std::string& line)
{
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decode(QByteArrayView(line.data(), static_cast<qsizetype>(line.size())));
}

// Qt's own dialog in save mode accepts a name in a folder that does not exist, and the save would fail
// only after it closed: it refuses such a name and the user stays in the dialog, as for an existing file.
class TSaveDialog : public QFileDialog {
public:
    using QFileDialog::QFileDialog;

    void accept() override
    {
        const QStringList files = selectedFiles();
        if (!files.isEmpty()) {
            const QFileInfo chosen(files.first());
            const QString folder = chosen.absolutePath();
            // A folder itself is opened by Qt; only a file's folder must exist.
            if (!chosen.isDir() && !QFileInfo(folder).isDir()) {
                ShowOwnedMessageBox(this,
                                    QStringLiteral("%1\nКаталог не найден.\nПроверьте правильность указанного имени "
                                                   "каталога.")
                                        .arg(QDir::toNativeSeparators(folder)),
                                    TMsgKind::Warning);
                return;
            }
        }
        QFileDialog::accept();
    }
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
    FWorker = new TCardWorker(this);
}

TCardInfoDlg::~TCardInfoDlg() = default;

// Made at the first save, not with the window: Qt's file dialog costs more than the whole main window's
// first paint.
void TCardInfoDlg::CreateSaveDialog()
{
    SaveDialog1 = new TSaveDialog(this);
    SaveDialog1->setObjectName(QStringLiteral("SaveDialog1"));
    SaveDialog1->setAcceptMode(QFileDialog::AcceptSave);
    SaveDialog1->setFileMode(QFileDialog::AnyFile);
    SaveDialog1->setDefaultSuffix(QStringLiteral("rar"));
    SaveDialog1->setNameFilter(QStringLiteral("*.rar (*.rar)"));
    // Qt's own dialog: the same on every desktop, asks before overwriting, resizable; the folder typed
    // must exist (TSaveDialog).
    SaveDialog1->setOption(QFileDialog::DontUseNativeDialog, true);
    SaveDialog1->setOption(QFileDialog::DontConfirmOverwrite, false);
    SaveDialog1->setSizeGripEnabled(true);
}

int TCardInfoDlg::Execute(std::shared_ptr<TCardWithPin> card, bool keySet1, const QString& typeText)
{
    FCard = std::move(card);
    FTypeText = typeText;
    FKeySetSelector = KeySetSelector(keySet1);
    Mo1->setFocus();
    const int result = exec();
    // The caller destroys the card object now; nothing here may reach it afterwards.
    FCard.reset();
    FCollectPending = false;
    return result;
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
    TReport report;
    TCardReport builder(nullptr, platform::Provider(), FTypeText.toStdString());
    // The card section and the readers' section off the interface thread (both may wait for a token
    // another program holds); the system section (the service manager's bus among other things) here
    // while they are read, joined as Build joins them.
    const auto section = std::make_shared<TReport>();
    const auto readers = std::make_shared<std::vector<std::string>>();
    std::vector<std::string> system;
    const auto addSystem = [&] { builder.AddSystemSection(system); };
    TCardWorker::TEnd end = TCardWorker::TEnd::Done;
    if (!FCard) {
        builder.AddCardSection(section->lines); // no token: nothing to ask
        end = FWorker->Run(
            [readers](const TCancelFlag& cancelled) {
                TCardReport(nullptr, platform::Provider(), {}).AddReaderSection(*readers, &cancelled);
            },
            addSystem);
    } else {
        const std::string typeText = FTypeText.toStdString();
        end = FWorker->Run(
            FCard,
            [section, readers, typeText](TCardWithPin& card, TJobControl& control) {
                if (control.Cancelled())
                    return;
                TCardReport ofCard(&card, platform::Provider(), typeText);
                try {
                    ofCard.AddCardSection(section->lines, &control.Flag());
                } catch (const std::exception& e) {
                    section->failure = e.what();
                    return;
                }
                ofCard.AddReaderSection(*readers, &control.Flag());
            },
            addSystem);
    }
    if (end == TCardWorker::TEnd::Cancelled) {
        reject(); // nothing to show: the user gave up waiting
        return;
    }
    report = *section;
    if (end == TCardWorker::TEnd::Failed)
        report.failure = FWorker->Failure().toStdString();
    if (!report.failure) {
        // After a wait for the token (another program held it) the readers and services may have
        // changed: the section says how they are now.
        if (FWorker->Waited()) {
            system.clear();
            builder.AddSystemSection(system);
        }
        report.lines.insert(report.lines.end(), system.begin(), system.end());
        report.lines.insert(report.lines.end(), readers->begin(), readers->end());
    }
    ShowReport(report);
}

void TCardInfoDlg::ShowReport(const TReport& report)
{
    // In one piece: each paragraph appended alone costs a layout of its own.
    QStringList shown;
    shown.reserve(static_cast<qsizetype>(report.lines.size()));
    for (const std::string& line : report.lines)
        shown.append(LineText(line));
    if (!shown.isEmpty())
        Mo1->appendPlainText(shown.join(QLatin1Char('\n')));
    if (report.failure) {
        // What the card section appended stays; the system section is left out for this showing.
        ShowOwnedMessageBox(this, QString::fromUtf8(*report.failure), TMsgKind::Error);
        return;
    }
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

void TCardInfoDlg::MnCopy1Click()
{
    QGuiApplication::clipboard()->setText(ReportText());
    // The short hourglass is the only sign that the copy happened.
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    QTimer::singleShot(100, this, [] { QGuiApplication::restoreOverrideCursor(); });
}

void TCardInfoDlg::MnSaveEx1Click()
{
    if (!SaveDialog1)
        CreateSaveDialog();
    SaveDialog1->selectFile(QStringLiteral("card"));
    if (SaveDialog1->exec() != QDialog::Accepted)
        return;
    const QStringList files = SaveDialog1->selectedFiles();
    if (files.isEmpty())
        return;
    SaveExtendedInfo(files.first());
}

bool TCardInfoDlg::SaveExtendedInfo(const QString& fileName)
{
    repaint();
    struct TOutcome {
        bool saved = false;
        std::string failure;
    };
    const auto outcome = std::make_shared<TOutcome>();
    const std::string version = VersionCaption();
    const std::string reportText = ReportText().toStdString();
    const std::string keySet = FKeySetSelector;
    const std::string file = fileName.toStdString();
    const auto save = [outcome, version, reportText, keySet, file](TCardWithPin* card, TJobControl* control) {
        TArchiveSave archive(card, platform::Provider(), keySet, file);
        // Given up before the file is written: no file (the card sent nothing more since).
        outcome->saved =
            archive.Begin(version, reportText) && archive.Finish([control] { return !control || control->Commit(); });
        if (!outcome->saved)
            outcome->failure = archive.Failure();
    };
    if (!FCard) {
        save(nullptr, nullptr);
    } else {
        const TCardWorker::TEnd end = FWorker->Run(FCard, [save](TCardWithPin& card, TJobControl& control) {
            // The export's commands go inside a transaction of their own: while another program holds the
            // token it is the transaction that waits, so a save given up meanwhile sends nothing.
            const TTransactionGuard guard(card);
            if (!control.Cancelled())
                save(&card, &control);
        });
        if (end == TCardWorker::TEnd::Cancelled)
            return false; // given up: the dialog stays as it was, nothing is said
        if (end == TCardWorker::TEnd::Failed)
            outcome->failure = FWorker->Failure().toStdString();
    }
    if (outcome->saved) {
        // The hourglass a moment longer is the sign that the save happened; the windows go on meanwhile.
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
        QEventLoop pause;
        QTimer::singleShot(100, &pause, &QEventLoop::quit);
        pause.exec(QEventLoop::ExcludeUserInputEvents);
        QGuiApplication::restoreOverrideCursor();
        return true;
    }
    ShowOwnedMessageBox(this, QString::fromStdString(outcome->failure), TMsgKind::Error);
    return false;
}

void TCardInfoDlg::done(int result)
{
    if (FWorker->Running()) {
        FWorker->CancelWait();
        return;
    }
    QDialog::done(result);
}
