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
// window, the loop repaints while the card works.
class TPaintWake : public QObject {
public:
    explicit TPaintWake(QWindow* window) : FWindow(window)
    {
        if (FWindow)
            FWindow->installEventFilter(this);
    }
    ~TPaintWake() override
    {
        if (FWindow)
            FWindow->removeEventFilter(this);
    }
    TPaintWake(const TPaintWake&) = delete;
    TPaintWake& operator=(const TPaintWake&) = delete;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint || event->type() == QEvent::Expose)
            QTimer::singleShot(0, this, [] {});
        return QObject::eventFilter(watched, event);
    }

private:
    QPointer<QWindow> FWindow;
};

} // namespace

// What the interface and a job's thread share. The thread posts its end to `receiver` only while the
// interface still waits for it; the interface clears `receiver` under the lock when it gives up.
struct TCardWorker::TState {
    std::mutex lock;
    std::condition_variable ended;
    bool finished = false;
    QObject* receiver = nullptr;
    TCancelFlag cancelled{false};
    std::shared_ptr<TState> previous; // the earlier job on the same card: this one waits for its end
    TFreeJob job;                     // holds the card object, if any: it goes with the job
    bool failed = false;
    std::string failure;

    void Run()
    {
        if (previous) {
            std::unique_lock wait(previous->lock);
            previous->ended.wait(wait, [&] { return previous->finished; });
        }
        previous.reset();
        // Nothing that a job raises may reach a Qt event handler: it is this job's failure.
        if (!cancelled) {
            try {
                job(cancelled);
            } catch (const std::exception& e) {
                failed = true;
                failure = e.what();
            } catch (...) {
                failed = true;
                failure.clear();
            }
        }
        // A given-up job may be the last to hold the card object: it is destroyed here, off the interface.
        job = nullptr;
        {
            std::lock_guard hold(lock);
            finished = true;
            // Before the end is posted: once the interface has it, the job no longer counts as running.
            --gRunningJobs;
            if (receiver) {
                auto* e = new QEvent(kJobEndedEvent);
                MarkHandedOver(e);
                QCoreApplication::postEvent(receiver, e);
            }
        }
        ended.notify_all();
    }
};

// The owner also owns the worker: a dialog that goes takes its worker with it.
TCardWorker::TCardWorker(QWidget* owner) : QObject(owner), FOwner(owner)
{
    if (FOwner) {
        FNote = new TWaitNote(FOwner);
        connect(FNote, &TWaitNote::CancelClicked, this, &TCardWorker::Cancel);
    }
}

TCardWorker::~TCardWorker()
{
    if (FState) {
        FState->cancelled = true;
        std::lock_guard hold(FState->lock);
        FState->receiver = nullptr;
    }
}

int TCardWorker::RunningJobs() { return gRunningJobs; }

bool TCardWorker::Waiting() const { return FNote && FNote->Shown(); }

void TCardWorker::Start(std::shared_ptr<TCardWithPin> card, TJob job, TDone done)
{
    const TCardWithPin* object = card.get();
    StartJob(
        object, [card = std::move(card), job = std::move(job)](const TCancelFlag& cancelled) { job(*card, cancelled); },
        std::move(done));
}

void TCardWorker::Start(TFreeJob job, TDone done) { StartJob(nullptr, std::move(job), std::move(done)); }

void TCardWorker::StartJob(const TCardWithPin* card, TFreeJob job, TDone done)
{
    Cancel(); // one job at a time per worker: an earlier one is given up
    auto state = std::make_shared<TState>();
    state->receiver = this;
    state->job = std::move(job);
    if (FLast && card) {
        std::lock_guard hold(FLast->lock);
        if (!FLast->finished && FLastCard == card)
            state->previous = FLast;
    }
    FLast = state;
    FLastCard = card;
    FState = state;
    FDone = std::move(done);
    ++gRunningJobs;
    TJobThreads::Get().Run([state] { state->Run(); });
}

void TCardWorker::Cancel()
{
    if (!FState)
        return;
    FState->cancelled = true;
    {
        std::lock_guard hold(FState->lock);
        FState->receiver = nullptr;
    }
    FState.reset();
    Finish(TEnd::Cancelled);
}

void TCardWorker::Finish(TEnd end)
{
    FEnd = end;
    // From here on closing the owner is closing it again, not giving up a wait: Run is about to return.
    FRunning = false;
    if (FNote)
        FNote->HideNote();
    TDone done = std::move(FDone);
    FDone = nullptr;
    if (FLoop)
        FLoop->quit();
    if (done)
        done(end, FFailure);
}

bool TCardWorker::event(QEvent* event)
{
    MarkTakenOver(event); // a job's end comes from its thread
    if (event->type() != kJobEndedEvent)
        return QObject::event(event);
    if (!FState)
        return true; // a job given up since it posted
    {
        std::lock_guard hold(FState->lock);
        if (!FState->finished)
            return true; // posted by a job given up before this one started
    }
    const bool failed = FState->failed;
    FFailure = QString::fromStdString(FState->failure);
    FState.reset();
    Finish(failed ? TEnd::Failed : TEnd::Done);
    return true;
}

TCardWorker::TEnd TCardWorker::Run(std::shared_ptr<TCardWithPin> card, TJob job, const std::function<void()>& meanwhile)
{
    const TCardWithPin* object = card.get();
    return RunJob(
        object, [card = std::move(card), job = std::move(job)](const TCancelFlag& cancelled) { job(*card, cancelled); },
        meanwhile);
}

TCardWorker::TEnd TCardWorker::Run(TFreeJob job, const std::function<void()>& meanwhile)
{
    return RunJob(nullptr, std::move(job), meanwhile);
}

TCardWorker::TEnd TCardWorker::RunJob(const TCardWithPin* card, TFreeJob job, const std::function<void()>& meanwhile)
{
    FFailure.clear();
    FEnd = TEnd::Cancelled;
    // While the job runs the user can only wait or give up: the owner's controls are off, the focus
    // comes back to where it was.
    std::vector<QPointer<QWidget>> disabled;
    QPointer<QWidget> focus = FOwner ? FOwner->focusWidget() : nullptr;
    if (FOwner) {
        const auto children = FOwner->findChildren<QWidget*>();
        for (QWidget* w : children) {
            if ((qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w)) && w->isEnabled()
                && w->parentWidget() != FNote) {
                w->setEnabled(false);
                disabled.emplace_back(w);
            }
        }
    }
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);

    const TPaintWake wake(FOwner ? FOwner->window()->windowHandle() : nullptr);
    QEventLoop loop;
    QTimer note;
    note.setSingleShot(true);
    note.setInterval(kWaitNoteMs);
    FWaited = false;
    connect(&note, &QTimer::timeout, this, [this] {
        if (FNote && Busy()) {
            FNote->ShowText(ActionWaitText());
            FWaited = true;
        }
    });
    bool ended = false;
    StartJob(card, std::move(job), [&ended](TEnd, const QString&) { ended = true; });
    FLoop = &loop;
    FRunning = true;
    if (meanwhile)
        meanwhile(); // the job's end, if it comes now, waits in the queue for the loop below
    if (!ended) {
        // Until the note shows there is nothing to press: the user's input waits (the windows still
        // paint and answer the accessibility bus).
        connect(&note, &QTimer::timeout, &loop, &QEventLoop::quit);
        note.start();
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    if (!ended && Busy()) {
        if (FOwner && !FOwner->isVisible())
            FOwner->show(); // a dialog not shown yet shows now, modal, to carry the note
        // Also left when the program quits: the job is then given up.
        loop.exec();
    }
    FRunning = false;
    FLoop = nullptr;
    if (!ended)
        Cancel();

    QGuiApplication::restoreOverrideCursor();
    for (const QPointer<QWidget>& w : disabled)
        if (w)
            w->setEnabled(true);
    if (focus)
        focus->setFocus();
    return FEnd;
}
