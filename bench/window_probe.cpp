// The utility's windows built as the program builds them, with a probe on the status display: prints
// each change of the display the moment it is painted, with the CLOCK_MONOTONIC time, for the reaction
// and start-up benchmarks.
//
//     bench_window_probe [--exit-on-status] [--split] [program switches]
// Output: "PAINT <t>" at the window's first paint, then "STATUS <t> <type>\t<pin>\t<puk>" per change.
// --exit-on-status ends the program once the display shows a settled status (not the initial one, no
// counter being read).
// --split builds the windows one by one in the program's order instead of through TAppWindows and
// prints "SPLIT <t> <step>" after each step of the start (CLOCK_MONOTONIC, ns), up to the first status.
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QTimer>

#include <chrono>
#include <cstdio>

#include "ui/About1.h"
#include "ui/AppWindows.h"
#include "ui/CardInfo.h"
#include "ui/HelpForm.h"
#include "ui/Hotplug.h"
#include "ui/MainPt.h"
#include "ui/PinChange.h"
#include "ui/PinUnblock.h"
#include "ui/PinUnblockCR.h"
#include "ui/PukChange.h"

#include "support/MainWindow.h"

#include <memory>
#include <string>

namespace {

long long Now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool gSplit = false;

void Split(const char* step)
{
    if (gSplit) {
        std::printf("SPLIT %lld %s\n", Now(), step);
        std::fflush(stdout);
    }
}

class TProbe : public QObject {
public:
    TProbe(TForm1& form, bool exitOnStatus)
        : FForm(form), FType(&Named<QLabel>(form, "LbType")), FPin(&Named<QLabel>(form, "LbPin")),
          FPuk(&Named<QLabel>(form, "LbPuk")), FExit(exitOnStatus)
    {
        form.installEventFilter(this);
        for (QLabel* l : {FType, FPin, FPuk})
            l->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == &FForm && event->type() == QEvent::Show)
            Split("show event (the reader list and the first refresh posted next)");
        // The window's first refresh: its private message.
        if (watched == &FForm && event->type() == TForm1::WM_CARD_REFRESH && !FRefreshed) {
            FRefreshed = true;
            Split("first refresh begins (ATR, recognition, tries counters, then the paint)");
        }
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
    TForm1& FForm;
    QLabel* FType;
    QLabel* FPin;
    QLabel* FPuk;
    bool FExit;
    bool FPainted = false;
    bool FRefreshed = false;
    QString FLast;
};

// The windows in the order TAppWindows makes them, timed one by one.
struct TSplitWindows {
    std::unique_ptr<TForm1> form;
    std::unique_ptr<TAboutBox> about;
    std::unique_ptr<THelpDlg> help;
    std::unique_ptr<TPinChangeDlg> pinChange;
    std::unique_ptr<TPukChangeDlg> pukChange;
    std::unique_ptr<TPinUnblockDlg> pinUnblock;
    std::unique_ptr<TPinUnblockCrDlg> pinUnblockCr;
    std::unique_ptr<TCardInfoDlg> cardInfo;
    std::unique_ptr<THotplugWatcher> watcher;

    TSplitWindows()
    {
        form = std::make_unique<TForm1>();
        Split("TForm1");
        about = std::make_unique<TAboutBox>();
        Split("TAboutBox");
        help = std::make_unique<THelpDlg>();
        Split("THelpDlg");
        pinChange = std::make_unique<TPinChangeDlg>();
        Split("TPinChangeDlg");
        pukChange = std::make_unique<TPukChangeDlg>();
        Split("TPukChangeDlg");
        pinUnblock = std::make_unique<TPinUnblockDlg>();
        Split("TPinUnblockDlg");
        pinUnblockCr = std::make_unique<TPinUnblockCrDlg>();
        Split("TPinUnblockCrDlg");
        cardInfo = std::make_unique<TCardInfoDlg>();
        Split("TCardInfoDlg");
        form->SetDialogs(about.get(), help.get(), pinChange.get(), pukChange.get(), pinUnblock.get(),
                         pinUnblockCr.get(), cardInfo.get());
        watcher = std::make_unique<THotplugWatcher>(form.get());
        watcher->Start();
        form->SetHotplugWatcher(watcher.get());
        Split("hotplug watcher started");
    }
    ~TSplitWindows()
    {
        form->SetHotplugWatcher(nullptr);
        watcher.reset();
    }
};

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        gSplit = gSplit || std::string(argv[i]) == "--split";
    Split("main entered (the program loaded)");
    QApplication app(argc, argv);
    Split("QApplication");
    SetUpApplication(app);
    Split("SetUpApplication (translation, style, fonts)");
    QStringList switches = QApplication::arguments().mid(1);
    const bool exitOnStatus = switches.removeAll(QStringLiteral("--exit-on-status")) > 0;
    switches.removeAll(QStringLiteral("--split"));
    TForm1::SetCommandLine(switches);

    std::unique_ptr<TAppWindows> windows;
    std::unique_ptr<TSplitWindows> split;
    TForm1* form1 = nullptr;
    if (gSplit) {
        split = std::make_unique<TSplitWindows>();
        form1 = split->form.get();
    } else {
        windows = std::make_unique<TAppWindows>();
        if (windows->QuitRequested())
            return 0;
        form1 = &windows->Form();
    }
    TProbe probe(*form1, exitOnStatus);
    form1->show();
    Split("show() returned");
    return app.exec();
}
