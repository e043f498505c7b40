// Driver of the card access layer against the real PC/SC service (pcscd with the virtual readers).
// test_card_layer.py puts simulated tokens into the readers and runs one case at a time:
//     integ_card_layer --gtest_filter=CardLayer.<Case>
// Expectations come from the environment:
//     TARVIK_READERS            reader names in the service's order, separated by '|'
//     TARVIK_READERS_WITH_CARD  the ones of them that hold a token, in order
//     TARVIK_READER             the reader a case works with
//     TARVIK_ATR                its token's ATR in hex ("" when empty)
// The Reset case prints "connected" and waits for a line on stdin before it begins its transaction,
// so that another process can reset the token in between.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "card/TarvikCard.h"
#include "fakes/ForwardingPcsc.h"

namespace {

std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::vector<std::string> Split(const std::string& s)
{
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string part;
    while (std::getline(in, part, '|'))
        if (!part.empty())
            out.push_back(part);
    return out;
}

std::string Hex(const std::uint8_t* p, int n)
{
    std::string s;
    char b[4];
    for (int i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

// Counts the calls that tell how the layer recovered, forwarding everything to pcsc-lite.
class CountingPcsc final : public TForwardingPcsc {
public:
    using TForwardingPcsc::TForwardingPcsc;
    int reconnects = 0;
    int begins = 0;
    std::vector<pcsc::Result> beginResults;

    pcsc::Result Reconnect(pcsc::Handle h, std::uint32_t m, std::uint32_t p, std::uint32_t i, std::uint32_t& a) override
    {
        ++reconnects;
        return TForwardingPcsc::Reconnect(h, m, p, i, a);
    }
    pcsc::Result BeginTransaction(pcsc::Handle h) override
    {
        ++begins;
        const pcsc::Result r = TForwardingPcsc::BeginTransaction(h);
        beginResults.push_back(r);
        return r;
    }
};

// A connected object for TARVIK_READER.
std::unique_ptr<TTarvikCard> ConnectTo(const std::string& reader, pcsc::IPcsc& pcsc = pcsc::Provider())
{
    auto card = std::make_unique<TTarvikCard>(pcsc);
    card->SetReader(reader);
    std::uint8_t atr[kConnectAtrSize];
    int atrLen = 0;
    EXPECT_TRUE(card->Connect(atr, atrLen)) << card->GetErrorText();
    return card;
}

// Catches: readers missing from the listing or out of order, the token filter counting empty readers.
TEST(CardLayer, Listing)
{
    const auto expected = Split(Env("TARVIK_READERS"));
    const auto withCard = Split(Env("TARVIK_READERS_WITH_CARD"));
    ASSERT_FALSE(expected.empty()) << "TARVIK_READERS not set";
    TTarvikCard card;
    ASSERT_TRUE(card.HasContext()) << "no PC/SC context";
    EXPECT_EQ(card.GetReaderName(false, 0), "<None>");

    auto list = [&](bool onlyWithCard) {
        std::vector<std::string> names;
        for (int i = 1; i < 64; ++i) {
            const std::string n = card.GetReaderName(onlyWithCard, i);
            if (n.empty())
                break;
            // Only the virtual readers are ours to judge; a machine may have others.
            for (const auto& e : expected)
                if (n == e)
                    names.push_back(n);
        }
        return names;
    };
    EXPECT_EQ(list(false), expected);
    EXPECT_EQ(list(true), withCard);
}

// Catches: presence or ATR wrong without a connection, a connect to an empty reader reported as
// success or without the service's code and text.
TEST(CardLayer, PresenceAndAtr)
{
    const std::string reader = Env("TARVIK_READER");
    const std::string atrHex = Env("TARVIK_ATR");
    TTarvikCard card;
    std::uint8_t atr[kReaderAtrSize] = {};
    int atrLen = -1;
    const bool present = card.GetReaderAtr(reader, atr, atrLen);
    if (atrHex.empty()) {
        EXPECT_FALSE(present);
        EXPECT_EQ(atrLen, 0);
        card.SetReader(reader);
        std::uint8_t full[kConnectAtrSize];
        EXPECT_FALSE(card.Connect(full, atrLen));
        EXPECT_NE(card.FLastResult, 0u);
        EXPECT_EQ(card.GetErrorText(), pcsc::LibraryErrorText(card.FLastResult));
        std::printf("connect to empty reader: %08X %s\n", card.FLastResult, card.GetErrorText().c_str());
    } else {
        EXPECT_TRUE(present);
        EXPECT_EQ(Hex(atr, atrLen), atrHex);
    }
}

// Catches: connect, status and transmit not working over the real service: the ATR of the connection,
// the protocol record, selection, chunked reading, counters, a code change, identity and challenge.
TEST(CardLayer, ConnectAndTransmit)
{
    const std::string reader = Env("TARVIK_READER");
    auto card = std::make_unique<TTarvikCard>();
    card->SetReader(reader);
    std::uint8_t atr[kConnectAtrSize];
    int atrLen = 0;
    ASSERT_TRUE(card->Connect(atr, atrLen)) << card->GetErrorText();
    EXPECT_EQ(Hex(atr, atrLen), Env("TARVIK_ATR"));
    EXPECT_TRUE(card->FProtocol == pcsc::kProtocolT0 || card->FProtocol == pcsc::kProtocolT1);
    EXPECT_TRUE(card->IsCardConnected());
    ASSERT_TRUE(card->BeginTransaction()) << card->GetErrorText();

    int size = 0, attr = 0;
    ASSERT_TRUE(card->SelectFile(0x0004, size, attr)) << card->GetErrorText();
    EXPECT_EQ(size, 300);
    EXPECT_EQ(attr, 0x0A05);

    std::vector<std::uint8_t> data(300);
    ASSERT_TRUE(card->ReadBinary(0x0004, 0, data.data(), 300)) << card->GetErrorText();
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(data[static_cast<std::size_t>(i)], static_cast<std::uint8_t>(i * 7)) << "byte " << i;
    std::printf("read chunk: %d\n", card->FReadChunk);

    int tries = 0;
    EXPECT_TRUE(card->GetTriesCounter(5, tries));
    EXPECT_EQ(tries, 0x33);
    EXPECT_FALSE(card->GetTriesCounter(7, tries));
    EXPECT_EQ(tries, -1);
    EXPECT_EQ(card->FLastSW, 0x6A88);

    const std::uint8_t oldPin[] = {'1', '2', '3', '4'}, newPin[] = {'5', '6', '7', '8', '9'};
    EXPECT_FALSE(card->ChangeReferenceData(5, newPin, 5, oldPin, 4, 0xFF));
    EXPECT_EQ(card->GetErrorText(), "Invalid password. Attempts left - 2");
    EXPECT_TRUE(card->ChangeReferenceData(5, oldPin, 4, newPin, 5, 0xFF)) << card->GetErrorText();

    std::uint8_t uid[8], challenge[8];
    ASSERT_TRUE(card->GetCardUid(uid));
    EXPECT_EQ(Hex(uid, 8), "11 22 33 44 55 66 77 88");
    ASSERT_TRUE(card->GetChallenge(challenge));
    EXPECT_EQ(Hex(challenge, 8), "C0 C1 C2 C3 C4 C5 C6 C7");

    EXPECT_TRUE(card->EndTransaction());
    EXPECT_EQ(card->TransactionDepth(), 0);
}

// Catches: a transaction that does not keep another client off the token, or is not given back.
// The other client's command waits in the service until the holder ends its transaction: it must not
// complete before that, whatever the scheduling.
TEST(CardLayer, Transaction)
{
    const std::string reader = Env("TARVIK_READER");
    auto holder = ConnectTo(reader);
    auto other = ConnectTo(reader); // its own context: another client of the service
    ASSERT_TRUE(holder->BeginTransaction()) << holder->GetErrorText();
    EXPECT_EQ(holder->TransactionDepth(), 1);

    std::atomic<bool> started{false}, done{false};
    bool otherOk = false;
    std::uint8_t uid[8] = {};
    std::thread client([&] {
        started = true;
        otherOk = other->GetCardUid(uid);
        done = true;
    });
    while (!started)
        std::this_thread::yield();
    // Give the other client every chance to get in first; the assertion below is about order only.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int tries = 0;
    EXPECT_TRUE(holder->GetTriesCounter(5, tries)) << holder->GetErrorText();
    EXPECT_FALSE(done.load()) << "another client got through during the transaction";
    holder->EndTransaction();
    EXPECT_EQ(holder->TransactionDepth(), 0);
    client.join();
    EXPECT_TRUE(otherOk) << other->GetErrorText();
    EXPECT_EQ(Hex(uid, 8), "11 22 33 44 55 66 77 88");

    // Destroying an object inside a transaction gives the token back (else this would wait forever).
    ASSERT_TRUE(holder->BeginTransaction());
    holder.reset();
    EXPECT_TRUE(other->GetTriesCounter(5, tries)) << other->GetErrorText();
}

// Catches: a token reset by another program between connect and transaction not recovered by
// BeginTransaction (or recovered without a reconnect, which would hide a stale handle).
TEST(CardLayer, ResetByOtherProcess)
{
    const std::string reader = Env("TARVIK_READER");
    CountingPcsc counting(pcsc::Provider());
    auto card = ConnectTo(reader, counting);
    std::printf("connected\n");
    std::fflush(stdout);
    std::string line;
    ASSERT_TRUE(std::getline(std::cin, line)) << "no go-ahead from the orchestrator";

    EXPECT_TRUE(card->BeginTransaction()) << card->GetErrorText();
    EXPECT_EQ(card->TransactionDepth(), 1);
    EXPECT_EQ(counting.reconnects, 1);
    ASSERT_FALSE(counting.beginResults.empty());
    EXPECT_EQ(counting.beginResults.front(), pcsc::kWResetCard);
    int tries = 0;
    EXPECT_TRUE(card->GetTriesCounter(5, tries)) << card->GetErrorText();
    EXPECT_EQ(tries, 0x33);
    card->EndTransaction();
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
