// A hostile reader with a keypad: its feature list, its PIN and TLV properties and its keypad's answers
// come from the fuzzer's input (any length, claimed lengths beyond the buffer, failed calls), while the
// card layer asks for them and gives the reader the code changes of a family, as the dialogs do.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "card/PinPad.h"
#include "card/SupportedCard.h"

#include "FuzzInput.h"
#include "HostileToken.h"

namespace {

class THostileReader final : public THostileToken {
public:
    explicit THostileReader(TFuzzInput& in) : THostileToken(in) {}

    pcsc::Result ListReaders(pcsc::Context, char* buffer, std::uint32_t& length) override
    {
        static constexpr char kList[] = "Keypad Reader 0\0";
        if (buffer && length >= sizeof kList)
            std::memcpy(buffer, kList, sizeof kList);
        length = sizeof kList;
        return pcsc::kSuccess;
    }
    pcsc::Result GetStatusChange(pcsc::Context, std::uint32_t, pcsc::ReaderState*, std::size_t) override
    {
        return pcsc::kETimeout;
    }
    pcsc::Result Connect(pcsc::Context, const std::string&, std::uint32_t, std::uint32_t, pcsc::Handle& card,
                         std::uint32_t& protocol) override
    {
        card = 7;
        protocol = pcsc::kProtocolT1;
        return pcsc::kSuccess;
    }
    pcsc::Result Status(pcsc::Handle, std::uint8_t*, std::uint32_t& atrLen, std::uint32_t& protocol) override
    {
        atrLen = 0;
        protocol = pcsc::kProtocolT1;
        return pcsc::kSuccess;
    }
    pcsc::Result GetAttrib(pcsc::Handle, std::uint32_t, std::uint8_t*, std::uint32_t&) override
    {
        return pcsc::kEUnsupportedFeature;
    }

    pcsc::Result Control(pcsc::Handle, std::uint32_t, const std::uint8_t* send, std::uint32_t sendLen,
                         std::uint8_t* recv, std::uint32_t& recvLen) override
    {
        if (send && sendLen > 0)
            CheckStructure(send, sendLen);
        const std::uint8_t how = FIn.Byte();
        if (how & 0x80)
            return (how & 0x40) ? pcsc::kEUnsupportedFeature : pcsc::kENotTransacted;
        const std::string bytes = FIn.Bytes(how & 0x3F);
        if (bytes.size() > recvLen)
            return pcsc::kEInsufficientBuffer;
        std::memcpy(recv, bytes.data(), bytes.size());
        // Now and then the reader claims more than it wrote, or more than the buffer holds.
        recvLen = (how & 0x40) ? FIn.U32() : static_cast<std::uint32_t>(bytes.size());
        return pcsc::kSuccess;
    }

    std::uint8_t FPad = 0;

private:
    // What the card layer gives the keypad: the fixed part, the template's length as told, and codes
    // nowhere (the two blocks hold the family's pad byte alone).
    void CheckStructure(const std::uint8_t* s, std::uint32_t n) const
    {
        FUZZ_CHECK(n == 24 + 21);
        const std::uint32_t told = s[20] | s[21] << 8 | s[22] << 16 | static_cast<std::uint32_t>(s[23]) << 24;
        FUZZ_CHECK(told == n - 24);
        const int maxLength = s[7];
        const int minLength = s[8];
        FUZZ_CHECK(minLength >= pinpad::kMinCodeLength && minLength <= maxLength
                   && maxLength <= pinpad::kMaxCodeLength);
        FUZZ_CHECK(s[24] == 0x80 && s[25] == 0x24 && s[28] == 0x10);
        for (std::uint32_t i = 29; i < n; ++i)
            FUZZ_CHECK(s[i] == FPad);
    }
};

std::unique_ptr<TCardWithPin> MakeCard(std::uint8_t kind)
{
    switch (kind % 5) {
    case 0: return std::make_unique<TCardKeyboxV2>(kind & 0x80);
    case 1: return std::make_unique<TCard615>();
    case 2: return std::make_unique<TCard742>();
    case 3: return std::make_unique<TCard742m>();
    default: return std::make_unique<TCardWithPin>();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    TFuzzInput in(data, size);
    const std::uint8_t kind = in.Byte();
    THostileReader hostile(in);
    pcsc::IPcsc* previous = pcsc::SetProvider(&hostile);
    {
        auto card = MakeCard(kind);
        hostile.FPad = card->PadByte();
        card->SetReader("Keypad Reader 0");
        if (card->ConnectCard()) {
            const pinpad::ReaderFeatures& f = card->ReaderFeatures();
            if (f.KeypadModify()) {
                FUZZ_CHECK(f.MinLength() >= pinpad::kMinCodeLength && f.MinLength() <= f.MaxLength());
                FUZZ_CHECK(f.MaxLength() <= pinpad::kMaxCodeLength);
                FUZZ_CHECK(!f.knownWithoutKeypad && !f.contradictory);
            }
            const bool ok = (kind & 0x40) ? card->UnblockPinOnKeypad() : card->ChangePinOnKeypad();
            FUZZ_CHECK(!ok || (card->FLastSW >> 8) == 0x90);
            FUZZ_CHECK(ok || card->FLastResult != 0);
        }
    }
    pcsc::SetProvider(previous);
    return 0;
}
