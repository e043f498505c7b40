// Codes typed on the reader's own keypad: what a code dialog shows in place of its code fields (the line
// before the entry starts, then the reader's wait counting down) and what the reader's answers mean to
// the holder.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <memory>

#include "ui/CardWorker.h"

class QLabel;
class QProgressBar;

// The notes that say what to type on the reader and in which order.
inline constexpr char kKeypadNotePinChange[] = "Введите на клавиатуре считывателя текущий ПИН-код, затем дважды новый";
inline constexpr char kKeypadNotePukChange[] =
    "Введите на клавиатуре считывателя текущий код разблокировки, затем дважды новый";
inline constexpr char kKeypadNoteUnblock[] =
    "Введите на клавиатуре считывателя код разблокировки, затем дважды новый ПИН-код";
inline constexpr char kKeypadNoteNewPin[] = "Введите на клавиатуре считывателя дважды новый ПИН-код";

// The reader's answers shown to the holder.
inline constexpr char kKeypadTimedOut[] =
    "Время ввода на клавиатуре считывателя истекло\r\nПовторите, пожалуйста, ввод";
inline constexpr char kKeypadLengthOutside[] =
    "Длина кода должна быть от %1 до %2 символов\r\nПовторите, пожалуйста, ввод";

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

// The reader's time for a key: what it told (the second time-out of its PIN properties), else 30 s.
int KeypadSeconds(std::uint8_t readerTimeOut);

// What a dialog needs to know of the reader's keypad.
struct TKeypadFacts {
    bool available = false; // the reader takes this family's codes on its keypad
    int seconds = 0;        // KeypadSeconds
    int minLength = 0;      // the reader's limits
    int maxLength = 0;
};
// Whether the keypad is worth asking about: a token of a known family, the keypad not turned off.
bool KeypadWanted(const TCardWithPin& card);
// The reader's keypad as the card's current connection tells it (a card job).
TKeypadFacts AskKeypad(TCardWithPin& card);

// Runs job on worker while wait counts the reader's time down; the windows stay live meanwhile (a local
// event loop) and worker.Cancel() gives the wait up. failure: what a failed job raised.
TCardWorker::TEnd RunWhileReaderWaits(TCardWorker& worker, TKeypadWait& wait, int seconds,
                                      std::shared_ptr<TCardWithPin> card, TCardWorker::TJob job, QString& failure);

// What the holder is told when a code operation on the keypad failed with result (the status word, or
// SW_NONE): the reader's own answers, else the card's as with typed codes (codeName as there). Empty:
// nothing is shown (the holder cancelled on the reader). mismatch: the dialog's text for new codes that
// differ; minLength, maxLength: the reader's limits.
QString KeypadFailureText(std::uint32_t result, const char* mismatch, const char* codeName, int minLength,
                          int maxLength);
