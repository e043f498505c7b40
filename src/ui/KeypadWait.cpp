#include "ui/KeypadWait.h"

#include "card/PinPad.h"
#include "card/SupportedCard.h"

#include <QEventLoop>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

TKeypadWait::TKeypadWait(const QString& okCaption, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("KeypadWait"));
    FIdle = new QLabel(QStringLiteral("Ввод начнётся после нажатия кнопки \"%1\".").arg(okCaption), this);
    FIdle->setObjectName(QStringLiteral("KeypadIdle"));
    FIdle->setWordWrap(true);
    FBar = new QProgressBar(this);
    FBar->setObjectName(QStringLiteral("KeypadBar"));
    FBar->setTextVisible(true);
    FBar->setAlignment(Qt::AlignCenter);
    FBar->setAccessibleName(QStringLiteral("Ожидание ввода на считывателе"));
    FBar->hide();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(FIdle);
    column->addWidget(FBar);

    FTick.setInterval(250);
    connect(&FTick, &QTimer::timeout, this, &TKeypadWait::Tick);
}

void TKeypadWait::Start(int seconds)
{
    FSeconds = seconds;
    FWaiting = true;
    FSince.start();
    FIdle->hide();
    // Also brings back a counting bar after an earlier wait ran out and left the range at 0, 0.
    FBar->setRange(0, seconds);
    FBar->show();
    // Fills the bar at once; the timer's first tick comes only 250 ms later.
    Tick();
    FTick.start();
}

void TKeypadWait::Stop()
{
    FTick.stop();
    FWaiting = false;
    FBar->hide();
    FIdle->show();
}

QString TKeypadWait::BarText() const { return FWaiting ? FBar->format() : QString(); }

void TKeypadWait::Tick()
{
    const int left = FSeconds - static_cast<int>(FSince.elapsed() / 1000);
    if (left <= 0)
        FBar->setRange(0, 0); // a bar that only moves: the reader's time is no longer known here
    else
        FBar->setValue(left);
    FBar->setFormat(QString::fromStdString(KeypadWaitingText(left)));
}

void TKeypadWait::Follow(TCardWorker& worker, QWidget& cancel, std::function<int()> seconds)
{
    connect(&worker, &TCardWorker::KeypadWaits, this, [this, &cancel, seconds = std::move(seconds)] {
        Start(seconds());
        cancel.setEnabled(true);
        cancel.setFocus();
    });
}

QString KeypadFailureText(std::uint32_t result, const TCodeTexts& texts, int minLength, int maxLength)
{
    return QString::fromStdString(KeypadFailureMessage(result, texts, minLength, maxLength));
}
