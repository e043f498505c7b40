// The program: the application, the eight windows created once, the reader hotplug watcher, and the
// message loop until the main window closes.
#include "ui/AppWindows.h"
#include "ui/MainPt.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    SetUpApplication(app);
    TAppWindows windows; // "-?" shows the switch help here, before any other window exists
    if (windows.QuitRequested())
        return 0;
    windows.Form().show();
    return app.exec();
}
