#include "cli/cyclesink.h"
#include "cli/options.h"
#include "cli/watchsession.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// What a sink of the session is handed, in the order it came.
struct TProbe : TCycleSink {
    void OnReady(long long Files) override { ReadyFiles = Files; }
    void OnRecord(const TCycleRecord& Record) override { Records.push_back(Record); }
    void OnCycleEnd(const TCycle& Cycle) override { Cycles.push_back(Cycle); }
    void OnBurstEnd(const TBurst& Burst) override
    {
        Bursts.push_back(Burst);
        CyclesAtBurst.push_back(Cycles.size());
    }

    long long ReadyFiles = -1;
    std::vector<TCycleRecord> Records;
    std::vector<TCycle> Cycles;
    std::vector<TBurst> Bursts;
    std::vector<size_t> CyclesAtBurst;  // how many cycles had ended at each burst's end
};

// A file's size past 32 bits, without writing it.
void MakeSparse(const std::string& Path, uint64_t Size)
{
    const int fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << Path;
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(Size)), 0) << Path;
    ::close(fd);
}

}  // namespace

// A sink gets each PATH's cycle with its records whole, as they went out
// one by one, and one burst's end once both PATHs' cycles are over.
TEST(WatchSession, HandsEachCycleWholeAndOneBurstOverTwoPaths)
{
    testutil::TempTree t;
    t.MakeDir("a");
    t.MakeDir("b");
    t.Write("a/old", "x");
    TWatchOptions options;
    options.Paths = {t.Abs("a"), t.Abs("b") + "/"};
    std::vector<TPathRules> rules;
    for (const std::string& path : options.Paths) {
        std::string error;
        std::optional<TPathRules> made = MakePathRules(options, path, error);
        ASSERT_TRUE(made) << error;
        rules.push_back(std::move(*made));
    }
    TWatchSession session(options, std::move(rules), stderr);
    auto owned = std::make_unique<TProbe>();
    TProbe& probe = *owned;
    session.AddSink(std::move(owned));
    session.Start();
    ASSERT_TRUE(testutil::WaitUntil([&] { return probe.ReadyFiles >= 0; }));
    EXPECT_EQ(probe.ReadyFiles, 1);

    // Made before the event loop runs again: both PATHs' changes are in
    // well within one quiet period of each other, one burst.
    const uint64_t big = (uint64_t(1) << 32) + 5;
    t.Write("a/one", "12");
    t.Write("a/two", "345");
    MakeSparse(t.Abs("b/big"), big);
    ASSERT_TRUE(testutil::WaitUntil([&] { return !probe.Bursts.empty(); }));

    ASSERT_EQ(probe.Cycles.size(), 2u);
    EXPECT_EQ(probe.CyclesAtBurst, (std::vector<size_t>{2}));
    EXPECT_EQ(probe.Bursts.front().Events, 3);
    EXPECT_EQ(probe.Bursts.front().Files, 4);
    EXPECT_FALSE(probe.Bursts.front().Last);
    // Each cycle is the records that went out for its PATH, in their order.
    std::vector<std::string> sent, handed;
    for (const TCycleRecord& r : probe.Records)
        sent.push_back(r.Path);
    for (const TCycle& cycle : probe.Cycles) {
        EXPECT_TRUE(cycle.Shown == options.Paths[0] || cycle.Shown == options.Paths[1]) << cycle.Shown;
        for (const TCycleRecord& r : cycle.Records) {
            handed.push_back(r.Path);
            EXPECT_EQ(r.Path.starts_with(cycle.Shown == options.Paths[0] ? t.Abs("a/") : t.Abs("b/")), true)
                << r.Path << " in the cycle of " << cycle.Shown;
        }
    }
    EXPECT_EQ(handed, sent);
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{t.Abs("a/one"), t.Abs("a/two"), t.Abs("b/big")}));
    // Whole: the size past 32 bits, the time to the nanosecond.
    for (const TCycleRecord& r : probe.Records) {
        EXPECT_EQ(r.Reason, neNew) << r.Path;
        EXPECT_EQ(r.Size, r.Path == t.Abs("b/big") ? big : r.Path == t.Abs("a/one") ? 2u : 3u) << r.Path;
        EXPECT_TRUE(r.MTime.has_value()) << r.Path;
        EXPECT_TRUE(r.From.empty()) << r.Path;
        EXPECT_FALSE(r.Offline) << r.Path;
    }
}
