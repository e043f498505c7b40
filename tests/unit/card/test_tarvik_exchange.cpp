// The APDU exchange: status-word evaluation, response lengths, the counter, the retry after a reset,
// raising, secure-messaging hooks and restart, and the error texts.
#include "test_tarvik_fixture.h"

#include <cstring>

using namespace pcsc;
using namespace tarvik_test;
using Call = FakePcsc::Call;

namespace {

class ExchangeTest : public CardFixture {};

struct ResponseCase {
    const char* response;
    bool ok;
    int dataLen; // Resp[0] after success
    std::uint32_t result;
    std::uint16_t sw;
    const char* text;
};

// Catches: SW2 judged with SW1 = 90, a 61xx or 91xx taken as success, short responses accepted, wrong texts
// for blocked / wrong-code / other status words, the response length byte wrong.
TEST_F(ExchangeTest, StatusWordsAndLengths)
{
    const ResponseCase cases[] = {
        {"90 00", true, 0, 0, 0x9000, "Ok"},
        {"90 01", true, 0, 0, 0x9001, "Ok"},
        {"90 FF", true, 0, 0, 0x90FF, "Ok"},
        {"91 00", false, 0, CARD_E_STATUS, 0x9100, "Card Error 9100"},
        {"8F FF", false, 0, CARD_E_STATUS, 0x8FFF, "Card Error 8FFF"},
        {"01 02 03 90 00", true, 3, 0, 0x9000, "Ok"},
        {"61 10", false, 0, CARD_E_STATUS, 0x6110, "Card Error 6110"},
        {"01 02 6A 82", false, 2, CARD_E_STATUS, 0x6A82, "Card Error 6A82"},
        {"69 83", false, 0, CARD_E_STATUS, 0x6983, "Card blocked"},
        {"63 C2", false, 0, CARD_E_STATUS, 0x63C2, "Invalid password. Attempts left - 2"},
        {"63 CB", false, 0, CARD_E_STATUS, 0x63CB, "Invalid password. Attempts left - 11"},
        {"63 C0", false, 0, CARD_E_STATUS, 0x63C0, "Invalid password. Attempts left - 0"},
        {"63 CF", false, 0, CARD_E_STATUS, 0x63CF, "Invalid password. Attempts left - 15"},
        {"69 88", false, 0, CARD_E_STATUS, 0x6988, "Card Error 6988"},
        {"63 00", false, 0, CARD_E_STATUS, 0x6300, "Card Error 6300"},
        {"90", false, -1, CARD_E_RESPONSE_LENGTH, SW_NONE, "Error 60000002"},
        {"", false, -1, CARD_E_RESPONSE_LENGTH, SW_NONE, "Error 60000002"},
    };
    TTarvikCard& t = Connected(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("response ") + c.response);
        pcsc.Expect("00 CA 01 02 00", c.response);
        std::uint8_t b[kApduBufferSize];
        Apdu(b, "00 CA 01 02 00");
        const std::uint8_t counter = t.FSession[1];
        EXPECT_EQ(t.Exchange(b, b), c.ok);
        EXPECT_EQ(t.FLastResult, c.result);
        EXPECT_EQ(t.FLastSW, c.sw);
        EXPECT_EQ(t.GetErrorText(), c.text);
        if (c.dataLen >= 0) {
            EXPECT_EQ(b[0], c.dataLen);
            EXPECT_EQ(t.FSession[1], static_cast<std::uint8_t>(counter + 2));
        } else {
            EXPECT_EQ(t.FSession[1], counter) << "the counter must not advance on a bad length";
        }
    }
}

// Catches: a lost PC/SC code or a stale status word after a failed transmission; wrong protocol record
// or receive limit given to the transmission.
TEST_F(ExchangeTest, TransmissionFailureAndParameters)
{
    pcsc.InsertCard(kReader, kAtr, kProtocolT0);
    TTarvikCard& t = Connected(true);
    t.FLastSW = 0x9000;
    pcsc.ExpectFailure("00 84 00 00 08", kWRemovedCard);
    std::uint8_t b[kApduBufferSize];
    Apdu(b, "00 84 00 00 08");
    EXPECT_FALSE(t.Exchange(b, b));
    EXPECT_EQ(t.FLastResult, kWRemovedCard);
    EXPECT_EQ(t.FLastSW, SW_NONE);
    EXPECT_EQ(t.GetErrorText(), pcsc::LibraryErrorText(kWRemovedCard));
    ASSERT_EQ(pcsc.Transmits().size(), 1u);
    EXPECT_EQ(pcsc.Transmits()[0].protocol, kProtocolT0);
    EXPECT_EQ(pcsc.Transmits()[0].recvLimit, 254u);
}

// Catches: the counter not advancing on error status words, or advancing by other than 2, or not
// wrapping at 16 bits.
TEST_F(ExchangeTest, CounterArithmetic)
{
    TTarvikCard& t = Connected(true);
    for (const char* r : {"90 00", "6A 82", "90 00"})
        pcsc.Expect("80 F2 00 05 01", r);
    int tries;
    for (int i = 0; i < 3; ++i)
        t.GetTriesCounter(5, tries);
    EXPECT_EQ(t.FSession[0], 0x00);
    EXPECT_EQ(t.FSession[1], 0x06);

    t.FSession[0] = 0xFF;
    t.FSession[1] = 0xFF;
    pcsc.Expect("80 F2 00 05 01", "33 90 00");
    t.GetTriesCounter(5, tries);
    EXPECT_EQ(t.FSession[0], 0x00);
    EXPECT_EQ(t.FSession[1], 0x01);
}

// Catches: no retry after a reset right after BeginTransaction, a retry that sends a command the
// first attempt garbled, a second recovery later in the transaction.
TEST_F(ExchangeTest, RetryOnceAfterResetAtTransactionStart)
{
    TTarvikCard& t = Connected(true);
    pcsc.ExpectFailure("00 A4 00 00 02 3F 00 00", kWResetCard);
    pcsc.Expect("00 A4 00 00 02 3F 00 00", "90 00");
    std::uint8_t b[kApduBufferSize];
    Apdu(b, "00 A4 00 00 02 3F 00 00");
    EXPECT_TRUE(t.Exchange(b, b));
    EXPECT_FALSE(t.FRetryAfterReset);
    ASSERT_EQ(pcsc.Reconnects().size(), 1u);
    EXPECT_EQ(pcsc.Reconnects()[0].shareMode, kShareShared);
    EXPECT_EQ(pcsc.Reconnects()[0].initialization, kLeaveCard);

    pcsc.ExpectFailure("00 A4 00 00 02 3F 00 00", kWResetCard);
    Apdu(b, "00 A4 00 00 02 3F 00 00");
    EXPECT_FALSE(t.Exchange(b, b));
    EXPECT_EQ(t.FLastResult, kWResetCard);
    EXPECT_EQ(pcsc.Reconnects().size(), 1u);
}

// Catches: a failed reconnect followed by a transmission, or its code lost.
TEST_F(ExchangeTest, RetryStopsWhenReconnectFails)
{
    TTarvikCard& t = Connected(true);
    pcsc.ExpectFailure("00 84 00 00 08", kWResetCard);
    pcsc.FailNext(Call::Reconnect, kWRemovedCard);
    std::uint8_t b[kApduBufferSize];
    Apdu(b, "00 84 00 00 08");
    EXPECT_FALSE(t.Exchange(b, b));
    EXPECT_EQ(t.FLastResult, kWRemovedCard);
    EXPECT_EQ(pcsc.Transmits().size(), 1u);
}

// Catches: raising without FRaiseOnError, raising with a message other than GetErrorText, an exception
// outside the input/output family.
TEST_F(ExchangeTest, RaiseOnErrorCarriesErrorText)
{
    TTarvikCard& t = Connected(true);
    std::uint8_t b[kApduBufferSize];
    pcsc.Expect("80 F2 00 06 01", "63 C1");
    Apdu(b, "80 F2 00 06 01");
    EXPECT_NO_THROW(EXPECT_FALSE(t.Exchange(b, b)));

    t.FRaiseOnError = true;
    pcsc.Expect("80 F2 00 06 01", "69 83");
    Apdu(b, "80 F2 00 06 01");
    try {
        t.Exchange(b, b);
        ADD_FAILURE() << "no exception";
    } catch (const EInOutError& e) {
        EXPECT_NE(dynamic_cast<const ECardError*>(&e), nullptr);
        EXPECT_STREQ(e.what(), "Card blocked");
        EXPECT_EQ(t.GetErrorText(), "Card blocked");
    }
    pcsc.Expect("80 F2 00 06 01", "01 90 00");
    Apdu(b, "80 F2 00 06 01");
    EXPECT_NO_THROW(EXPECT_TRUE(t.Exchange(b, b)));
}

// Catches: a restart of the secure session sent for an unprotected command on 6987.
TEST_F(ExchangeTest, DefaultHooksDoNotRestart)
{
    TTarvikCard& t = Connected(true);
    pcsc.Expect("00 B0 00 00 10", "69 87");
    std::uint8_t b[kApduBufferSize];
    Apdu(b, "00 B0 00 00 10");
    EXPECT_FALSE(t.Exchange(b, b));
    EXPECT_EQ(t.FLastSW, 0x6987);
    EXPECT_EQ(pcsc.Transmits().size(), 1u);
}

// Catches: the restart command built wrongly, the session block not taking the token's counter and
// the host bytes.
TEST_F(ExchangeTest, RestartSecureSession)
{
    TTarvikCard& t = Connected(true);
    pcsc.Expect("80 80 00 00 04 01 02 03 04 00", "AA BB CC DD 90 00");
    const std::uint8_t r[4] = {1, 2, 3, 4};
    EXPECT_TRUE(t.RestartSecureSession(r));
    EXPECT_EQ(fake::ToHex(t.FSession, 8), "AA BB CC DD 01 02 03 04");
}

// A card class with secure messaging, for the hooks' calling contract. The MAC is the XOR of the
// session's counter bytes and the data, folded into 4 bytes: simple, but sensitive to every input.
class SmCard : public TTarvikCard {
public:
    std::uint8_t flags = 0;
    std::string macSessions; // counter of every session block given to SmMac, as hex
    int decrypts = 0;

    static void Fold(const std::uint8_t* session, const std::uint8_t* data, int len, std::uint8_t* mac)
    {
        mac[0] = session[0];
        mac[1] = session[1];
        mac[2] = static_cast<std::uint8_t>(len);
        mac[3] = 0x5A;
        for (int i = 0; i < len; ++i)
            mac[i % 4] ^= data[i];
    }

protected:
    std::uint8_t SmFlags(const std::uint8_t*) override { return flags; }
    void SmMac(std::uint8_t* session, const std::uint8_t* data, int len, std::uint8_t* mac) override
    {
        macSessions += fake::ToHex(session, 2) + ";";
        Fold(session, data, len, mac);
    }
    void SmEncrypt(std::uint8_t*, std::uint8_t* data, int len) override
    {
        for (int i = 0; i < len; ++i)
            data[i] ^= 0xFF;
    }
    void SmDecrypt(std::uint8_t*, std::uint8_t* data, int len) override
    {
        ++decrypts;
        for (int i = 0; i < len; ++i)
            data[i] ^= 0xFF;
    }
};

std::string MacHex(std::uint8_t c0, std::uint8_t c1, const fake::Bytes& data)
{
    const std::uint8_t session[2] = {c0, c1};
    std::uint8_t mac[4];
    SmCard::Fold(session, data.data(), static_cast<int>(data.size()), mac);
    return fake::ToHex(mac, 4);
}

class SmTest : public CardFixture {
protected:
    SmCard& Sm()
    {
        sm = std::make_unique<SmCard>();
        sm->SetReader(kReader);
        std::uint8_t atr[kConnectAtrSize];
        int n;
        EXPECT_TRUE(sm->Connect(atr, n));
        EXPECT_TRUE(sm->BeginTransaction());
        return *sm;
    }
    std::unique_ptr<SmCard> sm;
};

// Catches: wrong layout of a MACed command (header-only and with data + Le), MAC over the wrong bytes,
// encryption before the MAC or over the MAC.
TEST_F(SmTest, CommandMacLayouts)
{
    SmCard& c = Sm();
    c.flags = smCommandMac;
    pcsc.Expect("00 84 00 00 05 08 " + MacHex(0, 0, fake::FromHex("00 84 00 00 05 08")) + " 00", "90 00");
    std::uint8_t b[kApduBufferSize];
    Apdu(b, "00 84 00 00 08");
    EXPECT_TRUE(c.Exchange(b, b));

    c.flags = smCommandMac | smCommandEncrypted;
    // Counter now 2; MAC over header, Lc + 4 and the plain data; data then encrypted (XOR FF here).
    const std::string mac = MacHex(0, 2, fake::FromHex("00 D6 00 00 06 11 22"));
    pcsc.Expect("00 D6 00 00 06 EE DD " + mac + " 00", "90 00");
    Apdu(b, "00 D6 00 00 02 11 22 00");
    EXPECT_TRUE(c.Exchange(b, b));
}

struct SmResponseCase {
    const char* name;
    bool tamper;
    int dataLen;
    bool ok;
    std::uint32_t result;
    std::uint16_t sw;
    const char* text;
};

// Catches: a response MAC not checked, checked with the wrong counter, not stripped; a response too
// short for a MAC accepted; the wrong codes and texts for those failures.
TEST_F(SmTest, ResponseMacVerification)
{
    const SmResponseCase cases[] = {
        {"valid", false, 3, true, 0, 0x9000, "Ok"},
        {"tampered", true, 3, false, ERROR_CRC, SW_SM_MAC, "Data error (cyclic redundancy check)."},
        {"too short", false, 0, false, ERROR_GEN_FAILURE, SW_SM_SHORT,
         "A device attached to the system is not functioning."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmCard& s = Sm();
        s.flags = smResponseMac | smResponseEncrypted;
        fake::Bytes plain = {0x01, 0x02, 0x03};
        plain.resize(static_cast<std::size_t>(c.dataLen));
        // Counter 0 before the command, 2 after the response: the response is protected with 1.
        std::string resp;
        if (c.dataLen > 0) {
            fake::Bytes enc = plain;
            for (auto& x : enc)
                x ^= 0xFF;
            std::string mac = MacHex(0, 1, plain);
            if (c.tamper)
                mac[0] = mac[0] == '0' ? '1' : '0';
            resp = fake::ToHex(enc) + " " + mac + " ";
        } else {
            resp = "01 02 03 04 "; // four bytes: too few for data and MAC
        }
        pcsc.Expect("00 CA 00 01 00", resp + "90 00");
        std::uint8_t b[kApduBufferSize];
        Apdu(b, "00 CA 00 01 00");
        EXPECT_EQ(s.Exchange(b, b), c.ok);
        EXPECT_EQ(s.FLastResult, c.result);
        EXPECT_EQ(s.FLastSW, c.sw);
        EXPECT_EQ(s.GetErrorText(), c.text);
        if (c.ok) {
            EXPECT_EQ(b[0], 3);
            EXPECT_EQ(fake::ToHex(b + 1, 3), "01 02 03");
            EXPECT_EQ(s.macSessions, "00 01;");
        }
    }
}

std::uint32_t FixedTick() { return 0x1234560F; }
void FixedRandom(std::uint8_t* out, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(0xA0 + i);
}

class SeamGuard {
public:
    SeamGuard() : FTick(cardsys::SetTickCount(FixedTick)), FRandom(cardsys::SetRandomBytes(FixedRandom)) {}
    ~SeamGuard()
    {
        cardsys::SetTickCount(FTick);
        cardsys::SetRandomBytes(FRandom);
    }

private:
    cardsys::TickCountFn FTick;
    cardsys::RandomBytesFn FRandom;
};

// Catches: no restart on 6987/6988 for a protected command, host bytes not random XOR tick, the
// command not repeated after the restart, raising when the restart itself fails.
TEST_F(SmTest, RestartOnSecureMessagingErrors)
{
    SeamGuard seams;
    for (const char* sw : {"69 87", "69 88"}) {
        SCOPED_TRACE(sw);
        SmCard& s = Sm();
        s.flags = smResponseMac;
        pcsc.Expect("00 B0 00 00 04", sw);
        pcsc.Expect("80 80 00 00 04 AF AE AD AC 00", "00 10 77 88 90 00");
        pcsc.Expect("00 B0 00 00 04", "90 00");
        std::uint8_t b[kApduBufferSize];
        Apdu(b, "00 B0 00 00 04");
        EXPECT_TRUE(s.Exchange(b, b));
        EXPECT_EQ(fake::ToHex(s.FSession, 8), "00 12 77 88 AF AE AD AC");
    }

    SmCard& s = Sm();
    s.flags = smResponseMac;
    s.FRaiseOnError = true;
    pcsc.Expect("00 B0 00 00 04", "69 88");
    pcsc.Expect("80 80 00 00 04 *", "6D 00");
    std::uint8_t b[kApduBufferSize];
    Apdu(b, "00 B0 00 00 04");
    EXPECT_NO_THROW(EXPECT_FALSE(s.Exchange(b, b)));
    EXPECT_EQ(s.FLastSW, 0x6D00);
}

// Catches: the default hooks silently doing nothing instead of raising their abstract errors.
TEST(SmDefaults, HooksRaise)
{
    struct Probe : TTarvikCard {
        using TTarvikCard::TTarvikCard;
        void Call(int which)
        {
            std::uint8_t s[8] = {}, d[8] = {}, m[4];
            if (which == 0)
                SmMac(s, d, 8, m);
            if (which == 1)
                SmEncrypt(s, d, 8);
            if (which == 2)
                SmDecrypt(s, d, 8);
        }
        std::uint8_t Flags() { return SmFlags(nullptr); }
    };
    FakePcsc pcsc;
    Probe p;
    EXPECT_EQ(p.Flags(), 0);
    const char* messages[] = {"No mac", "No enc", "No dec"};
    for (int i = 0; i < 3; ++i) {
        try {
            p.Call(i);
            ADD_FAILURE() << "hook " << i << " did not raise";
        } catch (const EAbstractError& e) {
            EXPECT_STREQ(e.what(), messages[i]);
        }
    }
}

struct TextCase {
    std::uint32_t result;
    std::uint16_t sw;
    const char* text; // nullptr: pcsc-lite's own text, which must exist
};

// Catches: PC/SC codes shown as "Error ...", system codes without their texts, the fallback with the
// wrong digits, pcsc-lite's "Unknown error" text passed through.
TEST(ErrorText, Table)
{
    const TextCase cases[] = {
        {0, 0x6983, "Ok"},
        {ERROR_CRC, SW_SM_MAC, "Data error (cyclic redundancy check)."},
        {ERROR_GEN_FAILURE, SW_SM_SHORT, "A device attached to the system is not functioning."},
        {CARD_E_RESPONSE_LENGTH, SW_NONE, "Error 60000002"},
        {0x0000ABCD, 0, "Error 0000ABCD"},
        {0x8010FFFF, 0, "Error 8010FFFF"},
        {CARD_E_STATUS, 0x6A82, "Card Error 6A82"},
        {kENoSmartcard, 0, nullptr},
        {kWResetCard, 0, nullptr},
        {kESharingViolation, 0, nullptr},
        {kENoService, 0, nullptr},
    };
    FakePcsc pcsc;
    TTarvikCard t;
    for (const auto& c : cases) {
        t.FLastResult = c.result;
        t.FLastSW = c.sw;
        const std::string text = t.GetErrorText();
        if (c.text) {
            EXPECT_EQ(text, c.text) << std::hex << c.result;
        } else {
            EXPECT_EQ(text, pcsc::LibraryErrorText(c.result)) << std::hex << c.result;
            EXPECT_FALSE(text.empty()) << std::hex << c.result;
            EXPECT_EQ(text.find("Error "), std::string::npos) << text;
        }
    }
    EXPECT_EQ(pcsc::LibraryErrorText(0x0000ABCD), "");
}

} // namespace
