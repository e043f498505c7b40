// FakePcsc: a scriptable PC/SC stack for unit and window tests (no daemon, no reader).
//
// Quick start
//     FakePcsc pcsc;                                  // installs itself as pcsc::Provider() until destroyed
//     pcsc.AddReader("Reader A");                     // empty reader
//     pcsc.InsertCard("Reader A", "3B 02 14 50");     // token present with that ATR
//     pcsc.Expect("00 A4 00 00 02 3F 00 00", "90 00");// the next command must be this; answer 90 00
//     pcsc.Expect("80 F2 00 05 01", "33 90 00");
//     TTarvikCard card;                               // uses the fake
//     ... drive the card ...
//     // On destruction (or VerifyScript()) a step never reached fails the test.
//
// Hex strings: bytes in hex, blanks ignored. In a command pattern "??" matches any one byte and a
// trailing "*" any remaining bytes (or none).
//
// Command script: Expect()/ExpectFailure() queue steps that every Transmit consumes in order, on any
// handle. A command that does not match the next step fails the current test with ADD_FAILURE showing
// both in hex, and the transmission fails with kFCommError. When the script is empty, the reader's
// card handler answers (SetCardHandler); without one the command is unexpected (test failure).
// Commands that carry access codes (INS 20, 21, 24, 2C, 82, 86, 88) are never shown with their data:
// failure messages print only their header and length.
//
// Faults: FailNext(call, result, times) makes the next `times` calls of that kind return `result`
// without doing anything (a Transmit so failed does not consume a script step); FailAlways() until
// ClearFailures(). ResetCard(reader) acts as another application resetting the token: every handle on
// that reader then answers kWResetCard to BeginTransaction, Transmit and Status until it is
// reconnected. RemoveCard() makes open handles answer kWRemovedCard.
//
// Observation: counters per call kind (Calls()), the log of every transmitted command (Sent()), and
// records of connects, reconnects, disconnects and transmit parameters; contexts established/released
// and open; transactions begun/ended.
//
// GetStatusChange with a timeout above 0 waits (really, on a condition variable) until a reader's state
// differs from the given current state, the reader list changes (for pcsc::kPnpNotification), Cancel()
// is called on the context, or the timeout passes. All members are thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "card/Pcsc.h"

namespace fake {

using Bytes = std::vector<std::uint8_t>;

// "90 00" -> {0x90, 0x00}. Malformed text fails the current test.
Bytes FromHex(const std::string& hex);
// {0x90, 0x00} -> "90 00" (upper case, one blank between bytes).
std::string ToHex(const std::uint8_t* data, std::size_t size);
std::string ToHex(const Bytes& data);
// ToHex, but commands that carry access codes show only header and length.
std::string SafeCommandHex(const std::uint8_t* data, std::size_t size);
std::string SafeCommandHex(const Bytes& data);
// An APDU buffer (byte 0 the length) from hex: buffer[0] = count, bytes follow. `buffer` has 256 bytes.
void ToApdu(const std::string& hex, std::uint8_t* buffer);

} // namespace fake

class FakePcsc : public pcsc::IPcsc {
public:
    enum class Call {
        EstablishContext,
        ReleaseContext,
        ListReaders,
        GetStatusChange,
        Connect,
        Reconnect,
        Disconnect,
        BeginTransaction,
        EndTransaction,
        Status,
        Transmit,
        GetAttrib,
        Cancel,
        Control,
    };

    struct ConnectRecord {
        std::string reader;
        std::uint32_t shareMode;
        std::uint32_t preferredProtocols;
        pcsc::Result result;
    };
    struct ReconnectRecord {
        pcsc::Handle card;
        std::uint32_t shareMode;
        std::uint32_t preferredProtocols;
        std::uint32_t initialization;
    };
    struct DisconnectRecord {
        pcsc::Handle card;
        std::uint32_t disposition;
    };
    struct TransmitRecord {
        pcsc::Handle card;
        std::string reader;
        std::uint32_t protocol; // the protocol control record's protocol
        fake::Bytes command;
        std::uint32_t recvLimit; // receive buffer size given
    };
    struct AttribRecord {
        pcsc::Handle card;
        std::uint32_t attrId;
    };
    struct ControlRecord {
        pcsc::Handle card;
        std::string reader;
        std::uint32_t code;
        fake::Bytes input;
        std::uint32_t recvLimit;
    };

    // Answers a command for a reader's card when the script is empty: the response bytes (data + SW).
    using CardHandler = std::function<fake::Bytes(const fake::Bytes& command)>;
    // Answers a reader control code: the result, and the bytes returned in `output`.
    using ControlHandler =
        std::function<pcsc::Result(std::uint32_t code, const fake::Bytes& input, fake::Bytes& output)>;

    // install = true: becomes pcsc::Provider() for its lifetime (the previous provider comes back after).
    explicit FakePcsc(bool install = true);
    ~FakePcsc() override;
    FakePcsc(const FakePcsc&) = delete;
    FakePcsc& operator=(const FakePcsc&) = delete;

    // ---- Readers and tokens (list order = order of adding) ----
    void AddReader(const std::string& name);
    void RemoveReader(const std::string& name); // open handles then answer kEReaderUnavailable
    void InsertCard(const std::string& reader, const std::string& atrHex, std::uint32_t protocol = pcsc::kProtocolT1);
    void InsertCard(const std::string& reader, const fake::Bytes& atr, std::uint32_t protocol = pcsc::kProtocolT1);
    void RemoveCard(const std::string& reader);
    void ResetCard(const std::string& reader); // as another application with kResetCard
    // Replaces the event state GetStatusChange reports for the reader (nullopt: derived from its card).
    void SetEventState(const std::string& reader, std::optional<std::uint32_t> state);
    // GetStatusChange's result when this reader is among the queried ones (default success).
    void SetStatusChangeResult(const std::string& reader, pcsc::Result result);
    // Reader attributes read by GetAttrib; a missing one answers kEUnsupportedFeature.
    void SetAttrib(const std::string& reader, std::uint32_t attrId, std::uint32_t value); // 4 bytes, little-endian
    void SetAttribBytes(const std::string& reader, std::uint32_t attrId, const fake::Bytes& value);
    void ClearAttrib(const std::string& reader, std::uint32_t attrId);
    void SetCardHandler(const std::string& reader, CardHandler handler);
    // The reader's control codes; without a handler every code answers kEUnsupportedFeature. A direct
    // connection (kShareDirect) reaches the reader with or without a card.
    void SetControlHandler(const std::string& reader, ControlHandler handler);
    // Exposed raw: a service that is not running (EstablishContext answers kENoService).
    void SetServiceRunning(bool running);

    // ---- Command script ----
    void Expect(const std::string& commandPattern, const std::string& responseHex);
    void Expect(const std::string& commandPattern, const fake::Bytes& response);
    void ExpectFailure(const std::string& commandPattern, pcsc::Result result); // Transmit returns result
    std::size_t PendingSteps() const;
    // Fails the test for every step not consumed, then clears the script. Also done on destruction.
    void VerifyScript();
    void ClearScript();

    // ---- Injected results ----
    void FailNext(Call call, pcsc::Result result, int times = 1);
    void FailAlways(Call call, pcsc::Result result);
    void ClearFailures();

    // ---- Failures of the script ----
    // Every mismatch, unexpected command and unconsumed step is reported through this function; the
    // default is gtest's ADD_FAILURE. QtTest programs set their own (or check Failures() at the end).
    using FailureReporter = std::function<void(const std::string& message)>;
    void SetFailureReporter(FailureReporter reporter);
    std::vector<std::string> Failures() const; // every message reported so far

    // ---- Observation ----
    int Calls(Call call) const;
    std::vector<fake::Bytes> Sent() const; // every command transmitted (all handles), in order
    std::vector<TransmitRecord> Transmits() const;
    std::vector<ConnectRecord> Connects() const;
    std::vector<ReconnectRecord> Reconnects() const;
    std::vector<DisconnectRecord> Disconnects() const;
    std::vector<AttribRecord> AttribReads() const;
    std::vector<ControlRecord> Controls() const;
    std::vector<Call> CallOrder() const; // every call in order, for ordering checks
    int ContextsEstablished() const;
    int ContextsReleased() const;
    int OpenContexts() const;
    int OpenHandles() const;
    int TransactionsBegun() const; // successful BeginTransaction calls
    int TransactionsEnded() const; // successful EndTransaction calls
    void ClearRecords();           // forgets the logs and counters (not readers or script)

    // ---- pcsc::IPcsc ----
    pcsc::Result EstablishContext(std::uint32_t scope, pcsc::Context& context) override;
    pcsc::Result ReleaseContext(pcsc::Context context) override;
    pcsc::Result ListReaders(pcsc::Context context, char* buffer, std::uint32_t& length) override;
    pcsc::Result GetStatusChange(pcsc::Context context, std::uint32_t timeoutMs, pcsc::ReaderState* states,
                                 std::size_t count) override;
    pcsc::Result Connect(pcsc::Context context, const std::string& reader, std::uint32_t shareMode,
                         std::uint32_t preferredProtocols, pcsc::Handle& card, std::uint32_t& activeProtocol) override;
    pcsc::Result Reconnect(pcsc::Handle card, std::uint32_t shareMode, std::uint32_t preferredProtocols,
                           std::uint32_t initialization, std::uint32_t& activeProtocol) override;
    pcsc::Result Disconnect(pcsc::Handle card, std::uint32_t disposition) override;
    pcsc::Result BeginTransaction(pcsc::Handle card) override;
    pcsc::Result EndTransaction(pcsc::Handle card, std::uint32_t disposition) override;
    pcsc::Result Status(pcsc::Handle card, std::uint8_t* atr, std::uint32_t& atrLen, std::uint32_t& protocol) override;
    pcsc::Result Transmit(pcsc::Handle card, std::uint32_t protocol, const std::uint8_t* send, std::uint32_t sendLen,
                          std::uint8_t* recv, std::uint32_t& recvLen) override;
    pcsc::Result GetAttrib(pcsc::Handle card, std::uint32_t attrId, std::uint8_t* buffer,
                           std::uint32_t& length) override;
    pcsc::Result Cancel(pcsc::Context context) override;
    pcsc::Result Control(pcsc::Handle card, std::uint32_t code, const std::uint8_t* send, std::uint32_t sendLen,
                         std::uint8_t* recv, std::uint32_t& recvLen) override;

private:
    struct Reader {
        std::string name;
        bool present = false;
        fake::Bytes atr;
        std::uint32_t protocol = pcsc::kProtocolT1;
        std::optional<std::uint32_t> eventState;
        pcsc::Result statusChangeResult = pcsc::kSuccess;
        std::map<std::uint32_t, fake::Bytes> attribs;
        CardHandler handler;
        ControlHandler control;
        std::uint32_t eventCounter = 0; // pcsc-lite keeps one in the upper 16 bits
    };
    struct HandleState {
        pcsc::Context context;
        std::string reader;
        std::uint32_t protocol;
        std::uint32_t shareMode;
        bool resetPending = false;
        bool removed = false;
        int transactions = 0;
    };
    struct Step {
        std::vector<int> pattern; // -1: any byte; -2 (last): any rest
        fake::Bytes response;
        pcsc::Result result = pcsc::kSuccess;
        std::string text;
    };
    struct Failure {
        pcsc::Result result;
        int times; // -1: always
    };

    Reader* FindReader(const std::string& name);
    // The open handle's state, or why a card call on it fails: an unknown handle, the card pulled,
    // or a reset by another program not yet answered by a reconnect.
    pcsc::Result LiveHandle(pcsc::Handle card, HandleState*& state);
    bool Fault(Call call, pcsc::Result& result); // counts the call; true when a fault is injected
    std::uint32_t StateOf(const Reader* reader) const;
    void MarkReset(const std::string& reader, pcsc::Handle except);
    void Changed();
    void Report(const std::string& message);

    mutable std::recursive_mutex FMutex;
    std::condition_variable_any FChanged;
    bool FInstalled;
    pcsc::IPcsc* FPrevious = nullptr;
    bool FServiceRunning = true;
    std::vector<Reader> FReaders;
    std::uint32_t FListCounter = 0;
    std::map<pcsc::Context, bool> FContexts; // value: cancel requested
    std::map<pcsc::Handle, HandleState> FHandles;
    pcsc::Context FNextContext = 0x1000;
    pcsc::Handle FNextHandle = 0x2000;
    std::vector<Step> FScript;
    std::map<Call, Failure> FFailures;
    std::map<Call, int> FCalls;
    std::vector<Call> FOrder;
    std::vector<TransmitRecord> FTransmits;
    std::vector<ConnectRecord> FConnects;
    std::vector<ReconnectRecord> FReconnects;
    std::vector<DisconnectRecord> FDisconnects;
    std::vector<AttribRecord> FAttribReads;
    std::vector<ControlRecord> FControls;
    FailureReporter FReporter;
    std::vector<std::string> FFailureMessages;
    int FEstablished = 0;
    int FReleased = 0;
    int FBegun = 0;
    int FEnded = 0;
};
