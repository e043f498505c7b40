// The PIN-bearing card and the token families the utility supports, their data export for the support
// archive, and the Russian texts for failed code operations.
//
// Every operation reports failure through its result (false, -1, an empty or default text) and leaves
// FLastResult / FLastSW of the card layer for the caller to examine; none raises while FRaiseOnError is
// false, which is how every card object of the utility is created.
//
// Access codes (PIN, unblock code) are byte strings in code page 1251 (see Cp1251.h for the conversion
// of typed text). Each command carries exactly 8 bytes per code: the first 8 bytes, then the family's pad
// byte. Buffers that held a code are wiped after the command; the caller wipes its own strings.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

#include "card/Cp1251.h"
#include "card/PinPad.h"
#include "card/TarvikCard.h"
#include "card/Wipe.h"

class IEntrySink;

// Key references shared by every family.
constexpr std::uint8_t kPinRef = 0x05;
constexpr std::uint8_t kPukRef = 0x06;

class TCardWithPin : public TTarvikCard {
public:
    // The plain card of an unrecognised token (card information only): pad byte and response-key
    // reference are both 00.
    TCardWithPin();
    ~TCardWithPin() override = default;

    // Connect with a throw-away ATR buffer; connecting an already connected object connects anew.
    // False: FLastResult holds the PC/SC result (GetErrorText turns it into a text).
    bool ConnectCard();

    // ---- the thirteen operations every family may override, in this order ----

    // Selects the family's application. Base: sends nothing, true. False: FLastSW of the selection.
    virtual bool SelectApplication();
    // Tries counters (80 F2 00 rr 01): -1 query failed (FLastSW tells why), 0 not active, 255 no limit,
    // else low nibble remaining (0 = blocked) and high nibble the maximum.
    virtual int GetPinTries();
    virtual int GetPukTries();
    virtual int GetResponseTries();
    // 80 24 00 05 / 06: current code, new code. False: FLastSW tells why (63Cx wrong, 6983 blocked).
    virtual bool ChangePin(const std::string& currentPin, const std::string& newPin);
    virtual bool ChangePuk(const std::string& currentPuk, const std::string& newPuk);
    // 80 24 01 06: unblock code, new PIN. False: as ChangePin.
    virtual bool UnblockPin(const std::string& puk, const std::string& newPin);
    // EXTERNAL AUTHENTICATE with the administrator's response to the pending challenge, then a new PIN
    // with its tries reset to the maximum. Three commands, four when the card asks for the master file.
    // False: FLastSW of the command that failed (63Cx: the response was rejected); nothing is sent after
    // a failed authentication or counter read, nor after a record too short to hold the counter
    // (FLastResult CARD_E_RESPONSE_LENGTH, FLastSW kSwMissingData).
    virtual bool UnblockPinByResponse(const std::array<std::uint8_t, 8>& response, const std::string& newPin);
    // Selects where the container lives. Base: SelectApplication (the family's, through the vtable).
    // False: FLastSW of the selection.
    virtual bool SelectDataArea();
    // Container version, size and capacity of the data area SelectDataArea just selected. Base: -1, -1,
    // -1; true. False: version and size -1 (the report shows "CNT -"), FLastSW of the last command sent
    // (the TX-742m sends none and always answers false).
    virtual bool GetContainerInfo(int& version, int& size, int& capacity);
    // Product designation with its variant. Base: "<unknown>". Never fails: a refused command only
    // leaves a rule unmet; the card is left with whatever the rules selected last.
    virtual void GetModelName(std::string& name);
    // Card files and object descriptions into the store (entries under "card\"), on a connected card
    // outside any transaction. What cannot be read is left out; nothing is reported, FLastSW is that of
    // the last command. Names taken from the card go through SafeEntryName.
    virtual void ExportCardData(IEntrySink& store);
    // "RX-742F v" + version text of a USB token (readers whose name holds "oken"), UTF-8; empty for
    // other readers (nothing sent) and when the query fails (FLastSW tells why).
    virtual void GetTokenVersion(std::string& version);

    std::uint8_t PadByte() const { return FPadByte; }
    std::uint8_t ResponseKeyRef() const { return FResponseKeyRef; }

    // ---- codes typed on the reader's own keypad ----

    // What the reader of the current connection offers, asked once per connection (after a new
    // ConnectCard the reader is asked again). Without a connection: the defaults (nothing offered).
    const pinpad::ReaderFeatures& ReaderFeatures();
    // The reader takes the codes of ChangePin, ChangePuk and UnblockPin of this family on its keypad: it
    // offers the code change, nobody turned it off, and the family's command is a plain template.
    bool KeypadAvailable();
    // Built by a family's constructor: its commands are known (without that no keypad is ever used).
    bool KnownFamily() const { return FKnownFamily; }
    // ChangePin, ChangePuk and UnblockPin with every code typed on the reader: the current code (the
    // unblock code for UnblockPinOnKeypad), then the new one twice; the reader fills them into the
    // family's command. Waits as long as the reader waits for the holder. False: FLastSW the reader's
    // word (6400 no key in time, 6401 cancelled on the reader, 6402 the new codes differ, 6403 a length
    // outside the limits; pinpad::ClassifyKeypadAnswer) or the card's (63Cx, 6983), with FLastResult
    // CARD_E_STATUS; or FLastSW SW_NONE with FLastResult the PC/SC result (kEUnsupportedFeature when
    // the keypad is not available) or CARD_E_RESPONSE_LENGTH when the reader answered no status word.
    bool ChangePinOnKeypad();
    bool ChangePukOnKeypad();
    bool UnblockPinOnKeypad();
    // UnblockPinByResponse with the new PIN typed on the reader, twice (the response stays the
    // administrator's, from the keyboard): the reader fills it into the set-PIN command. Nothing is sent
    // when the keypad is not available (FLastResult kEUnsupportedFeature). False otherwise: as
    // UnblockPinByResponse for the authentication and the record, as ChangePinOnKeypad for the keypad.
    bool UnblockPinByResponseOnKeypad(const std::array<std::uint8_t, 8>& response);

protected:
    TCardWithPin(std::uint8_t padByte, std::uint8_t responseKeyRef);

    enum class TKeypadOperation { ChangePin, ChangePuk, UnblockPin };
    // The command template the reader fills for the operation. Base: the 80 24 command of the families
    // with two pad-filled 8-byte blocks; false for a token of no known family, whose command is unknown.
    virtual bool KeypadRequest(TKeypadOperation operation, pinpad::ModifyRequest& request);
    // Sends the request's structure to the reader's keypad and judges its answer as described above.
    bool ModifyOnKeypad(const pinpad::ModifyRequest& request);
    // EXTERNAL AUTHENTICATE with the response, the PIN's record read, the counter the set-PIN writes
    // worked out, the master file selected where the record asks for it. False as UnblockPinByResponse.
    bool PrepareSetPin(const std::array<std::uint8_t, 8>& response, std::uint8_t& counter);

    // Sends a command built from the given bytes through Exchange; resp receives the answer.
    bool Send(std::initializer_list<std::uint8_t> apdu, std::uint8_t (&resp)[256]);
    // Number of response data bytes really received by the last exchange into resp (0 when nothing arrived).
    int ResponseLength(const std::uint8_t (&resp)[256]) const;
    // Response data byte i, 0 beyond what was received (never a stale byte of an earlier command).
    std::uint8_t RespByte(const std::uint8_t (&resp)[256], int i) const;
    int RespWord(const std::uint8_t (&resp)[256], int i) const;
    int Tries(std::uint8_t reference);
    // 00 A4 08 00 02 DF 42 00: the application of the Keybox and TX-615 families.
    bool SelectDf42();
    // 00 A4 00 00 02 3F 00 00.
    bool SelectMasterFile();
    // 80 7A 01 00 08 and eight zero bytes: a TX-742 token that lost its session state starts afresh.
    // The result is not looked at.
    void ResetSessionState();
    // One whole file of the current application as entry prefix + id (4 hex digits), shared by the
    // ExportFile of the TX-742 families.
    void ExportWholeFile(IEntrySink& store, const std::string& prefix, std::uint16_t id);

    std::uint8_t FPadByte = 0;        // fills each code up to 8 bytes
    std::uint8_t FResponseKeyRef = 0; // key of the administrator's challenge-response

private:
    bool OnKeypad(TKeypadOperation operation);

    bool FKnownFamily = false; // built by a family's constructor: its commands are known
    pinpad::ReaderFeatures FReaderFeatures;
    bool FFeaturesAsked = false; // FReaderFeatures hold the answers of the current connection
};

// Keybox V2 (and the V1, V3, V5 tokens recognised with it): application DF42.
class TCardKeyboxV2 : public TCardWithPin {
public:
    // padWithBlanks: fill codes with 20 instead of 00 (switch "-s").
    explicit TCardKeyboxV2(bool padWithBlanks);

    bool SelectApplication() override;
    bool GetContainerInfo(int& version, int& size, int& capacity) override;
    void GetModelName(std::string& name) override;
    void ExportCardData(IEntrySink& store) override;
};

// TX-615: application DF42, response key 17.
class TCard615 : public TCardWithPin {
public:
    TCard615();

    bool SelectApplication() override;
    void GetModelName(std::string& name) override;
    void ExportCardData(IEntrySink& store) override;
};

// TX-742: master file with key and data applications selected by AID.
class TCard742 : public TCardWithPin {
public:
    TCard742();

    bool SelectApplication() override;
    bool SelectDataArea() override;
    bool GetContainerInfo(int& version, int& size, int& capacity) override;
    void GetModelName(std::string& name) override;
    void ExportCardData(IEntrySink& store) override;

    // Looks up a container object by its 8-byte name: first and second 16-bit value of the answer.
    // False: both unchanged, FLastSW of the lookup.
    bool FindObject(const char (&name)[9], int& first, int& second);
    // Free memory in bytes, 0 on failure (FLastSW tells why).
    int GetFreeMemory();

protected:
    // A TX-742 whose challenge-response key has another reference.
    explicit TCard742(std::uint8_t responseKeyRef);

    static constexpr std::uint8_t kAidRsa[] = {0xFA, 0x51, 0x52, 0x54, 0x52, 0x53, 0x41, 0x44};
    static constexpr std::uint8_t kAidDstu[] = {0xFA, 0x51, 0x52, 0x54, 0x53, 0x47, 0x34, 0x31, 0x34, 0x35};
    static constexpr std::uint8_t kAidData[] = {0xFA, 0x51, 0x52, 0x54, 0x44, 0x41, 0x54, 0x41, 0x61, 0x75};

    // 00 A4 04 00 Lc AID: one of the key or data applications.
    bool SelectAid(std::span<const std::uint8_t> aid);
    // One whole file of the current application as entry prefix + id (4 hex digits), read in 96-byte
    // pieces; a failed piece is left out.
    void ExportFile(IEntrySink& store, const std::string& prefix, std::uint16_t id);
    // First 64 bytes of a key slot's part (zero-filled when the card answers fewer). False: record
    // unchanged, FLastSW 6A83 past the last slot, 6A88 for an empty one.
    bool ReadKeyRecord(std::uint8_t slot, std::uint8_t part, std::uint8_t (&record)[64]);
    // The index-th data object: its two numbers and its name. False: the end of the list.
    bool EnumDataObject(std::uint8_t index, int& num1, int& num2, std::string& name);
};

// FlashKey-1: a TX-742 in every respect.
class TCardFlash1 : public TCard742 {
public:
    TCardFlash1();
};

// PAYCARD-RSA1: a TX-742 whose response key is 08.
class TCardPay1 : public TCard742 {
public:
    TCardPay1();
};

// TX-742m: one application selected by a 13-byte command.
class TCard742m : public TCardWithPin {
public:
    TCard742m();

    bool SelectApplication() override;
    bool GetContainerInfo(int& version, int& size, int& capacity) override;
    void GetModelName(std::string& name) override;
    void ExportCardData(IEntrySink& store) override;

protected:
    void ExportFile(IEntrySink& store, const std::string& prefix, std::uint16_t id);
    // The next object (index 0 starts the list afresh): id, two numbers, kind. False: the end of the list.
    bool EnumObject(int index, std::uint32_t& id, int& num1, int& num2, std::uint8_t& kind);
};

// The Russian sentence for a failed code operation: status is FLastSW, name the code concerned
// ("ПИН-код", "код разблокировки", "отклик"; empty for the generic "ключ или ПИН-код"). UTF-8.
std::string CardResultMessage(std::uint32_t status, const std::string& name);

// A name part taken from the card, made safe for an archive entry and still reversible: every byte outside
// printable ASCII, '%', the path separators, the drive colon, the characters Windows refuses in names
// (* ? " < > |) and a '.' followed by another '.' become "%" and two upper-case hex digits.
std::string SafeEntryName(const std::string& part);
