// A hostile token: every command is answered with bytes taken from the fuzzer's input (any length from 0
// to 258, any status word), while the utility runs what it runs against a real token: the calling order
// of the card models, the model designation, the container information, the code operations and the
// information report and the support archive's content (the report layer, no widgets).
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "archive/DataStore.h"
#include "archive/KeySets.h"
#include "card/Pcsc.h"
#include "card/Recognize.h"
#include "card/SupportedCard.h"
#include "card/TransactionGuard.h"
#include "platform/Platform.h"
#include "report/CardReport.h"
#include "report/SupportArchive.h"

#include "FuzzInput.h"
#include "HostileToken.h"
#include "QuietPlatform.h"

namespace {

class HostilePcsc final : public THostileToken {
public:
    HostilePcsc(TFuzzInput& in, std::string reader) : THostileToken(in), FReader(std::move(reader)) {}

    pcsc::Result ListReaders(pcsc::Context, char* buffer, std::uint32_t& length) override
    {
        const std::uint32_t need = static_cast<std::uint32_t>(FReader.size() + 2);
        if (buffer) {
            if (length < need)
                return pcsc::kEInsufficientBuffer;
            std::memcpy(buffer, FReader.c_str(), FReader.size() + 1);
            buffer[FReader.size() + 1] = 0;
        }
        length = need;
        return pcsc::kSuccess;
    }
    pcsc::Result GetStatusChange(pcsc::Context, std::uint32_t, pcsc::ReaderState* states, std::size_t count) override
    {
        for (std::size_t i = 0; i < count; ++i) {
            states[i].eventState = pcsc::kStatePresent;
            states[i].atrLen = 4;
            std::memcpy(states[i].atr, "\x3B\x02\x14\x50", 4);
        }
        return pcsc::kSuccess;
    }
    pcsc::Result Connect(pcsc::Context, const std::string&, std::uint32_t, std::uint32_t, pcsc::Handle& card,
                         std::uint32_t& protocol) override
    {
        card = 7;
        protocol = pcsc::kProtocolT1;
        return pcsc::kSuccess;
    }
    pcsc::Result Status(pcsc::Handle, std::uint8_t* atr, std::uint32_t& atrLen, std::uint32_t& protocol) override
    {
        const std::uint32_t n = atrLen < 4 ? atrLen : 4;
        std::memcpy(atr, "\x3B\x02\x14\x50", n);
        atrLen = n;
        protocol = pcsc::kProtocolT1;
        return pcsc::kSuccess;
    }
    pcsc::Result GetAttrib(pcsc::Handle, std::uint32_t, std::uint8_t* buffer, std::uint32_t& length) override
    {
        if (FIn.Byte() & 1)
            return pcsc::kENotTransacted;
        for (std::uint32_t i = 0; i < length && i < 4; ++i)
            buffer[i] = FIn.Byte();
        length = 4;
        return pcsc::kSuccess;
    }

private:
    std::string FReader;
};

// The program's factory, in the order the corpus was written for; the last kind is the plain card of an
// unrecognised token.

std::unique_ptr<TCardWithPin> MakeCard(std::uint8_t kind)
{
    constexpr std::uint8_t kTypes[] = {ctKeyboxV2, ct615, ct742, ct742m, ctFlash1, ctPay1, ctUnknown};
    if (auto card = CreateCardForType(kTypes[kind % 7], {}, kind & 0x80))
        return card;
    return std::make_unique<TCardWithPin>();
}

TKeySet FixedKeySet()
{
    TKeySet set;
    for (std::size_t i = 0; i < set.bytes.size(); ++i)
        set.bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return set;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    TFuzzInput in(data, size);
    const std::uint8_t kind = in.Byte();
    const std::uint8_t flags = in.Byte();
    HostilePcsc hostile(in, flags & 1 ? "Tokarix USB Token 0" : "Virtual PCD 00 00");
    pcsc::IPcsc* previous = pcsc::SetProvider(&hostile);
    {
        auto card = MakeCard(kind);
        card->SetReader(card->GetReaderName(false, 1));
        // The information report connects the card and leaves it connected for the archive.
        TQuietPlatform quiet;
        const TReport report = TCardReport(card.get(), quiet, "TX-742").Build();
        if (card->HasCardHandle()) {
            CardResultMessage(card->FLastSW, "ПИН-код");
            if (flags & 2) {
                const TTransactionGuard guard(*card);
                card->ChangePin("1234", "5678");
                card->ChangePuk("12345678", "87654321");
                card->UnblockPin("12345678", "1111");
                std::array<std::uint8_t, 8> response{};
                card->UnblockPinByResponse(response, "2222");
            }
            TRarDataStore store;
            store.UseKeySet(FixedKeySet());
            TSupportArchive(card.get(), quiet).Fill(store, VersionCaption(), ReportText(report.lines));
            std::ostringstream out;
            store.SaveToStream(out);
        }
    }
    pcsc::SetProvider(previous);
    return 0;
}
