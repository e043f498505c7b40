/*
 * Plays the smart card service in memory for tests, answering the pcsc calls from its own readers,
 * contexts and handles. A test sets up readers, cards, script steps and faults; a service call is
 * then counted, may be failed by Fault, and only after that looks at the simulated state. Transmit
 * answers from the script first and from the reader's handler once the script is empty. One mutex
 * guards the state, and Changed wakes the waits in GetStatusChange. The mutex has to be recursive,
 * since methods such as InsertCard call others that lock it again.
 */
#include "fakes/FakePcsc.h"

#include "common/Hex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <sstream>

using namespace pcsc;

namespace fake {
namespace detail {

// Both marks are negative, so they can't be mistaken for a byte of 0 to 255, and Matches compares
// only values from 0 up.
constexpr int kAnyByte = -1;
constexpr int kAnyRest = -2;

// Commands whose data are access codes or authentication values.
bool CarriesCodes(int ins)
{
    switch (ins) {
    // VERIFY, CHANGE/RESET REFERENCE DATA, the authentications, and the set-PIN after an unblock by
    // response (F4), which carries the new PIN.
    case 0x20:
    case 0x21:
    case 0x24:
    case 0x2C:
    case 0x82:
    case 0x86:
    case 0x88:
    case 0xF4: return true;
    default: return false;
    }
}

// Bytes, "??" as kAnyByte, a final "*" as kAnyRest. Returns false on malformed text.
bool ParsePattern(const std::string& text, std::vector<int>& out, bool allowWildcards)
{
    out.clear();
    std::string t;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c)))
            t += c;
    for (std::size_t i = 0; i < t.size();) {
        if (allowWildcards && t[i] == '*') {
            if (i + 1 != t.size())
                return false;
            out.push_back(kAnyRest);
            ++i;
        } else if (allowWildcards && t.compare(i, 2, "??") == 0) {
            out.push_back(kAnyByte);
            i += 2;
        } else {
            if (i + 1 >= t.size())
                return false;
            const int hi = HexDigitValue(t[i]), lo = HexDigitValue(t[i + 1]);
            if (hi < 0 || lo < 0)
                return false;
            out.push_back(hi * 16 + lo);
            i += 2;
        }
    }
    return true;
}

// Without a final kAnyRest the lengths must agree: the pattern 00 A4 refuses the command 00 A4 00,
// as the loop ends at 2 and the command has 3 bytes. The rest may be empty, so 00 A4 * also takes
// 00 A4 alone; that is why kAnyRest is tested before the command's length.
bool Matches(const std::vector<int>& pattern, const Bytes& command)
{
    std::size_t i = 0;
    for (; i < pattern.size(); ++i) {
        if (pattern[i] == kAnyRest)
            return true;
        if (i >= command.size())
            return false;
        if (pattern[i] >= 0 && pattern[i] != command[i])
            return false;
    }
    return i == command.size();
}

std::string PatternText(const std::vector<int>& p)
{
    // Shown like a command: code-carrying ones without their data.
    if (p.size() > 5 && p[1] >= 0 && CarriesCodes(p[1])) {
        std::string s;
        for (std::size_t i = 0; i < 5; ++i) {
            if (i)
                s += ' ';
            // kAnyRest can't turn up among these five: ParsePattern takes it only as the last
            // element, and here there are more than five.
            s += p[i] == kAnyByte ? std::string("??") : HexValue(static_cast<std::uint32_t>(p[i] & 0xFF), 2);
        }
        return s + " <" + std::to_string(p.size() - 5) + " data bytes hidden>";
    }
    std::string s;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (i)
            s += ' ';
        if (p[i] == kAnyByte)
            s += "??";
        else if (p[i] == kAnyRest)
            s += "*";
        else {
            char b[3];
            // ParsePattern gives no value above 255, so two digits and the closing zero just fill
            // the buffer.
            std::snprintf(b, sizeof b, "%02X", p[i]);
            s += b;
        }
    }
    return s;
}

} // namespace detail
using namespace detail;

// Malformed text fails the running test and gives empty bytes; the caller goes on with those.
Bytes FromHex(const std::string& hex)
{
    std::vector<int> v;
    if (!ParsePattern(hex, v, false)) {
        ADD_FAILURE() << "FakePcsc: malformed hex \"" << hex << "\"";
        return {};
    }
    return Bytes(v.begin(), v.end());
}

std::string ToHex(const std::uint8_t* data, std::size_t size)
{
    std::string s;
    for (std::size_t i = 0; i < size; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", data[i]);
        s += b;
    }
    return s;
}

std::string ToHex(const Bytes& data) { return ToHex(data.data(), data.size()); }

// For 00 20 00 01 04 11 22 33 44 the result is "00 20 00 01 04 <4 data bytes hidden>", so failure
// messages don't print codes. Up to five bytes there is only the header and a length byte, and the
// command is shown whole.
std::string SafeCommandHex(const std::uint8_t* data, std::size_t size)
{
    if (size > 5 && CarriesCodes(data[1]))
        return ToHex(data, 5) + " <" + std::to_string(size - 5) + " data bytes hidden>";
    return ToHex(data, size);
}

std::string SafeCommandHex(const Bytes& data) { return SafeCommandHex(data.data(), data.size()); }

// Writes the length first and the bytes behind it: "00 A4 04 00" becomes 04 00 A4 04 00. The
// length has to fit one byte, so anything past 255 is cut, and the buffer may need 256 bytes.
void ToApdu(const std::string& hex, std::uint8_t* buffer)
{
    const Bytes b = FromHex(hex);
    const std::size_t n = std::min<std::size_t>(b.size(), 255);
    buffer[0] = static_cast<std::uint8_t>(n);
    std::copy_n(b.begin(), n, buffer + 1);
}

} // namespace fake

using fake::Bytes;

// ---- Set-up -----------------------------------------------------------------------------------------

FakePcsc::FakePcsc(bool install) : FInstalled(install)
{
    if (FInstalled)
        FPrevious = pcsc::SetProvider(this);
}

FakePcsc::~FakePcsc()
{
    // Steps left over are reported while the fake is still installed, so a reporter set by the
    // test must still be alive here. Nested fakes have to go in reverse order of creation, as each
    // puts back the provider it found.
    VerifyScript();
    if (FInstalled)
        pcsc::SetProvider(FPrevious);
}

// Takes no lock itself: the caller holds FMutex and uses the pointer only while it does, since
// adding or removing readers may move the elements.
FakePcsc::Reader* FakePcsc::FindReader(const std::string& name)
{
    for (auto& r : FReaders)
        if (r.name == name)
            return &r;
    return nullptr;
}

void FakePcsc::Changed() { FChanged.notify_all(); }

void FakePcsc::Report(const std::string& message)
{
    // Transmit reports with the lock already held, which the recursive mutex allows. The reporter
    // runs under the lock too, so it must not wait for another thread that calls the fake.
    std::lock_guard lock(FMutex);
    FFailureMessages.push_back(message);
    if (FReporter)
        FReporter(message);
    else
        ADD_FAILURE() << message;
}

void FakePcsc::SetFailureReporter(FailureReporter reporter)
{
    std::lock_guard lock(FMutex);
    FReporter = std::move(reporter);
}

std::vector<std::string> FakePcsc::Failures() const
{
    std::lock_guard lock(FMutex);
    return FFailureMessages;
}

void FakePcsc::AddReader(const std::string& name)
{
    std::lock_guard lock(FMutex);
    // A known reader keeps its card, attributes and handlers. The setters rely on this: they call
    // AddReader first and then use FindReader's result without a null check.
    if (FindReader(name))
        return;
    Reader r;
    r.name = name;
    FReaders.push_back(std::move(r));
    ++FListCounter;
    Changed();
}

void FakePcsc::RemoveReader(const std::string& name)
{
    std::lock_guard lock(FMutex);
    FReaders.erase(std::remove_if(FReaders.begin(), FReaders.end(), [&](const Reader& r) { return r.name == name; }),
                   FReaders.end());
    // Handles are marked and not erased, so that LiveHandle answers kWRemovedCard instead of
    // kEInvalidHandle, and the code under test still has to disconnect them.
    for (auto& [h, st] : FHandles)
        if (st.reader == name)
            st.removed = true;
    ++FListCounter;
    Changed();
}

void FakePcsc::InsertCard(const std::string& reader, const std::string& atrHex, std::uint32_t protocol)
{
    InsertCard(reader, fake::FromHex(atrHex), protocol);
}

void FakePcsc::InsertCard(const std::string& reader, const Bytes& atr, std::uint32_t protocol)
{
    std::lock_guard lock(FMutex);
    AddReader(reader);
    Reader* r = FindReader(reader);
    r->present = true;
    r->atr = atr;
    r->protocol = protocol;
    // GetStatusChange puts this count into the upper half of the state, which shows a card that
    // was taken out and put back between two polls. Handles marked by RemoveCard stay marked;
    // Reconnect is what revives them.
    ++r->eventCounter;
    Changed();
}

void FakePcsc::RemoveCard(const std::string& reader)
{
    std::lock_guard lock(FMutex);
    if (Reader* r = FindReader(reader)) {
        r->present = false;
        r->atr.clear();
        ++r->eventCounter;
    }
    for (auto& [h, st] : FHandles)
        if (st.reader == reader)
            st.removed = true;
    Changed();
}

// The mark stays until the handle's own Reconnect, so LiveHandle goes on answering kWResetCard and
// does not report the reset just once. Open transactions are lost with the reset. `except` spares
// the handle that caused it; the caller holds the lock.
void FakePcsc::MarkReset(const std::string& reader, Handle except)
{
    for (auto& [h, st] : FHandles)
        if (st.reader == reader && h != except) {
            st.resetPending = true;
            st.transactions = 0;
        }
}

void FakePcsc::ResetCard(const std::string& reader)
{
    std::lock_guard lock(FMutex);
    MarkReset(reader, 0);
    if (Reader* r = FindReader(reader))
        ++r->eventCounter;
    Changed();
}

void FakePcsc::SetEventState(const std::string& reader, std::optional<std::uint32_t> state)
{
    std::lock_guard lock(FMutex);
    AddReader(reader);
    // A value replaces the state StateOf would work out from the card and the handles; an empty
    // optional brings the calculated one back.
    FindReader(reader)->eventState = state;
    Changed();
}

void FakePcsc::SetStatusChangeResult(const std::string& reader, Result result)
{
    std::lock_guard lock(FMutex);
    AddReader(reader);
    FindReader(reader)->statusChangeResult = result;
}

void FakePcsc::SetAttrib(const std::string& reader, std::uint32_t attrId, std::uint32_t value)
{
    // Lowest byte first: 0x00010203 is stored as 03 02 01 00.
    SetAttribBytes(reader, attrId,
                   Bytes{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                         static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)});
}

void FakePcsc::SetAttribBytes(const std::string& reader, std::uint32_t attrId, const Bytes& value)
{
    std::lock_guard lock(FMutex);
    AddReader(reader);
    FindReader(reader)->attribs[attrId] = value;
}

void FakePcsc::ClearAttrib(const std::string& reader, std::uint32_t attrId)
{
    std::lock_guard lock(FMutex);
    if (Reader* r = FindReader(reader))
        r->attribs.erase(attrId);
}

void FakePcsc::SetCardHandler(const std::string& reader, CardHandler handler)
{
    std::lock_guard lock(FMutex);
    AddReader(reader);
    FindReader(reader)->handler = std::move(handler);
}

void FakePcsc::SetControlHandler(const std::string& reader, ControlHandler handler)
{
    std::lock_guard lock(FMutex);
    AddReader(reader);
    FindReader(reader)->control = std::move(handler);
}

void FakePcsc::SetServiceRunning(bool running)
{
    std::lock_guard lock(FMutex);
    // EstablishContext, ListReaders and GetStatusChange look at this flag. Existing contexts and
    // handles are kept, and a wait in progress is woken to return kENoService.
    FServiceRunning = running;
    Changed();
}

// ---- Script -----------------------------------------------------------------------------------------

void FakePcsc::Expect(const std::string& commandPattern, const std::string& responseHex)
{
    Expect(commandPattern, fake::FromHex(responseHex));
}

void FakePcsc::Expect(const std::string& commandPattern, const Bytes& response)
{
    Step s;
    // A malformed pattern is reported here, not when the command comes; the step is queued all the
    // same with the part that was parsed.
    if (!fake::detail::ParsePattern(commandPattern, s.pattern, true))
        Report("FakePcsc: malformed command pattern");
    s.response = response;
    s.text = fake::detail::PatternText(s.pattern);
    std::lock_guard lock(FMutex);
    FScript.push_back(std::move(s));
}

void FakePcsc::ExpectFailure(const std::string& commandPattern, Result result)
{
    Step s;
    if (!fake::detail::ParsePattern(commandPattern, s.pattern, true))
        Report("FakePcsc: malformed command pattern");
    // Transmit returns this only for a command that matches the pattern, and leaves the receive
    // buffer and its length alone then.
    s.result = result;
    s.text = fake::detail::PatternText(s.pattern);
    std::lock_guard lock(FMutex);
    FScript.push_back(std::move(s));
}

std::size_t FakePcsc::PendingSteps() const
{
    std::lock_guard lock(FMutex);
    return FScript.size();
}

void FakePcsc::VerifyScript()
{
    std::vector<Step> left;
    {
        std::lock_guard lock(FMutex);
        // Taking the steps out also empties the script, so a test may call this itself and the
        // destructor won't report the same steps again.
        left.swap(FScript);
    }
    for (const auto& s : left)
        Report("FakePcsc: expected command never sent: " + s.text);
}

void FakePcsc::ClearScript()
{
    std::lock_guard lock(FMutex);
    FScript.clear();
}

// ---- Faults and records -----------------------------------------------------------------------------

void FakePcsc::FailNext(Call call, Result result, int times)
{
    std::lock_guard lock(FMutex);
    // Replaces a fault already planned for the same call. With times = 2, Fault fails two calls
    // and drops the entry at the second; 0 fails none, and the -1 of FailAlways is not counted
    // down.
    FFailures[call] = Failure{result, times};
}

void FakePcsc::FailAlways(Call call, Result result)
{
    std::lock_guard lock(FMutex);
    FFailures[call] = Failure{result, -1};
}

void FakePcsc::ClearFailures()
{
    std::lock_guard lock(FMutex);
    FFailures.clear();
}

// Counts the call before deciding, so Calls and CallOrder include the failed ones. The caller
// holds the lock and returns `result` at once on true, before it changes contexts or handles: a
// failed Disconnect, for example, leaves its handle open.
bool FakePcsc::Fault(Call call, Result& result)
{
    ++FCalls[call];
    FOrder.push_back(call);
    auto it = FFailures.find(call);
    if (it == FFailures.end() || it->second.times == 0)
        return false;
    result = it->second.result;
    if (it->second.times > 0 && --it->second.times == 0)
        FFailures.erase(it);
    return true;
}

int FakePcsc::Calls(Call call) const
{
    std::lock_guard lock(FMutex);
    auto it = FCalls.find(call);
    return it == FCalls.end() ? 0 : it->second;
}

std::vector<Bytes> FakePcsc::Sent() const
{
    std::lock_guard lock(FMutex);
    std::vector<Bytes> out;
    for (const auto& t : FTransmits)
        out.push_back(t.command);
    return out;
}

// A copy made under the lock, so a test can go through it while other threads still send.
std::vector<FakePcsc::TransmitRecord> FakePcsc::Transmits() const
{
    std::lock_guard lock(FMutex);
    return FTransmits;
}
std::vector<FakePcsc::ConnectRecord> FakePcsc::Connects() const
{
    std::lock_guard lock(FMutex);
    return FConnects;
}
std::vector<FakePcsc::ReconnectRecord> FakePcsc::Reconnects() const
{
    std::lock_guard lock(FMutex);
    return FReconnects;
}
std::vector<FakePcsc::DisconnectRecord> FakePcsc::Disconnects() const
{
    std::lock_guard lock(FMutex);
    return FDisconnects;
}
std::vector<FakePcsc::AttribRecord> FakePcsc::AttribReads() const
{
    std::lock_guard lock(FMutex);
    return FAttribReads;
}
std::vector<FakePcsc::ControlRecord> FakePcsc::Controls() const
{
    std::lock_guard lock(FMutex);
    return FControls;
}
std::vector<FakePcsc::Call> FakePcsc::CallOrder() const
{
    std::lock_guard lock(FMutex);
    return FOrder;
}
int FakePcsc::ContextsEstablished() const
{
    std::lock_guard lock(FMutex);
    return FEstablished;
}
int FakePcsc::ContextsReleased() const
{
    std::lock_guard lock(FMutex);
    return FReleased;
}
int FakePcsc::OpenContexts() const
{
    std::lock_guard lock(FMutex);
    return static_cast<int>(FContexts.size());
}
int FakePcsc::OpenHandles() const
{
    std::lock_guard lock(FMutex);
    return static_cast<int>(FHandles.size());
}
int FakePcsc::TransactionsBegun() const
{
    std::lock_guard lock(FMutex);
    return FBegun;
}
int FakePcsc::TransactionsEnded() const
{
    std::lock_guard lock(FMutex);
    return FEnded;
}

void FakePcsc::ClearRecords()
{
    std::lock_guard lock(FMutex);
    FCalls.clear();
    FOrder.clear();
    FTransmits.clear();
    FConnects.clear();
    FReconnects.clear();
    FDisconnects.clear();
    FAttribReads.clear();
    FControls.clear();
    // Only the records start afresh; contexts, handles, script and planned faults stay. A
    // transaction begun before this and ended after it therefore counts as 0 begun and 1 ended.
    FEstablished = FReleased = FBegun = FEnded = 0;
}

// ---- pcsc::IPcsc ------------------------------------------------------------------------------------

std::uint32_t FakePcsc::StateOf(const Reader* r) const
{
    if (!r)
        return kStateUnknown;
    if (r->eventState)
        return *r->eventState;
    if (!r->present)
        return kStateEmpty;
    std::uint32_t state = kStatePresent;
    // Handles marked removed no longer use the card and are passed over. Any live one that is not
    // exclusive, a direct one included, shows as in use.
    for (const auto& [h, st] : FHandles)
        if (st.reader == r->name && !st.removed)
            state |= st.shareMode == kShareExclusive ? kStateExclusive : kStateInUse;
    return state;
}

Result FakePcsc::EstablishContext(std::uint32_t, Context& context)
{
    std::lock_guard lock(FMutex);
    context = 0;
    Result r = kSuccess;
    if (Fault(Call::EstablishContext, r))
        return r;
    if (!FServiceRunning)
        return kENoService;
    context = FNextContext++;
    // The value is a pending cancel: Cancel sets it and GetStatusChange clears it.
    FContexts[context] = false;
    ++FEstablished;
    return kSuccess;
}

Result FakePcsc::ReleaseContext(Context context)
{
    std::lock_guard lock(FMutex);
    Result r = kSuccess;
    if (Fault(Call::ReleaseContext, r))
        return r;
    if (!FContexts.erase(context))
        return kEInvalidHandle;
    ++FReleased;
    // Handles go with their context, without a reset for other users of the card. Erasing moves
    // the iterator on by itself, hence no step in the loop's head.
    for (auto it = FHandles.begin(); it != FHandles.end();)
        it = it->second.context == context ? FHandles.erase(it) : std::next(it);
    Changed();
    return kSuccess;
}

Result FakePcsc::ListReaders(Context context, char* buffer, std::uint32_t& length)
{
    std::lock_guard lock(FMutex);
    Result r = kSuccess;
    if (Fault(Call::ListReaders, r))
        return r;
    if (!FContexts.count(context))
        return kEInvalidHandle;
    if (!FServiceRunning)
        return kENoService;
    if (FReaders.empty())
        return kENoReadersAvailable;
    std::string list;
    for (const auto& rd : FReaders) {
        list += rd.name;
        list += '\0';
    }
    // Each name ends in a zero and one more closes the list: readers "A" and "B" give A 0 B 0 0, a
    // size of 5. A null buffer asks for that size only.
    list += '\0';
    const auto size = static_cast<std::uint32_t>(list.size());
    if (buffer) {
        if (length < size) {
            length = size;
            return kEInsufficientBuffer;
        }
        std::memcpy(buffer, list.data(), size);
    }
    length = size;
    return kSuccess;
}

Result FakePcsc::GetStatusChange(Context context, std::uint32_t timeoutMs, ReaderState* states, std::size_t count)
{
    std::unique_lock lock(FMutex);
    Result r = kSuccess;
    if (Fault(Call::GetStatusChange, r))
        return r;
    if (!FContexts.count(context))
        return kEInvalidHandle;
    // Fixed once, before the loop, so that wake-ups which bring no change for this caller don't
    // prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (!FServiceRunning)
            return kENoService;
        if (FContexts[context]) {
            // Taken back as it is reported, so one Cancel ends one wait. A Cancel that came before
            // the call ends it too.
            FContexts[context] = false;
            return kECancelled;
        }
        bool any = false;
        for (std::size_t i = 0; i < count; ++i) {
            ReaderState& s = states[i];
            if (s.currentState & kStateIgnore)
                continue;
            std::uint32_t now;
            if (s.reader == kPnpNotification) {
                // The pseudo-reader for the reader list has no card state, only the count of list
                // changes in the upper half: a count of 3 gives 0x00030000.
                now = (FListCounter & 0xFFFF) << 16;
                s.atrLen = 0;
            } else {
                const Reader* rd = FindReader(s.reader);
                if (rd && rd->statusChangeResult != kSuccess)
                    return rd->statusChangeResult;
                now = StateOf(rd);
                if (rd && !(now & (kStateUnknown)))
                    now |= (rd->eventCounter & 0xFFFF) << 16;
                s.atrLen = rd && rd->present ? static_cast<std::uint32_t>(rd->atr.size()) : 0;
                if (rd && !rd->atr.empty())
                    std::memcpy(s.atr, rd->atr.data(), std::min(rd->atr.size(), sizeof s.atr));
            }
            // The changed flag is dropped so that a caller may pass the last eventState back as it
            // is. The upper half counts only if the caller gave one: with equal lower halves, 2
            // there against 4 now is a change, while 0 against 4 is not.
            const std::uint32_t cur = s.currentState & ~kStateChanged;
            const bool changed = cur == kStateUnaware || (cur & 0xFFFF) != (now & 0xFFFF)
                                 || ((cur >> 16) != 0 && (cur >> 16) != (now >> 16));
            // Written for unchanged readers as well, and the loop goes on after the first change,
            // so one return brings the news of several readers.
            s.eventState = now | (changed ? kStateChanged : 0);
            any = any || changed;
        }
        if (any)
            return kSuccess;
        if (timeoutMs == 0)
            return kETimeout;
        if (timeoutMs == kInfiniteTimeout)
            FChanged.wait(lock);
        else if (FChanged.wait_until(lock, deadline) == std::cv_status::timeout)
            return kETimeout;
    }
}

Result FakePcsc::Connect(Context context, const std::string& reader, std::uint32_t shareMode,
                         std::uint32_t preferredProtocols, Handle& card, std::uint32_t& activeProtocol)
{
    std::lock_guard lock(FMutex);
    card = 0;
    Result r = kSuccess;
    // Every way out passes through here, so Connects shows refused attempts with their results
    // too.
    auto record = [&](Result result) {
        FConnects.push_back(ConnectRecord{reader, shareMode, preferredProtocols, result});
        return result;
    };
    if (Fault(Call::Connect, r))
        return record(r);
    if (!FContexts.count(context))
        return record(kEInvalidHandle);
    Reader* rd = FindReader(reader);
    if (!rd)
        return record(kEUnknownReader);
    if (shareMode == kShareDirect) {
        // The reader alone: no protocol, and no claim on a token that may or may not be there.
        card = FNextHandle++;
        FHandles[card] = HandleState{context, reader, kProtocolUndefined, shareMode};
        activeProtocol = kProtocolUndefined;
        Changed();
        return record(kSuccess);
    }
    if (!rd->present)
        return record(kENoSmartcard);
    if (!(preferredProtocols & rd->protocol))
        return record(0x8010000F); // SCARD_E_PROTO_MISMATCH
    // Shared handles get along with each other; an exclusive one, open or asked for, tolerates no
    // other live handle on the reader. Removed handles don't block, but those waiting for a
    // Reconnect after a reset still do.
    for (const auto& [h, st] : FHandles)
        if (st.reader == reader && !st.removed && (st.shareMode == kShareExclusive || shareMode == kShareExclusive))
            return record(kESharingViolation);
    card = FNextHandle++;
    FHandles[card] = HandleState{context, reader, rd->protocol, shareMode};
    activeProtocol = rd->protocol;
    Changed();
    return record(kSuccess);
}

Result FakePcsc::Reconnect(Handle card, std::uint32_t shareMode, std::uint32_t preferredProtocols,
                           std::uint32_t initialization, std::uint32_t& activeProtocol)
{
    std::lock_guard lock(FMutex);
    FReconnects.push_back(ReconnectRecord{card, shareMode, preferredProtocols, initialization});
    Result r = kSuccess;
    if (Fault(Call::Reconnect, r))
        return r;
    auto it = FHandles.find(card);
    if (it == FHandles.end())
        return kEInvalidHandle;
    Reader* rd = FindReader(it->second.reader);
    if (!rd)
        return kEReaderUnavailable;
    if (!rd->present)
        return kENoSmartcard;
    // Clearing both marks makes the same handle usable again, for a new card in the reader too.
    // Transactions start from zero, so the caller has to begin them anew.
    it->second.resetPending = false;
    it->second.removed = false;
    it->second.transactions = 0;
    it->second.shareMode = shareMode;
    it->second.protocol = rd->protocol;
    activeProtocol = rd->protocol;
    // The caller's own handle is spared: it has just been reconnected, while the others on this
    // reader must notice the reset.
    if (initialization == kResetCard || initialization == kUnpowerCard)
        MarkReset(rd->name, card);
    Changed();
    return kSuccess;
}

Result FakePcsc::Disconnect(Handle card, std::uint32_t disposition)
{
    std::lock_guard lock(FMutex);
    FDisconnects.push_back(DisconnectRecord{card, disposition});
    Result r = kSuccess;
    if (Fault(Call::Disconnect, r))
        return r;
    auto it = FHandles.find(card);
    if (it == FHandles.end())
        return kEInvalidHandle;
    // Copied because the erase below destroys the handle's state, and MarkReset still needs the
    // name.
    const std::string reader = it->second.reader;
    FHandles.erase(it);
    if (disposition == kResetCard || disposition == kUnpowerCard)
        MarkReset(reader, 0);
    Changed();
    return kSuccess;
}

// Removal is checked before a reset, so a handle with both marks answers kWRemovedCard. `state` is
// set only on success and points into FHandles, so it is good only under the caller's lock.
Result FakePcsc::LiveHandle(Handle card, HandleState*& state)
{
    auto it = FHandles.find(card);
    if (it == FHandles.end())
        return kEInvalidHandle;
    if (it->second.removed)
        return kWRemovedCard;
    if (it->second.resetPending)
        return kWResetCard;
    state = &it->second;
    return kSuccess;
}

Result FakePcsc::BeginTransaction(Handle card)
{
    std::lock_guard lock(FMutex);
    Result r = kSuccess;
    if (Fault(Call::BeginTransaction, r))
        return r;
    HandleState* h = nullptr;
    if (Result live = LiveHandle(card, h); live != kSuccess)
        return live;
    // Transactions are counted for each handle and may nest. They keep no other handle out: a
    // second one can begin its own meanwhile.
    ++h->transactions;
    ++FBegun;
    return kSuccess;
}

Result FakePcsc::EndTransaction(Handle card, std::uint32_t)
{
    std::lock_guard lock(FMutex);
    Result r = kSuccess;
    if (Fault(Call::EndTransaction, r))
        return r;
    HandleState* h = nullptr;
    if (Result live = LiveHandle(card, h); live != kSuccess)
        return live;
    if (h->transactions == 0)
        return kENotTransacted;
    --h->transactions;
    ++FEnded;
    return kSuccess;
}

Result FakePcsc::Status(Handle card, std::uint8_t* atr, std::uint32_t& atrLen, std::uint32_t& protocol)
{
    std::lock_guard lock(FMutex);
    Result r = kSuccess;
    if (Fault(Call::Status, r))
        return r;
    HandleState* h = nullptr;
    if (Result live = LiveHandle(card, h); live != kSuccess)
        return live;
    const Reader* rd = FindReader(h->reader);
    const Bytes none;
    const Bytes& a = rd ? rd->atr : none;
    // A null `atr` asks for the length and protocol only. A buffer that is too short gets nothing
    // but the needed length.
    if (atr) {
        if (atrLen < a.size()) {
            atrLen = static_cast<std::uint32_t>(a.size());
            return kEInsufficientBuffer;
        }
        std::copy(a.begin(), a.end(), atr);
    }
    atrLen = static_cast<std::uint32_t>(a.size());
    protocol = h->protocol;
    return kSuccess;
}

Result FakePcsc::Transmit(Handle card, std::uint32_t protocol, const std::uint8_t* send, std::uint32_t sendLen,
                          std::uint8_t* recv, std::uint32_t& recvLen)
{
    std::lock_guard lock(FMutex);
    const Bytes command(send, send + sendLen);
    // recvLen comes in as the room in the buffer and goes out as the response's size, so the room
    // is kept here for the record and the check below.
    const std::uint32_t limit = recvLen;
    auto it = FHandles.find(card);
    // Recorded before any check, so Sent and Transmits also hold commands that failed or went to
    // an unknown handle, which has an empty reader name.
    FTransmits.push_back(
        TransmitRecord{card, it == FHandles.end() ? std::string() : it->second.reader, protocol, command, limit});
    Result r = kSuccess;
    if (Fault(Call::Transmit, r))
        return r;
    HandleState* h = nullptr;
    if (Result live = LiveHandle(card, h); live != kSuccess)
        return live;
    if (protocol != h->protocol)
        return 0x8010000F; // SCARD_E_PROTO_MISMATCH

    Bytes response;
    if (!FScript.empty()) {
        // Copied, as the erase destroys the element. The step is used up even if the command
        // doesn't match, so the next command meets the next step; a call that failed above leaves
        // the script as it was.
        Step step = FScript.front();
        FScript.erase(FScript.begin());
        if (!fake::detail::Matches(step.pattern, command)) {
            Report("FakePcsc: command " + fake::SafeCommandHex(command) + " (" + std::to_string(command.size())
                   + " bytes)\n  does not match the expected " + step.text);
            return kFCommError;
        }
        if (step.result != kSuccess)
            return step.result;
        response = step.response;
    } else {
        Reader* rd = FindReader(h->reader);
        if (!rd || !rd->handler) {
            Report("FakePcsc: unexpected command " + fake::SafeCommandHex(command));
            return kFCommError;
        }
        // Runs with the lock held, unlike the handler in Control: it may call the fake from this
        // thread, but other threads wait until it returns.
        response = rd->handler(command);
    }
    if (response.size() > limit) {
        // The caller learns the size it needs, but the response is dropped and its script step is
        // gone: a repeated command meets the next step.
        recvLen = static_cast<std::uint32_t>(response.size());
        return kEInsufficientBuffer;
    }
    std::copy(response.begin(), response.end(), recv);
    recvLen = static_cast<std::uint32_t>(response.size());
    return kSuccess;
}

Result FakePcsc::GetAttrib(Handle card, std::uint32_t attrId, std::uint8_t* buffer, std::uint32_t& length)
{
    std::lock_guard lock(FMutex);
    FAttribReads.push_back(AttribRecord{card, attrId});
    Result r = kSuccess;
    if (Fault(Call::GetAttrib, r))
        return r;
    // Looks the handle up directly, not through LiveHandle, so attributes can still be read after
    // the card was removed or reset, as long as the reader exists.
    auto it = FHandles.find(card);
    if (it == FHandles.end())
        return kEInvalidHandle;
    const Reader* rd = FindReader(it->second.reader);
    if (!rd)
        return kEReaderUnavailable;
    auto a = rd->attribs.find(attrId);
    if (a == rd->attribs.end())
        return kEUnsupportedFeature;
    const auto size = static_cast<std::uint32_t>(a->second.size());
    if (buffer) {
        if (length < size) {
            length = size;
            return kEInsufficientBuffer;
        }
        std::copy(a->second.begin(), a->second.end(), buffer);
    }
    length = size;
    return kSuccess;
}

Result FakePcsc::Cancel(Context context)
{
    std::lock_guard lock(FMutex);
    Result r = kSuccess;
    if (Fault(Call::Cancel, r))
        return r;
    auto it = FContexts.find(context);
    if (it == FContexts.end())
        return kEInvalidHandle;
    it->second = true;
    Changed();
    return kSuccess;
}

Result FakePcsc::Control(Handle card, std::uint32_t code, const std::uint8_t* send, std::uint32_t sendLen,
                         std::uint8_t* recv, std::uint32_t& recvLen)
{
    std::unique_lock lock(FMutex);
    const std::uint32_t limit = recvLen;
    // Zeroed first, so a failure reports no output. That includes kEInsufficientBuffer, where
    // Transmit would give the needed size.
    recvLen = 0;
    auto it = FHandles.find(card);
    FControls.push_back(ControlRecord{card, it == FHandles.end() ? std::string() : it->second.reader, code,
                                      send ? Bytes(send, send + sendLen) : Bytes(), limit});
    Result r = kSuccess;
    if (Fault(Call::Control, r))
        return r;
    if (it == FHandles.end())
        return kEInvalidHandle;
    const Reader* rd = FindReader(it->second.reader);
    if (!rd)
        return kEReaderUnavailable;
    if (!rd->control)
        return kEUnsupportedFeature;
    // A keypad may keep the call for a long time: the other calls go on meanwhile, as with a real service.
    const ControlHandler handler = rd->control;
    // From here on another thread may remove the reader or close the handle, so only the copied
    // handler and the arguments are used below, not `rd` or `it`.
    lock.unlock();
    Bytes output;
    r = handler(code, send ? Bytes(send, send + sendLen) : Bytes(), output);
    if (r != kSuccess)
        return r;
    if (output.size() > limit)
        return kEInsufficientBuffer;
    std::copy(output.begin(), output.end(), recv);
    recvLen = static_cast<std::uint32_t>(output.size());
    return kSuccess;
}
