// The program: the command line and the card trace first, then the application, the eight windows
// created once, the reader hotplug watcher, and the message loop until the main window closes.
#include "ui/AppWindows.h"
#include "ui/CommandLine.h"
#include "ui/MainPt.h"

#include <QApplication>

int main(int argc, char** argv)
{
    // Before the application object: a refused trace file or a bad option ends the program without a
    // window (and without a display), and the trace sees every PC/SC call the windows make.
    TProgramStart start;
    if (!start.Begin(argc, argv))
        return kExitUsage;
    QApplication app(argc, argv);
    start.HandSwitchesToWindow();
    SetUpApplication(app);
    TAppWindows windows; // "-?" shows the switch help here, before any other window exists
    if (windows.QuitRequested())
        return kExitOk;
    windows.Form().show();
    return app.exec();
}
