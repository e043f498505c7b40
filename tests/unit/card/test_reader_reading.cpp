// The one reading of a reader's state: whole or clean whatever cuts it short, cancellable before its first
// command, and no exception out of it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>

#include "card/ReaderReading.h"
#include "fakes/FakePcsc.h"
#include "fakes/ForwardingPcsc.h"

using namespace pcsc;
using Call = FakePcsc::Call;

namespace {

const char* const kReader = "Reader A";
const char* const kAtr742 = "3B 98 13 81 31 FE 43 30 51 52 54 00 00 00 07 42";
const char* const kAtrKeyboxV2 = "3B B7 18 00 81 31 70 43 10 4B 42 4F 58 56 32 01";
// What pcscd shows of a TX-742 it found gone as it powered it up: its ATR buffer's whole 33 bytes.
const char* const kAtrLeftByPowerUp =
    "3B 98 13 81 31 FE 43 30 51 52 54 00 00 00 07 42 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

// A token answering its selections and its three tries counters (PIN 05, unblock code 06, response key
// 11); a negative counter is refused (6A88).
void Token(FakePcsc& pcsc, const char* atr, int pin, int puk, int cr)
{
    pcsc.InsertCard(kReader, atr);
    pcsc.SetCardHandler(kReader, [=](const fake::Bytes& cmd) -> fake::Bytes {
        if (cmd.size() >= 4 && cmd[0] == 0x80 && cmd[1] == 0xF2) {
            const int value = cmd[3] == 0x05 ? pin : cmd[3] == 0x06 ? puk : cr;
            if (value < 0)
                return {0x6A, 0x88};
            return {static_cast<std::uint8_t>(value), 0x90, 0x00};
        }
        return {0x90, 0x00};
    });
}

// Passes every call on, and runs `cut` just before the call numbered `cutAt` (from 1).
class TCutter final : public TForwardingPcsc {
public:
    explicit TCutter(FakePcsc& inner) : TForwardingPcsc(inner), FPrevious(pcsc::SetProvider(this)) {}
    ~TCutter() override { pcsc::SetProvider(FPrevious); }

    int calls = 0;
    int cutAt = 0;
    std::function<void()> cut;
    // Runs before each status query that waits; waits counts them.
    std::function<void()> onWait;
    int waits = 0;

    Result EstablishContext(std::uint32_t s, Context& c) override
    {
        return Before(), TForwardingPcsc::EstablishContext(s, c);
    }
    Result ReleaseContext(Context c) override { return Before(), TForwardingPcsc::ReleaseContext(c); }
    Result ListReaders(Context c, char* b, std::uint32_t& l) override
    {
        return Before(), TForwardingPcsc::ListReaders(c, b, l);
    }
    Result GetStatusChange(Context c, std::uint32_t t, ReaderState* s, std::size_t n) override
    {
        Before();
        if (t > 0) {
            ++waits;
            if (onWait)
                onWait();
        }
        return TForwardingPcsc::GetStatusChange(c, t, s, n);
    }
    Result Connect(Context c, const std::string& r, std::uint32_t m, std::uint32_t p, Handle& h,
                   std::uint32_t& a) override
    {
        return Before(), TForwardingPcsc::Connect(c, r, m, p, h, a);
    }
    Result Reconnect(Handle h, std::uint32_t m, std::uint32_t p, std::uint32_t i, std::uint32_t& a) override
    {
        return Before(), TForwardingPcsc::Reconnect(h, m, p, i, a);
    }
    Result Disconnect(Handle h, std::uint32_t d) override { return Before(), TForwardingPcsc::Disconnect(h, d); }
    Result BeginTransaction(Handle h) override { return Before(), TForwardingPcsc::BeginTransaction(h); }
    Result EndTransaction(Handle h, std::uint32_t d) override
    {
        return Before(), TForwardingPcsc::EndTransaction(h, d);
    }
    Result Status(Handle h, std::uint8_t* a, std::uint32_t& l, std::uint32_t& p) override
    {
        return Before(), TForwardingPcsc::Status(h, a, l, p);
    }
    Result Transmit(Handle h, std::uint32_t p, const std::uint8_t* s, std::uint32_t sl, std::uint8_t* r,
                    std::uint32_t& rl) override
    {
        return Before(), TForwardingPcsc::Transmit(h, p, s, sl, r, rl);
    }
    Result GetAttrib(Handle h, std::uint32_t id, std::uint8_t* b, std::uint32_t& l) override
    {
        return Before(), TForwardingPcsc::GetAttrib(h, id, b, l);
    }

private:
    void Before()
    {
        if (++calls == cutAt && cut)
            cut();
    }
    IPcsc* FPrevious;
};

// What the display makes of a reading.
using TShown = std::tuple<TTokenState, std::string, int, int, int, bool>;
TShown Shown(const TReaderStatus& s) { return {s.token, s.typeName, s.pinTries, s.pukTries, s.crTries, s.readFailed}; }

} // namespace

// Catches a mixed result from a reading cut short at any of its calls: one counter's failure shown as
// that counter's value (the response key lost, so "5 попыток" instead of the administrator's key), a
// token swapped between the ATR and the connection shown with the other token's counters under the
// first one's type, counters of two insertions put together, or a token gone still shown as present.
// Every cut must give the whole true state of a token, no token, or a failure without any counter.
TEST(ReaderReading, ACutReadIsWholeOrCleanlyFailed)
{
    const TShown before{TTokenState::Recognised, "TX-742", 0x33, 0x55, 0x05, false};
    const TShown swapped{TTokenState::Recognised, "Keybox V2", 0x31, 0x00, -1, false};
    const TShown absent{TTokenState::Absent, "", -1, -1, -1, false};
    const struct {
        const char* name;
        std::function<void(FakePcsc&)> cut;
        std::function<void(FakePcsc&)> onWait; // pcscd's next look at the reader
    } cuts[] = {
        {"token pulled", [](FakePcsc& f) { f.RemoveCard(kReader); }, {}},
        {"token pulled as pcscd powers it up",
         [](FakePcsc& f) { f.RemoveCard(kReader), f.InsertCard(kReader, kAtrLeftByPowerUp); },
         [](FakePcsc& f) { f.RemoveCard(kReader); }},
        {"token swapped", [](FakePcsc& f) { f.RemoveCard(kReader), Token(f, kAtrKeyboxV2, 0x31, 0x00, -1); }, {}},
        {"pulled and put back", [](FakePcsc& f) { f.RemoveCard(kReader), Token(f, kAtr742, 0x33, 0x55, 0x05); }, {}},
        {"reset by another program", [](FakePcsc& f) { f.ResetCard(kReader); }, {}},
        {"service gone for good",
         [](FakePcsc& f) {
             for (Call c : {Call::EstablishContext, Call::GetStatusChange, Call::Connect, Call::Status,
                            Call::BeginTransaction, Call::Transmit})
                 f.FailAlways(c, kENoService);
         },
         {}},
    };

    int uncut = 0;
    {
        FakePcsc fake;
        Token(fake, kAtr742, 0x33, 0x55, 0x05);
        TCutter cutter(fake);
        EXPECT_EQ(Shown(ReadReaderStatus(kReader, false)), before);
        EXPECT_EQ(cutter.waits, 0); // a token read whole never waits for the reader to settle
        uncut = cutter.calls;
    }
    ASSERT_GT(uncut, 8);
    for (const auto& c : cuts) {
        for (int at = 1; at <= uncut; ++at) {
            SCOPED_TRACE(std::string(c.name) + " before call " + std::to_string(at));
            FakePcsc fake;
            Token(fake, kAtr742, 0x33, 0x55, 0x05);
            TCutter cutter(fake);
            cutter.cutAt = at;
            cutter.cut = [&] { c.cut(fake); };
            if (c.onWait)
                cutter.onWait = [&] { c.onWait(fake); };
            const TReaderStatus status = ReadReaderStatus(kReader, false);
            const TShown shown = Shown(status);
            const bool cleanFailure = status.readFailed && status.pinTries == -1 && status.pukTries == -1
                                      && status.crTries == -1 && status.token == TTokenState::Recognised;
            EXPECT_TRUE(shown == before || shown == swapped || shown == absent || cleanFailure)
                << "token " << int(status.token) << " " << status.typeName << " PIN " << status.pinTries << " unblock "
                << status.pukTries << " response " << status.crTries << " failed " << status.readFailed;
            fake.ClearFailures();
            EXPECT_EQ(fake.OpenHandles(), 0);
        }
    }
}

// Catches: a token shown "present but not recognised" (with no ATR) while pcscd has not yet seen it gone,
// or a token whose ATR is too long for the buffer not shown present once the reader has stood still.
TEST(ReaderReading, ATokenWhoseAtrDoesNotFitIsBelievedOnceTheReaderSettles)
{
    const struct {
        const char* name;
        bool goneWhenPcscdLooks;
        TTokenState shown;
    } cases[] = {{"pulled as pcscd powered it up", true, TTokenState::Absent},
                 {"there to stay", false, TTokenState::Unrecognised}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePcsc fake;
        fake.InsertCard(kReader, kAtrLeftByPowerUp);
        struct TSettling final : TForwardingPcsc {
            TSettling(FakePcsc& inner, bool leaves) : TForwardingPcsc(inner), fake(inner), gone(leaves) {}
            Result GetStatusChange(Context c, std::uint32_t t, ReaderState* s, std::size_t n) override
            {
                if (t == 0)
                    return TForwardingPcsc::GetStatusChange(c, t, s, n);
                asked = t;
                if (!gone)
                    return kETimeout; // what the service answers once the time has passed
                fake.RemoveCard(kReader);
                return TForwardingPcsc::GetStatusChange(c, t, s, n);
            }
            FakePcsc& fake;
            bool gone;
            std::uint32_t asked = 0;
        } settling(fake, c.goneWhenPcscdLooks);
        IPcsc* previous = pcsc::SetProvider(&settling);
        const TReaderStatus status = ReadReaderStatus(kReader, false);
        pcsc::SetProvider(previous);
        EXPECT_EQ(status.token, c.shown);
        EXPECT_TRUE(status.atr.empty());
        EXPECT_FALSE(status.readFailed);
        // Longer than pcscd takes to look at a reader again, short enough for a listing.
        EXPECT_GE(settling.asked, 500u);
        EXPECT_LE(settling.asked, 2000u);
        EXPECT_EQ(fake.OpenContexts(), 0);
    }
}

// Catches: a cancelled reading that still sends a command once the transaction is granted, or leaves the
// transaction or the connection open.
TEST(ReaderReading, CancelledOnceGrantedSendsNothing)
{
    FakePcsc fake;
    Token(fake, kAtr742, 0x33, 0x55, 0x05);
    const std::atomic<bool> cancel{true};
    const TReaderStatus status = ReadReaderStatus(kReader, false, &cancel);
    EXPECT_TRUE(status.cancelled);
    EXPECT_EQ(status.pinTries, -1);
    EXPECT_EQ(fake.TransactionsBegun(), 1);
    EXPECT_EQ(fake.TransactionsEnded(), 1);
    EXPECT_EQ(fake.Calls(Call::Transmit), 0);
    EXPECT_EQ(fake.OpenHandles(), 0);
    EXPECT_EQ(fake.OpenContexts(), 0);
}

// Catches: an exception of the card layer (here out of the provider) leaving the reading instead of
// becoming its failure, or a connection left open by it.
TEST(ReaderReading, ExceptionBecomesAFailure)
{
    FakePcsc fake;
    Token(fake, kAtr742, 0x33, 0x55, 0x05);
    struct TThrowing final : TForwardingPcsc {
        explicit TThrowing(FakePcsc& inner) : TForwardingPcsc(inner), previous(pcsc::SetProvider(this)) {}
        ~TThrowing() override { pcsc::SetProvider(previous); }
        Result Transmit(Handle, std::uint32_t, const std::uint8_t*, std::uint32_t, std::uint8_t*,
                        std::uint32_t&) override
        {
            throw std::runtime_error("provider broke");
        }
        IPcsc* previous;
    } throwing(fake);
    TReaderStatus status;
    ASSERT_NO_THROW(status = ReadReaderStatus(kReader, false));
    EXPECT_TRUE(status.readFailed);
    EXPECT_EQ(status.failureText, "provider broke");
    EXPECT_EQ(status.pinTries, -1);
    EXPECT_EQ(fake.OpenHandles(), 0);
}
