// The part of a hostile PC/SC stack that every card-answering target shares: one context, resets and
// transactions that fail now and then, and token answers of any length (0 to 258) and content taken
// from the fuzzer's input. A target adds its readers, connections, ATRs and attributes.
#pragma once

#include "FuzzInput.h"
#include "card/Pcsc.h"

#include <cstddef>
#include <cstdint>

class THostileToken : public pcsc::IPcsc {
public:
    explicit THostileToken(TFuzzInput& in) : FIn(in) {}

    pcsc::Result EstablishContext(std::uint32_t, pcsc::Context& context) override
    {
        context = 1;
        return pcsc::kSuccess;
    }
    pcsc::Result ReleaseContext(pcsc::Context) override { return pcsc::kSuccess; }
    pcsc::Result Reconnect(pcsc::Handle, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t& protocol) override
    {
        protocol = pcsc::kProtocolT1;
        return FIn.Byte() & 1 ? pcsc::kWResetCard : pcsc::kSuccess;
    }
    pcsc::Result Disconnect(pcsc::Handle, std::uint32_t) override { return pcsc::kSuccess; }
    pcsc::Result BeginTransaction(pcsc::Handle) override
    {
        // Now and then the token was reset by "another program" right before the transaction.
        return (FIn.Byte() & 0x0F) == 0x0F ? pcsc::kWResetCard : pcsc::kSuccess;
    }
    pcsc::Result EndTransaction(pcsc::Handle, std::uint32_t) override { return pcsc::kSuccess; }
    pcsc::Result Transmit(pcsc::Handle, std::uint32_t, const std::uint8_t*, std::uint32_t, std::uint8_t* recv,
                          std::uint32_t& recvLen) override
    {
        if (FIn.Empty())
            return pcsc::kWRemovedCard;
        // Any answer length from 0 to 258: one length byte plus up to 3 more when the flag bit is set.
        // An answer longer than the receive limit fails as a real PC/SC stack fails it.
        const std::uint8_t hi = FIn.Byte();
        std::size_t want = FIn.Byte();
        if (hi & 0x80)
            want += hi & 0x03;
        if (want > recvLen)
            return pcsc::kEInsufficientBuffer;
        recvLen = static_cast<std::uint32_t>(FIn.Take(recv, want));
        return pcsc::kSuccess;
    }
    pcsc::Result Cancel(pcsc::Context) override { return pcsc::kSuccess; }

protected:
    TFuzzInput& FIn;
};
