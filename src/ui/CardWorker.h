// Card work off the interface thread. pcsc-lite makes connecting, beginning a transaction and every
// exchange wait, without a timeout, while another program holds the token; run on the interface thread
// that would freeze every window. A job runs on a thread of its own and the interface takes its end
// through a posted event that names the job, so that the end of a job given up or replaced never reaches
// a later one. The card object is shared between the action that made it and its jobs: whoever lets go of
// it last destroys it, so a job still waiting after a cancel frees it when it ends.
#pragma once

#include "card/TarvikCard.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class QEventLoop;
class QWidget;
class TCardWithPin;
class TWaitNote;

// Set when a job that makes its own card objects (the display's reading) was given up: it looks at it
// before it sends anything and then sends nothing.
using TCancelFlag = std::atomic<bool>;

// A job's side of its worker. Its card object refuses every command once the job was given up; the job
// itself says where it starts what cannot be taken back.
class TJobControl {
public:
    // The job was given up, or the program is ending: it sends nothing more.
    bool Cancelled() const { return FCancelled; }
    const TCancelFlag& Flag() const { return FCancelled; }
    // The job is about to do what cannot be taken back (a command that changes the token, the archive's
    // file): from here on the user's cancel is refused and the job's end is told. False when it was given
    // up first: then it must do nothing of it.
    bool Commit();
    bool Committed() const { return FCommitted; }

protected:
    TJobControl() = default;
    ~TJobControl() = default;

    std::mutex FLock; // with the job's commit, the interface's give-up and the posting of its events
    TCancelFlag FCancelled{false};
    std::atomic<bool> FCommitted{false};
};

class TCardWorker : public QObject {
    Q_OBJECT
public:
    enum class TEnd {
        Done,      // the job ran to its end
        Failed,    // it raised: Failure() says what
        Cancelled, // given up before it did what cannot be taken back, or the program is ending
    };
    using TJob = std::function<void(TCardWithPin& card, TJobControl& control)>;
    // A job that makes its own card objects (the display's reading).
    using TFreeJob = std::function<void(const TCancelFlag& cancelled)>;
    using TDone = std::function<void(TEnd end, const QString& failure)>;

    // owner: the window whose wait note shows and whose controls are disabled while Run waits (may be
    // null for a worker that only Starts). The owner also owns the worker.
    explicit TCardWorker(QWidget* owner = nullptr);
    // Abandons a running job, committed or not: it sends nothing more, ends by itself, and nothing of it
    // reaches this worker.
    ~TCardWorker() override;

    // Starts job on card on a thread of its own and returns at once. The worker's job still running is
    // replaced first: given up as by Cancel, or, once it committed, left to end by itself unheard.
    // done never runs inside Start: it runs once, on the interface thread, when the job ended (Done or
    // Failed), unless the job was given up or replaced first; then never. Jobs on the same card object
    // take turns in the order they were started; a job on another card object never waits for an earlier
    // one. While the job runs its card object reports to the worker and refuses every call once the job
    // was given up.
    void Start(std::shared_ptr<TCardWithPin> card, TJob job, TDone done);
    void Start(TFreeJob job, TDone done);

    // Starts job as Start does and returns when one of these happened:
    //   Done      the job ended;
    //   Failed    it raised, Failure() holds the text;
    //   Cancelled the user gave the wait up (the note's "Отмена", Escape, or the owner's closing through
    //             CancelWait) before the job committed: it sends nothing more and its end is dropped; or
    //             the program is quitting: the job sends nothing more, committed or not.
    // The windows keep running meanwhile (a local event loop); the owner's buttons and edits are off and
    // the hourglass shows; the user's input waits for the first second. An owner not shown yet shows
    // after kShowOwnerMs. After kWaitNoteMs the note says what is waited for: the token another program
    // holds (naming it) while the PC/SC service has not granted it, the token's own work while it
    // answers; with "Отмена" unless the job committed. While the reader waits for the holder's entry on
    // its keypad there is no hourglass and no note, and KeypadWaits is signalled. meanwhile, if given,
    // runs here on the interface thread once the job has started: work of the action that needs no card,
    // done while the token answers.
    TEnd Run(std::shared_ptr<TCardWithPin> card, TJob job, const std::function<void()>& meanwhile = {});
    // The same for a job that makes its own card objects (no card of its own reports or refuses: the job
    // looks at its flag).
    TEnd Run(TFreeJob job, const std::function<void()>& meanwhile = {});
    QString Failure() const { return FFailure; }
    // Starts job as Start does and waits for its end out of sight: the last job of a window that has
    // closed (the end of its transaction), which nothing may bring back. Nothing shows and nothing is
    // disabled; the user's input waits meanwhile, so that no command runs inside the window's closing
    // (a job that is over in a moment: only a keep-alive can be on its way before it). Done or Failed as
    // Run; Cancelled when the program quits first (the job then sends nothing more).
    TEnd RunClosed(std::shared_ptr<TCardWithPin> card, TJob job);

    // Gives up the running job (Start's or Run's). True when it was given up, or there was none: it
    // sends nothing more, its done never runs, a Run waiting for it returns Cancelled. False when the job
    // already committed: nothing changes, it goes on and its end comes as usual. Never runs done.
    bool Cancel();
    // The user's "Отмена" (Escape, closing the owner) while Run waits: Cancel, and where the job can no
    // longer be given up the note says why (cancel on the reader's own keypad, or wait for the token's
    // answer) and the wait goes on. Returns what Cancel returned.
    bool CancelWait();

    // A job has been started and neither ended nor been given up.
    bool Busy() const { return FState != nullptr; }
    // Run waits for its job, which has not ended yet.
    bool Running() const { return FRunning; }
    // The wait note is shown.
    bool Waiting() const;
    // The last Run showed its wait note: its job waited for the token.
    bool Waited() const { return FWaited; }

    // How long a job may take before the wait note shows.
    static constexpr int kWaitNoteMs = 1000;
    // How long a job may take before Run shows an owner that was not shown yet (a dialog whose opening
    // needs the card): at once to the eye, yet not for a job that is over in a moment.
    static constexpr int kShowOwnerMs = 150;

    // Jobs of the whole program that have not ended yet, the given-up ones included (tests wait for 0).
    static int RunningJobs();

Q_SIGNALS:
    // The reader of the job Run waits for has been handed the code entry and waits for the holder.
    void KeypadWaits();

protected:
    bool event(QEvent* event) override;

private:
    class TState;
    class TRunScope;
    // How a running job is let go: its end no longer comes here and its done never runs. GiveUp: only
    // where it has not committed (false otherwise, and nothing changed); Replace: given up where it may
    // be, else left to end unheard; Abandon: it sends nothing more, committed or not.
    enum class TDrop { GiveUp, Replace, Abandon };
    void StartJob(const TCardWithPin* card, std::shared_ptr<TState> state, TDone done);
    bool Drop(TDrop how);
    void Finish(TEnd end);
    void EndWait();
    TEnd RunJob(std::shared_ptr<TState> state, const TCardWithPin* card, const std::function<void()>& meanwhile);
    void WaitForRun();
    // What the running job's card waits for now, as its report came.
    void FollowWait(ICardWatch::TWait what);
    void ShowNote();
    void ShowWaitNote(ICardWatch::TWait what);

    QWidget* FOwner;
    TWaitNote* FNote = nullptr;
    std::shared_ptr<TState> FState; // the running job
    std::shared_ptr<TState> FLast;  // the last job started, for the next one on the same card to wait for
    const TCardWithPin* FLastCard = nullptr;
    TDone FDone;
    QEventLoop* FLoop = nullptr;
    QTimer FNoteTimer;
    QTimer FShowTimer;
    bool FRunning = false;
    bool FHoldingInput = false; // Run's first second: the user's input waits
    bool FHourglass = false;    // Run shows the hourglass
    bool FKeypadShown = false;  // the reader waits for the holder's entry on its keypad
    bool FWaited = false;
    ICardWatch::TWait FLastWait = ICardWatch::TWait::Nothing;
    TEnd FEnd = TEnd::Done;
    QString FFailure;
};
