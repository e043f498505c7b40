// TTarvikCard: one PC/SC reader connection and the token in it. Reader listing, presence and ATR,
// connection, transactions, the APDU exchange with status-word evaluation and error texts, and the card
// command set the card models build on. No Qt here.
//
// APDU buffers are 256-byte arrays (std::uint8_t[kApduBufferSize]). Byte 0 is the length n, bytes 1..n
// hold the APDU. After an exchange byte 0 is the number of response data bytes and the data are followed
// by SW1 SW2. Most callers pass one buffer as command and response.
//
// Failures are reported by results (false, empty string, -1); FLastResult and FLastSW tell what went
// wrong and GetErrorText() turns them into a text. Only Exchange() raises, and only with FRaiseOnError;
// even then a failed secure-messaging restart only returns false.
// Only the exchange sets FLastSW: the reader-session operations leave it as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "card/Pcsc.h"

// Internal result codes left in FLastResult.
constexpr std::uint32_t CARD_E_RESPONSE_LENGTH = 0x60000002; // fewer than 2 bytes (or more than 255) received
constexpr std::uint32_t CARD_E_STATUS = 0x60000003;          // SW1 is not 0x90
constexpr std::uint32_t ERROR_GEN_FAILURE = 31;              // a MAC-carrying response with fewer than 5 data bytes
constexpr std::uint32_t ERROR_CRC = 23;                      // the response MAC does not match

// Status-word markers left in FLastSW (no token sends these).
constexpr std::uint16_t SW_NONE = 0x1111;     // before each transmission; stays when it fails
constexpr std::uint16_t SW_SM_SHORT = 0x1119; // with ERROR_GEN_FAILURE
constexpr std::uint16_t SW_SM_MAC = 0x1118;   // with ERROR_CRC

// Secure-messaging flags returned by SmFlags for a command.
constexpr std::uint8_t smResponseMac = 0x01;       // last 4 response data bytes are a MAC: verified, stripped
constexpr std::uint8_t smResponseEncrypted = 0x02; // response data (without MAC) decrypted in place
constexpr std::uint8_t smCommandMac = 0x10;        // the command gets a 4-byte MAC
constexpr std::uint8_t smCommandEncrypted = 0x20;  // command data encrypted in place after the MAC

constexpr std::size_t kApduBufferSize = 256;
constexpr std::size_t kReaderAtrSize = 32;  // GetReaderAtr's buffer
constexpr std::size_t kConnectAtrSize = 64; // Connect's buffer
constexpr std::uint32_t kReaderVersionUnknown = 0xFFFFFFFF;

// The family of input/output errors.
class EInOutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failed card exchange, raised only when FRaiseOnError is set (not when the secure-messaging restart
// fails). The message is GetErrorText() of the failing object at the moment of the failure.
class ECardError : public EInOutError {
public:
    using EInOutError::EInOutError;
};

// A virtual operation that a card class must supply before it is used (the secure-messaging hooks).
class EAbstractError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Seams of the operating system used by the exchange: the millisecond tick count and the random source
// of the secure-messaging restart. Tests replace them to be deterministic; nullptr restores the system's.
namespace cardsys {
using TickCountFn = std::uint32_t (*)();
using RandomBytesFn = void (*)(std::uint8_t* out, std::size_t count);

std::uint32_t TickCount();                              // milliseconds of a monotonic clock, wrapping
void RandomBytes(std::uint8_t* out, std::size_t count); // the OS random source (getrandom)
TickCountFn SetTickCount(TickCountFn fn);               // returns the previous one
RandomBytesFn SetRandomBytes(RandomBytesFn fn);         // returns the previous one
} // namespace cardsys

// Whoever follows a card object's work from another thread (the windows' card worker): asked before
// every call that would reach the token, and told what each PC/SC call of the object waits for.
class ICardWatch {
public:
    enum class TWait {
        Nothing, // no PC/SC call of the object under way
        Service, // the PC/SC service has to grant the token: connecting, reconnecting, a transaction
        Token,   // a command the token (or its reader) is answering
        Keypad,  // the reader waits for the holder to type on its keypad
    };
    // Before connecting, taking a transaction or sending a command. entry: the command hands the reader a
    // code entry on its keypad (a control code that carries data: VERIFY or MODIFY), which nothing can
    // take back once it is sent. False: the work was given up and the call is not made.
    virtual bool MaySend(bool entry) = 0;
    // What the call about to be made waits for; Nothing once it returned.
    virtual void Waits(TWait what) = 0;

protected:
    ~ICardWatch() = default;
};

class TTarvikCard {
public:
    // Establishes an own PC/SC context (scope user) through pcsc::Provider(). When that fails the object
    // has no context (HasContext() is false) and stays usable: every later call that needs it fails.
    TTarvikCard();
    explicit TTarvikCard(pcsc::IPcsc& pcsc);

    // CreateFrom: continues Source's connection. Takes over its reader name, protocol, read chunk,
    // FExclusive, FRaiseOnError, context, card handle, session block and its PC/SC provider; Source's
    // handle and context are cleared and Source is destroyed (it then disconnects and releases nothing).
    // FTransactionDepth, FRetryAfterReset, FLastResult and FLastSW start at 0. A null Source gives an
    // object without context.
    explicit TTarvikCard(std::unique_ptr<TTarvikCard> source);
    static std::unique_ptr<TTarvikCard> CreateFrom(std::unique_ptr<TTarvikCard> source);

    TTarvikCard(const TTarvikCard&) = delete;
    TTarvikCard& operator=(const TTarvikCard&) = delete;

    // Destroy: ends an open transaction, disconnects (token left powered unless FExclusive) and releases
    // the context. An object whose handle and context were taken over releases nothing.
    virtual ~TTarvikCard();

    // ---- Reader session -----------------------------------------------------------------------------

    // The Index-th reader name (from 1) of the system's list, or with OnlyWithCard the Index-th reader that
    // holds a token. Index 0 gives "<None>" without asking PC/SC. Beyond the list, or on any listing
    // failure: empty. FLastResult unchanged.
    std::string GetReaderName(bool OnlyWithCard, int Index);
    // Every reader name in the system's order, from one listing (nothing on a listing failure), at most
    // kMaxReaders.
    std::vector<std::string> ReaderNames();
    // What the PC/SC service answered this object: establishing its context, then its last reader
    // listing (kENoReadersAvailable for an empty list). pcsc::ServiceStateOf tells what it means.
    pcsc::Result ServiceAnswer() const { return FServiceAnswer; }

    // Presence and ATR of Reader's token without connecting. AtrLen := 0 first; with a token present the
    // result is true and AtrLen the ATR length; the bytes are copied into Atr (kReaderAtrSize bytes) only
    // when they fit. FLastResult unchanged.
    bool GetReaderAtr(const std::string& Reader, std::uint8_t* Atr, int& AtrLen);

    // Disconnects when a reader was chosen, then chooses Name. Does not connect.
    void SetReader(const std::string& Name);

    // Connects to FReaderName (shared unless FExclusive, T=0 or T=1) and reads the ATR into Atr
    // (kConnectAtrSize bytes). False with FLastResult unchanged when no reader is chosen; otherwise
    // FLastResult holds the result of the last PC/SC call.
    bool Connect(std::uint8_t* Atr, int& AtrLen);

    // Ends an open transaction, disconnects the handle (unpowering when FExclusive). Always true;
    // FLastResult unchanged.
    bool Disconnect();

    // Opens a PC/SC transaction, reconnecting (shared) while the token reports it was reset by another
    // application (at most kMaxResetReconnects times in a row). Arms FRetryAfterReset whatever the
    // outcome; on success FTransactionDepth += 1. FLastResult: the last PC/SC result.
    bool BeginTransaction();
    static constexpr int kMaxResetReconnects = 8;
    // A reader list longer than this is not a real one (a service whose list grows on every call would
    // otherwise keep a listing loop going); every listing of the program stops there.
    static constexpr int kMaxReaders = 256;

    // Ends the transaction leaving the card; FTransactionDepth -= 1 only if that succeeded. Always true;
    // FLastResult unchanged.
    bool EndTransaction();

    // Keep-alive: one status query on the handle. False without a handle (FLastResult unchanged) or when
    // the query fails (FLastResult: its result).
    bool IsCardConnected();

    // kAttrVendorIfdVersion of the connected reader, kReaderVersionUnknown when unreadable. FLastResult
    // unchanged.
    std::uint32_t GetReaderVersion();

    // ---- APDU exchange ------------------------------------------------------------------------------

    // One transmission with the given secure-messaging flags, no retries. Cmd may be Resp.
    // False: FLastResult is the PC/SC code or CARD_E_RESPONSE_LENGTH / CARD_E_STATUS / ERROR_GEN_FAILURE
    // / ERROR_CRC (kEInvalidParameter when a MAC would not fit), and FLastSW the status word or a marker.
    bool TransmitRaw(const std::uint8_t* Cmd, std::uint8_t* Resp, std::uint8_t Flags);

    // The exchange every command uses: flags from SmFlags, one retry after a reset right after
    // BeginTransaction, one secure-messaging restart on 6987/6988 (protected commands only), and
    // ECardError when FRaiseOnError, except after a failed restart, which returns false without raising.
    // Cmd may be Resp. False: FLastResult and FLastSW as TransmitRaw left them on the last attempt (the
    // reconnect's result when that failed, the restart's when it failed).
    bool Exchange(const std::uint8_t* Cmd, std::uint8_t* Resp);

    // Restarts the secure-messaging counter with 4 host random bytes (80 80 00 00 04 R 00). False:
    // FLastResult / FLastSW of that transmission, and the counter bytes of FSession are zero.
    bool RestartSecureSession(const std::uint8_t* Random);

    // Text for FLastResult and FLastSW: "Ok", the card status texts, the PC/SC or system text, or
    // "Error XXXXXXXX".
    std::string GetErrorText() const;

    // ---- Card command set ---------------------------------------------------------------------------

    // SELECT by file identifier. Size := 0 and Attr := 0x0505 first; on success they come from the
    // tag 80 (size) and the tag 86 (attributes) right after it in the response data. False: they stay so,
    // FLastResult / FLastSW of the selection.
    bool SelectFile(std::uint16_t FileId, int& Size, int& Attr);
    bool SelectFile(std::uint16_t FileId, int& Size);

    // Reads Count bytes of a transparent file from Offset into Dest, in chunks of FReadChunk. FileId 0:
    // the current file; 1..31: short identifier (when Offset <= 255); else selected first. Stops at the
    // first failing chunk. Bytes a short response did not carry are zero. False: FLastResult / FLastSW of
    // the failing selection or chunk; Dest holds the chunks read before it.
    bool ReadBinary(std::uint16_t FileId, int Offset, std::uint8_t* Dest, int Count);

    // Derives FReadChunk from the reader's transfer limits, once per object. FLastResult unchanged.
    void DetectReadChunk();

    // 80 24 P1 P2 10 with both codes cut or padded to 8 bytes with Pad. Reference's bits 15-8 are P1.
    // The code bytes are wiped from every buffer afterwards. False: FLastSW tells why (63Cx wrong code with
    // the tries left, 6983 blocked), FLastResult is CARD_E_STATUS or the PC/SC code.
    bool ChangeReferenceData(int Reference, const std::uint8_t* Old, int OldLen, const std::uint8_t* New, int NewLen,
                             std::uint8_t Pad);
    // ChangeReferenceData with P1 = 01: set a new code with the unblock code. Fails as ChangeReferenceData.
    bool UnblockReferenceData(std::uint8_t Reference, const std::uint8_t* Puk, int PukLen, const std::uint8_t* New,
                              int NewLen, std::uint8_t Pad);

    // Tries := -1, then the first response data byte (0..255) on success. False: Tries stays -1,
    // FLastResult / FLastSW of the query; an answer without the counter byte is CARD_E_RESPONSE_LENGTH /
    // kSwMissingData.
    bool GetTriesCounter(std::uint8_t Reference, int& Tries);

    // 8 bytes of token identity / challenge; the output is written only on success. False: FLastResult /
    // FLastSW of the command.
    bool GetCardUid(std::uint8_t* Uid);
    bool GetChallenge(std::uint8_t* Challenge);

    // Follows this object's work from now on (nullptr: nobody). A call the watch refuses is not made: it
    // fails with FLastResult kECancelled (and FLastSW SW_NONE for a command). Ending a transaction and
    // disconnecting are never refused.
    void SetWatch(ICardWatch* watch) { FWatch = watch; }

    // ---- Connection state, read-only: the handles stay with the object that releases them ----------

    bool HasContext() const { return FContext != 0; }
    // Connected: a card handle is open (the token may have gone since; IsCardConnected asks).
    bool HasCardHandle() const { return FCardHandle != 0; }
    // PC/SC transactions begun and not yet ended by this object.
    std::int32_t TransactionDepth() const { return FTransactionDepth; }

    // The whole ATR of the open handle, up to AtrLen bytes: the presence query's buffer holds only
    // kReaderAtrSize. False without a handle, when the status query fails or the ATR does not fit; AtrLen
    // is then 0. FLastResult unchanged.
    bool GetCardAtr(std::uint8_t* Atr, std::uint32_t& AtrLen);

    // ---- Fields (public: the card models, the windows and the tests read them) ----------------------
    std::string FReaderName;
    std::uint32_t FProtocol = 0;
    bool FExclusive = false;
    bool FRaiseOnError = false;
    std::int32_t FReadChunk = 0;
    bool FRetryAfterReset = false;
    std::uint32_t FLastResult = 0;
    std::uint16_t FLastSW = 0;
    std::uint8_t FSession[8] = {};

protected:
    // Secure-messaging hooks, in slot order. The defaults: no protection for any command, and the three
    // cryptographic hooks raise EAbstractError ("No mac", "No enc", "No dec").
    // Session is FSession when a command is protected, a copy with the counter decreased by 1 when a
    // response is verified.
    virtual std::uint8_t SmFlags(const std::uint8_t* Cmd);
    virtual void SmMac(std::uint8_t* Session, const std::uint8_t* Data, int Len, std::uint8_t* Mac);
    virtual void SmEncrypt(std::uint8_t* Session, std::uint8_t* Data, int Len);
    virtual void SmDecrypt(std::uint8_t* Session, std::uint8_t* Data, int Len);

    pcsc::IPcsc& Pcsc() const { return *FPcsc; }
    // A control code of the connected reader (its feature list, its keypad): the PC/SC result, with
    // RecvLen the bytes returned; kEInvalidHandle without a handle. FLastResult unchanged.
    pcsc::Result ControlReader(std::uint32_t Code, const std::uint8_t* Send, std::uint32_t SendLen, std::uint8_t* Recv,
                               std::uint32_t& RecvLen);

private:
    // The names of one listing, in its order, up to its first empty name.
    std::vector<std::string> ListedReaders();
    bool Reconnect();
    // CLA INS 00 00 08: the 8 response bytes into Out, only on success.
    bool GetEightBytes(std::uint8_t Cla, std::uint8_t Ins, std::uint8_t* Out);

    // False when the watch refuses the call; otherwise it is told what the call waits for.
    bool MayCall(ICardWatch::TWait what, bool entry = false);
    void CallReturned();

    pcsc::IPcsc* FPcsc;
    ICardWatch* FWatch = nullptr;
    std::int32_t FTransactionDepth = 0;
    pcsc::Context FContext = 0;   // 0 when establishing the context failed
    pcsc::Handle FCardHandle = 0; // 0 when not connected
    pcsc::Result FServiceAnswer = pcsc::kSuccess;
};
