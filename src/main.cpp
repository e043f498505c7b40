// The program: the process closed to core files and to other programs' looks first, then the command line
// and the card trace; then either a terminal command, without any application object or display, or the
// application, the eight windows created once, the reader hotplug watcher, and the message loop until the
// main window closes.
#include "cli/CardWork.h"
#include "cli/CommandLine.h"
#include "cli/Terminal.h"
#include "platform/Hardening.h"
#include "ui/AppWindows.h"
#include "ui/MainPt.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

QtMessageHandler gQtHandler = nullptr;
bool gHelpAsked = false; // "-?": the switch help, which a terminal can show as well

// Qt ends a program whose window cannot open (no X server or Wayland compositor reachable, a platform
// plugin that cannot load) with abort() and a core file from inside the application's constructor. Its
// own lines say what failed; the user also gets the reason in Russian, the way to the terminal commands
// and an exit code of ours ("-?" gets its help on the terminal instead of the box).
void WindowCannotOpen(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtFatalMsg) {
        if (gQtHandler != nullptr && !gHelpAsked) // the help alone, without Qt's reasons, on a terminal
            gQtHandler(type, context, message);
        return;
    }
    if (gHelpAsked) {
        const std::string help = HelpText();
        std::fwrite(help.data(), 1, help.size(), stdout);
        std::fflush(stdout);
        std::_Exit(kExitOk);
    }
    PrintError("окно программы не открылось: нет доступа к графическому дисплею.\n"
               "Без дисплея работают команды --list, --report и --save-archive: tokarix-pin-tool --help");
    std::_Exit(kExitNoDisplay);
}

} // namespace

int main(int argc, char** argv)
{
#ifndef TARVIK_ALLOW_CORE_DUMPS
    // First of all, before any code can be typed or read: no core file of this process, and its memory
    // closed to the user's other programs.
    if (std::string refused; !platform::HardenProcess(refused))
        PrintError(refused);
#endif
    // Before the application object: a refused trace file or a bad option ends the program without a
    // window (and without a display), and the trace sees every PC/SC call that follows.
    TProgramStart start;
    if (!start.Begin(argc, argv))
        return kExitUsage;
    if (IsTerminalCommand(start.CommandLine())) {
        const int code = RunTerminal(start.CommandLine(), std::cout, std::cerr);
        if (TerminalWorkLeftBehind()) {
            // A worker still waits inside PC/SC for another program: end now, before anything it may touch
            // is destroyed. The output is out; the trace writes every line unbuffered.
            std::cout.flush();
            std::cerr.flush();
            std::_Exit(code);
        }
        return code;
    }

    gHelpAsked = HasWindowSwitch(start.CommandLine().Rest(), '?');
    gQtHandler = qInstallMessageHandler(WindowCannotOpen);
    QApplication app(argc, argv);
    qInstallMessageHandler(gQtHandler);
    SetUpApplication(app);
    TAppWindows windows; // "-?" shows the switch help here, before any other window exists
    if (windows.QuitRequested())
        return kExitOk;
    windows.Form().show();
    return app.exec();
}
