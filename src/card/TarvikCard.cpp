#include "card/TarvikCard.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "card/StatusWords.h"
#include "card/Wipe.h"
#include "common/Hex.h"

using namespace pcsc;

namespace {

constexpr std::size_t kRecvLimit = 254; // data + SW1 SW2 per transmission
// pcsc-lite lists at most 16 readers of at most 128 bytes each: a larger claimed size is no list.
constexpr std::uint32_t kMaxReaderListSize = 64 * 1024;

std::uint32_t SystemTickCount()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);
}

// getrandom may deliver fewer bytes than asked or be interrupted by a signal; the loop goes on
// from where it stopped until the buffer is full.
void SystemRandomBytes(std::uint8_t* out, std::size_t count)
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = getrandom(out + done, count - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // Without the kernel's source the bytes would be predictable: better to stop here.
            std::perror("getrandom");
            std::abort();
        }
    }
}

cardsys::TickCountFn g_tickCount = SystemTickCount;
cardsys::RandomBytesFn g_randomBytes = SystemRandomBytes;

// Copies Count response data bytes of Buf into Dest; bytes the response did not carry read as zero.
void CopyResponseData(const std::uint8_t* buf, std::uint8_t* dest, int count)
{
    // With 3 bytes in the response and count 8, three are copied and five set to zero. A count of
    // zero or less writes nothing.
    const int have = std::min<int>(buf[0], count);
    if (have > 0)
        std::memcpy(dest, buf + 1, static_cast<std::size_t>(have));
    if (count > have)
        std::memset(dest + std::max(have, 0), 0, static_cast<std::size_t>(count - std::max(have, 0)));
}

// Texts of the two system error codes the exchange reports itself.
const char* SystemErrorText(std::uint32_t code)
{
    switch (code) {
    case ERROR_CRC: return "Data error (cyclic redundancy check).";
    case ERROR_GEN_FAILURE: return "A device attached to the system is not functioning.";
    default: return nullptr;
    }
}

} // namespace

namespace cardsys {
std::uint32_t TickCount() { return g_tickCount(); }
void RandomBytes(std::uint8_t* out, std::size_t count) { g_randomBytes(out, count); }
TickCountFn SetTickCount(TickCountFn fn) { return std::exchange(g_tickCount, fn ? fn : SystemTickCount); }
RandomBytesFn SetRandomBytes(RandomBytesFn fn) { return std::exchange(g_randomBytes, fn ? fn : SystemRandomBytes); }
} // namespace cardsys

// ---- Reader session ---------------------------------------------------------------------------------

TTarvikCard::TTarvikCard() : TTarvikCard(pcsc::Provider()) {}

TTarvikCard::TTarvikCard(IPcsc& pcsc) : FPcsc(&pcsc)
{
    Context ctx = 0;
    FServiceAnswer = Pcsc().EstablishContext(kScopeUser, ctx);
    if (FServiceAnswer == kSuccess)
        FContext = ctx;
}

// Takes over reader, settings, session and open connection, so the counter in FSession goes on
// without a new session. A null source yields an unconnected object on the default provider, with
// no context established.
TTarvikCard::TTarvikCard(std::unique_ptr<TTarvikCard> source) : FPcsc(source ? source->FPcsc : &pcsc::Provider())
{
    if (!source)
        return;
    FReaderName = std::move(source->FReaderName);
    FProtocol = source->FProtocol;
    FExclusive = source->FExclusive;
    FRaiseOnError = source->FRaiseOnError;
    FReadChunk = source->FReadChunk;
    std::memcpy(FSession, source->FSession, sizeof FSession);
    // The connection now belongs to this object: Source's destruction must not close it.
    FContext = std::exchange(source->FContext, 0);
    FCardHandle = std::exchange(source->FCardHandle, 0);
    // Must come after the handles are set to zero: the old object's destructor then finds nothing
    // to close and just wipes its copy of the session.
    source.reset();
}

std::unique_ptr<TTarvikCard> TTarvikCard::CreateFrom(std::unique_ptr<TTarvikCard> source)
{
    return std::make_unique<TTarvikCard>(std::move(source));
}

TTarvikCard::~TTarvikCard()
{
    if (FCardHandle != 0)
        Disconnect();
    if (FContext != 0)
        Pcsc().ReleaseContext(FContext);
    WipeBytes(FSession, sizeof FSession);
}

std::vector<std::string> TTarvikCard::ListedReaders()
{
    std::uint32_t size = 0;
    const Result listed = Pcsc().ListReaders(FContext, nullptr, size);
    if (FContext != 0)
        FServiceAnswer = listed; // without a context, its refusal is the answer
    if (listed != kSuccess || size == 0 || size > kMaxReaderListSize)
        return {};
    // Zero-filled with two spare bytes: an unwritten or unterminated list still ends in an empty name.
    std::vector<char> list(static_cast<std::size_t>(size) + 2, '\0');
    std::uint32_t len = size;
    Pcsc().ListReaders(FContext, list.data(), len); // a list that changed in between reads as empty
    std::vector<std::string> names;
    for (std::size_t pos = 0; pos < size && list[pos] != '\0';) {
        names.emplace_back(&list[pos]);
        pos += names.back().size() + 1;
    }
    return names;
}

// Index counts from 1 over the readers that qualify. With an empty reader A and a card in B, index
// 1 is B when OnlyWithCard is set and A otherwise. Past the end the result is an empty string. The
// readers are listed anew on each call, so an index can shift between calls.
std::string TTarvikCard::GetReaderName(bool OnlyWithCard, int Index)
{
    if (Index == 0)
        return "<None>";
    int count = 0;
    for (const std::string& name : ListedReaders()) {
        Result result = kSuccess;
        std::uint32_t state = 0;
        if (OnlyWithCard) {
            ReaderState rs;
            rs.reader = name;
            rs.currentState = kStateUnaware;
            result = Pcsc().GetStatusChange(FContext, 0, &rs, 1);
            state = rs.eventState;
            // A stopped service still lists its readers: take them all as holding a token.
            if (result == kENoService) {
                result = kSuccess;
                state = 0;
            }
        }
        const bool counts = result == kSuccess && !(state & kStateUnknown) && (!OnlyWithCard || !(state & kStateEmpty));
        if (counts && ++count == Index)
            return name;
    }
    return {};
}

std::vector<std::string> TTarvikCard::ReaderNames()
{
    // One listing: names taken from two would skip or repeat a reader that came or went in between.
    std::vector<std::string> names = ListedReaders();
    if (names.size() > static_cast<std::size_t>(kMaxReaders))
        names.resize(kMaxReaders);
    return names;
}

// Needs no card connection. Atr must have room for kReaderAtrSize bytes; a longer ATR is reported
// through AtrLen alone and Atr stays untouched.
bool TTarvikCard::GetReaderAtr(const std::string& Reader, std::uint8_t* Atr, int& AtrLen)
{
    AtrLen = 0;
    ReaderState rs;
    rs.reader = Reader;
    rs.currentState = kStateUnaware;
    if (Pcsc().GetStatusChange(FContext, 0, &rs, 1) != kSuccess || !(rs.eventState & kStatePresent))
        return false;
    // The record holds no more than its buffer: a larger claimed length (up to 4 GB) would turn negative.
    AtrLen = static_cast<int>(std::min<std::size_t>(rs.atrLen, sizeof rs.atr));
    if (rs.atrLen > 0 && rs.atrLen <= kReaderAtrSize && rs.atrLen <= sizeof rs.atr)
        std::memcpy(Atr, rs.atr, rs.atrLen);
    return true;
}

void TTarvikCard::SetReader(const std::string& Name)
{
    if (!FReaderName.empty())
        Disconnect();
    FReaderName = Name;
}

bool TTarvikCard::Connect(std::uint8_t* Atr, int& AtrLen)
{
    AtrLen = 0;
    if (FReaderName.empty())
        return false;
    const std::uint32_t share = FExclusive ? kShareExclusive : kShareShared;
    if (FCardHandle != 0)
        Disconnect();
    FTransactionDepth = 0;
    Handle handle = 0;
    std::uint32_t protocol = 0;
    if (!MayCall(ICardWatch::TWait::Service)) {
        FLastResult = kECancelled;
        return false;
    }
    FLastResult = Pcsc().Connect(FContext, FReaderName, share, kProtocolT0OrT1, handle, protocol);
    CallReturned();
    if (FLastResult != kSuccess)
        return false;
    FCardHandle = handle;
    FProtocol = protocol;
    // The status query gives the ATR only. Its protocol comes, in pcsc-lite's client, from the process's
    // one copy of the reader states, which another thread's wait for reader events can have overwritten
    // with one from before this connection (protocol undefined): the connection's own answer stands.
    std::uint32_t len = kConnectAtrSize;
    std::uint32_t shownProtocol = 0;
    FLastResult = Pcsc().Status(FCardHandle, Atr, len, shownProtocol);
    if (FLastResult != kSuccess)
        return false;
    AtrLen = static_cast<int>(std::min<std::uint32_t>(len, kConnectAtrSize));
    return true;
}

bool TTarvikCard::Disconnect()
{
    if (FTransactionDepth > 0)
        EndTransaction();
    // An exclusive holder powers the card down, while a sharing one leaves its state for the other
    // applications. The handle is forgotten whatever the service answers.
    if (FCardHandle != 0)
        Pcsc().Disconnect(FCardHandle, FExclusive ? kUnpowerCard : kLeaveCard);
    FCardHandle = 0;
    return true;
}

bool TTarvikCard::Reconnect()
{
    // Always shared, also for an exclusive object: the reset came from a sharing application.
    std::uint32_t protocol = 0;
    if (!MayCall(ICardWatch::TWait::Service)) {
        FLastResult = kECancelled;
        return false;
    }
    FLastResult = Pcsc().Reconnect(FCardHandle, kShareShared, kProtocolT0OrT1, kLeaveCard, protocol);
    CallReturned();
    if (FLastResult != kSuccess)
        return false;
    FProtocol = protocol;
    return true;
}

bool TTarvikCard::BeginTransaction()
{
    const auto begin = [this] {
        if (!MayCall(ICardWatch::TWait::Service)) {
            FLastResult = kECancelled;
            return;
        }
        FLastResult = Pcsc().BeginTransaction(FCardHandle);
        CallReturned();
    };
    begin();
    // Another application reset the token: take the new power-up and try again. Bounded, so that a
    // token reset over and over cannot hang the caller.
    for (int resets = 0; FLastResult == kWResetCard && resets < kMaxResetReconnects; ++resets) {
        if (Reconnect())
            begin();
    }
    FRetryAfterReset = true;
    if (FLastResult != kSuccess)
        return false;
    ++FTransactionDepth;
    return true;
}

bool TTarvikCard::EndTransaction()
{
    if (Pcsc().EndTransaction(FCardHandle, kLeaveCard) == kSuccess)
        --FTransactionDepth;
    return true;
}

bool TTarvikCard::IsCardConnected()
{
    if (FCardHandle == 0)
        return false;
    std::uint8_t atr[kConnectAtrSize];
    std::uint32_t len = sizeof atr;
    std::uint32_t protocol = 0;
    FLastResult = Pcsc().Status(FCardHandle, atr, len, protocol);
    return FLastResult == kSuccess;
}

bool TTarvikCard::GetCardAtr(std::uint8_t* Atr, std::uint32_t& AtrLen)
{
    const std::uint32_t room = AtrLen;
    AtrLen = 0;
    if (FCardHandle == 0)
        return false;
    std::uint32_t len = room;
    std::uint32_t protocol = 0;
    if (Pcsc().Status(FCardHandle, Atr, len, protocol) != kSuccess || len > room)
        return false;
    AtrLen = len;
    return true;
}

pcsc::Result TTarvikCard::ControlReader(std::uint32_t Code, const std::uint8_t* Send, std::uint32_t SendLen,
                                        std::uint8_t* Recv, std::uint32_t& RecvLen)
{
    if (FCardHandle == 0) {
        RecvLen = 0;
        return kEInvalidHandle;
    }
    // The reader's queries carry nothing; a control code with data is a code entry handed to its keypad.
    const bool entry = SendLen > 0;
    if (!MayCall(entry ? ICardWatch::TWait::Keypad : ICardWatch::TWait::Token, entry)) {
        RecvLen = 0;
        return kECancelled;
    }
    const Result result = Pcsc().Control(FCardHandle, Code, Send, SendLen, Recv, RecvLen);
    CallReturned();
    return result;
}

bool TTarvikCard::MayCall(ICardWatch::TWait what, bool entry)
{
    if (!FWatch)
        return true;
    if (!FWatch->MaySend(entry))
        return false;
    FWatch->Waits(what);
    return true;
}

void TTarvikCard::CallReturned()
{
    if (FWatch)
        FWatch->Waits(ICardWatch::TWait::Nothing);
}

std::uint32_t TTarvikCard::GetReaderVersion()
{
    // The buffer starts with the unknown marker, so bytes that a short attribute does not fill
    // keep the marker's value.
    std::uint32_t value = kReaderVersionUnknown;
    std::uint8_t buf[4];
    std::memcpy(buf, &value, sizeof buf);
    std::uint32_t len = sizeof buf;
    if (Pcsc().GetAttrib(FCardHandle, kAttrVendorIfdVersion, buf, len) == kSuccess)
        std::memcpy(&value, buf, sizeof value);
    return value;
}

// ---- APDU exchange ----------------------------------------------------------------------------------

bool TTarvikCard::TransmitRaw(const std::uint8_t* Cmd, std::uint8_t* Resp, std::uint8_t Flags)
{
    // Private copy: Cmd may be Resp, and the MAC grows the command. Spare bytes for the trailing Le.
    std::uint8_t c[kApduBufferSize + 8] = {};
    std::memcpy(c, Cmd, static_cast<std::size_t>(Cmd[0]) + 1);
    const TWipeOnExit wipeCopy(c, sizeof c);
    if (!MayCall(ICardWatch::TWait::Token)) {
        FLastSW = SW_NONE;
        FLastResult = kECancelled;
        return false;
    }

    if (Flags & smCommandMac) {
        if (c[0] == 5) {
            c[0] = 11;
            c[6] = c[5];
            c[5] = 5;
            c[11] = 0;
            SmMac(FSession, &c[1], 6, &c[7]);
        } else {
            if (c[0] + 4 > 255 || c[5] + 4 > 255) {
                FLastSW = SW_NONE;
                FLastResult = kEInvalidParameter;
                return false;
            }
            c[0] = static_cast<std::uint8_t>(c[0] + 4);
            c[5] = static_cast<std::uint8_t>(c[5] + 4);
            const int lc = c[5];
            SmMac(FSession, &c[1], lc + 1, &c[lc + 2]);
            c[lc + 6] = 0;
            if (Flags & smCommandEncrypted)
                SmEncrypt(FSession, &c[6], lc - 4);
        }
    }

    FLastSW = SW_NONE;
    std::uint32_t received = kRecvLimit;
    FLastResult = Pcsc().Transmit(FCardHandle, FProtocol, &c[1], c[0], &Resp[1], received);
    CallReturned();
    if (FLastResult != kSuccess)
        return false;
    if (received < 2 || received > 255) {
        FLastResult = CARD_E_RESPONSE_LENGTH;
        return false;
    }

    // The counter follows every response of valid length, whatever its status word.
    const auto counter = static_cast<std::uint16_t>(((FSession[0] << 8) | FSession[1]) + 2);
    FSession[0] = static_cast<std::uint8_t>(counter >> 8);
    FSession[1] = static_cast<std::uint8_t>(counter);

    Resp[0] = static_cast<std::uint8_t>(received - 2);
    FLastSW = static_cast<std::uint16_t>((Resp[received - 1] << 8) | Resp[received]);
    if (ClassifyStatusWord(FLastSW) != TSwKind::Success) {
        FLastResult = CARD_E_STATUS;
        return false;
    }
    if (Resp[0] == 0)
        return true;
    if ((Flags & smResponseMac) && Resp[0] < 5) {
        FLastSW = SW_SM_SHORT;
        FLastResult = ERROR_GEN_FAILURE;
        return false;
    }

    // The response is protected with the counter of the command plus one.
    std::uint8_t s[sizeof FSession];
    std::memcpy(s, FSession, sizeof s);
    const auto respCounter = static_cast<std::uint16_t>(counter - 1);
    s[0] = static_cast<std::uint8_t>(respCounter >> 8);
    s[1] = static_cast<std::uint8_t>(respCounter);

    if (Flags & smResponseEncrypted)
        SmDecrypt(s, &Resp[1], (Flags & smResponseMac) ? Resp[0] - 4 : Resp[0]);
    if (Flags & smResponseMac) {
        std::uint8_t mac[4];
        const int dataLen = Resp[0] - 4;
        SmMac(s, &Resp[1], dataLen, mac);
        if (std::memcmp(mac, &Resp[1 + dataLen], 4) != 0) {
            FLastSW = SW_SM_MAC;
            FLastResult = ERROR_CRC;
            return false;
        }
        Resp[0] = static_cast<std::uint8_t>(dataLen);
    }
    return true;
}

// Runs one command with at most one repeat after a card reset and one after a secure-messaging
// refusal. The kept command is unprotected, so TransmitRaw protects each repeat anew with the
// counter then in force.
bool TTarvikCard::Exchange(const std::uint8_t* Cmd, std::uint8_t* Resp)
{
    const std::uint8_t flags = SmFlags(Cmd);
    // The whole command is kept for the retries: Cmd may be Resp, which the failed attempt overwrote.
    std::uint8_t command[kApduBufferSize] = {};
    std::memcpy(command, Cmd, static_cast<std::size_t>(Cmd[0]) + 1);
    const TWipeOnExit wipeCopy(command, sizeof command);

    bool ok = TransmitRaw(command, Resp, flags);
    if (!ok && FRetryAfterReset && FLastResult == kWResetCard) {
        const bool reconnected = Reconnect();
        std::memcpy(Resp, command, 6);
        if (reconnected)
            ok = TransmitRaw(command, Resp, flags);
    }
    // The reset allowance covers one exchange. A reset later in the transaction is reported as a
    // failure, since state set up by earlier commands is gone.
    FRetryAfterReset = false;

    const TSwKind kind = ClassifyStatusWord(FLastSW);
    // The card refused the secure-messaging objects, so a new session is started and the command
    // sent once more. A second refusal is final: nothing loops back here.
    if (!ok && flags != 0 && (kind == TSwKind::SmObjectsMissing || kind == TSwKind::SmObjectsWrong)) {
        std::uint8_t random[4];
        cardsys::RandomBytes(random, sizeof random);
        const auto tick = static_cast<std::uint8_t>(cardsys::TickCount());
        for (auto& b : random)
            b = static_cast<std::uint8_t>(b ^ tick);
        const bool restarted = RestartSecureSession(random);
        WipeBytes(random, sizeof random);
        if (!restarted)
            return false;
        std::memcpy(Resp, command, 6);
        ok = TransmitRaw(command, Resp, flags);
    }

    if (!ok && FRaiseOnError)
        throw ECardError(GetErrorText());
    return ok;
}

bool TTarvikCard::RestartSecureSession(const std::uint8_t* Random)
{
    // FSession bytes 0 and 1 are the counter, 2 and 3 come from the token with it, and 4 to 7 are
    // this random.
    std::memcpy(&FSession[4], Random, 4);
    std::uint8_t buf[kApduBufferSize] = {10,        0x80,      0x80,      0x00,      0x00, 0x04,
                                         Random[0], Random[1], Random[2], Random[3], 0x00};
    // Goes through TransmitRaw with no flags, not Exchange, so a refusal cannot start another
    // restart. The step of 2 that TransmitRaw adds to the counter is overwritten just below.
    const bool ok = TransmitRaw(buf, buf, 0);
    // The token's new counter and its two bytes; a failed or short answer leaves zeros.
    if (ok)
        CopyResponseData(buf, FSession, 4);
    else
        std::memset(FSession, 0, 4);
    return ok;
}

std::string TTarvikCard::GetErrorText() const
{
    if (FLastResult == kSuccess)
        return "Ok";
    if (FLastResult == CARD_E_STATUS) {
        const TSwKind kind = ClassifyStatusWord(FLastSW);
        if (kind == TSwKind::Blocked)
            return "Card blocked";
        if (IsWrongCodeKind(kind))
            return "Invalid password. Attempts left - " + std::to_string(TriesLeftOf(FLastSW));
        return "Card Error " + HexValue(FLastSW, 4);
    }
    std::string text;
    if (const char* own = SystemErrorText(FLastResult))
        text = own;
    else
        text = pcsc::LibraryErrorText(FLastResult);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    if (text.size() > 254)
        text.resize(254);
    if (!text.empty())
        return text;
    return "Error " + HexValue(FLastResult, 8);
}

// ---- Card command set -------------------------------------------------------------------------------

bool TTarvikCard::SelectFile(std::uint16_t FileId, int& Size, int& Attr)
{
    // These defaults remain when the answer holds no size element; the method then still returns
    // true, with Size 0.
    Size = 0;
    Attr = 0x0505;
    std::uint8_t b[kApduBufferSize] = {
        8,   0x00, 0xA4, 0x00, 0x00, 0x02, static_cast<std::uint8_t>(FileId >> 8), static_cast<std::uint8_t>(FileId),
        0x00};
    if (!Exchange(b, b))
        return false;
    // A plain byte search, not a TLV walk: the tokens put the size element where they like.
    const int n = b[0];
    const std::uint8_t* data = b + 1;
    auto at = [&](int i) -> int { return i < n ? data[i] : 0; };
    // In 6F 08 80 02 01 00 86 02 80 00 the match is at p = 2: Size is 0x0100 = 256, and the 0x86
    // at p + 4 gives Attr 0x8000. The first match ends the search.
    for (int p = 0; p + 1 < n; ++p) {
        if (data[p] != 0x80 || data[p + 1] != 0x02)
            continue;
        if (p + 3 >= n) // the element is cut off by the end of the data: no size
            return true;
        Size = data[p + 2] * 256 + data[p + 3];
        if (at(p + 4) == 0x86)
            Attr = at(p + 6) * 256 + at(p + 7);
        return true;
    }
    return true;
}

bool TTarvikCard::SelectFile(std::uint16_t FileId, int& Size)
{
    int attr = 0;
    return SelectFile(FileId, Size, attr);
}

// FileId 0 means the current file. A short answer is zero-filled and counts as read; a refusal
// part-way leaves the earlier chunks in Dest.
bool TTarvikCard::ReadBinary(std::uint16_t FileId, int Offset, std::uint8_t* Dest, int Count)
{
    DetectReadChunk();
    // A short file identifier has five bits and leaves a single byte for the offset. File 5 at
    // offset 16 goes out as P1 0x85, P2 0x10; file 4 at offset 300 is selected first and read with
    // P1 0x01, P2 0x2C.
    if ((FileId != 0 && Offset > 255) || FileId > 31) {
        int size = 0;
        if (!SelectFile(FileId, size))
            return false;
        FileId = 0;
    }
    while (Count > 0) {
        const int n = std::min(Count, static_cast<int>(FReadChunk));
        const auto p1 = static_cast<std::uint8_t>(FileId != 0 ? 0x80 + FileId : (Offset >> 8) & 0xFF);
        std::uint8_t b[kApduBufferSize] = {
            5, 0x00, 0xB0, p1, static_cast<std::uint8_t>(Offset & 0xFF), static_cast<std::uint8_t>(n)};
        if (!Exchange(b, b))
            return false;
        CopyResponseData(b, Dest, n);
        FileId = 0; // the read by short identifier made the file current
        Offset += n;
        Dest += n;
        Count -= n;
    }
    return true;
}

// Works out the read size from what card and reader can carry in one block, once; later calls find
// FReadChunk set.
void TTarvikCard::DetectReadChunk()
{
    if (FReadChunk > 0)
        return;
    auto readAttr = [this](std::uint32_t id, std::uint32_t& value) {
        std::uint8_t buf[4] = {};
        std::uint32_t len = sizeof buf;
        value = 0;
        if (Pcsc().GetAttrib(FCardHandle, id, buf, len) != kSuccess)
            return false;
        std::memcpy(&value, buf, sizeof value);
        return true;
    };
    std::uint32_t value = 0;
    std::uint32_t limit = 254;
    if (!readAttr(kAttrCurrentIfsc, value)) {
        FReadChunk = 96;
        return;
    }
    limit = std::min<std::uint32_t>(limit, value == 0 ? 96 : value);
    if (!readAttr(kAttrMaxIfsd, value)) {
        FReadChunk = 96;
        return;
    }
    limit = std::min(limit, value);
    if (limit > 128 && readAttr(kAttrVendorIfdVersion, value) && (value == 0x00120000 || value == 0x00130000))
        limit = 128; // these reader versions cannot carry more in one block
    // Room for the header and status word, rounded down to 16. A limit this small cannot hold a
    // worthwhile chunk: take the chunk that every reader carries.
    if (limit < 39) {
        FReadChunk = 96;
        return;
    }
    // Limit 254 gives 247, rounded to 240; limit 128 gives 112; the smallest accepted limit, 39,
    // gives 32.
    FReadChunk = static_cast<std::int32_t>((limit - 7) & 0xF0);
}

// Sends two 8-byte fields, old code then new, each filled up with Pad: with Pad 0xFF the ASCII
// code 1234 becomes 31 32 33 34 FF FF FF FF. Longer codes are cut to 8 bytes, and a null one is
// sent as padding alone.
bool TTarvikCard::ChangeReferenceData(int Reference, const std::uint8_t* Old, int OldLen, const std::uint8_t* New,
                                      int NewLen, std::uint8_t Pad)
{
    OldLen = std::min(OldLen, 8);
    NewLen = std::min(NewLen, 8);
    std::uint8_t b[kApduBufferSize] = {21,
                                       0x80,
                                       0x24,
                                       static_cast<std::uint8_t>((Reference >> 8) & 0xFF),
                                       static_cast<std::uint8_t>(Reference & 0xFF),
                                       0x10};
    // The response overwrites only its own bytes: the whole buffer goes, codes and answer alike.
    const TWipeOnExit wipe(b, sizeof b);
    std::memset(&b[6], Pad, 16);
    if (Old && OldLen > 0)
        std::memcpy(&b[6], Old, static_cast<std::size_t>(OldLen));
    if (New && NewLen > 0)
        std::memcpy(&b[14], New, static_cast<std::size_t>(NewLen));
    return Exchange(b, b);
}

bool TTarvikCard::UnblockReferenceData(std::uint8_t Reference, const std::uint8_t* Puk, int PukLen,
                                       const std::uint8_t* New, int NewLen, std::uint8_t Pad)
{
    // The 0x100 ends up as P1 = 1, which sets unblocking apart from a plain change: Reference 0x03
    // is sent as P1 0x01, P2 0x03.
    return ChangeReferenceData(0x100 + Reference, Puk, PukLen, New, NewLen, Pad);
}

bool TTarvikCard::GetTriesCounter(std::uint8_t Reference, int& Tries)
{
    Tries = -1;
    std::uint8_t b[kApduBufferSize] = {5, 0x80, 0xF2, 0x00, Reference, 0x01};
    if (!Exchange(b, b))
        return false;
    if (b[0] < 1) {
        // A bare 90xx carries no counter; read as 0 it would show an active code as "not active".
        FLastResult = CARD_E_RESPONSE_LENGTH;
        FLastSW = kSwMissingData;
        return false;
    }
    Tries = b[1];
    return true;
}

bool TTarvikCard::GetCardUid(std::uint8_t* Uid) { return GetEightBytes(0x80, 0xF6, Uid); }

bool TTarvikCard::GetChallenge(std::uint8_t* Challenge) { return GetEightBytes(0x00, 0x84, Challenge); }

// Shared by GetCardUid and GetChallenge. A short answer is zero-filled and still returns true;
// after a refusal Out is untouched.
bool TTarvikCard::GetEightBytes(std::uint8_t Cla, std::uint8_t Ins, std::uint8_t* Out)
{
    std::uint8_t b[kApduBufferSize] = {5, Cla, Ins, 0x00, 0x00, 0x08};
    if (!Exchange(b, b))
        return false;
    CopyResponseData(b, Out, 8);
    return true;
}

// ---- Secure-messaging hooks -------------------------------------------------------------------------

std::uint8_t TTarvikCard::SmFlags(const std::uint8_t*) { return 0; }

// Reached when a derived class asks for a MAC in SmFlags without supplying this hook. An override
// gets session bytes, data and length, and must write four MAC bytes.
void TTarvikCard::SmMac(std::uint8_t*, const std::uint8_t*, int, std::uint8_t*) { throw EAbstractError("No mac"); }

void TTarvikCard::SmEncrypt(std::uint8_t*, std::uint8_t*, int) { throw EAbstractError("No enc"); }

// The session passed in is a copy that carries the response counter, so changes an override makes
// to it do not reach FSession.
void TTarvikCard::SmDecrypt(std::uint8_t*, std::uint8_t*, int) { throw EAbstractError("No dec"); }
