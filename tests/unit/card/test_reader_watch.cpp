// The watcher's core with several followed readers, as --watch follows them: each reader's token told on
// its own, one reader unplugged and plugged back while the other stays followed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "card/ReaderWatch.h"
#include "fakes/FakePcsc.h"

namespace {

const char* const kAtr742 = "3B 98 13 81 31 FE 43 30 51 52 54 00 00 00 07 42";

// What the watcher told, as "Reader A +", "Reader A -", "Reader A swapped" and "list".
class TRecorder final : public IReaderWatchSink {
public:
    void ReadersChanged() override { Add("list"); }
    void TokenSeen(const TTokenSeen& seen) override
    {
        Add(seen.reader + (seen.swapped ? " swapped" : seen.present ? " +" : " -"));
    }
    // The told token news (the list's aside), once there are `count` of them (or after 5 s).
    std::vector<std::string> Tokens(std::size_t count)
    {
        std::unique_lock lock(FMutex);
        FChanged.wait_for(lock, std::chrono::seconds(5), [&] { return TokensLocked().size() >= count; });
        return TokensLocked();
    }
    int Lists()
    {
        std::lock_guard lock(FMutex);
        return static_cast<int>(std::count(FTold.begin(), FTold.end(), "list"));
    }

private:
    void Add(std::string what)
    {
        {
            std::lock_guard lock(FMutex);
            FTold.push_back(std::move(what));
        }
        FChanged.notify_all();
    }
    std::vector<std::string> TokensLocked() const
    {
        std::vector<std::string> tokens;
        for (const std::string& t : FTold)
            if (t != "list")
                tokens.push_back(t);
        return tokens;
    }

    std::mutex FMutex;
    std::condition_variable FChanged;
    std::vector<std::string> FTold;
};

} // namespace

// Catches: a watcher that tells one followed reader's token as another's, stops following the others when
// one is unplugged, never arms that one again when it is back, or tells a token shown as it is.
TEST(ReaderWatch, FollowsEachReaderThroughAnUnplugging)
{
    FakePcsc pcsc;
    pcsc.AddReader("Reader A");
    pcsc.AddReader("Reader B");
    pcsc.InsertCard("Reader A", kAtr742);
    pcsc.InsertCard("Reader B", kAtr742);
    TRecorder told;
    TReaderWatcher watcher(told, pcsc);
    watcher.Start();
    // A is shown with its token; B without, though one is in it: told at once.
    watcher.Follow({{"Reader A", true}, {"Reader B", false}});
    EXPECT_EQ(told.Tokens(1), (std::vector<std::string>{"Reader B +"}));

    pcsc.RemoveReader("Reader A");
    EXPECT_EQ(told.Tokens(2).back(), "Reader A -");
    pcsc.RemoveCard("Reader B");
    EXPECT_EQ(told.Tokens(3).back(), "Reader B -");
    pcsc.AddReader("Reader A");
    pcsc.InsertCard("Reader A", kAtr742);
    EXPECT_EQ(told.Tokens(4).back(), "Reader A +");
    pcsc.InsertCard("Reader B", kAtr742);
    EXPECT_EQ(told.Tokens(5).back(), "Reader B +");
    pcsc.RemoveCard("Reader B");
    pcsc.InsertCard("Reader B", kAtr742); // between two looks, only the count of its events tells
    std::vector<std::string> last = told.Tokens(6);
    if (last.back() == "Reader B -") // the watcher looked in between
        last = told.Tokens(7);
    EXPECT_TRUE(last.back() == "Reader B swapped" || last.back() == "Reader B +") << last.back();
    EXPECT_GE(told.Lists(), 2); // A went and came
    watcher.Stop();
    EXPECT_EQ(pcsc.OpenContexts(), 0);
}
