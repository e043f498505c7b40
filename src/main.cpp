// The program: the command line and the card trace first; then either a terminal command, without any
// application object or display, or the application, the eight windows created once, the reader hotplug
// watcher, and the message loop until the main window closes.
#include "cli/CommandLine.h"
#include "cli/Terminal.h"
#include "ui/AppWindows.h"
#include "ui/MainPt.h"

#include <QApplication>
#include <QStringList>

#include <iostream>

int main(int argc, char** argv)
{
    // Before the application object: a refused trace file or a bad option ends the program without a
    // window (and without a display), and the trace sees every PC/SC call that follows.
    TProgramStart start;
    if (!start.Begin(argc, argv))
        return kExitUsage;
    if (IsTerminalCommand(start.CommandLine()))
        return RunTerminal(start.CommandLine(), std::cout, std::cerr);

    QApplication app(argc, argv);
    // Qt has taken its own options out: what is left are the main window's switches.
    TForm1::SetCommandLine(QCoreApplication::arguments().mid(1));
    SetUpApplication(app);
    TAppWindows windows; // "-?" shows the switch help here, before any other window exists
    if (windows.QuitRequested())
        return kExitOk;
    windows.Form().show();
    return app.exec();
}
