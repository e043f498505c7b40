#include "ui/HelpForm.h"

#include "ui/ResourceInit.h"
#include "ui/RtfReader.h"
#include "ui/TarvikStyle.h"
#include "ui_HelpForm.h"

#include <QFile>
#include <QKeyEvent>
#include <QScreen>
#include <QTextBrowser>

THelpDlg::THelpDlg(QWidget* parent) : QDialog(parent), ui(std::make_unique<Ui::THelpDlg>())
{
    EnsureTarvikResources();
    ui->setupUi(this);
    // Title bar: system menu (with close) and maximise, no minimise and no context help.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    setSizeGripEnabled(false);
    setMinimumSize(200, 160);
    setFont(TTarvikStyle::FormFont(11));

    QTextBrowser* view = ui->RichEdit1;
    QPalette pal = view->palette();
    pal.setColor(QPalette::Base, pal.color(QPalette::Button));
    pal.setColor(QPalette::Text, Qt::black);
    view->setPalette(pal);
    view->setLineWrapMode(QTextEdit::WidgetWidth);
    view->setTextInteractionFlags(Qt::TextBrowserInteraction | Qt::TextSelectableByKeyboard);
    view->installEventFilter(this);
    // Only this window shows the manual: FormCreate reads and lays it out at the first showing (or
    // look at the view), so that the program's start does not pay for it.
}

THelpDlg::~THelpDlg() = default;

QTextBrowser* THelpDlg::RichEdit1() const
{
    const_cast<THelpDlg*>(this)->FormCreate();
    return ui->RichEdit1;
}

void THelpDlg::FormCreate()
{
    if (FManualLoaded)
        return;
    FManualLoaded = true;
    QTextDocument* doc = ui->RichEdit1->document();
    doc->setDefaultFont(TTarvikStyle::FormFont(11));
    QFile file(QStringLiteral(":/HELPTXT"));
    if (!file.open(QIODevice::ReadOnly) || !TRtfReader::Read(file.readAll(), *doc))
        ui->RichEdit1->setPlainText(QStringLiteral("Инструкция недоступна."));
    ui->RichEdit1->moveCursor(QTextCursor::Start);
}

void THelpDlg::FormResize()
{
    // Margins of 3 pixels left and right and 4 above and below.
    ui->RichEdit1->setGeometry(3, 4, width() - 6, height() - 8);
    ui->RichEdit1->update();
}

bool THelpDlg::RichEdit1KeyPress(QChar key)
{
    if (key.unicode() == 27) {
        reject();
        return true;
    }
    return false;
}

bool THelpDlg::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui->RichEdit1 && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && RichEdit1KeyPress(QChar(27)))
        return true;
    return QDialog::eventFilter(watched, event);
}

void THelpDlg::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    FormResize();
}

void THelpDlg::showEvent(QShowEvent* event)
{
    FormCreate();
    QDialog::showEvent(event);
    if (QScreen* s = screen())
        move(s->availableGeometry().center() - rect().center());
}
