// Reader session of TTarvikCard: listing, presence and ATR, connection, transactions, lifetime.
#include "test_tarvik_fixture.h"

#include "card/TransactionGuard.h"
#include "fakes/ForwardingPcsc.h"

#include <algorithm>

using namespace pcsc;
using namespace tarvik_test;
using Call = FakePcsc::Call;

namespace {

class SessionTest : public CardFixture {};

// Five readers: a token, empty, a failing status query, unknown to the service, a token.
void AddMixedReaders(FakePcsc& pcsc)
{
    pcsc.InsertCard("A", "3B 00");
    pcsc.AddReader("B");
    pcsc.InsertCard("C", "3B 00");
    pcsc.SetStatusChangeResult("C", kEReaderUnavailable);
    pcsc.AddReader("D");
    pcsc.SetEventState("D", kStateUnknown | kStatePresent);
    pcsc.InsertCard("E", "3B 00");
}

struct NameCase {
    bool onlyWithCard;
    int index;
    const char* expected;
};

// Catches: wrong counting or filtering of readers (failing query, unknown, empty), an index beyond
// the list that returns a stale name, and "<None>" for index 0.
TEST(ReaderListing, NamesInListOrderWithFilters)
{
    FakePcsc pcsc;
    AddMixedReaders(pcsc);
    const NameCase cases[] = {
        {false, 0, "<None>"}, {true, 0, "<None>"}, {false, 1, "A"}, {false, 2, "B"}, {false, 3, "C"}, {false, 4, "D"},
        {false, 5, "E"},      {false, 6, ""},      {true, 1, "A"},  {true, 2, "E"},  {true, 3, ""},   {false, -1, ""},
    };
    TTarvikCard card;
    for (const auto& c : cases)
        EXPECT_EQ(card.GetReaderName(c.onlyWithCard, c.index), c.expected)
            << "onlyWithCard=" << c.onlyWithCard << " index=" << c.index;
    // Without OnlyWithCard no reader is queried.
    pcsc.ClearRecords();
    card.GetReaderName(false, 5);
    EXPECT_EQ(pcsc.Calls(Call::GetStatusChange), 0);
    EXPECT_EQ(card.FLastResult, 0u);
}

// Catches: a stopped service (status queries answer kENoService) hiding readers that are still
// listed; "<None>" needing PC/SC; a listing failure returning a name.
TEST(ReaderListing, ServiceFailures)
{
    FakePcsc pcsc;
    pcsc.InsertCard("A", "3B 00");
    pcsc.AddReader("B");
    pcsc.SetStatusChangeResult("A", kENoService);
    pcsc.SetStatusChangeResult("B", kENoService);
    TTarvikCard card;
    EXPECT_EQ(card.GetReaderName(true, 1), "A");
    EXPECT_EQ(card.GetReaderName(true, 2), "B");

    pcsc.FailNext(Call::ListReaders, kENoReadersAvailable);
    EXPECT_EQ(card.GetReaderName(false, 1), "");

    pcsc.SetServiceRunning(false);
    TTarvikCard noService;
    EXPECT_FALSE(noService.HasContext());
    pcsc.ClearRecords();
    EXPECT_EQ(noService.GetReaderName(false, 0), "<None>");
    EXPECT_EQ(pcsc.CallOrder().size(), 0u);
    EXPECT_EQ(noService.GetReaderName(false, 1), "");
    std::uint8_t atr[64];
    int atrLen = 7;
    noService.SetReader("A");
    EXPECT_FALSE(noService.Connect(atr, atrLen));
    EXPECT_EQ(atrLen, 0);
}

// Catches: the list of every reader put together from several listings, which skips or repeats a reader
// that comes or goes in between (here the first one leaves after each listing).
TEST(ReaderListing, AllNamesFromOneListing)
{
    FakePcsc fake;
    for (const char* name : {"A", "B", "C"})
        fake.AddReader(name);
    struct TLeaving : TForwardingPcsc {
        using TForwardingPcsc::TForwardingPcsc;
        FakePcsc* fake = nullptr;
        int listings = 0;
        Result ListReaders(Context c, char* b, std::uint32_t& l) override
        {
            const Result r = TForwardingPcsc::ListReaders(c, b, l);
            if (b != nullptr && ++listings == 1)
                fake->RemoveReader("A");
            return r;
        }
    } pcsc(fake);
    pcsc.fake = &fake;
    TTarvikCard card(pcsc);
    EXPECT_EQ(card.ReaderNames(), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(pcsc.listings, 1);
}

// Catches: presence decided by anything but the PRESENT bit, an ATR over 32 bytes written past the
// caller's buffer, AtrLen left non-zero without a token.
TEST(ReaderAtr, PresenceAndLength)
{
    FakePcsc pcsc;
    pcsc.AddReader("Empty");
    pcsc.InsertCard("Short", "3B 02 14 50");
    fake::Bytes longAtr(33, 0x3B);
    pcsc.InsertCard("Long", longAtr);
    TTarvikCard card;

    std::uint8_t atr[kReaderAtrSize];
    int atrLen = 99;
    EXPECT_FALSE(card.GetReaderAtr("Empty", atr, atrLen));
    EXPECT_EQ(atrLen, 0);
    atrLen = 99;
    EXPECT_FALSE(card.GetReaderAtr("Nowhere", atr, atrLen));
    EXPECT_EQ(atrLen, 0);

    ASSERT_TRUE(card.GetReaderAtr("Short", atr, atrLen));
    EXPECT_EQ(fake::ToHex(atr, static_cast<std::size_t>(atrLen)), "3B 02 14 50");

    std::fill(std::begin(atr), std::end(atr), 0xAA);
    ASSERT_TRUE(card.GetReaderAtr("Long", atr, atrLen));
    EXPECT_EQ(atrLen, 33);
    EXPECT_TRUE(std::all_of(std::begin(atr), std::end(atr), [](std::uint8_t b) { return b == 0xAA; }));
}

// Catches: Connect without a reader touching PC/SC or FLastResult; wrong share mode or protocols;
// the negotiated protocol not kept; a second Connect leaking the first handle.
TEST_F(SessionTest, ConnectModesAndAtr)
{
    TTarvikCard c;
    c.FLastResult = 0x12345678;
    std::uint8_t atr[kConnectAtrSize];
    int atrLen = 5;
    EXPECT_FALSE(c.Connect(atr, atrLen));
    EXPECT_EQ(atrLen, 0);
    EXPECT_EQ(c.FLastResult, 0x12345678u);
    EXPECT_EQ(pcsc.Calls(Call::Connect), 0);

    pcsc.InsertCard(kReader, kAtr, kProtocolT0);
    c.SetReader(kReader);
    ASSERT_TRUE(c.Connect(atr, atrLen));
    EXPECT_EQ(fake::ToHex(atr, static_cast<std::size_t>(atrLen)), kAtr);
    EXPECT_EQ(c.FProtocol, kProtocolT0);
    ASSERT_EQ(pcsc.Connects().size(), 1u);
    EXPECT_EQ(pcsc.Connects()[0].shareMode, kShareShared);
    EXPECT_EQ(pcsc.Connects()[0].preferredProtocols, kProtocolT0OrT1);

    ASSERT_TRUE(c.Connect(atr, atrLen));
    EXPECT_EQ(pcsc.OpenHandles(), 1);
    EXPECT_EQ(pcsc.Disconnects().size(), 1u);

    c.Disconnect();
    c.FExclusive = true;
    ASSERT_TRUE(c.Connect(atr, atrLen));
    EXPECT_EQ(pcsc.Connects().back().shareMode, kShareExclusive);
    c.Disconnect();
    EXPECT_EQ(pcsc.Disconnects().back().disposition, kUnpowerCard);
    EXPECT_FALSE(c.HasCardHandle());
}

// Catches: commands sent with the protocol a status query reports instead of the one the connection
// negotiated. pcsc-lite's client answers that query from the one copy of the reader states in the
// process, which another thread's wait for reader events (the hotplug watcher's) can overwrite with a
// copy from before the connection: the protocol then reads as undefined and every command of the
// connection fails with a protocol mismatch, the token shown unreadable.
TEST_F(SessionTest, CommandsKeepTheProtocolOfTheConnection)
{
    struct TStaleStatus final : TForwardingPcsc {
        explicit TStaleStatus(FakePcsc& inner) : TForwardingPcsc(inner), previous(pcsc::SetProvider(this)) {}
        ~TStaleStatus() override { pcsc::SetProvider(previous); }
        Result Status(Handle h, std::uint8_t* atr, std::uint32_t& atrLen, std::uint32_t& protocol) override
        {
            const Result r = TForwardingPcsc::Status(h, atr, atrLen, protocol);
            protocol = kProtocolUndefined;
            return r;
        }
        IPcsc* previous;
    } stale(pcsc);
    TTarvikCard& t = Connected(true);
    pcsc.Expect("80 F2 00 05 01", "33 90 00");
    int tries = 0;
    EXPECT_TRUE(t.GetTriesCounter(5, tries)) << t.GetErrorText();
    EXPECT_EQ(tries, 0x33);
    ASSERT_FALSE(pcsc.Transmits().empty());
    EXPECT_EQ(pcsc.Transmits().back().protocol, kProtocolT1);
    card.reset(); // it keeps the provider it was made with
}

// Catches: a failed connect reported as success or without the PC/SC code and its text.
TEST_F(SessionTest, ConnectFailureKeepsCode)
{
    pcsc.RemoveCard(kReader);
    TTarvikCard c;
    c.SetReader(kReader);
    std::uint8_t atr[kConnectAtrSize];
    int atrLen = 0;
    EXPECT_FALSE(c.Connect(atr, atrLen));
    EXPECT_EQ(c.FLastResult, kENoSmartcard);
    EXPECT_FALSE(c.HasCardHandle());
    EXPECT_FALSE(c.GetErrorText().empty());
    EXPECT_EQ(c.GetErrorText(), pcsc::LibraryErrorText(kENoSmartcard));
}

struct ResetCase {
    int resets; // BeginTransaction calls answering kWResetCard in a row
    bool ok;
    int reconnects;
};

// Catches: no reconnect after a reset, an unbounded loop, a reconnect that is not shared/T0|T1/leave,
// depth counted on failure, FRetryAfterReset not armed on failure.
TEST_F(SessionTest, BeginTransactionReconnectsAfterResets)
{
    const ResetCase cases[] = {{0, true, 0}, {1, true, 1}, {3, true, 3}, {8, true, 8}, {9, false, 8}, {50, false, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE("resets=" + std::to_string(c.resets));
        TTarvikCard& t = Connected();
        pcsc.ClearRecords();
        if (c.resets > 0)
            pcsc.FailNext(Call::BeginTransaction, kWResetCard, c.resets);
        EXPECT_EQ(t.BeginTransaction(), c.ok);
        pcsc.ClearFailures();
        EXPECT_TRUE(t.FRetryAfterReset);
        EXPECT_EQ(t.TransactionDepth(), c.ok ? 1 : 0);
        EXPECT_EQ(t.FLastResult, c.ok ? 0u : kWResetCard);
        const auto rc = pcsc.Reconnects();
        ASSERT_EQ(static_cast<int>(rc.size()), c.reconnects);
        for (const auto& r : rc) {
            EXPECT_EQ(r.shareMode, kShareShared);
            EXPECT_EQ(r.preferredProtocols, kProtocolT0OrT1);
            EXPECT_EQ(r.initialization, kLeaveCard);
        }
    }
}

// Catches: a token reset by another application not recovered, an exclusive object reconnecting
// exclusively, a failing reconnect retried or its code lost.
TEST_F(SessionTest, BeginTransactionAfterRealReset)
{
    TTarvikCard& t = Connected();
    t.FExclusive = true; // the reconnect is shared whatever the object asks for
    pcsc.ResetCard(kReader);
    EXPECT_TRUE(t.BeginTransaction());
    EXPECT_EQ(t.TransactionDepth(), 1);
    ASSERT_EQ(pcsc.Reconnects().size(), 1u);
    EXPECT_EQ(pcsc.Reconnects()[0].shareMode, kShareShared);
    t.EndTransaction();

    pcsc.ResetCard(kReader);
    pcsc.FailNext(Call::Reconnect, kENoSmartcard);
    EXPECT_FALSE(t.BeginTransaction());
    EXPECT_EQ(t.FLastResult, kENoSmartcard);
    EXPECT_EQ(pcsc.Reconnects().size(), 2u);
    EXPECT_EQ(t.TransactionDepth(), 0);
    EXPECT_TRUE(t.FRetryAfterReset);
}

// Catches: a guard that does not begin the transaction itself, ends one it was refused (on a scope
// left normally or by an exception), or hides why it was refused.
TEST_F(SessionTest, TransactionGuardEndsOnlyWhatItBegan)
{
    const struct {
        Result begin;
        bool thrown;
    } cases[] = {{kSuccess, false}, {kSuccess, true}, {kWRemovedCard, false}, {kWRemovedCard, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE("begin=" + std::to_string(c.begin) + " thrown=" + std::to_string(c.thrown));
        TTarvikCard& t = Connected();
        pcsc.ClearRecords();
        if (c.begin != kSuccess)
            pcsc.FailNext(Call::BeginTransaction, c.begin);
        try {
            const TTransactionGuard guard(t);
            EXPECT_EQ(guard.Began(), c.begin == kSuccess);
            EXPECT_EQ(t.FLastResult, c.begin);
            EXPECT_EQ(pcsc.Calls(Call::BeginTransaction), 1);
            if (c.thrown)
                throw ECardError("cut");
        } catch (const ECardError&) {
        }
        pcsc.ClearFailures();
        EXPECT_EQ(pcsc.Calls(Call::EndTransaction), c.begin == kSuccess ? 1 : 0);
    }
}

// Catches: the depth decreased by a failed end, FLastResult overwritten by the end of a transaction.
TEST_F(SessionTest, EndTransactionCountsOnlySuccess)
{
    TTarvikCard& t = Connected(true);
    t.FLastResult = 0x11;
    pcsc.FailNext(Call::EndTransaction, kENotTransacted);
    EXPECT_TRUE(t.EndTransaction());
    EXPECT_EQ(t.TransactionDepth(), 1);
    EXPECT_TRUE(t.EndTransaction());
    EXPECT_EQ(t.TransactionDepth(), 0);
    EXPECT_EQ(t.FLastResult, 0x11u);
}

// Catches: destruction that leaves the transaction open, unpowers a shared token, or leaks the context;
// the wrong order of the three.
TEST_F(SessionTest, DestroyEndsDisconnectsReleases)
{
    Connected(true);
    pcsc.ClearRecords();
    card.reset();
    const std::vector<Call> expected = {Call::EndTransaction, Call::Disconnect, Call::ReleaseContext};
    EXPECT_EQ(pcsc.CallOrder(), expected);
    ASSERT_EQ(pcsc.Disconnects().size(), 1u);
    EXPECT_EQ(pcsc.Disconnects()[0].disposition, kLeaveCard);
    EXPECT_EQ(pcsc.TransactionsEnded(), 1);
    EXPECT_EQ(pcsc.OpenContexts(), 0);
    EXPECT_EQ(pcsc.OpenHandles(), 0);
}

// Catches: SetReader that keeps the old connection, or disconnects when no reader was chosen.
TEST_F(SessionTest, SetReaderDisconnectsOnlyWhenNamed)
{
    TTarvikCard c;
    c.SetReader("X");
    EXPECT_EQ(pcsc.Calls(Call::Disconnect), 0);
    TTarvikCard& t = Connected();
    t.SetReader("Other");
    EXPECT_FALSE(t.HasCardHandle());
    EXPECT_EQ(pcsc.OpenHandles(), 0);
    EXPECT_EQ(t.FReaderName, "Other");
}

// Catches: CreateFrom reconnecting, losing the session block or chunk, or the source closing the
// connection or context it handed over.
TEST_F(SessionTest, CreateFromContinuesConnection)
{
    TTarvikCard& src = Connected(true);
    pcsc.Expect("80 F2 00 05 01", "33 90 00");
    int tries = 0;
    ASSERT_TRUE(src.GetTriesCounter(5, tries));
    const Handle handle = pcsc.Transmits().at(0).card;
    src.FSession[0] = 0x12;
    src.FSession[7] = 0x34;
    src.FReadChunk = 112;
    src.FLastSW = 0x9000;
    pcsc.ClearRecords();

    auto next = TTarvikCard::CreateFrom(std::move(card));
    EXPECT_EQ(pcsc.CallOrder().size(), 0u); // the source's destruction closed nothing
    EXPECT_TRUE(next->HasContext());
    EXPECT_TRUE(next->HasCardHandle());
    EXPECT_EQ(next->FReaderName, kReader);
    EXPECT_EQ(next->FReadChunk, 112);
    EXPECT_EQ(next->FSession[0], 0x12);
    EXPECT_EQ(next->FSession[7], 0x34);
    EXPECT_EQ(next->TransactionDepth(), 0);
    EXPECT_EQ(next->FLastSW, 0);

    pcsc.Expect("80 F2 00 05 01", "33 90 00");
    EXPECT_TRUE(next->GetTriesCounter(5, tries));
    EXPECT_EQ(pcsc.Transmits().at(0).card, handle);
    EXPECT_EQ(pcsc.Calls(Call::Connect) + pcsc.Calls(Call::Reconnect), 0);

    next.reset();
    ASSERT_EQ(pcsc.Disconnects().size(), 1u);
    EXPECT_EQ(pcsc.Disconnects()[0].card, handle);
    EXPECT_EQ(pcsc.OpenContexts(), 0); // the context handed over is the one released
    EXPECT_EQ(pcsc.ContextsReleased(), 1);
}

// Catches: a keep-alive that reports a removed token as connected or touches FProtocol; version preset
// lost when the attribute is missing.
TEST_F(SessionTest, KeepAliveAndReaderVersion)
{
    TTarvikCard c;
    EXPECT_FALSE(c.IsCardConnected());
    EXPECT_EQ(pcsc.Calls(Call::Status), 0);

    TTarvikCard& t = Connected();
    t.FProtocol = 77;
    EXPECT_TRUE(t.IsCardConnected());
    EXPECT_EQ(t.FProtocol, 77u);
    pcsc.RemoveCard(kReader);
    EXPECT_FALSE(t.IsCardConnected());
    EXPECT_EQ(t.FLastResult, kWRemovedCard);

    pcsc.InsertCard(kReader, kAtr);
    TTarvikCard& v = Connected();
    EXPECT_EQ(v.GetReaderVersion(), kReaderVersionUnknown);
    pcsc.SetAttrib(kReader, kAttrVendorIfdVersion, 0x00120000);
    EXPECT_EQ(v.GetReaderVersion(), 0x00120000u);
}

} // namespace
