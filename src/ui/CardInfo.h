// The information window: a plain-text report about the token and the computer for the support
// service, copied to the clipboard or saved with the card's files as the encrypted support archive.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

#include <memory>

class TCardWithPin;
class TDataStore;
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

    // Shows the report modally for this card object (borrowed, may be null; it stays connected after the
    // report, the caller destroys it after this returns). keySet1: the archive uses key set "1".
    // typeText: the main window's card type caption. Returns the dialog's result.
    int Execute(TCardWithPin* card, bool keySet1, const QString& typeText);

    // "remaining/maximum" of a tries counter, "-" for a failed query.
    static QString FormatTries(int value);
    // "name: " padded to 21 characters, then the module's version or "-".
    static QString ModuleLine(const QString& name);
    // "name: " padded to 18 characters, then the service's state word.
    static QString ServiceLine(const QString& name);
    // The number after the last blank of the About box's version caption ("Version 2.09" gives 2.09).
    static QString VersionFromCaption(const QString& caption);

    // The report as shown, every line followed by CR LF.
    QString ReportText() const;

    // Writes the support archive to fileName (the save dialog's choice). On failure one message box names
    // the file and the reason; an existing file is then left as it was. Returns true when saved.
    bool SaveExtendedInfo(const QString& fileName);
    // What the archive holds: "info.txt", the card's entries, the registry exports.
    void FillExtendedInfo(TDataStore& store);

    // The components, as the window's users and tests reach them.
    QPlainTextEdit* Mo1 = nullptr;
    QPushButton* CancelBtn = nullptr;
    QMenu* Mn1 = nullptr;
    QAction* MnCopy1 = nullptr;
    QAction* MnSaveEx1 = nullptr;
    QFileDialog* SaveDialog1 = nullptr;

public Q_SLOTS:
    void MnCopy1Click();
    void MnSaveEx1Click();

protected:
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FormShow();
    void CollectReport(); // the handler of the posted message
    void AddLine(const QString& text);
    void AddCardSection();
    void AddSystemSection();
    void AddInfoEntry(TDataStore& store);
    void AddCardAndRegistryEntries(TDataStore& store);
    void ExportRegistryKeys(TDataStore& store);
    void ShowMenuAtCaret();
    void ShowMessageBox(const QString& text);

    std::unique_ptr<Ui::CardInfoDlg> ui;
    TCardWithPin* FCard = nullptr;
    QString FKeySetSelector = QStringLiteral("*");
    QString FTypeText;
    bool FCollectPending = false;
};
