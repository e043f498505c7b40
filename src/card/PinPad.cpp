// pcsc-lite's header first: its macros must not meet the names below.
#include <PCSC/reader.h>

#include "card/PinPad.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace pinpad {

// The structures are built byte by byte (little-endian, packed, whatever the host); these are the
// places pcsc-lite's own declarations give them.
static_assert(sizeof(PIN_MODIFY_STRUCTURE) == 24 && offsetof(PIN_MODIFY_STRUCTURE, bInsertionOffsetOld) == 5);
static_assert(offsetof(PIN_MODIFY_STRUCTURE, wPINMaxExtraDigit) == 7
              && offsetof(PIN_MODIFY_STRUCTURE, bConfirmPIN) == 9);
static_assert(offsetof(PIN_MODIFY_STRUCTURE, bNumberMessage) == 11 && offsetof(PIN_MODIFY_STRUCTURE, wLangId) == 12);
static_assert(offsetof(PIN_MODIFY_STRUCTURE, bMsgIndex1) == 14 && offsetof(PIN_MODIFY_STRUCTURE, ulDataLength) == 20);
static_assert(sizeof(PIN_PROPERTIES_STRUCTURE) == 4 && offsetof(PIN_PROPERTIES_STRUCTURE, bTimeOut2) == 3);
static_assert(kFeatureVerifyPinDirect == FEATURE_VERIFY_PIN_DIRECT
              && kFeatureModifyPinDirect == FEATURE_MODIFY_PIN_DIRECT);
static_assert(kFeatureIfdPinProperties == FEATURE_IFD_PIN_PROPERTIES
              && kFeatureGetTlvProperties == FEATURE_GET_TLV_PROPERTIES);
static_assert(kPropertyLcdLayout == PCSCv2_PART10_PROPERTY_wLcdLayout
              && kPropertyTimeOut2 == PCSCv2_PART10_PROPERTY_bTimeOut2);
static_assert(kPropertyEntryValidationCondition == PCSCv2_PART10_PROPERTY_bEntryValidationCondition);
static_assert(kPropertyMinPinSize == PCSCv2_PART10_PROPERTY_bMinPINSize
              && kPropertyMaxPinSize == PCSCv2_PART10_PROPERTY_bMaxPINSize);
static_assert(kPropertyMaxApduDataSize == PCSCv2_PART10_PROPERTY_dwMaxAPDUDataSize);
static_assert(kPropertyIdVendor == PCSCv2_PART10_PROPERTY_wIdVendor
              && kPropertyIdProduct == PCSCv2_PART10_PROPERTY_wIdProduct);
static_assert(pcsc::kIoctlGetFeatureRequest == CM_IOCTL_GET_FEATURE_REQUEST);

namespace {

// Little-endian, as the reader's own structures are.
std::uint32_t LittleEndian(const std::uint8_t* p, std::size_t n)
{
    std::uint32_t v = 0;
    for (std::size_t i = n; i-- > 0;)
        v = v << 8 | p[i];
    return v;
}

void PutLittleEndian(std::vector<std::uint8_t>& out, std::uint32_t v, int n)
{
    for (int i = 0; i < n; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Tag, length, value records; one cut short ends the list (what follows it cannot be told apart).
template <class TVisit>
void ForEachRecord(const std::uint8_t* data, std::size_t size, TVisit&& visit)
{
    for (std::size_t i = 0; i + 2 <= size;) {
        const std::size_t length = data[i + 1];
        if (i + 2 + length > size)
            return;
        visit(data[i], data + i + 2, length);
        i += 2 + length;
    }
}

// One answer of the reader: asks `code`, gives what came back, empty on any failure.
std::vector<std::uint8_t> Ask(const TReaderControl& control, std::uint32_t code)
{
    std::uint8_t buffer[256] = {};
    std::uint32_t length = sizeof buffer;
    if (control(code, buffer, length) != pcsc::kSuccess)
        return {};
    return std::vector<std::uint8_t>(buffer, buffer + std::min<std::size_t>(length, sizeof buffer));
}

constexpr std::uint8_t kFormatBytesAsciiLeft = 0x82; // system unit bytes, position 0, left, ASCII
constexpr std::uint8_t kBlockOfEight = 0x08;         // no length field, an 8-byte block
constexpr std::uint8_t kValidationKey = 0x02;        // the entry ends with the reader's OK key
constexpr std::uint16_t kLanguageRussian = 0x0419;

} // namespace

bool ReaderFeatures::Trusted() const
{
    return !knownWithoutKeypad && !contradictory && !turnedOff && MinLength() <= MaxLength();
}

bool ReaderFeatures::KeypadModify() const { return modifyPinDirect != 0 && Trusted(); }

bool ReaderFeatures::KeypadVerify() const { return verifyPinDirect != 0 && Trusted(); }

int ReaderFeatures::MinLength() const { return std::max(kMinCodeLength, minPinSize); }

int ReaderFeatures::MaxLength() const { return maxPinSize > 0 ? std::min(kMaxCodeLength, maxPinSize) : kMaxCodeLength; }

void ParseFeatureList(const std::uint8_t* data, std::size_t size, ReaderFeatures& features)
{
    // A feature's value is its control code, 4 bytes big-endian; a record of another length is skipped.
    ForEachRecord(data, size, [&](std::uint8_t tag, const std::uint8_t* v, std::size_t length) {
        if (length != 4)
            return;
        const std::uint32_t code = std::uint32_t{v[0]} << 24 | std::uint32_t{v[1]} << 16 | v[2] << 8 | v[3];
        std::uint32_t* slot = nullptr;
        switch (tag) {
        case kFeatureVerifyPinDirect: slot = &features.verifyPinDirect; break;
        case kFeatureModifyPinDirect: slot = &features.modifyPinDirect; break;
        case kFeatureIfdPinProperties: slot = &features.ifdPinProperties; break;
        case kFeatureGetTlvProperties: slot = &features.getTlvProperties; break;
        default: break;
        }
        // The first record of a tag counts; a code of 0 or the list's own request is no feature.
        if (slot && *slot == 0 && code != 0 && code != pcsc::kIoctlGetFeatureRequest)
            *slot = code;
    });
}

void ParsePinProperties(const std::uint8_t* data, std::size_t size, ReaderFeatures& features)
{
    // wLcdLayout, bEntryValidationCondition, bTimeOut2: four bytes, or nothing is believed.
    if (size < 4)
        return;
    features.lcdLayout = static_cast<std::uint16_t>(LittleEndian(data, 2));
    features.entryValidationCondition = data[2];
    features.timeOut2 = data[3];
}

void ParseTlvProperties(const std::uint8_t* data, std::size_t size, ReaderFeatures& features)
{
    // Values little-endian; a property of an unexpected length is skipped.
    ForEachRecord(data, size, [&](std::uint8_t tag, const std::uint8_t* v, std::size_t length) {
        const auto value = [&](std::size_t expected, auto& field) {
            if (length == expected)
                field = static_cast<std::remove_reference_t<decltype(field)>>(LittleEndian(v, length));
        };
        switch (tag) {
        case kPropertyLcdLayout: value(2, features.lcdLayout); break;
        case kPropertyEntryValidationCondition: value(1, features.entryValidationCondition); break;
        case kPropertyTimeOut2: value(1, features.timeOut2); break;
        case kPropertyMinPinSize: value(1, features.minPinSize); break;
        case kPropertyMaxPinSize: value(1, features.maxPinSize); break;
        case kPropertyMaxApduDataSize: value(4, features.maxApduDataSize); break;
        case kPropertyIdVendor: value(2, features.vendorId); break;
        case kPropertyIdProduct: value(2, features.productId); break;
        default: break;
        }
    });
    if (features.minPinSize >= 0 && features.maxPinSize > 0 && features.minPinSize > features.maxPinSize)
        features.contradictory = true;
}

bool KnownWithoutKeypad(int vendorId, int productId)
{
    // Two models of one maker announce a keypad that the device does not have.
    return vendorId == 0x076B && (productId == 0x3031 || productId == 0x6632);
}

bool TurnedOffByEnvironment()
{
    const char* value = std::getenv(kNoPinPadVariable);
    return value && *value && std::strcmp(value, "0") != 0;
}

ReaderFeatures Discover(pcsc::IPcsc& pcsc, pcsc::Handle card)
{
    return Discover([&](std::uint32_t code, std::uint8_t* recv, std::uint32_t& recvLen) {
        return pcsc.Control(card, code, nullptr, 0, recv, recvLen);
    });
}

ReaderFeatures DiscoverReader(pcsc::IPcsc& pcsc, pcsc::Context context, const std::string& reader, pcsc::Result& result)
{
    pcsc::Handle card = 0;
    std::uint32_t protocol = 0;
    result = pcsc.Connect(context, reader, pcsc::kShareDirect, pcsc::kProtocolUndefined, card, protocol);
    if (result != pcsc::kSuccess)
        return {};
    // A reader that did not answer a question in time (a seam that bounds control calls says so with
    // kETimeout) told nothing: its features are not known, which differs from a reader that has none.
    bool unanswered = false;
    ReaderFeatures features = Discover([&](std::uint32_t code, std::uint8_t* recv, std::uint32_t& recvLen) {
        const pcsc::Result r = pcsc.Control(card, code, nullptr, 0, recv, recvLen);
        unanswered = unanswered || r == pcsc::kETimeout;
        return r;
    });
    pcsc.Disconnect(card, pcsc::kLeaveCard);
    if (unanswered)
        result = pcsc::kETimeout;
    return features;
}

ReaderFeatures Discover(const TReaderControl& control)
{
    ReaderFeatures features;
    const std::vector<std::uint8_t> list = Ask(control, pcsc::kIoctlGetFeatureRequest);
    ParseFeatureList(list.data(), list.size(), features);
    if (features.ifdPinProperties) {
        const std::vector<std::uint8_t> p = Ask(control, features.ifdPinProperties);
        ParsePinProperties(p.data(), p.size(), features);
    }
    if (features.getTlvProperties) {
        const std::vector<std::uint8_t> p = Ask(control, features.getTlvProperties);
        ParseTlvProperties(p.data(), p.size(), features);
    }
    features.knownWithoutKeypad = KnownWithoutKeypad(features.vendorId, features.productId);
    features.turnedOff = TurnedOffByEnvironment();
    return features;
}

std::vector<std::uint8_t> BuildModifyStructure(const ModifyRequest& request, const ReaderFeatures& features)
{
    std::vector<std::uint8_t> s;
    s.push_back(kKeypadTimeoutSeconds); // bTimerOut
    s.push_back(features.timeOut2 ? features.timeOut2 : kKeypadTimeoutSeconds);
    s.push_back(kFormatBytesAsciiLeft);
    s.push_back(kBlockOfEight);
    s.push_back(0x00); // bmPINLengthFormat: no length field
    s.push_back(request.offsetCurrent);
    s.push_back(request.offsetNew);
    PutLittleEndian(s, static_cast<std::uint32_t>(features.MinLength() << 8 | features.MaxLength()), 2);
    s.push_back(request.withCurrent ? 0x03 : 0x01); // bConfirmPIN: the current code asked for, and a confirmation
    // The OK key where the reader has one (or tells nothing), else what the reader offers.
    const std::uint8_t offered = features.entryValidationCondition;
    s.push_back(offered == 0 || (offered & kValidationKey) ? kValidationKey : offered);
    const int entries = request.withCurrent ? 3 : 2;
    s.push_back(features.HasDisplay() ? static_cast<std::uint8_t>(entries) : 0x00); // bNumberMessage
    PutLittleEndian(s, kLanguageRussian, 2);
    // Prompts: "enter the code", "enter the new code", "confirm the new code".
    if (request.withCurrent) {
        s.insert(s.end(), {0x00, 0x01, 0x02});
    } else {
        s.insert(s.end(), {0x01, 0x02, 0x00});
    }
    s.insert(s.end(), {0x00, 0x00, 0x00}); // bTeoPrologue
    PutLittleEndian(s, static_cast<std::uint32_t>(request.apdu.size()), 4);
    s.insert(s.end(), request.apdu.begin(), request.apdu.end());
    return s;
}

KeypadOutcome ClassifyKeypadAnswer(std::uint16_t sw)
{
    switch (sw) {
    case 0x6400: return KeypadOutcome::TimedOut;
    case 0x6401: return KeypadOutcome::Cancelled;
    case 0x6402: return KeypadOutcome::CodesDiffer;
    case 0x6403: return KeypadOutcome::LengthOutside;
    default: return (sw >> 8) == 0x90 ? KeypadOutcome::Done : KeypadOutcome::CardRefused;
    }
}

} // namespace pinpad
