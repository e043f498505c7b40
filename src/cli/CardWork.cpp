#include "cli/CardWork.h"

#include "card/ForwardingPcsc.h"
#include "card/Pcsc.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// How long a call that can wait must have waited before "--wait 0" takes it as waiting for another
// program: an answered connection or transaction takes a few milliseconds.
constexpr std::chrono::milliseconds kVisibleWait{250};
constexpr std::chrono::milliseconds kLookEvery{20};
// A control call that sends the reader a request of its keypad waits for the holder's keys as well: the
// reader's own time-outs for up to three entries, on top of the limit.
constexpr std::chrono::minutes kKeypadEntry{5};

std::atomic<bool> gLeftBehind{false};

// A control call handed to a thread of its own: copies of what it sends and gets, so that a call left
// behind never writes into the caller's buffer.
struct TControlCall {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::vector<std::uint8_t> send, recv;
    std::uint32_t recvLen = 0;
    pcsc::Result result = pcsc::kSuccess;
};

// In front of the provider while the work runs: passes every call on and notes since when the call in
// progress that can wait for another program (connecting, reconnecting, beginning a transaction) has
// been waiting, and for which reader. Once the wait is given up it lets nothing more reach a token (the
// work left behind may go on when the other program lets go): only the calls that end and release pass.
// A reader control call is bounded here: see RunCardWork.
class TWaitWatch final : public TForwardingPcsc, public std::enable_shared_from_this<TWaitWatch> {
public:
    TWaitWatch(pcsc::IPcsc& inner, Clock::duration limit) : TForwardingPcsc(inner), FLimit(limit) {}

    // How long the waiting call in progress has waited, and its reader; nullopt when none is in progress.
    std::optional<Clock::duration> Waiting(std::string& reader) const
    {
        const std::lock_guard lock(FMutex);
        if (!FSince)
            return std::nullopt;
        reader = FReader;
        return Clock::now() - *FSince;
    }

    void GiveUp() { FGivenUp = true; }

    std::vector<TSilentReader> Silent() const
    {
        const std::lock_guard lock(FMutex);
        return FSilent;
    }

    pcsc::Result ReleaseContext(pcsc::Context c) override
    {
        // The context's call that hangs keeps it: pcsc-lite would wait for that call first.
        if (Abandoned(c))
            return pcsc::kSuccess;
        return TForwardingPcsc::ReleaseContext(c);
    }
    pcsc::Result ListReaders(pcsc::Context c, char* b, std::uint32_t& l) override
    {
        if (Abandoned(c))
            return pcsc::kETimeout;
        return TForwardingPcsc::ListReaders(c, b, l);
    }
    pcsc::Result GetStatusChange(pcsc::Context c, std::uint32_t t, pcsc::ReaderState* s, std::size_t n) override
    {
        if (Abandoned(c))
            return pcsc::kETimeout;
        return TForwardingPcsc::GetStatusChange(c, t, s, n);
    }
    pcsc::Result Cancel(pcsc::Context c) override
    {
        if (Abandoned(c))
            return pcsc::kETimeout;
        return TForwardingPcsc::Cancel(c);
    }
    pcsc::Result Connect(pcsc::Context c, const std::string& r, std::uint32_t m, std::uint32_t p, pcsc::Handle& h,
                         std::uint32_t& a) override
    {
        if (FGivenUp)
            return pcsc::kECancelled;
        if (Abandoned(c))
            return pcsc::kETimeout;
        const pcsc::Result result = Waited(r, [&] { return TForwardingPcsc::Connect(c, r, m, p, h, a); });
        if (result == pcsc::kSuccess) {
            const std::lock_guard lock(FMutex);
            FHandles[h] = {r, c};
        }
        return result;
    }
    pcsc::Result Reconnect(pcsc::Handle h, std::uint32_t m, std::uint32_t p, std::uint32_t i, std::uint32_t& a) override
    {
        if (FGivenUp)
            return pcsc::kECancelled;
        if (HandleAbandoned(h))
            return pcsc::kETimeout;
        return Waited(ReaderOf(h), [&] { return TForwardingPcsc::Reconnect(h, m, p, i, a); });
    }
    pcsc::Result Disconnect(pcsc::Handle h, std::uint32_t d) override
    {
        const bool abandoned = HandleAbandoned(h);
        {
            const std::lock_guard lock(FMutex);
            FHandles.erase(h);
        }
        return abandoned ? pcsc::kSuccess : TForwardingPcsc::Disconnect(h, d);
    }
    pcsc::Result BeginTransaction(pcsc::Handle h) override
    {
        if (FGivenUp)
            return pcsc::kECancelled;
        if (HandleAbandoned(h))
            return pcsc::kETimeout;
        return Waited(ReaderOf(h), [&] { return TForwardingPcsc::BeginTransaction(h); });
    }
    pcsc::Result EndTransaction(pcsc::Handle h, std::uint32_t d) override
    {
        if (HandleAbandoned(h))
            return pcsc::kETimeout;
        return TForwardingPcsc::EndTransaction(h, d);
    }
    pcsc::Result Status(pcsc::Handle h, std::uint8_t* atr, std::uint32_t& atrLen, std::uint32_t& protocol) override
    {
        if (HandleAbandoned(h))
            return pcsc::kETimeout;
        return TForwardingPcsc::Status(h, atr, atrLen, protocol);
    }
    pcsc::Result Transmit(pcsc::Handle h, std::uint32_t p, const std::uint8_t* s, std::uint32_t sl, std::uint8_t* r,
                          std::uint32_t& rl) override
    {
        if (FGivenUp)
            return pcsc::kECancelled;
        if (HandleAbandoned(h))
            return pcsc::kETimeout;
        return TForwardingPcsc::Transmit(h, p, s, sl, r, rl);
    }
    pcsc::Result GetAttrib(pcsc::Handle h, std::uint32_t id, std::uint8_t* b, std::uint32_t& l) override
    {
        if (HandleAbandoned(h))
            return pcsc::kETimeout;
        return TForwardingPcsc::GetAttrib(h, id, b, l);
    }
    pcsc::Result Control(pcsc::Handle h, std::uint32_t code, const std::uint8_t* s, std::uint32_t sl, std::uint8_t* r,
                         std::uint32_t& rl) override
    {
        const std::uint32_t limit = rl;
        rl = 0;
        if (FGivenUp)
            return pcsc::kECancelled;
        if (HandleAbandoned(h))
            return pcsc::kETimeout;
        const auto call = std::make_shared<TControlCall>();
        if (s)
            call->send.assign(s, s + sl);
        call->recv.resize(limit);
        call->recvLen = limit;
        std::thread([self = shared_from_this(), call, h, code] {
            std::uint32_t length = call->recvLen;
            const pcsc::Result result = self->TForwardingPcsc::Control(
                h, code, call->send.empty() ? nullptr : call->send.data(),
                static_cast<std::uint32_t>(call->send.size()), call->recv.data(), length);
            const std::lock_guard lock(call->mutex);
            call->result = result;
            call->recvLen = length;
            call->done = true;
            call->ended.notify_all();
        }).detach();
        // A question to the reader (its features, its properties) sends nothing; a keypad request sends
        // the structure the reader fills with the holder's keys.
        const Clock::duration bound = sl == 0 ? FLimit : FLimit + Clock::duration(kKeypadEntry);
        const Clock::time_point start = Clock::now();
        std::unique_lock lock(call->mutex);
        if (call->ended.wait_for(lock, bound, [&] { return call->done; })) {
            rl = std::min(call->recvLen, limit);
            std::copy(call->recv.begin(), call->recv.begin() + rl, r);
            return call->result;
        }
        lock.unlock();
        gLeftBehind = true;
        const std::lock_guard watchLock(FMutex);
        const auto it = FHandles.find(h);
        if (it != FHandles.end()) {
            FAbandoned.insert(it->second.context);
            FSilent.push_back(
                {it->second.reader, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)});
        }
        return pcsc::kETimeout;
    }

private:
    struct THandle {
        std::string reader;
        pcsc::Context context;
    };

    bool Abandoned(pcsc::Context c) const
    {
        const std::lock_guard lock(FMutex);
        return FAbandoned.count(c) != 0;
    }
    bool HandleAbandoned(pcsc::Handle h) const
    {
        const std::lock_guard lock(FMutex);
        const auto it = FHandles.find(h);
        return it != FHandles.end() && FAbandoned.count(it->second.context) != 0;
    }

    std::string ReaderOf(pcsc::Handle h) const
    {
        const std::lock_guard lock(FMutex);
        const auto it = FHandles.find(h);
        return it == FHandles.end() ? std::string() : it->second.reader;
    }

    template <class Call>
    pcsc::Result Waited(const std::string& reader, Call&& call)
    {
        {
            const std::lock_guard lock(FMutex);
            FSince = Clock::now();
            FReader = reader;
        }
        const pcsc::Result result = call();
        const std::lock_guard lock(FMutex);
        FSince.reset();
        return result;
    }

    const Clock::duration FLimit;
    mutable std::mutex FMutex;
    std::optional<Clock::time_point> FSince;
    std::string FReader;
    std::map<pcsc::Handle, THandle> FHandles;
    std::set<pcsc::Context> FAbandoned;
    std::vector<TSilentReader> FSilent;
    std::atomic<bool> FGivenUp{false};
};

struct TShared {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::atomic<bool> givenUp{false};
};

} // namespace

TCardWorkOutcome RunCardWork(std::chrono::milliseconds limit, std::function<void(const std::atomic<bool>&)> work)
{
    const Clock::duration giveUpAfter =
        limit > std::chrono::milliseconds::zero() ? Clock::duration(limit) : Clock::duration(kVisibleWait);
    const auto shared = std::make_shared<TShared>();
    const auto watch = std::make_shared<TWaitWatch>(pcsc::Provider(), giveUpAfter);
    pcsc::IPcsc* const previous = pcsc::SetProvider(watch.get());
    std::thread([shared, watch, work = std::move(work)] {
        work(shared->givenUp);
        const std::lock_guard lock(shared->mutex);
        shared->done = true;
        shared->ended.notify_all();
    }).detach();

    std::unique_lock lock(shared->mutex);
    while (!shared->ended.wait_for(lock, kLookEvery, [&] { return shared->done; })) {
        TCardWorkOutcome outcome;
        const std::optional<Clock::duration> waited = watch->Waiting(outcome.reader);
        if (waited && *waited >= giveUpAfter) {
            // The worker keeps the watch (it is shared) and the provider stays in place for it.
            watch->GiveUp();
            shared->givenUp = true;
            gLeftBehind = true;
            outcome.finished = false;
            outcome.waited = std::chrono::duration_cast<std::chrono::milliseconds>(*waited);
            outcome.silent = watch->Silent();
            return outcome;
        }
    }
    pcsc::SetProvider(previous);
    TCardWorkOutcome outcome;
    outcome.silent = watch->Silent();
    return outcome;
}

bool TerminalWorkLeftBehind() { return gLeftBehind; }
