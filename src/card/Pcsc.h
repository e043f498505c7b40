// The PC/SC seam: every smart-card call the program makes goes through this interface.
// PcscLite.cpp implements it over pcsc-lite; tests/fakes/FakePcsc implements it as a scriptable fake.
// No pcsc-lite header is needed to use it, so the card models and the windows never see one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pcsc {

using Result = std::uint32_t;   // PC/SC result code (SCARD_S_SUCCESS = 0)
using Context = std::uintptr_t; // 0 = none
using Handle = std::uintptr_t;  // 0 = none

// Standard values of the PC/SC interface.
constexpr Result SCARD_S_SUCCESS = 0;
constexpr Result SCARD_E_CANCELLED = 0x80100002;
constexpr Result SCARD_E_INVALID_HANDLE = 0x80100003;
constexpr Result SCARD_E_TIMEOUT = 0x8010000A;
constexpr Result SCARD_E_SHARING_VIOLATION = 0x8010000B;
constexpr Result SCARD_E_NO_SMARTCARD = 0x8010000C;
constexpr Result SCARD_E_UNKNOWN_READER = 0x80100009;
constexpr Result SCARD_E_NOT_TRANSACTED = 0x80100016;
constexpr Result SCARD_E_READER_UNAVAILABLE = 0x80100017;
constexpr Result SCARD_E_NO_SERVICE = 0x8010001D;
constexpr Result SCARD_E_SERVICE_STOPPED = 0x8010001E;
constexpr Result SCARD_E_NO_READERS_AVAILABLE = 0x8010002E;
constexpr Result SCARD_E_INSUFFICIENT_BUFFER = 0x80100008;
constexpr Result SCARD_W_REMOVED_CARD = 0x80100069;
constexpr Result SCARD_W_RESET_CARD = 0x80100068;
constexpr Result SCARD_W_UNPOWERED_CARD = 0x80100067;
constexpr Result SCARD_W_UNRESPONSIVE_CARD = 0x80100066;

constexpr std::uint32_t SCARD_SCOPE_USER = 0;
constexpr std::uint32_t SCARD_SHARE_EXCLUSIVE = 1;
constexpr std::uint32_t SCARD_SHARE_SHARED = 2;
constexpr std::uint32_t SCARD_PROTOCOL_T0 = 1;
constexpr std::uint32_t SCARD_PROTOCOL_T1 = 2;
constexpr std::uint32_t SCARD_PROTOCOL_T0_OR_T1 = 3;
constexpr std::uint32_t SCARD_LEAVE_CARD = 0;
constexpr std::uint32_t SCARD_RESET_CARD = 1;
constexpr std::uint32_t SCARD_UNPOWER_CARD = 2;

constexpr std::uint32_t SCARD_STATE_UNAWARE = 0x0000;
constexpr std::uint32_t SCARD_STATE_IGNORE = 0x0001;
constexpr std::uint32_t SCARD_STATE_CHANGED = 0x0002;
constexpr std::uint32_t SCARD_STATE_UNKNOWN = 0x0004;
constexpr std::uint32_t SCARD_STATE_UNAVAILABLE = 0x0008;
constexpr std::uint32_t SCARD_STATE_EMPTY = 0x0010;
constexpr std::uint32_t SCARD_STATE_PRESENT = 0x0020;
constexpr std::uint32_t SCARD_STATE_EXCLUSIVE = 0x0080;
constexpr std::uint32_t SCARD_STATE_INUSE = 0x0100;

constexpr std::uint32_t SCARD_ATTR_VENDOR_IFD_VERSION = 0x00010102;
constexpr std::uint32_t SCARD_ATTR_MAX_IFSD = 0x00030125;
constexpr std::uint32_t SCARD_ATTR_CURRENT_IFSC = 0x00080207;

constexpr std::uint32_t INFINITE_TIMEOUT = 0xFFFFFFFF;
// The reader name that asks GetStatusChange for reader arrival and removal.
inline constexpr const char* PNP_NOTIFICATION = "\\\\?PnP?\\Notification";

constexpr std::size_t MAX_ATR_SIZE = 33;

// One reader state record of GetStatusChange.
struct ReaderState {
    std::string reader;
    std::uint32_t currentState = SCARD_STATE_UNAWARE;
    std::uint32_t eventState = 0;
    std::uint32_t atrLen = 0;
    std::uint8_t atr[36] = {};
};

class IPcsc {
public:
    virtual ~IPcsc() = default;

    virtual Result EstablishContext(std::uint32_t scope, Context& context) = 0;
    virtual Result ReleaseContext(Context context) = 0;
    // Multi-string list (each name ended by 0, the whole by one more 0). With buffer == nullptr only the
    // needed size is returned in length; otherwise length is the buffer's size on entry, the used size on exit.
    virtual Result ListReaders(Context context, char* buffer, std::uint32_t& length) = 0;
    virtual Result GetStatusChange(Context context, std::uint32_t timeoutMs, ReaderState* states,
                                   std::size_t count) = 0;
    virtual Result Connect(Context context, const std::string& reader, std::uint32_t shareMode,
                           std::uint32_t preferredProtocols, Handle& card, std::uint32_t& activeProtocol) = 0;
    virtual Result Reconnect(Handle card, std::uint32_t shareMode, std::uint32_t preferredProtocols,
                             std::uint32_t initialization, std::uint32_t& activeProtocol) = 0;
    virtual Result Disconnect(Handle card, std::uint32_t disposition) = 0;
    virtual Result BeginTransaction(Handle card) = 0;
    virtual Result EndTransaction(Handle card, std::uint32_t disposition) = 0;
    // No reader-name buffer. atrLen is the buffer's size on entry, the ATR length on exit.
    virtual Result Status(Handle card, std::uint8_t* atr, std::uint32_t& atrLen, std::uint32_t& protocol) = 0;
    // recvLen is the receive limit on entry, the received count (data + SW1 SW2) on exit.
    virtual Result Transmit(Handle card, std::uint32_t protocol, const std::uint8_t* send, std::uint32_t sendLen,
                            std::uint8_t* recv, std::uint32_t& recvLen) = 0;
    virtual Result GetAttrib(Handle card, std::uint32_t attrId, std::uint8_t* buffer, std::uint32_t& length) = 0;
    // Wakes a GetStatusChange waiting on this context (used by the hotplug watcher only).
    virtual Result Cancel(Context context) = 0;
};

// The implementation every card object uses unless it is given another one: pcsc-lite, or what a test set.
IPcsc& Provider();
// Replaces the provider (tests); nullptr restores pcsc-lite. Returns the previous one.
IPcsc* SetProvider(IPcsc* provider);

// pcsc-lite's own text for a PC/SC result code, or empty when it has none.
std::string LibraryErrorText(Result code);

} // namespace pcsc
