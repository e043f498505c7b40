// A hostile PC/SC service under the card layer's reader listing, presence, ATR and attribute calls: every
// answer comes from the fuzzer's input. Reader lists of any length (claimed sizes up to 4 GB), without
// terminators, that change between the size query and the read; state records with any event bits and
// any ATR length; status and attribute answers that claim more bytes than the buffer holds. The calls are
// made as the main window, the information report and the card data reads make them.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzInput.h"
#include "card/Pcsc.h"
#include "card/TarvikCard.h"

namespace {

class THostileService final : public pcsc::IPcsc {
public:
    explicit THostileService(TFuzzInput& in) : FIn(in) {}

    pcsc::Result EstablishContext(std::uint32_t, pcsc::Context& context) override
    {
        context = 1;
        return pcsc::kSuccess;
    }
    pcsc::Result ReleaseContext(pcsc::Context) override { return pcsc::kSuccess; }

    pcsc::Result ListReaders(pcsc::Context, char* buffer, std::uint32_t& length) override
    {
        const std::uint8_t how = FIn.Byte();
        if (how & 0x80)
            return (how & 0x40) ? pcsc::kENoReadersAvailable : pcsc::kEInsufficientBuffer;
        if (!buffer) {
            // The size: small as a real list, or any 32-bit value.
            length = (how & 0x01) ? FIn.U32() : FIn.Byte();
            return pcsc::kSuccess;
        }
        // The list itself: as many bytes as the input gives, never more than the buffer holds, with or
        // without the terminating zeros; the claimed length may differ from what was written.
        const std::string bytes = FIn.Counted();
        const std::size_t n = std::min<std::size_t>(bytes.size(), length);
        std::memcpy(buffer, bytes.data(), n);
        if (how & 0x02)
            length = FIn.U32();
        return pcsc::kSuccess;
    }

    pcsc::Result GetStatusChange(pcsc::Context, std::uint32_t, pcsc::ReaderState* states, std::size_t count) override
    {
        const std::uint8_t how = FIn.Byte();
        for (std::size_t i = 0; i < count; ++i) {
            states[i].eventState = FIn.U32();
            states[i].atrLen = (how & 0x01) ? FIn.U32() : FIn.Byte() % 40;
            const std::string atr = FIn.Bytes(sizeof states[i].atr);
            std::memcpy(states[i].atr, atr.data(), atr.size());
        }
        return (how & 0x80) ? pcsc::kENoService : (how & 0x40) ? pcsc::kETimeout : pcsc::kSuccess;
    }

    pcsc::Result Connect(pcsc::Context, const std::string&, std::uint32_t, std::uint32_t, pcsc::Handle& card,
                         std::uint32_t& protocol) override
    {
        card = 7;
        protocol = pcsc::kProtocolT1;
        return (FIn.Byte() & 0x0F) == 0x0F ? pcsc::kENoSmartcard : pcsc::kSuccess;
    }
    pcsc::Result Reconnect(pcsc::Handle, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t& protocol) override
    {
        protocol = pcsc::kProtocolT1;
        return pcsc::kSuccess;
    }
    pcsc::Result Disconnect(pcsc::Handle, std::uint32_t) override { return pcsc::kSuccess; }
    pcsc::Result BeginTransaction(pcsc::Handle) override { return pcsc::kSuccess; }
    pcsc::Result EndTransaction(pcsc::Handle, std::uint32_t) override { return pcsc::kSuccess; }

    pcsc::Result Status(pcsc::Handle, std::uint8_t* atr, std::uint32_t& atrLen, std::uint32_t& protocol) override
    {
        const std::string bytes = FIn.Counted();
        std::memcpy(atr, bytes.data(), std::min<std::size_t>(bytes.size(), atrLen));
        atrLen = (FIn.Byte() & 1) ? FIn.U32() : static_cast<std::uint32_t>(bytes.size());
        protocol = pcsc::kProtocolT1;
        return pcsc::kSuccess;
    }

    // Every command is answered with the bytes it asks for (Le, 256 for 0) and 90 00, as far as the
    // receive buffer allows, so that reads go on as long as the attributes let them.
    pcsc::Result Transmit(pcsc::Handle, std::uint32_t, const std::uint8_t* send, std::uint32_t sendLen,
                          std::uint8_t* recv, std::uint32_t& recvLen) override
    {
        const std::size_t le = sendLen == 5 ? (send[4] == 0 ? 256 : send[4]) : 0;
        if (sendLen == 5)
            FLargestRead = std::max(FLargestRead, le);
        if (le + 2 > recvLen)
            return pcsc::kEInsufficientBuffer;
        std::memset(recv, 0xA5, le);
        recv[le] = 0x90;
        recv[le + 1] = 0x00;
        recvLen = static_cast<std::uint32_t>(le + 2);
        return pcsc::kSuccess;
    }

    pcsc::Result GetAttrib(pcsc::Handle, std::uint32_t, std::uint8_t* buffer, std::uint32_t& length) override
    {
        const std::uint8_t how = FIn.Byte();
        if (how & 0x80)
            return pcsc::kEUnsupportedFeature;
        const std::string bytes = FIn.Bytes(how & 0x07);
        std::memcpy(buffer, bytes.data(), std::min<std::size_t>(bytes.size(), length));
        length = (how & 0x40) ? FIn.U32() : static_cast<std::uint32_t>(bytes.size());
        return pcsc::kSuccess;
    }
    pcsc::Result Cancel(pcsc::Context) override { return pcsc::kSuccess; }

    std::size_t FLargestRead = 0;

private:
    TFuzzInput& FIn;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    TFuzzInput in(data, size);
    THostileService service(in);
    pcsc::IPcsc* previous = pcsc::SetProvider(&service);
    {
        // The report's reader list and the window's first reader with a token.
        TTarvikCard lister;
        std::string first;
        for (int n = 1; n <= 64; ++n) {
            const std::string name = lister.GetReaderName(false, n);
            if (name.empty())
                break;
            FUZZ_CHECK(name.find('\0') == std::string::npos);
            if (first.empty())
                first = name;
        }
        lister.GetReaderName(true, 1);
        FUZZ_CHECK(lister.GetReaderName(false, 0) == "<None>");

        // Presence and ATR without connecting, as the window's poll and refresh ask.
        std::uint8_t atr[kReaderAtrSize + 8];
        std::memset(atr, 0x5A, sizeof atr);
        int atrLen = -1;
        const bool present = lister.GetReaderAtr(first, atr, atrLen);
        FUZZ_CHECK(atrLen >= 0 && (present || atrLen == 0));
        for (std::size_t i = kReaderAtrSize; i < sizeof atr; ++i)
            FUZZ_CHECK(atr[i] == 0x5A); // nothing written past the caller's buffer

        // A connection: its ATR, the reader's version, the keep-alive, and a read whose chunk the
        // attributes decide.
        TTarvikCard card;
        card.SetReader(first.empty() ? std::string("Reader") : first);
        std::uint8_t connectAtr[kConnectAtrSize];
        int connectLen = -1;
        if (card.Connect(connectAtr, connectLen)) {
            FUZZ_CHECK(connectLen >= 0 && connectLen <= static_cast<int>(kConnectAtrSize));
            card.GetReaderVersion();
            card.IsCardConnected();
            std::uint8_t file[600];
            if (card.BeginTransaction()) {
                card.ReadBinary(0, 0, file, sizeof file);
                card.EndTransaction();
            }
            FUZZ_CHECK(service.FLargestRead <= 254);
        }
    }
    pcsc::SetProvider(previous);
    return 0;
}
