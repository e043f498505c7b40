#include "ui/CardWorker.h"

#include "card/SupportedCard.h"
#include "common/Handover.h"
#include "ui/WaitNote.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace {

const QEvent::Type kJobEndedEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
const QEvent::Type kJobWaitsEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

std::atomic<int> gRunningJobs{0};

// The threads the jobs run on. One that has ended its job waits a while for the next instead of ending:
// starting a thread for every reading of the counters cost more than the hand-over. A job still waiting
// for the token keeps its thread; the next job then gets another.
class TJobThreads {
public:
    // Never destroyed: a given-up job's thread may still run when the program ends.
    static TJobThreads& Get()
    {
        static auto* threads = new TJobThreads;
        return *threads;
    }

    void Run(std::function<void()> task)
    {
        {
            std::lock_guard hold(FLock);
            if (FIdle > 0) {
                --FIdle;
                FTasks.push_back(std::move(task));
                FWake.notify_one();
                return;
            }
        }
        std::thread([this, task = std::move(task)]() mutable { Serve(std::move(task)); }).detach();
    }

private:
    static constexpr std::chrono::seconds kKeepIdle{30};

    void Serve(std::function<void()> task)
    {
        for (;;) {
            task();
            task = nullptr;
            std::unique_lock hold(FLock);
            ++FIdle;
            if (!FWake.wait_for(hold, kKeepIdle, [this] { return !FTasks.empty(); })) {
                --FIdle;
                return;
            }
            task = std::move(FTasks.front());
            FTasks.pop_front();
        }
    }

    std::mutex FLock;
    std::condition_variable FWake;
    std::deque<std::function<void()>> FTasks;
    int FIdle = 0; // threads waiting for a task and not yet given one
};

// Qt leaves the repaint that follows a window's first paint queued without waking the event loop: it
// would run only once the job's end wakes the loop, ahead of that end. Woken after each paint of the
// window, the loop repaints while the card works; a window shown only during the wait is followed from
// its showing.
class TPaintWake : public QObject {
public:
    explicit TPaintWake(QWidget* window) : FWidget(window)
    {
        if (!FWidget)
            return;
        FWidget->installEventFilter(this);
        Follow();
    }
    ~TPaintWake() override
    {
        if (FWidget)
            FWidget->removeEventFilter(this);
        if (FWindow)
            FWindow->removeEventFilter(this);
    }
    TPaintWake(const TPaintWake&) = delete;
    TPaintWake& operator=(const TPaintWake&) = delete;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == FWidget) {
            if (event->type() == QEvent::Show)
                Follow();
        } else if (event->type() == QEvent::Paint || event->type() == QEvent::Expose) {
            QTimer::singleShot(0, this, [] {});
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void Follow()
    {
        QWindow* window = FWidget->windowHandle();
        if (!window || window == FWindow)
            return;
        if (FWindow)
            FWindow->removeEventFilter(this);
        FWindow = window;
        FWindow->installEventFilter(this);
    }

    QPointer<QWidget> FWidget;
    QPointer<QWindow> FWindow;
};

// The note's text for what a job's card waits for.
QString WaitText(ICardWatch::TWait what)
{
    // Before any report (a job that waits for an earlier one on its card) the likelier wait is the token's
    // holder.
    return what == ICardWatch::TWait::Token ? TokenWaitText() : ServiceWaitText();
}

} // namespace

bool TJobControl::Commit()
{
    std::lock_guard hold(FLock);
    if (FCancelled)
        return false;
    FCommitted = true;
    return true;
}

// What the interface and a job's thread share: the job, its control, and what its card object reports.
// The thread posts to `receiver` only while it is set; the interface clears it under the lock when it
// lets the job go.
class TCardWorker::TState final : public TJobControl,
                                  public ICardWatch,
                                  public std::enable_shared_from_this<TCardWorker::TState> {
public:
    // An event of this job, with what its card waits for: the worker takes it only while the job is
    // still its own.
    class TEvent : public QEvent {
    public:
        TEvent(QEvent::Type type, std::weak_ptr<TState> of, TWait waits) : QEvent(type), job(std::move(of)), what(waits)
        {
        }
        const std::weak_ptr<TState> job;
        const TWait what;
    };

    std::shared_ptr<TCardWithPin> card; // goes with the job
    TJob job;
    TFreeJob freeJob;
    std::shared_ptr<TState> previous; // the earlier job on the same card: this one waits for its end
    QObject* receiver = nullptr;      // under FLock
    bool failed = false;
    std::string failure;

    void Run();
    bool Ended()
    {
        std::lock_guard hold(FLock);
        return FFinished;
    }
    // The interface lets go of the job: its end is no longer posted. GiveUp: unless it committed, and
    // then it sends nothing more; Abandon: it sends nothing more, committed or not; Detach: it goes on
    // unheard.
    bool GiveUp()
    {
        std::lock_guard hold(FLock);
        if (FCommitted)
            return false;
        FCancelled = true;
        receiver = nullptr;
        return true;
    }
    void Abandon()
    {
        std::lock_guard hold(FLock);
        FCancelled = true;
        receiver = nullptr;
    }
    void Detach()
    {
        std::lock_guard hold(FLock);
        receiver = nullptr;
    }

    bool MaySend(bool entry) override { return !FCancelled && (!entry || Commit()); }
    void Waits(TWait what) override
    {
        if (what == TWait::Nothing || what == FReported)
            return;
        FReported = what;
        std::lock_guard hold(FLock);
        Post(kJobWaitsEvent, what);
    }

private:
    // Under FLock.
    void Post(QEvent::Type type, TWait what)
    {
        if (!receiver)
            return;
        auto* e = new TEvent(type, weak_from_this(), what);
        MarkHandedOver(e);
        QCoreApplication::postEvent(receiver, e);
    }

    bool FFinished = false;           // under FLock
    std::condition_variable FEnded;   // FFinished was set
    TWait FReported = TWait::Nothing; // the job's thread only
};

void TCardWorker::TState::Run()
{
    if (previous) {
        std::unique_lock wait(previous->FLock);
        previous->FEnded.wait(wait, [&] { return previous->FFinished; });
    }
    previous.reset();
    if (!FCancelled) {
        if (card)
            card->SetWatch(this);
        // Nothing that a job raises may reach a Qt event handler: it is this job's failure.
        try {
            if (card)
                job(*card, *this);
            else
                freeJob(FCancelled);
        } catch (const std::exception& e) {
            failed = true;
            failure = e.what();
        } catch (...) {
            failed = true;
            failure.clear();
        }
        if (card)
            card->SetWatch(nullptr);
    }
    // A given-up job may be the last to hold the card object, or a code: they go here, off the interface.
    job = nullptr;
    freeJob = nullptr;
    card.reset();
    --gRunningJobs; // ended by the time its end arrives
    {
        std::lock_guard hold(FLock);
        FFinished = true;
        Post(kJobEndedEvent, TWait::Nothing);
    }
    FEnded.notify_all();
}

// What Run changes in the windows while it waits, put back on every way out: the owner's buttons and
// edits are off (the user can only wait or give up), the hourglass shows, the focus comes back to where
// it was, and the loop is woken to repaint.
class TCardWorker::TRunScope {
public:
    explicit TRunScope(TCardWorker& worker)
        : FWorker(worker), FFocus(worker.FOwner ? worker.FOwner->focusWidget() : nullptr),
          FWake(worker.FOwner ? worker.FOwner->window() : nullptr)
    {
        if (QWidget* owner = worker.FOwner) {
            const auto children = owner->findChildren<QWidget*>();
            for (QWidget* w : children) {
                if ((qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w)) && w->isEnabled()
                    && w->parentWidget() != worker.FNote) {
                    w->setEnabled(false);
                    FDisabled.emplace_back(w);
                }
            }
        }
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
        worker.FHourglass = true;
    }
    ~TRunScope()
    {
        if (FWorker.FHourglass)
            QGuiApplication::restoreOverrideCursor();
        FWorker.FHourglass = false;
        for (const QPointer<QWidget>& w : FDisabled)
            if (w)
                w->setEnabled(true);
        if (FFocus)
            FFocus->setFocus();
    }
    TRunScope(const TRunScope&) = delete;
    TRunScope& operator=(const TRunScope&) = delete;

private:
    TCardWorker& FWorker;
    std::vector<QPointer<QWidget>> FDisabled;
    QPointer<QWidget> FFocus;
    TPaintWake FWake;
};

TCardWorker::TCardWorker(QWidget* owner) : QObject(owner), FOwner(owner)
{
    if (FOwner) {
        FNote = new TWaitNote(FOwner);
        connect(FNote, &TWaitNote::CancelClicked, this, &TCardWorker::CancelWait);
    }
    FNoteTimer.setSingleShot(true);
    FNoteTimer.setInterval(kWaitNoteMs);
    connect(&FNoteTimer, &QTimer::timeout, this, &TCardWorker::ShowNote);
    FShowTimer.setSingleShot(true);
    FShowTimer.setInterval(kShowOwnerMs);
    connect(&FShowTimer, &QTimer::timeout, this, [this] {
        if (FRunning && !FOwner->isVisible())
            FOwner->show(); // a dialog not shown yet shows now, modal, to carry what its card work says
    });
}

// The owner's widgets may be half gone by now: only the job is told.
TCardWorker::~TCardWorker()
{
    if (FState)
        FState->Abandon();
}

int TCardWorker::RunningJobs() { return gRunningJobs; }

bool TCardWorker::Waiting() const { return FNote && FNote->Shown(); }

void TCardWorker::Start(std::shared_ptr<TCardWithPin> card, TJob job, TDone done)
{
    auto state = std::make_shared<TState>();
    const TCardWithPin* object = card.get();
    state->card = std::move(card);
    state->job = std::move(job);
    StartJob(object, std::move(state), std::move(done));
}

void TCardWorker::Start(TFreeJob job, TDone done)
{
    auto state = std::make_shared<TState>();
    state->freeJob = std::move(job);
    StartJob(nullptr, std::move(state), std::move(done));
}

void TCardWorker::StartJob(const TCardWithPin* card, std::shared_ptr<TState> state, TDone done)
{
    Drop(TDrop::Replace); // one job at a time per worker
    state->receiver = this;
    if (FLast && card && FLastCard == card && !FLast->Ended())
        state->previous = FLast;
    FLast = state;
    FLastCard = card;
    FState = state;
    FDone = std::move(done);
    ++gRunningJobs;
    TJobThreads::Get().Run([state] { state->Run(); });
}

bool TCardWorker::Cancel() { return Drop(TDrop::GiveUp); }

bool TCardWorker::CancelWait()
{
    if (Cancel())
        return true;
    // The job goes on to its end: say why the wait cannot be given up.
    if (FNote && FRunning)
        FNote->ShowText(FKeypadShown ? KeypadCancelText() : CommittedWaitText(), false);
    return false;
}

bool TCardWorker::Drop(TDrop how)
{
    if (!FState)
        return true;
    switch (how) {
    case TDrop::GiveUp:
        if (!FState->GiveUp())
            return false;
        break;
    case TDrop::Replace:
        if (!FState->GiveUp())
            FState->Detach();
        break;
    case TDrop::Abandon: FState->Abandon(); break;
    }
    FState.reset();
    FDone = nullptr;
    FEnd = TEnd::Cancelled;
    EndWait();
    return true;
}

void TCardWorker::Finish(TEnd end)
{
    FEnd = end;
    EndWait();
    if (TDone done = std::exchange(FDone, nullptr))
        done(end, FFailure);
}

void TCardWorker::EndWait()
{
    // From here on closing the owner is closing it again, not giving up a wait: Run is about to return.
    FRunning = false;
    FNoteTimer.stop();
    FShowTimer.stop();
    if (FNote)
        FNote->HideNote();
    if (FLoop)
        FLoop->quit();
}

bool TCardWorker::event(QEvent* event)
{
    MarkTakenOver(event); // a job's events are filled by its thread, and told apart by their type
    if (event->type() != kJobEndedEvent && event->type() != kJobWaitsEvent)
        return QObject::event(event);
    const auto* report = static_cast<TState::TEvent*>(event);
    const std::shared_ptr<TState> job = report->job.lock();
    if (!job || job != FState)
        return true; // a job given up or replaced since it posted
    if (event->type() == kJobWaitsEvent) {
        FollowWait(report->what);
        return true;
    }
    FFailure = job->failed ? QString::fromStdString(job->failure) : QString();
    FState.reset();
    Finish(job->failed ? TEnd::Failed : TEnd::Done);
    return true;
}

void TCardWorker::FollowWait(ICardWatch::TWait what)
{
    FLastWait = what;
    if (!FRunning)
        return;
    if (what != ICardWatch::TWait::Keypad) {
        if (FNote && FNote->Shown() && FNote->Cancellable())
            ShowWaitNote(what); // the note follows the wait
        return;
    }
    if (FKeypadShown)
        return;
    // The holder has to act on the reader: no hourglass, no note about the token, and the input flows.
    FKeypadShown = true;
    FNoteTimer.stop();
    if (FNote)
        FNote->HideNote();
    if (FHourglass) {
        QGuiApplication::restoreOverrideCursor();
        FHourglass = false;
    }
    if (FHoldingInput && FLoop)
        FLoop->quit();
    Q_EMIT KeypadWaits();
}

void TCardWorker::ShowNote()
{
    if (!FNote || !FRunning || FKeypadShown)
        return;
    ShowWaitNote(FLastWait);
    FWaited = true;
    if (FHoldingInput && FLoop)
        FLoop->quit(); // the user may give up now
}

void TCardWorker::ShowWaitNote(ICardWatch::TWait what)
{
    // A job that committed cannot be given up: no "Отмена" to press.
    const bool committed = FState->Committed();
    FNote->ShowText(committed ? CommittedWaitText() : WaitText(what), !committed);
}

void TCardWorker::WaitForRun()
{
    QEventLoop loop;
    FLoop = &loop;
    FNoteTimer.start();
    if (FOwner && !FOwner->isVisible())
        FShowTimer.start();
    // Until the note shows, or the reader waits for the holder, there is nothing to press: the user's
    // input waits (the windows still paint and answer the accessibility bus).
    FHoldingInput = true;
    if (FRunning)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    FHoldingInput = false;
    if (FRunning)
        loop.exec(); // also left when the program quits
    FLoop = nullptr;
}

TCardWorker::TEnd TCardWorker::Run(std::shared_ptr<TCardWithPin> card, TJob job, const std::function<void()>& meanwhile)
{
    auto state = std::make_shared<TState>();
    const TCardWithPin* object = card.get();
    state->card = std::move(card);
    state->job = std::move(job);
    return RunJob(std::move(state), object, meanwhile);
}

TCardWorker::TEnd TCardWorker::Run(TFreeJob job, const std::function<void()>& meanwhile)
{
    auto state = std::make_shared<TState>();
    state->freeJob = std::move(job);
    return RunJob(std::move(state), nullptr, meanwhile);
}

TCardWorker::TEnd TCardWorker::RunClosed(std::shared_ptr<TCardWithPin> card, TJob job)
{
    QEventLoop loop;
    TEnd end = TEnd::Cancelled;
    bool ended = false;
    Start(std::move(card), std::move(job), [&](TEnd e, const QString&) {
        end = e;
        ended = true;
        loop.quit();
    });
    // The user's input waits: nothing that comes of it may run inside the closed window's last step
    // (a command that opens the window again would open it inside its own closing).
    if (!ended)
        loop.exec(QEventLoop::ExcludeUserInputEvents); // also left when the program quits
    if (!ended)
        Drop(TDrop::Abandon);
    return end;
}

TCardWorker::TEnd TCardWorker::RunJob(std::shared_ptr<TState> state, const TCardWithPin* card,
                                      const std::function<void()>& meanwhile)
{
    FFailure.clear();
    FWaited = false;
    FKeypadShown = false;
    FLastWait = ICardWatch::TWait::Nothing;
    const TRunScope scope(*this);
    StartJob(card, std::move(state), nullptr);
    FRunning = true;
    if (meanwhile)
        meanwhile(); // the job's end, if it comes now, waits in the queue for the loop
    WaitForRun();
    if (FRunning)
        Drop(TDrop::Abandon); // the program is quitting: nothing more of the job, whatever it sent
    return FEnd;
}
