// The program's windows as the program builds them, for the program itself and for the drivers that
// run the whole utility in tests and benchmarks.
#pragma once

#include <memory>

class QApplication;
class TForm1;
class THotplugWatcher;

// Application name and version, Qt's Russian texts (when installed) and the style of the windows.
void SetUpApplication(QApplication& app);

// The main window first (with "-?" it shows the switch help and nothing else is created), then the
// seven dialogs in their order, handed to the main window, then the reader hotplug watcher. All live
// until this object goes; the watcher is stopped before any window is destroyed.
class TAppWindows {
public:
    TAppWindows();
    ~TAppWindows();
    TAppWindows(const TAppWindows&) = delete;
    TAppWindows& operator=(const TAppWindows&) = delete;

    // The help switch was given: the help box has been shown and the program should end.
    bool QuitRequested() const;
    TForm1& Form() { return *FForm1; }

private:
    struct TDialogs;
    std::unique_ptr<TForm1> FForm1;
    std::unique_ptr<TDialogs> FDialogs;
    std::unique_ptr<THotplugWatcher> FHotplug;
};
