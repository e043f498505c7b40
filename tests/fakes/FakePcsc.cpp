#include "fakes/FakePcsc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <sstream>

using namespace pcsc;

namespace fake {
namespace detail {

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

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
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
            const int hi = HexDigit(t[i]), lo = HexDigit(t[i + 1]);
            if (hi < 0 || lo < 0)
                return false;
            out.push_back(hi * 16 + lo);
            i += 2;
        }
    }
    return true;
}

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
            char b[4];
            std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i] < 0 ? 0 : p[i]);
            s += p[i] == kAnyByte ? (i ? " ??" : "??") : b;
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
            std::snprintf(b, sizeof b, "%02X", p[i]);
            s += b;
        }
    }
    return s;
}

} // namespace detail
using namespace detail;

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

std::string SafeCommandHex(const std::uint8_t* data, std::size_t size)
{
    if (size > 5 && CarriesCodes(data[1]))
        return ToHex(data, 5) + " <" + std::to_string(size - 5) + " data bytes hidden>";
    return ToHex(data, size);
}

std::string SafeCommandHex(const Bytes& data) { return SafeCommandHex(data.data(), data.size()); }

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

FakePcsc::FakePcsc(bool install) : installed_(install)
{
    if (installed_)
        previous_ = pcsc::SetProvider(this);
}

FakePcsc::~FakePcsc()
{
    VerifyScript();
    if (installed_)
        pcsc::SetProvider(previous_);
}

FakePcsc::Reader* FakePcsc::FindReader(const std::string& name)
{
    for (auto& r : readers_)
        if (r.name == name)
            return &r;
    return nullptr;
}

void FakePcsc::Changed() { changed_.notify_all(); }

void FakePcsc::Report(const std::string& message)
{
    std::lock_guard lock(mutex_);
    failureMessages_.push_back(message);
    if (reporter_)
        reporter_(message);
    else
        ADD_FAILURE() << message;
}

void FakePcsc::SetFailureReporter(FailureReporter reporter)
{
    std::lock_guard lock(mutex_);
    reporter_ = std::move(reporter);
}

std::vector<std::string> FakePcsc::Failures() const
{
    std::lock_guard lock(mutex_);
    return failureMessages_;
}

void FakePcsc::AddReader(const std::string& name)
{
    std::lock_guard lock(mutex_);
    if (FindReader(name))
        return;
    Reader r;
    r.name = name;
    readers_.push_back(std::move(r));
    ++listCounter_;
    Changed();
}

void FakePcsc::RemoveReader(const std::string& name)
{
    std::lock_guard lock(mutex_);
    readers_.erase(std::remove_if(readers_.begin(), readers_.end(), [&](const Reader& r) { return r.name == name; }),
                   readers_.end());
    for (auto& [h, st] : handles_)
        if (st.reader == name)
            st.removed = true;
    ++listCounter_;
    Changed();
}

void FakePcsc::InsertCard(const std::string& reader, const std::string& atrHex, std::uint32_t protocol)
{
    InsertCard(reader, fake::FromHex(atrHex), protocol);
}

void FakePcsc::InsertCard(const std::string& reader, const Bytes& atr, std::uint32_t protocol)
{
    std::lock_guard lock(mutex_);
    AddReader(reader);
    Reader* r = FindReader(reader);
    r->present = true;
    r->atr = atr;
    r->protocol = protocol;
    ++r->eventCounter;
    Changed();
}

void FakePcsc::RemoveCard(const std::string& reader)
{
    std::lock_guard lock(mutex_);
    if (Reader* r = FindReader(reader)) {
        r->present = false;
        r->atr.clear();
        ++r->eventCounter;
    }
    for (auto& [h, st] : handles_)
        if (st.reader == reader)
            st.removed = true;
    Changed();
}

void FakePcsc::MarkReset(const std::string& reader, Handle except)
{
    for (auto& [h, st] : handles_)
        if (st.reader == reader && h != except) {
            st.resetPending = true;
            st.transactions = 0;
        }
}

void FakePcsc::ResetCard(const std::string& reader)
{
    std::lock_guard lock(mutex_);
    MarkReset(reader, 0);
    if (Reader* r = FindReader(reader))
        ++r->eventCounter;
    Changed();
}

void FakePcsc::SetEventState(const std::string& reader, std::optional<std::uint32_t> state)
{
    std::lock_guard lock(mutex_);
    AddReader(reader);
    FindReader(reader)->eventState = state;
    Changed();
}

void FakePcsc::SetStatusChangeResult(const std::string& reader, Result result)
{
    std::lock_guard lock(mutex_);
    AddReader(reader);
    FindReader(reader)->statusChangeResult = result;
}

void FakePcsc::SetAttrib(const std::string& reader, std::uint32_t attrId, std::uint32_t value)
{
    SetAttribBytes(reader, attrId,
                   Bytes{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                         static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)});
}

void FakePcsc::SetAttribBytes(const std::string& reader, std::uint32_t attrId, const Bytes& value)
{
    std::lock_guard lock(mutex_);
    AddReader(reader);
    FindReader(reader)->attribs[attrId] = value;
}

void FakePcsc::ClearAttrib(const std::string& reader, std::uint32_t attrId)
{
    std::lock_guard lock(mutex_);
    if (Reader* r = FindReader(reader))
        r->attribs.erase(attrId);
}

void FakePcsc::SetCardHandler(const std::string& reader, CardHandler handler)
{
    std::lock_guard lock(mutex_);
    AddReader(reader);
    FindReader(reader)->handler = std::move(handler);
}

void FakePcsc::SetServiceRunning(bool running)
{
    std::lock_guard lock(mutex_);
    serviceRunning_ = running;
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
    if (!fake::detail::ParsePattern(commandPattern, s.pattern, true))
        Report("FakePcsc: malformed command pattern");
    s.response = response;
    s.text = fake::detail::PatternText(s.pattern);
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(s));
}

void FakePcsc::ExpectFailure(const std::string& commandPattern, Result result)
{
    Step s;
    if (!fake::detail::ParsePattern(commandPattern, s.pattern, true))
        Report("FakePcsc: malformed command pattern");
    s.result = result;
    s.text = fake::detail::PatternText(s.pattern);
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(s));
}

std::size_t FakePcsc::PendingSteps() const
{
    std::lock_guard lock(mutex_);
    return script_.size();
}

void FakePcsc::VerifyScript()
{
    std::vector<Step> left;
    {
        std::lock_guard lock(mutex_);
        left.swap(script_);
    }
    for (const auto& s : left)
        Report("FakePcsc: expected command never sent: " + s.text);
}

void FakePcsc::ClearScript()
{
    std::lock_guard lock(mutex_);
    script_.clear();
}

// ---- Faults and records -----------------------------------------------------------------------------

void FakePcsc::FailNext(Call call, Result result, int times)
{
    std::lock_guard lock(mutex_);
    failures_[call] = Failure{result, times};
}

void FakePcsc::FailAlways(Call call, Result result)
{
    std::lock_guard lock(mutex_);
    failures_[call] = Failure{result, -1};
}

void FakePcsc::ClearFailures()
{
    std::lock_guard lock(mutex_);
    failures_.clear();
}

bool FakePcsc::Fault(Call call, Result& result)
{
    ++calls_[call];
    order_.push_back(call);
    auto it = failures_.find(call);
    if (it == failures_.end() || it->second.times == 0)
        return false;
    result = it->second.result;
    if (it->second.times > 0 && --it->second.times == 0)
        failures_.erase(it);
    return true;
}

int FakePcsc::Calls(Call call) const
{
    std::lock_guard lock(mutex_);
    auto it = calls_.find(call);
    return it == calls_.end() ? 0 : it->second;
}

std::vector<Bytes> FakePcsc::Sent() const
{
    std::lock_guard lock(mutex_);
    std::vector<Bytes> out;
    for (const auto& t : transmits_)
        out.push_back(t.command);
    return out;
}

std::vector<FakePcsc::TransmitRecord> FakePcsc::Transmits() const
{
    std::lock_guard lock(mutex_);
    return transmits_;
}
std::vector<FakePcsc::ConnectRecord> FakePcsc::Connects() const
{
    std::lock_guard lock(mutex_);
    return connects_;
}
std::vector<FakePcsc::ReconnectRecord> FakePcsc::Reconnects() const
{
    std::lock_guard lock(mutex_);
    return reconnects_;
}
std::vector<FakePcsc::DisconnectRecord> FakePcsc::Disconnects() const
{
    std::lock_guard lock(mutex_);
    return disconnects_;
}
std::vector<FakePcsc::AttribRecord> FakePcsc::AttribReads() const
{
    std::lock_guard lock(mutex_);
    return attribReads_;
}
std::vector<FakePcsc::Call> FakePcsc::CallOrder() const
{
    std::lock_guard lock(mutex_);
    return order_;
}
int FakePcsc::ContextsEstablished() const
{
    std::lock_guard lock(mutex_);
    return established_;
}
int FakePcsc::ContextsReleased() const
{
    std::lock_guard lock(mutex_);
    return released_;
}
int FakePcsc::OpenContexts() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(contexts_.size());
}
int FakePcsc::OpenHandles() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(handles_.size());
}
int FakePcsc::TransactionsBegun() const
{
    std::lock_guard lock(mutex_);
    return begun_;
}
int FakePcsc::TransactionsEnded() const
{
    std::lock_guard lock(mutex_);
    return ended_;
}

void FakePcsc::ClearRecords()
{
    std::lock_guard lock(mutex_);
    calls_.clear();
    order_.clear();
    transmits_.clear();
    connects_.clear();
    reconnects_.clear();
    disconnects_.clear();
    attribReads_.clear();
    established_ = released_ = begun_ = ended_ = 0;
}

// ---- pcsc::IPcsc ------------------------------------------------------------------------------------

std::uint32_t FakePcsc::StateOf(const Reader* r) const
{
    if (!r)
        return SCARD_STATE_UNKNOWN;
    if (r->eventState)
        return *r->eventState;
    if (!r->present)
        return SCARD_STATE_EMPTY;
    std::uint32_t state = SCARD_STATE_PRESENT;
    for (const auto& [h, st] : handles_)
        if (st.reader == r->name && !st.removed)
            state |= st.shareMode == SCARD_SHARE_EXCLUSIVE ? SCARD_STATE_EXCLUSIVE : SCARD_STATE_INUSE;
    return state;
}

Result FakePcsc::EstablishContext(std::uint32_t, Context& context)
{
    std::lock_guard lock(mutex_);
    context = 0;
    Result r = SCARD_S_SUCCESS;
    if (Fault(Call::EstablishContext, r))
        return r;
    if (!serviceRunning_)
        return SCARD_E_NO_SERVICE;
    context = nextContext_++;
    contexts_[context] = false;
    ++established_;
    return SCARD_S_SUCCESS;
}

Result FakePcsc::ReleaseContext(Context context)
{
    std::lock_guard lock(mutex_);
    Result r = SCARD_S_SUCCESS;
    if (Fault(Call::ReleaseContext, r))
        return r;
    if (!contexts_.erase(context))
        return SCARD_E_INVALID_HANDLE;
    ++released_;
    for (auto it = handles_.begin(); it != handles_.end();)
        it = it->second.context == context ? handles_.erase(it) : std::next(it);
    Changed();
    return SCARD_S_SUCCESS;
}

Result FakePcsc::ListReaders(Context context, char* buffer, std::uint32_t& length)
{
    std::lock_guard lock(mutex_);
    Result r = SCARD_S_SUCCESS;
    if (Fault(Call::ListReaders, r))
        return r;
    if (!contexts_.count(context))
        return SCARD_E_INVALID_HANDLE;
    if (!serviceRunning_)
        return SCARD_E_NO_SERVICE;
    if (readers_.empty())
        return SCARD_E_NO_READERS_AVAILABLE;
    std::string list;
    for (const auto& rd : readers_) {
        list += rd.name;
        list += '\0';
    }
    list += '\0';
    const auto size = static_cast<std::uint32_t>(list.size());
    if (buffer) {
        if (length < size) {
            length = size;
            return SCARD_E_INSUFFICIENT_BUFFER;
        }
        std::memcpy(buffer, list.data(), size);
    }
    length = size;
    return SCARD_S_SUCCESS;
}

Result FakePcsc::GetStatusChange(Context context, std::uint32_t timeoutMs, ReaderState* states, std::size_t count)
{
    std::unique_lock lock(mutex_);
    Result r = SCARD_S_SUCCESS;
    if (Fault(Call::GetStatusChange, r))
        return r;
    if (!contexts_.count(context))
        return SCARD_E_INVALID_HANDLE;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (!serviceRunning_)
            return SCARD_E_NO_SERVICE;
        if (contexts_[context]) {
            contexts_[context] = false;
            return SCARD_E_CANCELLED;
        }
        bool any = false;
        for (std::size_t i = 0; i < count; ++i) {
            ReaderState& s = states[i];
            if (s.currentState & SCARD_STATE_IGNORE)
                continue;
            std::uint32_t now;
            if (s.reader == PNP_NOTIFICATION) {
                now = (listCounter_ & 0xFFFF) << 16;
                s.atrLen = 0;
            } else {
                const Reader* rd = FindReader(s.reader);
                if (rd && rd->statusChangeResult != SCARD_S_SUCCESS)
                    return rd->statusChangeResult;
                now = StateOf(rd);
                if (rd && !(now & (SCARD_STATE_UNKNOWN)))
                    now |= (rd->eventCounter & 0xFFFF) << 16;
                s.atrLen = rd && rd->present ? static_cast<std::uint32_t>(rd->atr.size()) : 0;
                if (rd && !rd->atr.empty())
                    std::memcpy(s.atr, rd->atr.data(), std::min(rd->atr.size(), sizeof s.atr));
            }
            const std::uint32_t cur = s.currentState & ~SCARD_STATE_CHANGED;
            const bool changed = cur == SCARD_STATE_UNAWARE || (cur & 0xFFFF) != (now & 0xFFFF)
                                 || ((cur >> 16) != 0 && (cur >> 16) != (now >> 16));
            s.eventState = now | (changed ? SCARD_STATE_CHANGED : 0);
            any = any || changed;
        }
        if (any)
            return SCARD_S_SUCCESS;
        if (timeoutMs == 0)
            return SCARD_E_TIMEOUT;
        if (timeoutMs == INFINITE_TIMEOUT)
            changed_.wait(lock);
        else if (changed_.wait_until(lock, deadline) == std::cv_status::timeout)
            return SCARD_E_TIMEOUT;
    }
}

Result FakePcsc::Connect(Context context, const std::string& reader, std::uint32_t shareMode,
                         std::uint32_t preferredProtocols, Handle& card, std::uint32_t& activeProtocol)
{
    std::lock_guard lock(mutex_);
    card = 0;
    Result r = SCARD_S_SUCCESS;
    auto record = [&](Result result) {
        connects_.push_back(ConnectRecord{reader, shareMode, preferredProtocols, result});
        return result;
    };
    if (Fault(Call::Connect, r))
        return record(r);
    if (!contexts_.count(context))
        return record(SCARD_E_INVALID_HANDLE);
    Reader* rd = FindReader(reader);
    if (!rd)
        return record(SCARD_E_UNKNOWN_READER);
    if (!rd->present)
        return record(SCARD_E_NO_SMARTCARD);
    if (!(preferredProtocols & rd->protocol))
        return record(0x8010000F); // SCARD_E_PROTO_MISMATCH
    for (const auto& [h, st] : handles_)
        if (st.reader == reader && !st.removed
            && (st.shareMode == SCARD_SHARE_EXCLUSIVE || shareMode == SCARD_SHARE_EXCLUSIVE))
            return record(SCARD_E_SHARING_VIOLATION);
    card = nextHandle_++;
    handles_[card] = HandleState{context, reader, rd->protocol, shareMode};
    activeProtocol = rd->protocol;
    Changed();
    return record(SCARD_S_SUCCESS);
}

Result FakePcsc::Reconnect(Handle card, std::uint32_t shareMode, std::uint32_t preferredProtocols,
                           std::uint32_t initialization, std::uint32_t& activeProtocol)
{
    std::lock_guard lock(mutex_);
    reconnects_.push_back(ReconnectRecord{card, shareMode, preferredProtocols, initialization});
    Result r = SCARD_S_SUCCESS;
    if (Fault(Call::Reconnect, r))
        return r;
    auto it = handles_.find(card);
    if (it == handles_.end())
        return SCARD_E_INVALID_HANDLE;
    Reader* rd = FindReader(it->second.reader);
    if (!rd)
        return SCARD_E_READER_UNAVAILABLE;
    if (!rd->present)
        return SCARD_E_NO_SMARTCARD;
    it->second.resetPending = false;
    it->second.removed = false;
    it->second.transactions = 0;
    it->second.shareMode = shareMode;
    it->second.protocol = rd->protocol;
    activeProtocol = rd->protocol;
    if (initialization == SCARD_RESET_CARD || initialization == SCARD_UNPOWER_CARD)
        MarkReset(rd->name, card);
    Changed();
    return SCARD_S_SUCCESS;
}

Result FakePcsc::Disconnect(Handle card, std::uint32_t disposition)
{
    std::lock_guard lock(mutex_);
    disconnects_.push_back(DisconnectRecord{card, disposition});
    Result r = SCARD_S_SUCCESS;
    if (Fault(Call::Disconnect, r))
        return r;
    auto it = handles_.find(card);
    if (it == handles_.end())
        return SCARD_E_INVALID_HANDLE;
    const std::string reader = it->second.reader;
    handles_.erase(it);
    if (disposition == SCARD_RESET_CARD || disposition == SCARD_UNPOWER_CARD)
        MarkReset(reader, 0);
    Changed();
    return SCARD_S_SUCCESS;
}

Result FakePcsc::LiveHandle(Handle card, HandleState*& state)
{
    auto it = handles_.find(card);
    if (it == handles_.end())
        return SCARD_E_INVALID_HANDLE;
    if (it->second.removed)
        return SCARD_W_REMOVED_CARD;
    if (it->second.resetPending)
        return SCARD_W_RESET_CARD;
    state = &it->second;
    return SCARD_S_SUCCESS;
}

Result FakePcsc::BeginTransaction(Handle card)
{
    std::lock_guard lock(mutex_);
    Result r = SCARD_S_SUCCESS;
    if (Fault(Call::BeginTransaction, r))
        return r;
    HandleState* h = nullptr;
    if (Result live = LiveHandle(card, h); live != SCARD_S_SUCCESS)
        return live;
    ++h->transactions;
    ++begun_;
    return SCARD_S_SUCCESS;
}

Result FakePcsc::EndTransaction(Handle card, std::uint32_t)
{
    std::lock_guard lock(mutex_);
    Result r = SCARD_S_SUCCESS;
    if (Fault(Call::EndTransaction, r))
        return r;
    HandleState* h = nullptr;
    if (Result live = LiveHandle(card, h); live != SCARD_S_SUCCESS)
        return live;
    if (h->transactions == 0)
        return SCARD_E_NOT_TRANSACTED;
    --h->transactions;
    ++ended_;
    return SCARD_S_SUCCESS;
}

Result FakePcsc::Status(Handle card, std::uint8_t* atr, std::uint32_t& atrLen, std::uint32_t& protocol)
{
    std::lock_guard lock(mutex_);
    Result r = SCARD_S_SUCCESS;
    if (Fault(Call::Status, r))
        return r;
    HandleState* h = nullptr;
    if (Result live = LiveHandle(card, h); live != SCARD_S_SUCCESS)
        return live;
    const Reader* rd = FindReader(h->reader);
    const Bytes none;
    const Bytes& a = rd ? rd->atr : none;
    if (atr) {
        if (atrLen < a.size()) {
            atrLen = static_cast<std::uint32_t>(a.size());
            return SCARD_E_INSUFFICIENT_BUFFER;
        }
        std::copy(a.begin(), a.end(), atr);
    }
    atrLen = static_cast<std::uint32_t>(a.size());
    protocol = h->protocol;
    return SCARD_S_SUCCESS;
}

Result FakePcsc::Transmit(Handle card, std::uint32_t protocol, const std::uint8_t* send, std::uint32_t sendLen,
                          std::uint8_t* recv, std::uint32_t& recvLen)
{
    std::lock_guard lock(mutex_);
    const Bytes command(send, send + sendLen);
    const std::uint32_t limit = recvLen;
    auto it = handles_.find(card);
    transmits_.push_back(
        TransmitRecord{card, it == handles_.end() ? std::string() : it->second.reader, protocol, command, limit});
    Result r = SCARD_S_SUCCESS;
    if (Fault(Call::Transmit, r))
        return r;
    HandleState* h = nullptr;
    if (Result live = LiveHandle(card, h); live != SCARD_S_SUCCESS)
        return live;
    if (protocol != h->protocol)
        return 0x8010000F; // SCARD_E_PROTO_MISMATCH

    Bytes response;
    if (!script_.empty()) {
        Step step = script_.front();
        script_.erase(script_.begin());
        if (!fake::detail::Matches(step.pattern, command)) {
            Report("FakePcsc: command " + fake::SafeCommandHex(command) + " (" + std::to_string(command.size())
                   + " bytes)\n  does not match the expected " + step.text);
            return SCARD_F_COMM_ERROR;
        }
        if (step.result != SCARD_S_SUCCESS)
            return step.result;
        response = step.response;
    } else {
        Reader* rd = FindReader(h->reader);
        if (!rd || !rd->handler) {
            Report("FakePcsc: unexpected command " + fake::SafeCommandHex(command));
            return SCARD_F_COMM_ERROR;
        }
        response = rd->handler(command);
    }
    if (response.size() > limit) {
        recvLen = static_cast<std::uint32_t>(response.size());
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::copy(response.begin(), response.end(), recv);
    recvLen = static_cast<std::uint32_t>(response.size());
    return SCARD_S_SUCCESS;
}

Result FakePcsc::GetAttrib(Handle card, std::uint32_t attrId, std::uint8_t* buffer, std::uint32_t& length)
{
    std::lock_guard lock(mutex_);
    attribReads_.push_back(AttribRecord{card, attrId});
    Result r = SCARD_S_SUCCESS;
    if (Fault(Call::GetAttrib, r))
        return r;
    auto it = handles_.find(card);
    if (it == handles_.end())
        return SCARD_E_INVALID_HANDLE;
    const Reader* rd = FindReader(it->second.reader);
    if (!rd)
        return SCARD_E_READER_UNAVAILABLE;
    auto a = rd->attribs.find(attrId);
    if (a == rd->attribs.end())
        return SCARD_E_UNSUPPORTED_FEATURE;
    const auto size = static_cast<std::uint32_t>(a->second.size());
    if (buffer) {
        if (length < size) {
            length = size;
            return SCARD_E_INSUFFICIENT_BUFFER;
        }
        std::copy(a->second.begin(), a->second.end(), buffer);
    }
    length = size;
    return SCARD_S_SUCCESS;
}

Result FakePcsc::Cancel(Context context)
{
    std::lock_guard lock(mutex_);
    Result r = SCARD_S_SUCCESS;
    if (Fault(Call::Cancel, r))
        return r;
    auto it = contexts_.find(context);
    if (it == contexts_.end())
        return SCARD_E_INVALID_HANDLE;
    it->second = true;
    Changed();
    return SCARD_S_SUCCESS;
}
