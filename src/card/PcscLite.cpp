// The PC/SC seam over pcsc-lite. Every SCard* call of the program lives in this file.
// pcsc-lite's DWORD and LONG are the platform's long (64 bits on x86_64) while the seam speaks 32-bit
// results and values: results are cut to their 32 significant bits, handles travel unchanged.
// pcsc-lite's headers come first on purpose: the seam's names must not collide with its macros.
#include <PCSC/reader.h>
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include "card/Pcsc.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace pcsc {

// The seam's values are pcsc-lite's: the calls below pass them through unchanged.
static_assert(kSuccess == SCARD_S_SUCCESS);
// The cast cuts pcsc-lite's LONG code to unsigned 32 bits, as ToResult does at run time, so the
// comparison holds whether LONG has 32 bits, where this code is negative, or 64.
static_assert(kECancelled == static_cast<Result>(SCARD_E_CANCELLED));
static_assert(kEInvalidHandle == static_cast<Result>(SCARD_E_INVALID_HANDLE));
static_assert(kEInvalidParameter == static_cast<Result>(SCARD_E_INVALID_PARAMETER));
static_assert(kEUnsupportedFeature == static_cast<Result>(SCARD_E_UNSUPPORTED_FEATURE));
static_assert(kFCommError == static_cast<Result>(SCARD_F_COMM_ERROR));
static_assert(kEInsufficientBuffer == static_cast<Result>(SCARD_E_INSUFFICIENT_BUFFER));
static_assert(kEUnknownReader == static_cast<Result>(SCARD_E_UNKNOWN_READER));
static_assert(kETimeout == static_cast<Result>(SCARD_E_TIMEOUT));
static_assert(kESharingViolation == static_cast<Result>(SCARD_E_SHARING_VIOLATION));
static_assert(kENoSmartcard == static_cast<Result>(SCARD_E_NO_SMARTCARD));
static_assert(kENotTransacted == static_cast<Result>(SCARD_E_NOT_TRANSACTED));
static_assert(kEReaderUnavailable == static_cast<Result>(SCARD_E_READER_UNAVAILABLE));
static_assert(kENoService == static_cast<Result>(SCARD_E_NO_SERVICE));
static_assert(kEServiceStopped == static_cast<Result>(SCARD_E_SERVICE_STOPPED));
static_assert(kENoReadersAvailable == static_cast<Result>(SCARD_E_NO_READERS_AVAILABLE));
static_assert(kWUnresponsiveCard == static_cast<Result>(SCARD_W_UNRESPONSIVE_CARD));
static_assert(kWUnpoweredCard == static_cast<Result>(SCARD_W_UNPOWERED_CARD));
static_assert(kWResetCard == static_cast<Result>(SCARD_W_RESET_CARD));
static_assert(kWRemovedCard == static_cast<Result>(SCARD_W_REMOVED_CARD));
static_assert(kWSecurityViolation == static_cast<Result>(SCARD_W_SECURITY_VIOLATION));
static_assert(kScopeUser == SCARD_SCOPE_USER);
static_assert(kShareExclusive == SCARD_SHARE_EXCLUSIVE && kShareShared == SCARD_SHARE_SHARED);
static_assert(kShareDirect == SCARD_SHARE_DIRECT && kProtocolUndefined == SCARD_PROTOCOL_UNDEFINED);
// Checks the ControlCode formula as well as the number: 0x42000000 + 3400 gives 0x42000D48 on both
// sides.
static_assert(kIoctlGetFeatureRequest == CM_IOCTL_GET_FEATURE_REQUEST);
static_assert(kProtocolT0 == SCARD_PROTOCOL_T0 && kProtocolT1 == SCARD_PROTOCOL_T1);
static_assert(kProtocolT0OrT1 == (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));
static_assert(kLeaveCard == SCARD_LEAVE_CARD && kResetCard == SCARD_RESET_CARD && kUnpowerCard == SCARD_UNPOWER_CARD);
static_assert(kStateUnaware == SCARD_STATE_UNAWARE && kStateIgnore == SCARD_STATE_IGNORE);
static_assert(kStateChanged == SCARD_STATE_CHANGED && kStateUnknown == SCARD_STATE_UNKNOWN);
static_assert(kStateUnavailable == SCARD_STATE_UNAVAILABLE && kStateEmpty == SCARD_STATE_EMPTY);
static_assert(kStatePresent == SCARD_STATE_PRESENT && kStateExclusive == SCARD_STATE_EXCLUSIVE);
static_assert(kStateInUse == SCARD_STATE_INUSE);
static_assert(kAttrVendorIfdVersion == SCARD_ATTR_VENDOR_IFD_VERSION);
static_assert(kAttrMaxIfsd == SCARD_ATTR_MAX_IFSD);
static_assert(kAttrCurrentIfsc == SCARD_ATTR_CURRENT_IFSC);
static_assert(kInfiniteTimeout == INFINITE);
static_assert(kMaxAtrSize == MAX_ATR_SIZE);

namespace {

// Widening first sign-extends a negative LONG, and the mask then drops the upper half: a 32-bit
// LONG holding 0x80100002 becomes 0xFFFFFFFF80100002 and ends as 0x80100002, equal to kECancelled.
Result ToResult(LONG rv) { return static_cast<Result>(static_cast<std::uint64_t>(rv) & 0xFFFFFFFFu); }

// Holds no data, so threads calling it share nothing here beyond what pcsc-lite itself keeps.
// Lengths and protocols go through local DWORDs: the library writes a full DWORD through the
// pointer, and where that is 8 bytes it would run past the caller's 32-bit variable.
class PcscLite final : public IPcsc {
public:
    Result EstablishContext(std::uint32_t scope, Context& context) override
    {
        SCARDCONTEXT ctx = 0;
        const LONG rv = SCardEstablishContext(scope, nullptr, nullptr, &ctx);
        // A failed call leaves 0, the seam's mark for no context, so the caller cannot keep a
        // stale one.
        context = rv == SCARD_S_SUCCESS ? static_cast<Context>(ctx) : 0;
        return ToResult(rv);
    }

    Result ReleaseContext(Context context) override
    {
        return ToResult(SCardReleaseContext(static_cast<SCARDCONTEXT>(context)));
    }

    Result ListReaders(Context context, char* buffer, std::uint32_t& length) override
    {
        // Without a buffer the caller's length is not read, so it may be unset for a size query.
        // With one it is the limit the library must keep to.
        DWORD len = buffer ? length : 0;
        const LONG rv = SCardListReaders(static_cast<SCARDCONTEXT>(context), nullptr, buffer, &len);
        length = static_cast<std::uint32_t>(len);
        return ToResult(rv);
    }

    Result GetStatusChange(Context context, std::uint32_t timeoutMs, ReaderState* states, std::size_t count) override
    {
        // pcsc-lite has its own record layout, so the states are copied in before the call and out
        // after it.
        std::vector<SCARD_READERSTATE> raw(count);
        for (std::size_t i = 0; i < count; ++i) {
            // Borrowed, not copied: the caller's states and their names must stay alive and
            // unchanged until the call returns, which may take the whole timeout.
            raw[i].szReader = states[i].reader.c_str();
            raw[i].pvUserData = nullptr;
            raw[i].dwCurrentState = states[i].currentState;
            raw[i].dwEventState = 0;
            raw[i].cbAtr = 0;
        }
        // Blocks until a state differs from the one given, the timeout ends or another thread
        // calls Cancel on this context. With count 0 the vector is empty and a null pointer is
        // passed.
        const LONG rv = SCardGetStatusChange(static_cast<SCARDCONTEXT>(context), timeoutMs,
                                             raw.empty() ? nullptr : raw.data(), static_cast<DWORD>(count));
        // Runs whatever the result was: after a failure that left the records untouched, the
        // caller sees eventState 0 and atrLen 0 rather than values of an earlier call.
        for (std::size_t i = 0; i < count; ++i) {
            states[i].eventState = static_cast<std::uint32_t>(raw[i].dwEventState);
            states[i].atrLen = static_cast<std::uint32_t>(raw[i].cbAtr);
            // Takes the smallest of the reported length and the two array sizes: with the
            // library's 33 bytes and the seam's 36, a reported 20 copies 20 and a reported 40
            // would copy 33. atrLen keeps the reported number, and bytes past n keep their old
            // content.
            const std::size_t n =
                std::min<std::size_t>(raw[i].cbAtr, std::min(sizeof raw[i].rgbAtr, sizeof states[i].atr));
            std::memcpy(states[i].atr, raw[i].rgbAtr, n);
        }
        return ToResult(rv);
    }

    Result Connect(Context context, const std::string& reader, std::uint32_t shareMode,
                   std::uint32_t preferredProtocols, Handle& card, std::uint32_t& activeProtocol) override
    {
        SCARDHANDLE h = 0;
        DWORD proto = 0;
        const LONG rv =
            SCardConnect(static_cast<SCARDCONTEXT>(context), reader.c_str(), shareMode, preferredProtocols, &h, &proto);
        // As with the context, 0 stands for no card handle. The protocol is written in either case
        // and is 0, kProtocolUndefined, if the library set none.
        card = rv == SCARD_S_SUCCESS ? static_cast<Handle>(h) : 0;
        activeProtocol = static_cast<std::uint32_t>(proto);
        return ToResult(rv);
    }

    Result Reconnect(Handle card, std::uint32_t shareMode, std::uint32_t preferredProtocols,
                     std::uint32_t initialization, std::uint32_t& activeProtocol) override
    {
        DWORD proto = 0;
        const LONG rv =
            SCardReconnect(static_cast<SCARDHANDLE>(card), shareMode, preferredProtocols, initialization, &proto);
        // Overwrites the caller's protocol on failure too, so it counts only after kSuccess. The
        // handle itself stays the same across a reconnect.
        activeProtocol = static_cast<std::uint32_t>(proto);
        return ToResult(rv);
    }

    Result Disconnect(Handle card, std::uint32_t disposition) override
    {
        return ToResult(SCardDisconnect(static_cast<SCARDHANDLE>(card), disposition));
    }

    Result BeginTransaction(Handle card) override
    {
        return ToResult(SCardBeginTransaction(static_cast<SCARDHANDLE>(card)));
    }

    Result EndTransaction(Handle card, std::uint32_t disposition) override
    {
        return ToResult(SCardEndTransaction(static_cast<SCARDHANDLE>(card), disposition));
    }

    Result Status(Handle card, std::uint8_t* atr, std::uint32_t& atrLen, std::uint32_t& protocol) override
    {
        DWORD readerLen = 0;
        DWORD state = 0;
        DWORD proto = 0;
        DWORD len = atrLen;
        const LONG rv = SCardStatus(static_cast<SCARDHANDLE>(card), nullptr, &readerLen, &state, &proto, atr, &len);
        atrLen = static_cast<std::uint32_t>(len);
        protocol = static_cast<std::uint32_t>(proto);
        return ToResult(rv);
    }

    Result Transmit(Handle card, std::uint32_t protocol, const std::uint8_t* send, std::uint32_t sendLen,
                    std::uint8_t* recv, std::uint32_t& recvLen) override
    {
        // The control record carries the connection's protocol; its length is the record's own size.
        SCARD_IO_REQUEST pci{};
        pci.dwProtocol = protocol;
        pci.cbPciLength = sizeof pci;
        DWORD len = recvLen;
        // The null after the command length declines the reply's own control record. len goes in
        // as the room in recv and comes back as the bytes received, status word included.
        const LONG rv = SCardTransmit(static_cast<SCARDHANDLE>(card), &pci, send, sendLen, nullptr, recv, &len);
        recvLen = static_cast<std::uint32_t>(len);
        return ToResult(rv);
    }

    Result GetAttrib(Handle card, std::uint32_t attrId, std::uint8_t* buffer, std::uint32_t& length) override
    {
        DWORD len = length;
        const LONG rv = SCardGetAttrib(static_cast<SCARDHANDLE>(card), attrId, buffer, &len);
        length = static_cast<std::uint32_t>(len);
        return ToResult(rv);
    }

    // Has to come from a thread other than the waiting one, which sits inside
    // SCardGetStatusChange; that call then returns kECancelled.
    Result Cancel(Context context) override { return ToResult(SCardCancel(static_cast<SCARDCONTEXT>(context))); }

    Result Control(Handle card, std::uint32_t code, const std::uint8_t* send, std::uint32_t sendLen, std::uint8_t* recv,
                   std::uint32_t& recvLen) override
    {
        DWORD returned = 0;
        const LONG rv = SCardControl(static_cast<SCARDHANDLE>(card), code, send, sendLen, recv, recvLen, &returned);
        // Unlike in Transmit, the count is held to the caller's limit and is 0 on failure: with a
        // limit of 256, a reported 300 becomes 256.
        recvLen = rv == SCARD_S_SUCCESS ? static_cast<std::uint32_t>(std::min<DWORD>(returned, recvLen)) : 0;
        return ToResult(rv);
    }
};

} // namespace

IPcsc& PcscLiteProvider()
{
    // Never destroyed: a job given up and left behind may still call it after main has returned.
    static PcscLite* const instance = new PcscLite;
    return *instance;
}

} // namespace pcsc
