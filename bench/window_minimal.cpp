// The floor of the start-up benchmark: a minimal Qt Widgets program that shows one window with one label.
// Prints "PAINT <t>" (CLOCK_MONOTONIC, ns) when the label is first painted, then ends.
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QTimer>

#include <chrono>
#include <cstdio>

namespace {

class TFirstPaint : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !FDone) {
            FDone = true;
            const auto t = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
            std::printf("PAINT %lld\n", static_cast<long long>(t));
            std::fflush(stdout);
            QTimer::singleShot(0, qApp, &QApplication::quit);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool FDone = false;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QLabel label(QStringLiteral("<носитель не подключен>"));
    TFirstPaint probe;
    label.installEventFilter(&probe);
    label.show();
    return app.exec();
}
