// Codes typed on the reader's own keypad: what a code dialog shows in place of its code fields (the line
// before the entry starts, then the reader's wait counting down) and what the reader's answers mean to
// the holder.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>

#include "report/CodeOperations.h" // the keypad notes and the reader's answers
#include "ui/CardWorker.h"

class QLabel;
class QProgressBar;

// The place of the code fields while the reader takes the codes: a line that says the entry starts with
// the dialog's button, then a bar counting down the reader's time. A key typed on the reader gives it
// its time anew, which this computer does not see: once the count is down and the reader still waits,
// the bar only says that it waits.
class TKeypadWait : public QWidget {
    Q_OBJECT
public:
    // okCaption: the dialog's button that starts the entry.
    TKeypadWait(const QString& okCaption, QWidget* parent);

    // The reader waits for the holder, up to seconds for a key.
    void Start(int seconds);
    // Starts whenever a job of worker hands the entry to the reader, for the seconds that tells then, with
    // cancel (the dialog's "Отмена") enabled and focused: the holder presses it, and the dialog says
    // that only the reader's own keypad cancels.
    void Follow(TCardWorker& worker, QWidget& cancel, std::function<int()> seconds);
    // Back to the line before the entry.
    void Stop();
    bool Waiting() const { return FWaiting; }
    // The text the bar shows (empty before the entry).
    QString BarText() const;

private:
    void Tick();

    QLabel* FIdle;
    QProgressBar* FBar;
    QTimer FTick;
    QElapsedTimer FSince;
    int FSeconds = 0;
    bool FWaiting = false;
};

// KeypadFailureMessage for a dialog.
QString KeypadFailureText(std::uint32_t result, const TCodeTexts& texts, int minLength, int maxLength);
