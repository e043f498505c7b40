// A PC/SC seam whose transaction waits, as pcsc-lite's does while another program holds the token, until
// the test lets go; or whose token is slow to answer a command (as a token at work on a long export or a
// key is) or to be connected. Every other call goes to the fake behind it. Installed as the provider while it lives.
#pragma once

#include "fakes/ForwardingPcsc.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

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
    // From now on the next command that starts with header waits until Release before it reaches the
    // token (the fake logs it only then).
    void HoldCommand(std::vector<std::uint8_t> header)
    {
        std::lock_guard lock(FMutex);
        FSlow = true;
        FHeldHeader = std::move(header);
    }
    // From now on a connection waits until Release before it reaches the fake (a token slow to be powered
    // up; with the fake's answer after it, another program's hold that is only found out then).
    void HoldConnect()
    {
        std::lock_guard lock(FMutex);
        FConnectHeld = true;
    }
    void Release()
    {
        {
            std::lock_guard lock(FMutex);
            FHeld = false;
            FSlow = false;
            FConnectHeld = false;
            FHeldHeader.clear();
        }
        FChanged.notify_all();
    }
    // Calls waiting now.
    int Waiting() const
    {
        std::lock_guard lock(FMutex);
        return FWaiting;
    }

    pcsc::Result Transmit(pcsc::Handle h, std::uint32_t p, const std::uint8_t* s, std::uint32_t sl, std::uint8_t* r,
                          std::uint32_t& rl) override
    {
        {
            std::unique_lock lock(FMutex);
            if (FSlow && !FHeldHeader.empty() && sl >= FHeldHeader.size()
                && std::equal(FHeldHeader.begin(), FHeldHeader.end(), s)) {
                FHeldHeader.clear(); // the next one only
                ++FWaiting;
                FChanged.wait(lock, [&] { return !FSlow; });
                --FWaiting;
            }
        }
        return TForwardingPcsc::Transmit(h, p, s, sl, r, rl);
    }

    pcsc::Result Connect(pcsc::Context c, const std::string& r, std::uint32_t m, std::uint32_t p, pcsc::Handle& h,
                         std::uint32_t& a) override
    {
        {
            std::unique_lock lock(FMutex);
            if (FConnectHeld) {
                ++FWaiting;
                FChanged.wait(lock, [&] { return !FConnectHeld; });
                --FWaiting;
            }
        }
        return TForwardingPcsc::Connect(c, r, m, p, h, a);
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
    bool FSlow = false;
    bool FConnectHeld = false;
    std::vector<std::uint8_t> FHeldHeader; // a slow token: the command that waits
};
