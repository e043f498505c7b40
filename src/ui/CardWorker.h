// Card work off the interface thread. pcsc-lite makes connecting, beginning a transaction and every
// exchange wait, without a timeout, while another program holds the token; run on the interface thread
// that would freeze every window. A job runs on a thread of its own and the interface takes its end
// through a posted event. The card object is shared between the action that made it and its jobs:
// whoever lets go of it last destroys it, so a job still waiting after a cancel frees it when it ends.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class QEventLoop;
class QWidget;
class TCardWithPin;
class TWaitNote;

// Set by the interface when the user gave up waiting: a job looks at it before each card command it is
// about to send (at least once the transaction is granted) and then sends nothing more.
using TCancelFlag = std::atomic<bool>;

class TCardWorker : public QObject {
    Q_OBJECT
public:
    enum class TEnd {
        Done,      // the job ran to its end
        Failed,    // it raised: Failure() says what
        Cancelled, // the user gave up waiting (or the program is ending); nothing of the job will be seen
    };
    using TJob = std::function<void(TCardWithPin& card, const TCancelFlag& cancelled)>;
    // A job that makes its own card objects (the display's reading).
    using TFreeJob = std::function<void(const TCancelFlag& cancelled)>;
    using TDone = std::function<void(TEnd end, const QString& failure)>;

    // owner: the window whose wait note shows and whose controls are disabled while Run waits (may be
    // null for a worker that only Starts).
    explicit TCardWorker(QWidget* owner = nullptr);
    // Abandons a running job: it finishes by itself, and nothing of it reaches this worker.
    ~TCardWorker() override;

    // Starts job on card on a thread of its own and returns at once; done runs on the interface thread
    // when the job ended, unless it was abandoned first. Jobs on the same card object take turns in the
    // order they were started; a job on another card object never waits for an earlier one.
    void Start(std::shared_ptr<TCardWithPin> card, TJob job, TDone done);
    void Start(TFreeJob job, TDone done);
    // Starts job and returns when it has ended or the user cancelled the wait; the windows keep running
    // meanwhile (a local event loop), the owner's buttons and edits are disabled and the hourglass shows.
    // After a second the owner says that it waits, names who holds the token and offers "Отмена"
    // (Escape too). Failure() holds the text of what the job raised. meanwhile, if given, runs here on
    // the interface thread once the job has started, before the wait: work of the action that needs no
    // card, done while the token answers.
    TEnd Run(std::shared_ptr<TCardWithPin> card, TJob job, const std::function<void()>& meanwhile = {});
    // The same for a job that makes its own card objects.
    TEnd Run(TFreeJob job, const std::function<void()>& meanwhile = {});
    QString Failure() const { return FFailure; }

    // Gives up the running job: it is told to send nothing more and its end is dropped; Run returns
    // Cancelled.
    void Cancel();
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

    // Jobs of the whole program that have not ended yet, the given-up ones included (tests wait for 0).
    static int RunningJobs();

protected:
    bool event(QEvent* event) override;

private:
    struct TState;
    void StartJob(const TCardWithPin* card, TFreeJob job, TDone done);
    TEnd RunJob(const TCardWithPin* card, TFreeJob job, const std::function<void()>& meanwhile);
    void Finish(TEnd end);

    QWidget* FOwner;
    TWaitNote* FNote = nullptr;
    std::shared_ptr<TState> FState; // the running job
    std::shared_ptr<TState> FLast;  // the last job started, for the next one on the same card to wait for
    const TCardWithPin* FLastCard = nullptr;
    TDone FDone;
    QEventLoop* FLoop = nullptr;
    bool FRunning = false;
    bool FWaited = false;
    TEnd FEnd = TEnd::Done;
    QString FFailure;
};
