// The information window: shows the report about the token and the computer for the support service,
// copies it to the clipboard or saves it with the card's files as the encrypted support archive. The
// report's lines and the archive come from the report layer (report/CardReport.h, report/SupportArchive.h).
#pragma once

#include <QDialog>
#include <QString>

#include <memory>
#include <string>

class TCardWithPin;
class TCardWorker;
struct TReport;
class QAction;
class QFileDialog;
class QMenu;
class QPlainTextEdit;
class QPushButton;

namespace Ui {
class CardInfoDlg;
}

class TCardInfoDlg : public QDialog {
    Q_OBJECT

public:
    explicit TCardInfoDlg(QWidget* parent = nullptr);
    ~TCardInfoDlg() override;

    // Shows the report modally for this card object (may be null; it stays connected after the report).
    // The object is shared with the card work of this opening, which may hold it a while after a
    // cancelled wait. keySet1: the archive uses key set "1". typeText: the main window's card type
    // caption. Returns the dialog's result.
    int Execute(std::shared_ptr<TCardWithPin> card, bool keySet1, const QString& typeText);

    // While the card works, closing gives up the wait instead.
    void done(int result) override;

    // The report as shown, every line followed by CR LF.
    QString ReportText() const;

    // Writes the support archive to fileName (the save dialog's choice). On failure one message box names
    // the file and the reason; an existing file is then left as it was. Returns true when saved.
    bool SaveExtendedInfo(const QString& fileName);

protected:
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private Q_SLOTS:
    void MnCopy1Click();
    void MnSaveEx1Click();

private:
    void CreateSaveDialog();
    void FormShow();
    void CollectReport(); // the handler of the posted message
    // The lines into the memo, the caret at the top; a failure in a message box after the lines it left.
    void ShowReport(const TReport& report);
    void ShowMenuAtCaret();

    std::unique_ptr<Ui::CardInfoDlg> ui;
    // The components (tests reach them by object name).
    QPlainTextEdit* Mo1 = nullptr;
    QPushButton* CancelBtn = nullptr;
    QMenu* Mn1 = nullptr;
    QAction* MnCopy1 = nullptr;
    QAction* MnSaveEx1 = nullptr;
    QFileDialog* SaveDialog1 = nullptr;

    std::shared_ptr<TCardWithPin> FCard;
    TCardWorker* FWorker = nullptr;
    std::string FKeySetSelector = "*";
    QString FTypeText;
    bool FCollectPending = false;
};
