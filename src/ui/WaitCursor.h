// The hourglass for the whole application, restored on every way out (or earlier with Restore).
#pragma once

#include <QGuiApplication>

class TWaitCursor {
public:
    TWaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~TWaitCursor() { Restore(); }
    TWaitCursor(const TWaitCursor&) = delete;
    TWaitCursor& operator=(const TWaitCursor&) = delete;

    void Restore()
    {
        if (FActive)
            QGuiApplication::restoreOverrideCursor();
        FActive = false;
    }

private:
    bool FActive = true;
};
