// A card job that outlives main, as a given-up job does (its thread is never joined): started with the
// program's start (--trace FILE), it waits inside a PC/SC call until main has returned and the program's
// static objects are gone, and only then goes on through the trace to pcsc-lite's provider and asks the
// platform. The gate that holds it is opened from an exit handler registered before the provider first
// exists, so it runs after the provider's static would have been destroyed. Prints "job ended after main"
// once the job's calls came back; exit 1 when they never did.
#include "card/ForwardingPcsc.h"
#include "card/Pcsc.h"
#include "card/TarvikCard.h"
#include "cli/CommandLine.h"
#include "platform/Platform.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// Trivially destructible: still there when the exit handler runs.
std::atomic<bool> gWaiting{false};
std::atomic<bool> gOpen{false};
std::atomic<bool> gJobEnded{false};

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

// Holds the first context's establishment until the exit handler opens it, as pcscd holds a call while
// another program has the token.
class TGate final : public TForwardingPcsc {
public:
    using TForwardingPcsc::TForwardingPcsc;
    pcsc::Result EstablishContext(std::uint32_t scope, pcsc::Context& context) override
    {
        gWaiting = true;
        while (!gOpen)
            Pause();
        return TForwardingPcsc::EstablishContext(scope, context);
    }
};

void LetTheJobGo()
{
    if (!gWaiting)
        return;
    gOpen = true;
    for (int i = 0; i < 2000 && !gJobEnded; ++i)
        Pause();
    if (!gJobEnded) {
        std::fputs("the job never came back\n", stderr);
        std::_Exit(1);
    }
    std::fputs("job ended after main\n", stdout);
}

} // namespace

int main(int argc, char** argv)
{
    std::atexit(LetTheJobGo);                               // before pcsc-lite's provider exists
    static TGate* const gate = new TGate(pcsc::Provider()); // kept, as the job needs it after main
    pcsc::SetProvider(gate);
    TProgramStart start;
    if (!start.Begin(argc, argv))
        return kExitUsage;
    std::thread([] {
        {
            TTarvikCard card; // takes the provider now: the trace
            card.ReaderNames();
        }
        platform::Provider().GetOsVersion(); // as a report or an archive built in a job asks it
        gJobEnded = true;
    }).detach();
    while (!gWaiting)
        Pause();
    platform::Provider().IsRemoteSession(); // the program asks the platform before it ends, too
    return kExitOk;
}
