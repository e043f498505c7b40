// The manual window: the built-in help document in a read-only rich-text view that fills the window.
#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class THelpDlg;
}
class QTextBrowser;

class THelpDlg : public QDialog {
    Q_OBJECT

public:
    explicit THelpDlg(QWidget* parent = nullptr);
    ~THelpDlg() override;

    // The view with the manual, read at first use.
    QTextBrowser* RichEdit1() const;

    // The client area's minimum for a window that, with its frame, is at least 200 x 160.
    static QSize ClientMinimumSize(const QMargins& frame);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void FormCreate();
    void FormResize();
    bool RichEdit1KeyPress(QChar key);
    void ApplyWindowMinimum();

    std::unique_ptr<Ui::THelpDlg> ui;
    bool FManualLoaded = false;
};
