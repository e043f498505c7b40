// The utility's windows built as the program builds them, with a probe on the status display: prints
// each change of the display the moment it is painted, with the CLOCK_MONOTONIC time, for the reaction
// and start-up benchmarks.
//
//     bench_window_probe [--exit-on-status] [program switches]
// Output: "PAINT <t>" at the window's first paint, then "STATUS <t> <type>\t<pin>\t<puk>" per change.
// --exit-on-status ends the program once the display shows a settled status (not the initial one, no
// counter being read).
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QTimer>

#include <chrono>
#include <cstdio>

#include "ui/AppWindows.h"
#include "ui/MainPt.h"

namespace {

long long Now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class TProbe : public QObject {
public:
    TProbe(TForm1& form, bool exitOnStatus)
        : FForm(form), FType(Label(form, "LbType")), FPin(Label(form, "LbPin")), FPuk(Label(form, "LbPuk")),
          FExit(exitOnStatus)
    {
        form.installEventFilter(this);
        for (QLabel* l : {FType, FPin, FPuk})
            l->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Paint)
            return false;
        const long long t = Now();
        if (!FPainted && watched == &FForm) {
            FPainted = true;
            std::printf("PAINT %lld\n", t);
            std::fflush(stdout);
        }
        const QString s = QStringList{FType->text(), FPin->text(), FPuk->text()}.join(u'\t');
        if (s != FLast) {
            FLast = s;
            std::printf("STATUS %lld %s\n", t, s.toUtf8().constData());
            std::fflush(stdout);
            // Settled: the type no longer shows the initial "-", and no counter is being read.
            if (FExit && FType->text() != QLatin1String("-") && FPin->text() != QLatin1String("..."))
                QTimer::singleShot(0, &FForm, [this] { FForm.close(); });
        }
        return false;
    }

private:
    static QLabel* Label(const TForm1& form, const char* name)
    {
        auto* label = form.findChild<QLabel*>(QString::fromLatin1(name));
        if (label == nullptr)
            qFatal("the main window has no label %s", name);
        return label;
    }

    TForm1& FForm;
    QLabel* FType;
    QLabel* FPin;
    QLabel* FPuk;
    bool FExit;
    bool FPainted = false;
    QString FLast;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    SetUpApplication(app);
    QStringList switches = QApplication::arguments().mid(1);
    const bool exitOnStatus = switches.removeAll(QStringLiteral("--exit-on-status")) > 0;
    TForm1::SetCommandLine(switches);

    TAppWindows windows;
    if (windows.QuitRequested())
        return 0;
    TForm1& form1 = windows.Form();
    TProbe probe(form1, exitOnStatus);
    form1.show();
    return app.exec();
}
