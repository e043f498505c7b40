#include "cli/CardWork.h"

#include "card/ForwardingPcsc.h"
#include "card/Pcsc.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// How long a call that can wait must have waited before "--wait 0" takes it as waiting for another
// program: an answered connection or transaction takes a few milliseconds.
constexpr std::chrono::milliseconds kVisibleWait{250};
constexpr std::chrono::milliseconds kLookEvery{20};

std::atomic<bool> gLeftBehind{false};

// In front of the provider while the work runs: passes every call on and notes since when the call in
// progress that can wait for another program (connecting, reconnecting, beginning a transaction) has
// been waiting, and for which reader. Once the wait is given up it lets nothing more reach a token (the
// work left behind may go on when the other program lets go): only the calls that end and release pass.
class TWaitWatch final : public TForwardingPcsc {
public:
    using TForwardingPcsc::TForwardingPcsc;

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

    pcsc::Result Connect(pcsc::Context c, const std::string& r, std::uint32_t m, std::uint32_t p, pcsc::Handle& h,
                         std::uint32_t& a) override
    {
        if (FGivenUp)
            return pcsc::kECancelled;
        const pcsc::Result result = Waited(r, [&] { return TForwardingPcsc::Connect(c, r, m, p, h, a); });
        if (result == pcsc::kSuccess) {
            const std::lock_guard lock(FMutex);
            FReaders[h] = r;
        }
        return result;
    }
    pcsc::Result Reconnect(pcsc::Handle h, std::uint32_t m, std::uint32_t p, std::uint32_t i, std::uint32_t& a) override
    {
        if (FGivenUp)
            return pcsc::kECancelled;
        return Waited(ReaderOf(h), [&] { return TForwardingPcsc::Reconnect(h, m, p, i, a); });
    }
    pcsc::Result Disconnect(pcsc::Handle h, std::uint32_t d) override
    {
        {
            const std::lock_guard lock(FMutex);
            FReaders.erase(h);
        }
        return TForwardingPcsc::Disconnect(h, d);
    }
    pcsc::Result BeginTransaction(pcsc::Handle h) override
    {
        if (FGivenUp)
            return pcsc::kECancelled;
        return Waited(ReaderOf(h), [&] { return TForwardingPcsc::BeginTransaction(h); });
    }
    pcsc::Result Transmit(pcsc::Handle h, std::uint32_t p, const std::uint8_t* s, std::uint32_t sl, std::uint8_t* r,
                          std::uint32_t& rl) override
    {
        if (FGivenUp)
            return pcsc::kECancelled;
        return TForwardingPcsc::Transmit(h, p, s, sl, r, rl);
    }

private:
    std::string ReaderOf(pcsc::Handle h) const
    {
        const std::lock_guard lock(FMutex);
        const auto it = FReaders.find(h);
        return it == FReaders.end() ? std::string() : it->second;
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

    mutable std::mutex FMutex;
    std::optional<Clock::time_point> FSince;
    std::string FReader;
    std::map<pcsc::Handle, std::string> FReaders;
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
    const auto shared = std::make_shared<TShared>();
    const auto watch = std::make_shared<TWaitWatch>(pcsc::Provider());
    pcsc::IPcsc* const previous = pcsc::SetProvider(watch.get());
    std::thread([shared, watch, work = std::move(work)] {
        work(shared->givenUp);
        const std::lock_guard lock(shared->mutex);
        shared->done = true;
        shared->ended.notify_all();
    }).detach();

    const Clock::duration giveUpAfter =
        limit > std::chrono::milliseconds::zero() ? Clock::duration(limit) : Clock::duration(kVisibleWait);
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
            return outcome;
        }
    }
    pcsc::SetProvider(previous);
    return {};
}

bool TerminalWorkLeftBehind() { return gLeftBehind; }
