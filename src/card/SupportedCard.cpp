/*
 * Turns code changes, unblocking, tries counters and model identification into token commands: the
 * base class holds the shared sequences, and the families supply their own selection, pad byte,
 * response key and identification. Commands built here sit in 256-byte buffers whose byte 0 is the
 * length; the answer replaces the command in the same buffer and is read back through
 * ResponseLength, RespByte and RespWord. The outcome is left in FLastResult and FLastSW, so a
 * caller looks at them before sending anything else. For codes typed on the reader, a template
 * goes to the reader in place of the code. The last part turns status words into messages for the
 * user.
 */
#include "card/SupportedCard.h"

#include "card/StatusWords.h"
#include "common/Hex.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

// Fills an APDU buffer (byte 0 the length) from a list of bytes.
void Build(std::uint8_t (&buf)[256], std::initializer_list<std::uint8_t> apdu)
{
    // One byte holds the length, so a command has at most 255 bytes.
    buf[0] = static_cast<std::uint8_t>(apdu.size());
    std::copy(apdu.begin(), apdu.end(), buf + 1);
}

// Continues a command begun by Build, which must have set byte 0: after a 5-byte header, 8 bytes
// land at buf[6] to buf[13] and the length becomes 13. The caller keeps the total within 255.
void Append(std::uint8_t (&buf)[256], const std::uint8_t* bytes, std::size_t count)
{
    std::memcpy(buf + 1 + buf[0], bytes, count);
    buf[0] = static_cast<std::uint8_t>(buf[0] + count);
}

// The code as 8 bytes: first 8 bytes of the code, then the pad byte.
void PutCode(std::uint8_t* dest, const std::string& code, std::uint8_t pad)
{
    // Padding comes first and the code is laid over it: "1234" with pad FF gives 31 32 33 34 FF FF
    // FF FF. Bytes of the code after the eighth are dropped.
    std::memset(dest, pad, 8);
    std::memcpy(dest, code.data(), std::min<std::size_t>(code.size(), 8));
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// TCardWithPin

TCardWithPin::TCardWithPin() = default;

// Setting FKnownFamily is what lets KeypadRequest hand out a template; an object of the plain base
// class gets none.
TCardWithPin::TCardWithPin(std::uint8_t padByte, std::uint8_t responseKeyRef)
    : FPadByte(padByte), FResponseKeyRef(responseKeyRef), FKnownFamily(true)
{
}

bool TCardWithPin::ConnectCard()
{
    std::uint8_t atr[64] = {};
    int atrLen = 0;
    FFeaturesAsked = false; // a new connection may be to another reader
    return Connect(atr, atrLen);
}

// The list is the whole command, header and Lc included. The one buffer serves both directions, so
// anything still needed from an earlier answer must be taken out before the next Send.
bool TCardWithPin::Send(std::initializer_list<std::uint8_t> apdu, std::uint8_t (&resp)[256])
{
    Build(resp, apdu);
    return Exchange(resp, resp);
}

int TCardWithPin::ResponseLength(const std::uint8_t (&resp)[256]) const
{
    // Only a transmission that delivered a status word leaves a response length in byte 0; otherwise the
    // buffer still holds (part of) the command.
    if (FLastResult != 0 && FLastResult != CARD_E_STATUS)
        return 0;
    // A refusal (CARD_E_STATUS) keeps its length too, so data that came with an error word can
    // still be read.
    return resp[0];
}

// Index 0 is the first answer byte, buf[1]. A byte beyond the answer reads as 0, so callers can
// test short answers without reading remains of the command.
std::uint8_t TCardWithPin::RespByte(const std::uint8_t (&resp)[256], int i) const
{
    return i < ResponseLength(resp) ? resp[1 + i] : 0;
}

// High byte first: 02 08 gives 520. A word whose second byte is missing keeps its high byte and
// gets 0 for the low one.
int TCardWithPin::RespWord(const std::uint8_t (&resp)[256], int i) const
{
    return RespByte(resp, i) << 8 | RespByte(resp, i + 1);
}

// The return value of the query is dropped: -1 stands for an unknown counter, and the cause is
// found in FLastResult, as the reader's status reading does.
int TCardWithPin::Tries(std::uint8_t reference)
{
    int tries = -1;
    GetTriesCounter(reference, tries);
    return tries;
}

// P1 08 selects by path from the master file, so the selection does not depend on which directory
// is current.
bool TCardWithPin::SelectDf42()
{
    std::uint8_t buf[256];
    return Send({0x00, 0xA4, 0x08, 0x00, 0x02, 0xDF, 0x42, 0x00}, buf);
}

bool TCardWithPin::SelectMasterFile()
{
    std::uint8_t buf[256];
    return Send({0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00, 0x00}, buf);
}

// Returns nothing: TCard742::SelectApplication learns whether the reset helped from the selection
// it repeats afterwards.
void TCardWithPin::ResetSessionState()
{
    std::uint8_t buf[256];
    Send({0x80, 0x7A, 0x01, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0, 0}, buf);
}

// The base class has no application to select and sends no command; success here lets shared
// callers go on.
bool TCardWithPin::SelectApplication() { return true; }

int TCardWithPin::GetPinTries() { return Tries(kPinRef); }

int TCardWithPin::GetPukTries() { return Tries(kPukRef); }

int TCardWithPin::GetResponseTries() { return Tries(FResponseKeyRef); }

bool TCardWithPin::ChangePin(const std::string& currentPin, const std::string& newPin)
{
    return ChangeReferenceData(
        kPinRef, reinterpret_cast<const std::uint8_t*>(currentPin.data()), static_cast<int>(currentPin.size()),
        reinterpret_cast<const std::uint8_t*>(newPin.data()), static_cast<int>(newPin.size()), FPadByte);
}

bool TCardWithPin::ChangePuk(const std::string& currentPuk, const std::string& newPuk)
{
    return ChangeReferenceData(
        kPukRef, reinterpret_cast<const std::uint8_t*>(currentPuk.data()), static_cast<int>(currentPuk.size()),
        reinterpret_cast<const std::uint8_t*>(newPuk.data()), static_cast<int>(newPuk.size()), FPadByte);
}

// The reference is the PUK's, although the code being set is the PIN. KeypadRequest makes the same
// choice for UnblockPin.
bool TCardWithPin::UnblockPin(const std::string& puk, const std::string& newPin)
{
    return UnblockReferenceData(kPukRef, reinterpret_cast<const std::uint8_t*>(puk.data()),
                                static_cast<int>(puk.size()), reinterpret_cast<const std::uint8_t*>(newPin.data()),
                                static_cast<int>(newPin.size()), FPadByte);
}

// The common first half of both unblockings by response: authenticate with the response, read the
// PIN's record, and derive the counter byte the set command must carry. The order matters, as the
// set command relies on the authentication. On false, counter is not written and the caller must
// not send the set command.
bool TCardWithPin::PrepareSetPin(const std::array<std::uint8_t, 8>& response, std::uint8_t& counter)
{
    std::uint8_t buf[256];
    const TWipeOnExit wipe(buf, sizeof buf);

    Build(buf, {0x00, 0x82, 0x00, FResponseKeyRef, 0x08});
    Append(buf, response.data(), response.size());
    if (!Exchange(buf, buf))
        return false;

    if (!Send({0x80, 0xF2, 0x80, kPinRef, 0x00}, buf))
        return false;
    // Byte 7 is the last one used, hence eight bytes. RespByte would turn a missing one into 0,
    // which could not be told from a real value.
    if (ResponseLength(buf) < 8) {
        // Without its counter byte the record gives no counter to restore; setting the PIN with an
        // invented one would write "not active" into the token.
        FLastResult = CARD_E_RESPONSE_LENGTH;
        // The read itself succeeded, so both fields are set by hand; otherwise the caller would
        // see false with no failure recorded.
        FLastSW = kSwMissingData;
        return false;
    }
    const std::uint8_t flags = RespByte(buf, 5);
    const std::uint8_t t = RespByte(buf, 7);
    // The maximum nibble copied into the remaining one: tries back to the maximum. FF (no limit) is not a
    // value the set command takes.
    counter = static_cast<std::uint8_t>((t & 0xF0) | (t >> 4));
    // With t = 31 (maximum 3, one try left) the counter becomes 33. Any t with F in the high
    // nibble, such as F5, becomes FF and is replaced by EE.
    if (counter == 0xFF)
        counter = 0xEE;

    // Done last, so that the master file is current when the caller sends its set command. The
    // outcome of this selection is not passed on; true means only that the counter is ready.
    if (flags & 0x10)
        SelectMasterFile();
    return true;
}

bool TCardWithPin::UnblockPinByResponse(const std::array<std::uint8_t, 8>& response, const std::string& newPin)
{
    std::uint8_t n = 0;
    if (!PrepareSetPin(response, n))
        return false;
    std::uint8_t buf[256];
    const TWipeOnExit wipe(buf, sizeof buf);
    // Lc 0A counts the ten data bytes: 05, the counter and the 8-byte code block appended below.
    // The whole command is 7 + 8 = 15 bytes.
    Build(buf, {0x80, 0xF4, 0x01, kPinRef, 0x0A, 0x05, n});
    std::uint8_t code[8];
    PutCode(code, newPin, FPadByte);
    Append(buf, code, sizeof code);
    // The code is already in buf, so this copy goes before the exchange, whatever the exchange
    // then brings.
    WipeBytes(code, sizeof code);
    return Exchange(buf, buf);
}

bool TCardWithPin::UnblockPinByResponseOnKeypad(const std::array<std::uint8_t, 8>& response)
{
    // Asked before the authentication: a keypad found missing afterwards would have spent the challenge.
    if (!KeypadAvailable()) {
        FLastSW = SW_NONE;
        FLastResult = pcsc::kEUnsupportedFeature;
        return false;
    }
    std::uint8_t n = 0;
    if (!PrepareSetPin(response, n))
        return false;
    pinpad::ModifyRequest request;
    request.apdu = {0x80, 0xF4, 0x01, kPinRef, 0x0A, 0x05, n};
    // Eight pad bytes hold the place of the new code; the reader writes the typed digits over
    // them.
    request.apdu.insert(request.apdu.end(), 8, FPadByte);
    request.withCurrent = false;
    // The data field starts with 05 and the counter, so the code block begins at offset 2 instead
    // of the default 8. Nothing is typed before the new code, because the response has already
    // authorised the change.
    request.offsetNew = 2;
    return ModifyOnKeypad(request);
}

// The base class keeps its data where its application is; TCard742 overrides this to go on to a
// separate data application.
bool TCardWithPin::SelectDataArea() { return SelectApplication(); }

// True with all values at -1 means "nothing to tell", not a failed query.
bool TCardWithPin::GetContainerInfo(int& version, int& size, int& capacity)
{
    version = -1;
    size = -1;
    capacity = -1;
    return true;
}

void TCardWithPin::GetModelName(std::string& name) { name = "<unknown>"; }

// Leaves version empty unless the reader's name contains "oken", which matches both "Token" and
// "token", and the query succeeds. Of the answer, only the last word is kept, without one leading
// zero: "FW 02.15 " gives "RX-742F v2.15".
void TCardWithPin::GetTokenVersion(std::string& version)
{
    version.clear();
    if (FReaderName.find("oken") == std::string::npos)
        return;
    std::uint8_t buf[256];
    if (!Send({0x80, 0x3F, 0x80, 0x01, 0x00}, buf))
        return;
    std::string text(reinterpret_cast<const char*>(buf + 1), static_cast<std::size_t>(ResponseLength(buf)));
    const auto isBlank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && isBlank(text.back()))
        text.pop_back();
    std::size_t first = 0;
    while (first < text.size() && isBlank(text[first]))
        ++first;
    text.erase(0, first);
    // Splits at spaces only, while the trimming above also removes control characters, such as
    // trailing zero bytes.
    if (const auto blank = text.rfind(' '); blank != std::string::npos)
        text.erase(0, blank + 1);
    if (!text.empty() && text[0] == '0')
        text.erase(0, 1);
    version = "RX-742F v" + Cp1251ToUtf8(text);
}

// ---------------------------------------------------------------------------------------------------------
// Codes typed on the reader's keypad

const pinpad::ReaderFeatures& TCardWithPin::ReaderFeatures()
{
    // Without a connection the remembered features are dropped, so those of a reader used earlier
    // cannot be taken for the next one's.
    if (!HasCardHandle()) {
        FReaderFeatures = {};
        FFeaturesAsked = false;
    } else if (!FFeaturesAsked) {
        FReaderFeatures = pinpad::Discover([this](std::uint32_t code, std::uint8_t* recv, std::uint32_t& recvLen) {
            return ControlReader(code, nullptr, 0, recv, recvLen);
        });
        // Set only after Discover returns, so an exception there leaves the question open for the
        // next call. A reader that offers nothing is remembered as well and not asked again during
        // this connection.
        FFeaturesAsked = true;
    }
    return FReaderFeatures;
}

// Builds the command for two 8-byte blocks, the current code at offset 0 and the new one at 8,
// hence Lc 10 (16 bytes). P1 and P2 tell the operations apart: 00 with the PIN's reference changes
// the PIN, 00 with the PUK's changes the PUK, and 01 with the PUK's sets a new PIN after the PUK
// is typed. Returns false, with request unchanged, for an unknown family.
bool TCardWithPin::KeypadRequest(TKeypadOperation operation, pinpad::ModifyRequest& request)
{
    if (!FKnownFamily)
        return false;
    const std::uint8_t p1 = operation == TKeypadOperation::UnblockPin ? 0x01 : 0x00;
    const std::uint8_t p2 = operation == TKeypadOperation::ChangePin ? kPinRef : kPukRef;
    request.apdu = {0x80, 0x24, p1, p2, 0x10};
    request.apdu.insert(request.apdu.end(), 16, FPadByte);
    request.withCurrent = true;
    request.offsetCurrent = 0;
    request.offsetNew = 8;
    return true;
}

// The reader is asked first, through ReaderFeatures, which also refreshes FReaderFeatures for
// ModifyOnKeypad. The ChangePin template then serves as the sample command for the protection
// check.
bool TCardWithPin::KeypadAvailable()
{
    pinpad::ModifyRequest request;
    if (!ReaderFeatures().KeypadModify() || !KeypadRequest(TKeypadOperation::ChangePin, request))
        return false;
    // A command the exchange would protect cannot be left to the reader: the codes would travel without it.
    std::uint8_t buffer[kApduBufferSize] = {static_cast<std::uint8_t>(request.apdu.size())};
    std::copy(request.apdu.begin(), request.apdu.end(), buffer + 1);
    return SmFlags(buffer) == 0;
}

bool TCardWithPin::ModifyOnKeypad(const pinpad::ModifyRequest& request)
{
    // Clears the word of an earlier command, so that a failure before the card answers is not
    // shown with an old status.
    FLastSW = SW_NONE;
    if (!KeypadAvailable()) {
        FLastResult = pcsc::kEUnsupportedFeature;
        return false;
    }
    // FReaderFeatures can be read directly because KeypadAvailable has just brought it up to date.
    const std::vector<std::uint8_t> structure = pinpad::BuildModifyStructure(request, FReaderFeatures);
    std::uint8_t answer[kApduBufferSize] = {};
    // Goes in as the room in answer and comes back as the number of bytes received.
    std::uint32_t length = sizeof answer;
    FLastResult = ControlReader(FReaderFeatures.modifyPinDirect, structure.data(),
                                static_cast<std::uint32_t>(structure.size()), answer, length);
    if (FLastResult != 0)
        return false;
    // Must precede the reading of the status word: with a length below 2, length - 2 would wrap
    // around and index outside the buffer.
    if (length < 2 || length > sizeof answer) {
        // A reader that took the request and answers nothing: no word tells what the card did.
        FLastResult = CARD_E_RESPONSE_LENGTH;
        return false;
    }
    // The status word is the last two bytes: an answer of 63 C2 gives 63C2, a wrong code with two
    // tries left.
    FLastSW = static_cast<std::uint16_t>(answer[length - 2] << 8 | answer[length - 1]);
    if (pinpad::ClassifyKeypadAnswer(FLastSW) == pinpad::KeypadOutcome::Done)
        return true;
    // Covers the reader's own words too, such as 6401 for Cancel; callers separate them from the
    // card's answers by classifying FLastSW.
    FLastResult = CARD_E_STATUS;
    return false;
}

// An unknown family is refused here, before the reader is asked anything, with the same result a
// missing keypad gives.
bool TCardWithPin::OnKeypad(TKeypadOperation operation)
{
    pinpad::ModifyRequest request;
    if (!KeypadRequest(operation, request)) {
        FLastSW = SW_NONE;
        FLastResult = pcsc::kEUnsupportedFeature;
        return false;
    }
    return ModifyOnKeypad(request);
}

bool TCardWithPin::ChangePinOnKeypad() { return OnKeypad(TKeypadOperation::ChangePin); }

bool TCardWithPin::ChangePukOnKeypad() { return OnKeypad(TKeypadOperation::ChangePuk); }

bool TCardWithPin::UnblockPinOnKeypad() { return OnKeypad(TKeypadOperation::UnblockPin); }

// ---------------------------------------------------------------------------------------------------------
// TCardKeyboxV2

TCardKeyboxV2::TCardKeyboxV2(bool padWithBlanks) : TCardWithPin(padWithBlanks ? 0x20 : 0x00, 0x11) {}

bool TCardKeyboxV2::SelectApplication() { return SelectDf42(); }

// The high byte of the attributes of file 0201 decides the version: 80 means 3, anything else 2.
// The container is that one file, so its size is also the capacity.
bool TCardKeyboxV2::GetContainerInfo(int& version, int& size, int& capacity)
{
    int fileSize = 0;
    int attr = 0;
    if (!SelectFile(0x0201, fileSize, attr)) {
        version = size = capacity = -1;
        return false;
    }
    version = (attr >> 8) == 0x80 ? 3 : 2;
    size = fileSize;
    capacity = fileSize;
    return true;
}

void TCardKeyboxV2::GetModelName(std::string& name)
{
    name = "581204.310-??";
    if (!SelectDf42())
        return;
    std::uint8_t buf[256];
    name = "581204.310-02";

    // The operating-system text decides, whatever status word came with it.
    Send({0x80, 0xF6, 0x00, 0x01, 0x00}, buf);
    const bool os10 = ResponseLength(buf) == 8 && std::memcmp(buf + 1, "TARVIK10", 8) == 0;

    // Only the success of these three selections counts; their answers are overwritten.
    const bool has0202 = Send({0x00, 0xA4, 0x00, 0x00, 0x02, 0x02, 0x02, 0x00}, buf);
    const bool has0203 = Send({0x00, 0xA4, 0x00, 0x00, 0x02, 0x02, 0x03, 0x00}, buf);
    const bool has0204 = Send({0x00, 0xA4, 0x00, 0x00, 0x02, 0x02, 0x04, 0x00}, buf);

    // Comes after the three probes because the size and the attribute search below read this
    // answer from buf.
    Send({0x00, 0xA4, 0x00, 0x00, 0x02, 0x02, 0x01, 0x00}, buf);
    int size0201 = 0;
    // Tag 80 with length 02 introduces the file size, expected right after the two bytes of the
    // outer header. In any other layout the size stays 0 and the file does not count as large.
    if (RespByte(buf, 2) == 0x80 && RespByte(buf, 3) == 0x02)
        size0201 = RespWord(buf, 4);
    bool attr86 = false;
    // Looks for the bytes 86 09 80 at any position instead of walking the tags. The bound i + 2
    // keeps all three inside the answer.
    for (int i = 0; i + 2 < ResponseLength(buf); ++i)
        if (buf[1 + i] == 0x86 && buf[2 + i] == 0x09 && buf[3 + i] == 0x80)
            attr86 = true;

    const bool large = !attr86 && !os10 && size0201 > 4;
    // Kilobytes rounded to the nearest, an exact half to the even neighbour.
    int kb = size0201 / 1000;
    // 12500 stays at 12 and 13500 becomes 14, while 12501 becomes 13. The rules below ask for kb >
    // 12, so 12500 bytes do not meet them.
    const int rest = size0201 % 1000;
    if (rest > 500 || (rest == 500 && (kb & 1)))
        ++kb;

    // P1 84 addresses the file by short identifier 4 and reads one byte at offset 8, so it does
    // not depend on 0201 being current. Only success matters.
    const bool rec = Send({0x00, 0xB0, 0x84, 0x08, 0x01}, buf);
    const bool ref8 = Send({0x80, 0xF2, 0x00, 0x08, 0x00}, buf);

    struct Rule {
        bool holds;
        const char* designation;
    };
    // Several rules can hold at once and the last one wins, so the order is part of the logic. A
    // large token with 0203, 0204 and 13 kB meets both "-10" and "-18" and is named "-18"; moving
    // "-18" up would lose it.
    const Rule rules[] = {
        {os10, "581204.310-01"},
        {os10 && has0202, "581204.310-kmcpassive"},
        {has0203 && !has0204, "581204.310-03"},
        {attr86 && rec, "581204.310-04"},
        {rec && large, "581204.310-06"},
        {!large && !attr86 && has0204 && !has0203, "581204.310-08"},
        {has0204 && large && !has0203, "581204.310-09"},
        {has0204 && large && has0203, "581204.310-10"},
        {!large && has0204 && has0203, "581204.310-11"},
        {rec && large && kb > 12, "581204.310-13"},
        {attr86 && rec && kb > 12 && !ref8, "581204.310-16"},
        {attr86 && rec && kb > 12 && ref8, "581204.310-17"},
        {has0204 && large && has0203 && kb > 12, "581204.310-18"},
    };
    for (const Rule& r : rules)
        if (r.holds)
            name = r.designation;
}

// ---------------------------------------------------------------------------------------------------------
// TCard615

TCard615::TCard615() : TCardWithPin(0x00, 0x17) {}

bool TCard615::SelectApplication() { return SelectDf42(); }

// Starts from a fixed name and adds what the token shows; a failed step leaves the name as built
// so far.
void TCard615::GetModelName(std::string& name)
{
    name = "581204.120-02";
    if (!SelectDf42())
        return;
    std::uint8_t buf[256];
    if (Send({0x80, 0xF2, 0x00, 0x20, 0x00}, buf) && RespByte(buf, 0) != 0xEE)
        name += " (inited)";
    if (!Send({0x00, 0xA4, 0x00, 0x00, 0x02, 0x02, 0x01, 0x00}, buf))
        return;
    // Raw buffer positions, one higher than RespByte's indices: answer bytes 2 to 5 must be 80 02
    // 00 84, a file size of 132 bytes. The length test keeps remains of the command from matching.
    if (ResponseLength(buf) >= 6 && buf[3] == 0x80 && buf[4] == 0x02 && buf[5] == 0x00 && buf[6] == 0x84)
        name += " patners";
}

// ---------------------------------------------------------------------------------------------------------
// TCard742

TCard742::TCard742() : TCard742(0x11) {}

// Lets TCardPay1 reuse the whole family with another response key reference; the pad byte FF is
// common to them.
TCard742::TCard742(std::uint8_t responseKeyRef) : TCardWithPin(0xFF, responseKeyRef) {}

bool TCard742::SelectApplication()
{
    if (SelectMasterFile())
        return true;
    // FLastSW has to be examined before the reset, which is a command of its own. Any other
    // refusal is final, and the selection is repeated only once.
    if (ClassifyStatusWord(FLastSW) != TSwKind::SmObjectsWrong)
        return false;
    // The token lost its session state: reset it and select again.
    ResetSessionState();
    return SelectMasterFile();
}

bool TCard742::SelectDataArea()
{
    // Called for its recovery of a lost session state; its result is dropped because the selection
    // of the data application decides.
    SelectApplication();
    return SelectAid(kAidData);
}

// P1 04 selects by application name. With the 5-byte header, the name may have at most 250 bytes
// to fit the length byte.
bool TCard742::SelectAid(std::span<const std::uint8_t> aid)
{
    std::uint8_t buf[256];
    Build(buf, {0x00, 0xA4, 0x04, 0x00, static_cast<std::uint8_t>(aid.size())});
    Append(buf, aid.data(), aid.size());
    return Exchange(buf, buf);
}

// Looks up an object by its 8-character name; the array's terminating zero is not sent. Lc 12 is
// 18 bytes: two zeros, the name and eight more zeros. On failure, first and second keep their
// values.
bool TCard742::FindObject(const char (&name)[9], int& first, int& second)
{
    std::uint8_t buf[256];
    Build(buf, {0x80, 0x30, 0x00, 0x00, 0x12, 0x00, 0x00});
    Append(buf, reinterpret_cast<const std::uint8_t*>(name), 8);
    const std::uint8_t zeros[8] = {};
    Append(buf, zeros, 8);
    if (!Exchange(buf, buf))
        return false;
    first = RespWord(buf, 0);
    second = RespWord(buf, 2);
    return true;
}

int TCard742::GetFreeMemory()
{
    std::uint8_t buf[256];
    if (!Send({0x80, 0x40, 0x00, 0x00, 0x04}, buf))
        return 0;
    // The first of the four answer bytes is left out and the other three form the number: 00 01 20
    // 00 gives 73728.
    return RespByte(buf, 1) << 16 | RespByte(buf, 2) << 8 | RespByte(buf, 3);
}

// The newer object name is tried first, so a token holding both counts as version 3. Capacity is
// the container's size plus the free memory: 20000 used and 12000 free give 32000. If the free
// memory cannot be read it counts as 0, and capacity equals size.
bool TCard742::GetContainerInfo(int& version, int& size, int& capacity)
{
    int found = 0;
    int second = 0;
    if (FindObject("ArcanaV3", found, second)) {
        version = 3;
    } else if (FindObject("TelmCtV2", found, second)) {
        version = 2;
    } else {
        version = -1;
        size = -1;
        return false;
    }
    size = found;
    capacity = GetFreeMemory() + found;
    return true;
}

// Tells models apart by the sizes of files in three applications, turned into the counts a, b and
// c. An application that cannot be selected leaves its count at 0. Here the first matching
// combination wins, unlike in TCardKeyboxV2::GetModelName.
void TCard742::GetModelName(std::string& name)
{
    name = "583317.250-01";
    std::uint8_t buf[256];
    SelectAid(kAidRsa);
    // "-01" stays when the selection succeeds but the record query after it fails; in the other
    // cases the files are measured.
    if (Send({0x00, 0xA4, 0x08, 0x00, 0x00}, buf) && !Send({0x80, 0xF2, 0x00, 0x05, 0x00}, buf))
        return;

    // A selection or read that answers fewer bytes than looked at counts as 0 (RespByte).
    int a = 0, b = 0, c = 0;
    bool v5or8 = false, v8plus = false;
    if (SelectAid(kAidRsa)) {
        Send({0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x08}, buf);
        // Whole units of 260 bytes: a size of 2080 gives 8.
        a = RespWord(buf, 4) / 260;
    }
    if (SelectAid(kAidDstu)) {
        Send({0x00, 0xB0, 0x84, 0x00, 0x04}, buf);
        // Taken out of buf at once, since the next Send overwrites it. A value of 08 sets both
        // flags below.
        const std::uint8_t t = RespByte(buf, 0);
        v5or8 = t == 0x05 || t == 0x08;
        v8plus = t >= 0x08;
        Send({0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x08}, buf);
        b = RespWord(buf, 4) / 512;
    }
    if (SelectAid(kAidData)) {
        Send({0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x17}, buf);
        // Rounds to the nearest kilobyte, where the two divisions above round down: 10000 gives
        // 10, and so does 10240.
        c = (RespWord(buf, 4) + 512) / 1024;
    }

    name = "583317.250-??";
    if (a == 8 && b == 6 && c == 10)
        name = "583317.250-03";
    else if (a == 4 && b == 4 && c == 18)
        name = "583317.250-04";
    else if (a == 5 && b == 4 && c == 17)
        name = "583317.250-05";
    else if (a == 8 && b == 6 && c == 11 && v5or8)
        name = "583317.250-06";
    else if (a == 6 && b == 6 && v8plus)
        name = "583317.250-06 (v2)";
}

TCardFlash1::TCardFlash1() = default;

TCardPay1::TCardPay1() : TCard742(0x08) {}

// ---------------------------------------------------------------------------------------------------------
// TCard742m

TCard742m::TCard742m() : TCardWithPin(0xFF, 0x11) {}

bool TCard742m::SelectApplication()
{
    std::uint8_t buf[256];
    // The length byte says 7 although 8 bytes follow: the token expects the command exactly so.
    if (!Send({0x00, 0xA4, 0x04, 0x00, 0x07, 0xFA, 0x51, 0x52, 0x54, 0x44, 0x53, 0x32, 0x44}, buf))
        return false;
    // A first answer byte of 02 calls for a reset of the session state. The selection counts as
    // successful either way.
    if (RespByte(buf, 0) == 0x02)
        ResetSessionState();
    return true;
}

// Reports that there is no container information and leaves capacity as the caller had it, so the
// return value must be checked first.
bool TCard742m::GetContainerInfo(int& version, int& size, int& /*capacity*/)
{
    version = -1;
    size = -1;
    return false;
}

void TCard742m::GetModelName(std::string& name) { name = "583317.250-1?"; }

// ---------------------------------------------------------------------------------------------------------
// Result messages

namespace {

// Upper case of the first character; covers ASCII, Latin-1 and Cyrillic, the letters our names use.
std::string UpperFirst(const std::string& s)
{
    if (s.empty())
        return s;
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80)
        return static_cast<char>(b0 >= 'a' && b0 <= 'z' ? b0 - 0x20 : b0) + s.substr(1);
    // Only two-byte UTF-8 sequences are handled; longer ones and a lone lead byte come back
    // unchanged.
    if ((b0 & 0xE0) != 0xC0 || s.size() < 2)
        return s;
    const std::uint32_t cp = (b0 & 0x1Fu) << 6 | (static_cast<unsigned char>(s[1]) & 0x3Fu);
    std::uint32_t up = cp;
    // Lower case lies 20 above upper case in these ranges: D0 BF (U+043F) becomes D0 9F (U+041F).
    // F7 is the division sign, and FF is left out because its capital is not 20 below it. The
    // results stay below U+0800, so two bytes are enough.
    if ((cp >= 0xE0 && cp <= 0xFE && cp != 0xF7) || (cp >= 0x0430 && cp <= 0x044F))
        up = cp - 0x20;
    else if (cp >= 0x0450 && cp <= 0x045F)
        up = cp - 0x50;
    else if (cp == 0x0491)
        up = 0x0490;
    std::string out;
    out += static_cast<char>(0xC0 | (up >> 6));
    out += static_cast<char>(0x80 | (up & 0x3F));
    return out + s.substr(2);
}

// Replaces a single placeholder in one pass, so a "%1" inside the name itself is left as it is.
std::string ReplaceFirst(std::string text, const std::string& name)
{
    if (const auto p = text.find("%1"); p != std::string::npos)
        text.replace(p, 2, name);
    return text;
}

} // namespace

// An empty name is replaced by a general wording, capitalised where it opens the sentence. For
// 63C2 the text ends with 2 tries left, while 63CF gets no count. Kinds without a case of their
// own, Success among them, end in the default text with the word in hexadecimal, so callers pass
// failures only.
std::string CardResultMessage(std::uint32_t status, const std::string& name)
{
    const TSwKind kind = ClassifyStatusWord(status);
    switch (kind) {
    case TSwKind::NoAnswer: return "Ошибка работы с картой, проблема подключения";
    case TSwKind::DataNotFound: return "Требуемые данные не найдены";
    case TSwKind::Blocked: return ReplaceFirst("%1 блокирован", UpperFirst(name.empty() ? "Ключ или ПИН-код" : name));
    case TSwKind::WrongCode:
    case TSwKind::WrongCodeUncounted: {
        const std::string text = kind == TSwKind::WrongCodeUncounted
                                     ? "Неправильный %1"
                                     : "Неправильный %1. Осталось попыток - " + std::to_string(TriesLeftOf(status));
        return ReplaceFirst(text, name.empty() ? "ключ или ПИН-код" : name);
    }
    default: return "Ошибка работы с картой " + HexValue(status, 4);
    }
}

std::string SafeEntryName(const std::string& part)
{
    // Percent-escaping keeps every byte recoverable for the support service while no byte can act as a
    // path separator, a drive, a parent folder or a name Windows refuses on extraction.
    static constexpr std::string_view kEscaped = "%\\/:*?\"<>|";
    std::string out;
    out.reserve(part.size());
    for (std::size_t i = 0; i < part.size(); ++i) {
        // Unsigned, so that bytes from 80 up compare as large values; each byte of a UTF-8 letter
        // is then escaped separately.
        const auto c = static_cast<unsigned char>(part[i]);
        // A dot is escaped when another follows, so in "a..b" the first is escaped and the second
        // stays. This breaks up each run of dots while single ones, as before an extension, remain
        // readable.
        const bool parentDots = c == '.' && i + 1 < part.size() && part[i + 1] == '.';
        if (c < 0x20 || c >= 0x7F || kEscaped.find(static_cast<char>(c)) != std::string_view::npos || parentDots)
            out += "%" + HexValue(c, 2);
        else
            out += static_cast<char>(c);
    }
    return out;
}
