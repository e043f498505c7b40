#include "ui/About1.h"

#include "report/SupportArchive.h"

#include "ui/ResourceInit.h"
#include "ui/TarvikStyle.h"
#include "ui_About1.h"

#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <qdrawutil.h>

// Draws a sunken one-pixel edge with a raised one just inside it, over whatever the base frame has
// painted.
void TBevelPanel::paintEvent(QPaintEvent* event)
{
    QFrame::paintEvent(event);
    QPainter p(this);
    const QRect r = rect();
    qDrawShadePanel(&p, r, palette(), /*sunken=*/true, 1);
    qDrawShadePanel(&p, r.adjusted(1, 1, -1, -1), palette(), /*sunken=*/false, 1);
}

TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent), ui(std::make_unique<Ui::TAboutBox>())
{
    // Must come before FormCreate, which loads the logo from a ":/" path.
    EnsureTarvikResources();
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowCloseButtonHint);
    setFixedSize(297, 163);
    setFont(TTarvikStyle::FormFont(11));
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, Qt::black);
    setPalette(pal);

    ui->Version->setText(VersionText());
    ui->Copyright->setText(QStringLiteral("© Tokarix, 2006–2026. Все права защищены."));
    // Keeps the labels from guessing the format, so a text that looks like markup is shown as it
    // is.
    for (QLabel* label : {ui->ProductName, ui->Version, ui->Copyright, ui->Label1})
        label->setTextFormat(Qt::PlainText);
    ui->Label1->setBuddy(ui->E1);

    QPalette mail = ui->E1->palette();
    mail.setColor(QPalette::Base, mail.color(QPalette::Button));
    mail.setColor(QPalette::Text, QColor(0, 0, 128));
    ui->E1->setPalette(mail);
    ui->E1->setText(QStringLiteral("support@tokarix.example"));
    // Setting the text leaves the cursor at its end; moved to the start, a text wider than the
    // field shows its beginning.
    ui->E1->setCursorPosition(0);

    connect(ui->ButtonOk, &QPushButton::clicked, this, &QDialog::accept);
    // The box sees key presses before its controls.
    for (QWidget* child : findChildren<QWidget*>())
        child->installEventFilter(this);
    FormCreate();
}

TAboutBox::~TAboutBox() = default;

QString TAboutBox::VersionText() { return QString::fromStdString(VersionCaption()); }

// Multiplies each channel by the face colour: white becomes the face colour, black stays black,
// and 128 on a face of 240 gives 128 * 240 / 255 = 120.
QImage TAboutBox::TintLogo(const QImage& logo, const QColor& face)
{
    // With a palette image setPixel would take a colour index, not a colour, hence the conversion
    // first.
    QImage out = logo.convertToFormat(QImage::Format_RGB32);
    const int fr = face.red(), fg = face.green(), fb = face.blue();
    for (int x = 0; x < out.width(); ++x) {
        for (int y = 0; y < out.height(); ++y) {
            const QRgb c = out.pixel(x, y);
            out.setPixel(x, y, qRgb(qRed(c) * fr / 255, qGreen(c) * fg / 255, qBlue(c) * fb / 255));
        }
    }
    return out;
}

void TAboutBox::FormCreate()
{
    // Tinted once: a later change of the system colours keeps this picture.
    const QColor face = palette().color(QPalette::Button);
    const qreal dpr = devicePixelRatioF();
    QImage logo(dpr > 1.0 ? QStringLiteral(":/logo@2x.bmp") : QStringLiteral(":/logo.bmp"));
    if (logo.isNull())
        return;
    QPixmap pixmap = QPixmap::fromImage(TintLogo(logo, face));
    // Taken from the picture's own width, so either file fills 156 logical pixels: one 312 wide
    // gets a ratio of 2.
    pixmap.setDevicePixelRatio(logo.width() / 156.0);
    ui->ProgramIcon->setPixmap(pixmap);
}

bool TAboutBox::FormKeyPress(QChar key)
{
    if (key.unicode() == 27) {
        reject();
        return true;
    }
    return false;
}

bool TAboutBox::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Returning true ends the event here, so the control never sees an Escape that has closed
        // the box.
        if (key->key() == Qt::Key_Escape && FormKeyPress(QChar(27)))
            return true;
    }
    return QDialog::eventFilter(watched, event);
}

void TAboutBox::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // rect().center() is half the box, (148, 81) for 297 x 163; subtracted from the middle of the
    // work area it gives the top left corner.
    if (QScreen* s = screen())
        move(s->availableGeometry().center() - rect().center());
}

int TAboutBox::Execute()
{
    // Set on every call, so a box opened again does not start in the control that had the focus
    // last.
    ui->ButtonOk->setFocus();
    return exec();
}
