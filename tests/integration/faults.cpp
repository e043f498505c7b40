// The whole utility (the main window with its seven dialogs and the reader watcher, as the program builds
// them) under remote control, for the fault tests: the orchestrator breaks the token or the PC/SC stack
// while it drives the windows, and reads what the user would see.
//
//     integ_faults [program switches]
//
// Commands on standard input, one per line, each run from the event loop (so inside an open dialog's
// modal loop too):
//     select <index>           choose reader <index> in the list, as the user does
//     action pin|puk|unblock|info   the menu item (opens its dialog)
//     fill                     the next lines are the active code dialog's fields in tab order (typed;
//                              never printed)
//     press                    the active dialog's OK button
//     cancel                   closes the active dialog
//     save <path>              the information window's "save" item, the file dialog answered with <path>
//     quit                     closes the main window (the program then ends)
// Output, one line each, t = CLOCK_MONOTONIC in nanoseconds:
//     STATUS <t> <type>\t<pin>\t<puk>\t<actions enabled 0|1>   whenever the display changes
//     READERS <t> <selected index>\t<name>...                  whenever the reader list changes
//     DIALOG <t> <class> open|closed
//     READY <t> 1|0                                            whenever the shown dialog's OK button is
//                                                              enabled or disabled (0 also with no dialog)
//     MESSAGE <t> <owner class> <icon>: <text, line breaks as \n>   (answered with OK or Yes)
//     REPORT <line>... then REPORT-END                          once per showing of the information window
//     DONE <command>
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QtTest>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "support/DriverOutput.h"
#include "support/MainWindow.h"
#include "ui/AppWindows.h"
#include "ui/CardInfo.h"
#include "ui/MainPt.h"
#include "ui/PinUnblockCR.h"

namespace {

long long Now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void PrintAt(const char* tag, const QString& rest)
{
    Print(QStringLiteral("%1 %2 %3").arg(QLatin1String(tag)).arg(Now()).arg(rest));
}

void Wipe(QString& s)
{
    s.fill(QChar(u'\0'));
    s.clear();
}

class TRemote : public QObject {
public:
    explicit TRemote(TForm1& form)
        : FForm(form), FReaderList(Named<QComboBox>(form, "CbDev")), FStdin(STDIN_FILENO, QSocketNotifier::Read)
    {
        connect(&FStdin, &QSocketNotifier::activated, this, [this] { ReadInput(); });
        connect(&FWatch, &QTimer::timeout, this, [this] { Watch(); });
        FWatch.start(5);
    }

private:
    void ReadInput()
    {
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            FStdin.setEnabled(false); // the orchestrator went away: end as the user would
            QTimer::singleShot(0, &FForm, [this] { CloseAll(); });
            return;
        }
        FPending.append(buf, static_cast<std::size_t>(n));
        std::size_t eol;
        while ((eol = FPending.find('\n')) != std::string::npos) {
            QString line = QString::fromUtf8(FPending.data(), static_cast<qsizetype>(eol));
            for (std::size_t i = 0; i < eol; ++i)
                FPending[i] = '\0'; // the line may hold a code
            FPending.erase(0, eol + 1);
            if (FFieldsWanted > 0) {
                FFields.append(line);
                Wipe(line);
                if (--FFieldsWanted == 0)
                    QTimer::singleShot(0, this, [this] { Fill(); });
                continue;
            }
            if (line == QLatin1String("fill")) {
                FFieldsWanted = 3; // the next lines are codes: kept here, never run as commands
                continue;
            }
            QTimer::singleShot(0, this, [this, line] { Run(line); });
        }
    }

    void Run(const QString& line)
    {
        const QString cmd = line.section(u' ', 0, 0);
        const QString arg = line.section(u' ', 1);
        if (cmd == QLatin1String("select")) {
            FReaderList.setCurrentIndex(arg.toInt());
            Q_EMIT FReaderList.activated(arg.toInt());
        } else if (cmd == QLatin1String("action")) {
            const char* item = arg == QLatin1String("pin")       ? "ChangePIN1"
                               : arg == QLatin1String("puk")     ? "ChangePuk1"
                               : arg == QLatin1String("unblock") ? "UnblockPIN1"
                                                                 : "N5";
            // Announced first: the action's dialog runs its own loop until it closes.
            Print(QStringLiteral("DONE ") + line);
            Named<QAction>(FForm, item).trigger();
            return;
        } else if (cmd == QLatin1String("press")) {
            if (auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
                if (auto* ok = dlg->findChild<QPushButton*>(QStringLiteral("OKBtn")))
                    ok->click();
        } else if (cmd == QLatin1String("cancel")) {
            if (auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
                dlg->reject();
        } else if (cmd == QLatin1String("save")) {
            if (auto* info = qobject_cast<TCardInfoDlg*>(QApplication::activeModalWidget())) {
                FSavePath = arg;
                info->findChild<QAction*>(QStringLiteral("MnSaveEx1"))->trigger();
            }
        } else if (cmd == QLatin1String("quit")) {
            CloseAll();
        } else {
            Print(QStringLiteral("UNKNOWN")); // not echoed: a mistyped stream could carry a code
            return;
        }
        Print(QStringLiteral("DONE ") + line);
    }

    void CloseAll()
    {
        if (auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
            dlg->reject();
        FForm.close();
    }

    // Types the fields of the active dialog in tab order, as a user does.
    void Fill()
    {
        auto* dlg = QApplication::activeModalWidget();
        const bool cr = qobject_cast<TPinUnblockCrDlg*>(dlg) != nullptr;
        const QStringList names =
            cr ? QStringList{"EdResp", "EdNewPin1", "EdNewPin2"} : QStringList{"EdOldPin", "EdNewPin1", "EdNewPin2"};
        for (int i = 0; dlg && i < names.size() && i < FFields.size(); ++i) {
            if (auto* edit = dlg->findChild<QLineEdit*>(names[i])) {
                edit->setFocus();
                edit->clear();
                QTest::keyClicks(edit, FFields[i]);
            }
        }
        for (QString& f : FFields)
            Wipe(f);
        FFields.clear();
        Print(QStringLiteral("DONE fill"));
    }

    // Reports what changed on the screen and answers the boxes.
    void Watch()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(modal); box && box->isVisible()) {
            if (box != FLastBox) {
                FLastBox = box;
                QWidget* owner = box->parentWidget();
                PrintAt("MESSAGE", QStringLiteral("%1 %2").arg(owner ? QLatin1String(owner->metaObject()->className())
                                                                     : QLatin1String("none"),
                                                               BoxLine(box->icon(), box->text())));
                QAbstractButton* b =
                    box->button(QMessageBox::Yes) ? box->button(QMessageBox::Yes) : box->button(QMessageBox::Ok);
                if (b)
                    b->click();
                else
                    box->reject();
            }
        } else if (auto* fd = qobject_cast<QFileDialog*>(modal); fd && fd->isVisible() && !FSavePath.isEmpty()) {
            fd->selectFile(FSavePath);
            FSavePath.clear();
            QMetaObject::invokeMethod(fd, "accept", Qt::QueuedConnection); // protected in QFileDialog
        }
        // The dialog the user sees (a message box counts as part of its owner).
        QWidget* dialog = modal;
        while (dialog && (qobject_cast<QMessageBox*>(dialog) || qobject_cast<QFileDialog*>(dialog)))
            dialog = dialog->parentWidget() ? dialog->parentWidget()->window() : nullptr;
        if (dialog == &FForm || (dialog && !dialog->isVisible()))
            dialog = nullptr; // a box of a dialog that is not shown stands alone
        if (dialog != FDialog) {
            if (FDialog)
                PrintAt("DIALOG", QStringLiteral("%1 closed").arg(FDialogClass));
            FDialog = dialog;
            FReported = false;
            if (dialog) {
                FDialogClass = QLatin1String(dialog->metaObject()->className());
                PrintAt("DIALOG", QStringLiteral("%1 open").arg(FDialogClass));
            }
        }
        // A dialog may show while it still waits for the token, its controls off until the wait ends.
        const auto* ok = FDialog ? FDialog->findChild<QPushButton*>(QStringLiteral("OKBtn")) : nullptr;
        const bool ready = ok && ok->isEnabled();
        if (ready != FReady) {
            FReady = ready;
            PrintAt("READY", ready ? QStringLiteral("1") : QStringLiteral("0"));
        }
        if (auto* info = qobject_cast<TCardInfoDlg*>(FDialog.data());
            info && !FReported && !info->findChild<QPlainTextEdit*>(QStringLiteral("Mo1"))->toPlainText().isEmpty()) {
            FReported = true;
            for (const QString& l : info->ReportText().split(QStringLiteral("\r\n")))
                Print(QStringLiteral("REPORT ") + l);
            Print(QStringLiteral("REPORT-END"));
        }

        QStringList readers{QString::number(FReaderList.currentIndex())};
        for (int i = 0; i < FReaderList.count(); ++i)
            readers << FReaderList.itemText(i);
        const QString r = readers.join(u'\t');
        if (r != FReaders) {
            FReaders = r;
            PrintAt("READERS", r);
        }
        const std::optional<TStatusTexts> shown = FStatusSampler.Sample(FForm);
        if (!shown)
            return;
        const QString s = QStringList{shown->type, shown->pin, shown->puk,
                                      Named<QPushButton>(FForm, "BtChangePin").isEnabled() ? QStringLiteral("1")
                                                                                           : QStringLiteral("0")}
                              .join(u'\t');
        if (s != FStatus) {
            FStatus = s;
            PrintAt("STATUS", s);
        }
    }

    TForm1& FForm;
    TStatusSampler FStatusSampler;
    QComboBox& FReaderList;
    QSocketNotifier FStdin;
    QTimer FWatch;
    std::string FPending;
    int FFieldsWanted = 0;
    QStringList FFields;
    QString FSavePath;
    QPointer<QMessageBox> FLastBox;
    QPointer<QWidget> FDialog;
    QString FDialogClass;
    bool FReported = false;
    bool FReady = false;
    QString FReaders;
    QString FStatus;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    SetUpApplication(app);

    TAppWindows windows;
    if (windows.QuitRequested())
        return 0;
    TForm1& form1 = windows.Form();

    TRemote remote(form1);
    form1.show();
    const int rc = app.exec();
    Print(QStringLiteral("EXIT"));
    return rc;
}
