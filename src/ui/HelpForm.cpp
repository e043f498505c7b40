#include "ui/HelpForm.h"

#include "ui/ResourceInit.h"
#include "ui/RtfReader.h"
#include "ui/TarvikStyle.h"
#include "ui_HelpForm.h"

#include <QFile>
#include <QKeyEvent>
#include <QScreen>
#include <QTextBrowser>
#include <QWindow>

#include <algorithm>

namespace {

// The smallest window, frame included.
constexpr QSize kWindowMinimum(200, 160);

} // namespace

THelpDlg::THelpDlg(QWidget* parent) : QDialog(parent), ui(std::make_unique<Ui::THelpDlg>())
{
    EnsureTarvikResources();
    ui->setupUi(this);
    // Title bar: system menu (with close) and maximise, no minimise and no context help.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    setSizeGripEnabled(false);
    setMinimumSize(ClientMinimumSize(QMargins())); // until the frame is known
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

QSize THelpDlg::ClientMinimumSize(const QMargins& frame)
{
    const QSize client = kWindowMinimum.shrunkBy(frame);
    return {std::max(client.width(), 1), std::max(client.height(), 1)};
}

void THelpDlg::ApplyWindowMinimum()
{
    // Qt bounds the client area; the frame comes from the window manager and is known only once the
    // window manager has framed and mapped the window: its first exposure, and any move after it.
    const QSize minimum = ClientMinimumSize(windowHandle() ? windowHandle()->frameMargins() : QMargins());
    if (minimumSize() != minimum)
        setMinimumSize(minimum);
}

bool THelpDlg::event(QEvent* event)
{
    const bool handled = QDialog::event(event);
    if (event->type() == QEvent::Show) {
        if (QWindow* window = windowHandle())
            window->installEventFilter(this); // a second installation only moves it to the front
        ApplyWindowMinimum();
    } else if (event->type() == QEvent::Move) {
        ApplyWindowMinimum();
    }
    return handled;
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
    if (watched == windowHandle() && event->type() == QEvent::Expose)
        ApplyWindowMinimum();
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
