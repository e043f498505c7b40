// The PC/SC seam: every smart-card call the program makes goes through this interface.
// PcscLite.cpp implements it over pcsc-lite; tests/fakes/FakePcsc implements it as a scriptable fake.
// No pcsc-lite header is needed to use it, so the card models and the windows never see one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pcsc {

using Result = std::uint32_t;   // PC/SC result code (kSuccess = 0)
using Context = std::uintptr_t; // 0 = none
using Handle = std::uintptr_t;  // 0 = none

// Standard values of the PC/SC interface.
constexpr Result kSuccess = 0;
constexpr Result kECancelled = 0x80100002;
constexpr Result kEInvalidHandle = 0x80100003;
constexpr Result kEInvalidParameter = 0x80100004;
constexpr Result kETimeout = 0x8010000A;
constexpr Result kESharingViolation = 0x8010000B;
constexpr Result kENoSmartcard = 0x8010000C;
constexpr Result kEUnknownReader = 0x80100009;
constexpr Result kENotTransacted = 0x80100016;
constexpr Result kEReaderUnavailable = 0x80100017;
constexpr Result kENoService = 0x8010001D;
constexpr Result kEServiceStopped = 0x8010001E;
constexpr Result kENoReadersAvailable = 0x8010002E;
constexpr Result kEInsufficientBuffer = 0x80100008;
constexpr Result kFCommError = 0x80100013;
constexpr Result kEUnsupportedFeature = 0x8010001F; // pcsc-lite's value (Windows uses 0x80100022)
constexpr Result kWRemovedCard = 0x80100069;
constexpr Result kWResetCard = 0x80100068;
constexpr Result kWUnpoweredCard = 0x80100067;
constexpr Result kWUnresponsiveCard = 0x80100066;
// Also what pcsc-lite's client answers when the service closes the connection unanswered, as pcscd does for
// a client that polkit does not authorise.
constexpr Result kWSecurityViolation = 0x8010006A;

constexpr std::uint32_t kScopeUser = 0;
constexpr std::uint32_t kShareExclusive = 1;
constexpr std::uint32_t kShareShared = 2;
constexpr std::uint32_t kShareDirect = 3; // the reader alone, with or without a card (its control codes)
constexpr std::uint32_t kProtocolUndefined = 0;
constexpr std::uint32_t kProtocolT0 = 1;
constexpr std::uint32_t kProtocolT1 = 2;
constexpr std::uint32_t kProtocolT0OrT1 = 3;
constexpr std::uint32_t kLeaveCard = 0;
constexpr std::uint32_t kResetCard = 1;
constexpr std::uint32_t kUnpowerCard = 2;

constexpr std::uint32_t kStateUnaware = 0x0000;
constexpr std::uint32_t kStateIgnore = 0x0001;
constexpr std::uint32_t kStateChanged = 0x0002;
constexpr std::uint32_t kStateUnknown = 0x0004;
constexpr std::uint32_t kStateUnavailable = 0x0008;
constexpr std::uint32_t kStateEmpty = 0x0010;
constexpr std::uint32_t kStatePresent = 0x0020;
constexpr std::uint32_t kStateExclusive = 0x0080;
constexpr std::uint32_t kStateInUse = 0x0100;

constexpr std::uint32_t kAttrVendorIfdVersion = 0x00010102;
constexpr std::uint32_t kAttrMaxIfsd = 0x00030125;
constexpr std::uint32_t kAttrCurrentIfsc = 0x00080207;

constexpr std::uint32_t kInfiniteTimeout = 0xFFFFFFFF;
// The reader name that asks GetStatusChange for reader arrival and removal.
inline constexpr const char* kPnpNotification = "\\\\?PnP?\\Notification";

constexpr std::size_t kMaxAtrSize = 33;

// A reader's control code (pcsc-lite's SCARD_CTL_CODE) and the request for its feature list.
constexpr std::uint32_t ControlCode(std::uint32_t code) { return 0x42000000u + code; }
constexpr std::uint32_t kIoctlGetFeatureRequest = ControlCode(3400);

// One reader state record of GetStatusChange.
struct ReaderState {
    std::string reader;
    std::uint32_t currentState = kStateUnaware;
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
    // A control code of the reader itself (its feature list, a code entered on its keypad). recvLen is the
    // receive limit on entry, the returned count on exit. A seam that reaches no reader driver answers
    // kEUnsupportedFeature, as pcsc-lite does for a driver without control codes.
    virtual Result Control(Handle card, std::uint32_t code, const std::uint8_t* send, std::uint32_t sendLen,
                           std::uint8_t* recv, std::uint32_t& recvLen)
    {
        (void)card, (void)code, (void)send, (void)sendLen, (void)recv;
        recvLen = 0;
        return kEUnsupportedFeature;
    }
};

// What a client meets of the service, from its answer to a context or a reader listing: an empty list
// is an answer of a running service.
enum class ServiceState { Running, NotRunning, Refused, Failed };
ServiceState ServiceStateOf(Result answer);

// The implementation every card object uses unless it is given another one: pcsc-lite, or what a test set.
IPcsc& Provider();
// Replaces the provider (tests); nullptr restores pcsc-lite. Returns the previous one.
IPcsc* SetProvider(IPcsc* provider);

// pcsc-lite's own text for a PC/SC result code, or empty when it has none.
std::string LibraryErrorText(Result code);

} // namespace pcsc
