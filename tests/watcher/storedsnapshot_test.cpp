// A snapshot kept from one watcher (through the state file's bytes) and
// given to the next: its first load reports what changed in between as a
// cycle, and nothing after.

#include "tests/common/watcher/snapshot.h"
#include "testutil.h"
#include "watcher/statefile.h"
#include "watcher/vofilesnotifier.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using testutil::WaitUntil;

namespace {

// The snapshot's bytes as a visit in the engine's thread makes them.
std::string Saved(TVoFilesNotifier& n, const std::string& root)
{
    std::string bytes;
    bool done = false;
    n.VisitSnapshot([&](const TTreeStore& store) { bytes = EncodeStateTree(root + "/", 1, store.Dirs()); },
                    [&](bool ran) { done = ran; });
    EXPECT_TRUE(WaitUntil([&] { return done; }));
    return EncodeState("s", {bytes});
}

// The state file's bytes of a first watcher's scan of `root`.
std::string SavedScan(const std::string& root, bool subTree)
{
    TVoFilesNotifier first;
    first.setWatchSubTree(subTree);
    bool scanned = false;
    first.setOnScanned([&](TObject*, int) { scanned = true; });
    first.setSpyMode(smPath);
    first.setPathToSpy(root);
    EXPECT_TRUE(WaitUntil([&] { return scanned; }));
    return Saved(first, root);
}

}  // namespace

TEST(StoredSnapshot, TheFirstLoadReportsTheDifferencesAsACycle)
{
    testutil::TempTree t;
    t.Write("a", "a");
    t.Write("sub/b", "b");
    t.Write("sub/c", "c");
    const std::string bytes = SavedScan(t.Path(), true);
    t.Remove("a");
    t.Write("sub/b", "changed");
    t.Write("sub/new", "n");
    TSavedState saved;
    std::string why;
    ASSERT_TRUE(DecodeState(bytes, saved, why)) << why;

    TVoFilesNotifier n;
    n.setWatchSubTree(true);
    n.setRefreshFrequency(50);
    std::set<std::string> offline, online;
    int cycles = 0;
    n.setOnNotifyChange([&](TObject*, const std::string& path, int32_t, int32_t, int32_t, TVoNotifierExplain reason) {
        (n.Offline() ? offline : online).insert(std::string(ChangeKind(reason)) + " " + path);
    });
    n.setOnCycleEnd([&](TObject*, int) { ++cycles; });
    n.setStoredSnapshot(std::move(saved.Trees.at(0).Dirs));
    EXPECT_TRUE(n.Pending());  // until its report is over
    n.setSpyMode(smPath);
    n.setPathToSpy(t.Path());
    ASSERT_TRUE(WaitUntil([&] { return cycles == 1; }));
    EXPECT_FALSE(n.Pending());
    EXPECT_FALSE(n.Offline());
    EXPECT_EQ(offline, (std::set<std::string>{"DEL " + t.Abs("a"), "CHG " + t.Abs("sub/b"),
                                              "NEW " + t.Abs("sub/new")}));
    EXPECT_TRUE(online.empty());
    // The snapshot is the fresh scan: a change after is reported alone, and
    // not offline.
    t.Write("later", "l");
    ASSERT_TRUE(WaitUntil([&] { return cycles == 2; }));
    EXPECT_EQ(online, std::set<std::string>{"NEW " + t.Abs("later")});
    // A visit comes after the cycle before it.
    TSavedState again;
    ASSERT_TRUE(DecodeState(Saved(n, t.Path()), again, why)) << why;
    EXPECT_EQ(FileCountOf(again.Trees.at(0).Dirs), 4);
}

// A kept snapshot is of the tree the path named when it was given. Re-aimed
// before its load began (the watches were still being set up), the watcher
// compares the new tree with nothing: a first scan, no report.
TEST(StoredSnapshot, AReAimBeforeTheLoadDropsIt)
{
    testutil::TempTree a, b;
    a.Write("a1", "a");
    a.Write("a2", "a");
    b.Write("b1", "b");
    const std::string bytes = SavedScan(a.Path(), false);
    TSavedState saved;
    std::string why;
    ASSERT_TRUE(DecodeState(bytes, saved, why)) << why;

    TVoFilesNotifier n;
    n.setRefreshFrequency(50);
    std::vector<std::string> reported;
    n.setOnNotifyChange([&](TObject*, const std::string& path, int32_t, int32_t, int32_t, TVoNotifierExplain reason) {
        reported.push_back(std::string(ChangeKind(reason)) + " " + path);
    });
    bool scanned = false;
    n.setOnScanned([&](TObject*, int) { scanned = true; });
    n.setStoredSnapshot(std::move(saved.Trees.at(0).Dirs));
    n.setSpyMode(smPath);
    n.setPathToSpy(a.Path());
    ASSERT_TRUE(n.ShellNotifier()->SettingUp());
    n.setPathToSpy(b.Path());
    ASSERT_TRUE(WaitUntil([&] { return scanned && !n.Pending(); }));
    EXPECT_TRUE(reported.empty()) << testing::PrintToString(reported);
    EXPECT_EQ(SnapshotOf(n).Count(), 1);
}
