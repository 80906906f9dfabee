// Renames told from a cycle's records: the pairing against a naive
// reference on random records, and the notifier pairing what a real tree's
// cycles find.

#include "platform/files/filerecord.h"
#include "tests/common/faults/faults.h"
#include "tests/common/watcher/testaccess.h"
#include "testutil.h"
#include "watcher/renames.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <QScopeGuard>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

namespace fs = std::filesystem;
using Access = TVoFilesNotifierTestAccess;

namespace {

bool ContentDiffers(const TChangeRecord& a, const TChangeRecord& b)
{
    return a.Identity.Size != b.Identity.Size || !(a.Identity.MTime == b.Identity.MTime);
}

// Whether the new file existed when the deleted one was last seen, as a
// look at its birth would tell: drawn from the paths, so both sides agree.
bool Existed(const TChangeRecord& deleted, const TChangeRecord& added)
{
    return (deleted.Path.size() + added.Path.size()) % 3 != 0;
}

// One deletion at a time, in path order, takes the first new record of its
// file, in path order, that none took before; a pair becomes a rename where
// the new record stood, and a change after it when the content differs.
// Where the content differs and the new file did not exist then, neither
// pairs: the new one is a file made in the deleted one's inode.
std::vector<TChangeRecord> NaivePairs(const std::vector<TChangeRecord>& changes)
{
    std::vector<size_t> deletions;
    for (size_t i = 0; i < changes.size(); ++i)
        if (changes[i].Reason == neDeleted && changes[i].Identity.Inode != 0)
            deletions.push_back(i);
    std::stable_sort(deletions.begin(), deletions.end(),
                     [&](size_t a, size_t b) { return changes[a].Path < changes[b].Path; });
    std::vector<int> takenBy(changes.size(), -1);
    std::set<size_t> paired;
    for (size_t d : deletions) {
        size_t best = changes.size();
        for (size_t j = 0; j < changes.size(); ++j) {
            const TChangeRecord& c = changes[j];
            if (c.Reason != neNew || takenBy[j] != -1 || c.Identity.Inode != changes[d].Identity.Inode ||
                c.Device != changes[d].Device)
                continue;
            if (best == changes.size() || c.Path < changes[best].Path)
                best = j;
        }
        if (best < changes.size() && ContentDiffers(changes[d], changes[best]) && !Existed(changes[d], changes[best])) {
            takenBy[best] = -2;
        } else if (best < changes.size()) {
            takenBy[best] = int(d);
            paired.insert(d);
        }
    }
    std::vector<TChangeRecord> out;
    for (size_t i = 0; i < changes.size(); ++i) {
        if (paired.contains(i))
            continue;
        if (takenBy[i] < 0) {
            out.push_back(changes[i]);
            continue;
        }
        const TChangeRecord& old = changes[size_t(takenBy[i])];
        TChangeRecord r = changes[i];
        r.Reason = neRenamed;
        r.From = old.Path;
        out.push_back(r);
        if (ContentDiffers(old, r)) {
            r.Reason = neChanged;
            r.From.clear();
            out.push_back(r);
        }
    }
    return out;
}

// A cycle's records as the engine gives them: deletions and changes, then
// new files, each in path order; few inodes, devices, sizes and times, so
// that pairs, hard links, unknown inodes and changed content all come often.
std::vector<TChangeRecord> RandomCycle(std::mt19937& rng)
{
    std::vector<TChangeRecord> first, added;
    std::set<std::string> used;
    const int n = int(rng() % 12);
    for (int k = 0; k < n; ++k) {
        std::string path = "/r/";
        for (int len = 1 + int(rng() % 2); len > 0; --len)
            path += "aAb|/"[rng() % 5];
        if (!used.insert(path).second)
            continue;
        const auto reason = static_cast<TVoNotifierExplain>(rng() % 3);
        const platform::FileIdentity id{rng() % 2, {int64_t(rng() % 2), uint32_t(rng() % 2)}, rng() % 4};
        TChangeRecord r{reason, path, {}, 0, {}, {}, rng() % 2, id};
        if (reason != neDeleted) {
            r.Values = {int32_t(id.Size), 32, 7};
            r.WholeSize = id.Size;
            r.MTime = id.MTime;
        }
        (reason == neNew ? added : first).push_back(r);
    }
    const auto byPath = [](const TChangeRecord& a, const TChangeRecord& b) { return a.Path < b.Path; };
    std::sort(first.begin(), first.end(), byPath);
    std::sort(added.begin(), added.end(), byPath);
    first.insert(first.end(), added.begin(), added.end());
    return first;
}

TEST(PairRenames, MatchesTheNaiveReference)
{
    std::mt19937 rng(23);
    int renames = 0, changed = 0;
    for (int round = 0; round < 20000; ++round) {
        const std::vector<TChangeRecord> cycle = RandomCycle(rng);
        const std::vector<TChangeRecord> got = PairRenames(cycle, Existed);
        const auto show = [](const std::vector<TChangeRecord>& rs) {
            std::string out;
            for (const TChangeRecord& r : rs)
                out += std::string(ChangeKind(r.Reason)) + " " + r.Path + (r.From.empty() ? "" : " < " + r.From) +
                       " i" + std::to_string(r.Identity.Inode) + " d" + std::to_string(r.Device) + "\n";
            return out;
        };
        ASSERT_EQ(got, NaivePairs(cycle)) << "round " << round << "\n" << show(cycle) << "got\n" << show(got)
                                          << "naive\n" << show(NaivePairs(cycle));
        for (size_t i = 0; i < got.size(); ++i)
            if (got[i].Reason == neRenamed) {
                ++renames;
                changed += i + 1 < got.size() && got[i + 1].Reason == neChanged && got[i + 1].Path == got[i].Path;
            }
    }
    // The draws made every kind of case.
    EXPECT_GT(renames, 1000);
    EXPECT_GT(changed, 200);
}

// A real tree: off by default, a rename is a deletion and a new file; on,
// one record naming both paths, in the record's text too.
TEST(PairRenames, TheNotifierPairsWhenAsked)
{
    testutil::TempTree t;
    t.Write("d/a", "aa");
    t.MakeDir("e");
    TVoFilesNotifier n;
    n.setRefreshFrequency(600'000);
    n.setWatchSubTree(true);
    n.setSpyMode(smPath);
    n.setPathToSpy(t.Path());
    Access::Scanned(n);
    EXPECT_FALSE(n.PairRenames());
    std::vector<std::string> said;
    n.setOnNotifyChange([&](TObject*, const std::string& name, int32_t, int32_t, int32_t, TVoNotifierExplain reason) {
        const TChangeRecord* r = n.Dispatching();
        said.push_back(std::string(ChangeKind(reason)) + " " + name + (r && !r->From.empty() ? " < " + r->From : ""));
    });
    const std::string a = t.Abs("d/a"), b = t.Abs("e/b"), c = t.Abs("c");
    fs::rename(a, b);
    Access::ChangeCycle(n);
    EXPECT_EQ(said, (std::vector<std::string>{"DEL " + a, "NEW " + b}));

    n.setPairRenames(true);
    said.clear();
    fs::rename(b, c);
    std::ofstream(c, std::ios::app) << "more";
    Access::ChangeCycle(n);
    EXPECT_EQ(said, (std::vector<std::string>{"MOV " + c + " < " + b, "CHG " + c}));
    ASSERT_EQ(n.ChangeList().size(), 2u);
    const TChangeRecord& moved = n.ChangeList().front();
    EXPECT_EQ(moved.Text(), "MOV|6|32|" + c + "|" + std::to_string(moved.Values.Time) + "|" + b);

    // A file deleted and another made: the new one often takes the freed
    // inode, but it was born after the old one was last seen.
    said.clear();
    const std::string d = t.Abs("d/other");
    fs::remove(c);
    std::ofstream(d) << "other content";
    Access::ChangeCycle(n);
    EXPECT_EQ(said, (std::vector<std::string>{"DEL " + c, "NEW " + d}));
}

// The birth asked about is that of the file the cycle saw, reached from the
// root without following a link: a directory of the tree replaced by a link
// to one outside, where a file of that name was born early enough, never
// makes a new file a renamed one.
TEST(PairRenames, BirthIsLookedAtWhereTheCycleLooked)
{
    enum TSwap { sNone, sBefore, sBetweenOpenAndStatus };
    struct TCase {
        const char* What;
        const char* Added;  // relative to the root
        TSwap Swap;
        bool Born;
    } cases[] = {
        {"born before the deleted file was seen", "early/f", sNone, true},
        {"born after", "sub/f", sNone, false},
        {"its directory a link now, to one born before", "sub/f", sBefore, false},
        // The directory open then holds the file born after.
        {"swapped as its birth is looked at", "sub/f", sBetweenOpenAndStatus, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        testutil::TempTree t;
        t.Write("root/early/f");
        t.Write("outside/f");
        platform::FileTime seen;
        if (!platform::BirthTimeAt(AT_FDCWD, t.Abs("outside/f"), seen))
            GTEST_SKIP() << "the file system keeps no birth time";
        // Made once the clock has moved past the outside file's birth.
        int probes = 0;
        ASSERT_TRUE(testutil::WaitUntil([&] {
            const std::string probe = "probe" + std::to_string(++probes);
            t.Write(probe);
            platform::FileTime born;
            return platform::BirthTimeAt(AT_FDCWD, t.Abs(probe), born) && !(born == seen);
        }));
        t.Write("root/sub/f");
        const auto swap = [&] {
            fs::rename(t.Abs("root/sub"), t.Abs("moved"));
            fs::create_directory_symlink(t.Abs("outside"), t.Abs("root/sub"));
        };
        const auto clear = qScopeGuard([] { platform::ClearReadFaultsForTesting(); });
        std::atomic<bool> swapped{false};
        if (c.Swap == sBefore)
            swap();
        else if (c.Swap == sBetweenOpenAndStatus)
            platform::BeforeStatForTesting("f", [&] {
                if (!swapped.exchange(true))
                    swap();
            });

        TChangeRecord deleted;
        deleted.Reason = neDeleted;
        deleted.Path = t.Abs("root/gone");
        deleted.Identity.MTime = seen;
        TChangeRecord added;
        added.Path = t.Abs("root/") + c.Added;
        EXPECT_EQ(BornBy(t.Abs("root"), deleted, added), c.Born);
        EXPECT_EQ(swapped.load(), c.Swap == sBetweenOpenAndStatus);
    }
}

}  // namespace
