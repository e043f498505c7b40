// A PC/SC seam whose transaction waits, as pcsc-lite's does while another program holds the token, until
// the test lets go; every other call goes to the fake behind it. Installed as the provider while it lives.
#pragma once

#include "fakes/ForwardingPcsc.h"

#include <condition_variable>
#include <mutex>

class TBlockingPcsc : public TForwardingPcsc {
public:
    explicit TBlockingPcsc(pcsc::IPcsc& inner) : TForwardingPcsc(inner), FPrevious(pcsc::SetProvider(this)) {}
    ~TBlockingPcsc() override
    {
        Release();
        pcsc::SetProvider(FPrevious);
    }
    TBlockingPcsc(const TBlockingPcsc&) = delete;
    TBlockingPcsc& operator=(const TBlockingPcsc&) = delete;

    // From now on BeginTransaction waits until Release: every call, or only the next `calls` ones.
    void Hold(int calls = -1)
    {
        std::lock_guard lock(FMutex);
        FHeld = true;
        FHeldCalls = calls;
    }
    void Release()
    {
        {
            std::lock_guard lock(FMutex);
            FHeld = false;
        }
        FChanged.notify_all();
    }
    // Calls waiting now.
    int Waiting() const
    {
        std::lock_guard lock(FMutex);
        return FWaiting;
    }

    pcsc::Result BeginTransaction(pcsc::Handle h) override
    {
        {
            std::unique_lock lock(FMutex);
            if (FHeld && FHeldCalls != 0) {
                if (FHeldCalls > 0)
                    --FHeldCalls;
                ++FWaiting;
                FChanged.wait(lock, [&] { return !FHeld; });
                --FWaiting;
            }
        }
        return TForwardingPcsc::BeginTransaction(h);
    }

private:
    pcsc::IPcsc* FPrevious;
    mutable std::mutex FMutex;
    std::condition_variable FChanged;
    bool FHeld = false;
    int FHeldCalls = -1;
    int FWaiting = 0;
};
