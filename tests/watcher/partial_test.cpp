// Cycles that look only where the notifier saw changes: their events, in
// their order, and the snapshot they leave must be exactly what a rescan of
// the whole tree from the same snapshot gives.

#include "burst.h"
#include "platform/files/changebackend.h"
#include "platform/files/filerecord.h"
#include "platform/files/shellnotifier.h"
#include "platform/runtime/exceptionreport.h"
#include "reference.h"
#include "tests/common/faults/faults.h"
#include "tests/common/watcher/flatcompare.h"
#include "tests/common/watcher/scanlist.h"
#include "tests/common/watcher/snapshot.h"
#include "tests/common/watcher/testaccess.h"
#include "testutil.h"
#include "timer/vohitimer.h"
#include "watcher/changetracker.h"
#include "watcher/compare.h"
#include "watcher/pathfilter.h"
#include "watcher/engine.h"
#include "watcher/scan.h"

#include <QElapsedTimer>
#include <QScopeGuard>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sys/mount.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Access = TVoFilesNotifierTestAccess;
using testutil::WaitUntil;

namespace {

// Every change the system has queued is in the notifier.
bool Flushed(TVoFilesNotifier& n)
{
    bool answered = false, flushed = false;
    n.ShellNotifier()->Flush(5s, [&](bool in) {
        answered = true;
        flushed = in;
    });
    return WaitUntil([&] { return answered; }) && flushed;
}

TRecordList Copy(const TRecordList& list)
{
    TRecordList out;
    for (int i = 0; i < list.Count(); ++i)
        out.AppendFrom(list, i);
    return out;
}

// A path-mode watcher on `root` whose quiet period never ends by itself:
// the tests run its cycles.
void Watch(TVoFilesNotifier& n, const std::string& root, const std::string& excludes = {})
{
    n.setRefreshFrequency(600'000);
    n.setWatchSubTree(true);
    n.setExcludeSubPaths(excludes);
    n.setSpyMode(smPath);
    n.setPathToSpy(root);
    Access::Scanned(n);
}

// What a whole rescan from `stored` gives: its records and the snapshot.
struct WholeRescan {
    std::vector<TChangeRecord> Changes;
    std::vector<reference::Record> Snapshot;
};

WholeRescan RescanWhole(const TVoFilesNotifier& n, const TRecordList& stored)
{
    TRecordList fresh;
    ScanTree(fresh, TScanSettings{n.PathToSpy(), n.ExcludeSubPaths(), n.WatchSubTree(), n.FileFilter()},
             n.PathToSpy());
    std::vector<TChangeRecord> changes;
    FindDeletedAndChanged(stored, fresh, changes);
    FindNew(stored, fresh, changes);
    return {changes, reference::RecordsOf(fresh)};
}

}  // namespace

TEST(DirtyParts, Table)
{
    struct Case {
        std::set<std::string> dirs, trees;
        std::vector<TDirtyPart> parts;
    } cases[] = {
        {{""}, {}, {{"/r/", false}}},
        {{"a", "a/b"}, {}, {{"/r/a/", false}, {"/r/a/b/", false}}},
        // A tree takes in what is below it, itself included.
        {{"a", "a/b", "a/b/c", "ab"}, {"a/b"}, {{"/r/a/", false}, {"/r/a/b/", true}, {"/r/ab/", false}}},
        {{}, {"a", "a/b", "a b", "a!"}, {{"/r/a b/", true}, {"/r/a!/", true}, {"/r/a/", true}}},
        // '!' sorts before '/': the tree a/ still holds a/b.
        {{"a/b", "a!"}, {"a"}, {{"/r/a!/", false}, {"/r/a/", true}}},
    };
    for (const auto& c : cases) {
        const auto parts = DirtyParts("/r", c.dirs, c.trees);
        EXPECT_EQ(parts.size(), c.parts.size());
        for (size_t i = 0; i < std::min(parts.size(), c.parts.size()); ++i) {
            EXPECT_EQ(parts[i].Prefix, c.parts[i].Prefix) << i;
            EXPECT_EQ(parts[i].Tree, c.parts[i].Tree) << parts[i].Prefix;
        }
    }
    // The root given with its '/' names the same directories.
    EXPECT_EQ(DirtyParts("/r/", {"a"}, {}), DirtyParts("/r", {"a"}, {}));
}

// Random bursts of everyday changes, exclusions and ignored names among them:
// after each, the
// watcher's cycle, which looks only where changes were seen, gives what a
// whole rescan from the same snapshot gives, event for event.
TEST(PartialCycles, RandomBurstsGiveWhatAWholeRescanGives)
{
    testutil::TempTree t;
    t.MakeDir("root");
    t.MakeDir("outside");
    const std::string root = t.Abs("root");
    const uint32_t seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Two of the names the bursts use, wherever they come; made first, since
    // a burst may take the name for a file.
    t.MakeDir("root/a0");
    t.Write("root/a0/kept out");
    testutil::Burst burst(root, t.Abs("outside"), seed);
    for (int i = 0; i < 25; ++i)
        burst.Step();
    TVoFilesNotifier n;
    const TGlob ignored("*.txt3");
    n.setFileFilter([&](std::string_view rel) {
        return rel.ends_with('/') ? !ignored.MatchesDirectory(rel.substr(0, rel.size() - 1)) : !ignored.MatchesFile(rel);
    });
    Watch(n, root, "a0;B1/c2");

    int partial = 0;
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE("burst " + std::to_string(round));
        for (int i = 0, steps = 1 + int(round % 12); i < steps; ++i)
            burst.Step();
        const TRecordList before = Copy(SnapshotOf(n));
        Access::ChangeCycle(n);
        partial += Access::LastCyclePartial(n);
        const WholeRescan whole = RescanWhole(n, before);
        ASSERT_EQ(reference::Texts(n.ChangeList()), reference::Texts(whole.Changes));
        // The whole sizes and times too (a flat list keeps no device).
        ASSERT_EQ(reference::Changes(n.ChangeList()), reference::Changes(whole.Changes));
        ASSERT_EQ(reference::RecordsOf(SnapshotOf(n)), whole.Snapshot);
    }
    // The first cycle after a start looks everywhere; the rest need not.
    EXPECT_GE(partial, 20);
}

namespace {

// A cycle that looks only where the changes were, checked against a whole
// rescan of the same tree: the records and the snapshot after.
void CycleAsAWholeRescan(TVoFilesNotifier& n)
{
    const TRecordList before = Copy(SnapshotOf(n));
    Access::ChangeCycle(n);
    EXPECT_TRUE(Access::LastCyclePartial(n));
    const WholeRescan whole = RescanWhole(n, before);
    ASSERT_EQ(reference::Changes(n.ChangeList()), reference::Changes(whole.Changes));
    ASSERT_EQ(reference::RecordsOf(SnapshotOf(n)), whole.Snapshot);
}

// About one file in eight of `Dir` deleted or written to.
void DeleteOrRewriteSome(testutil::TempTree& t, std::mt19937& rng, const std::string& Dir)
{
    for (const auto& entry : fs::directory_iterator(t.Abs(Dir))) {
        if (!entry.is_regular_file() || rng() % 8 != 0)
            continue;
        if (rng() % 2)
            fs::remove(entry.path());
        else
            std::ofstream(entry.path(), std::ios::app) << "more";
    }
}

// In `Big`, twice what it held and more, some of it gone again before the
// cycle, a few of the rest deleted or rewritten; a new tree of 9,000 files
// whose own file sorts after its sub-directories' files.
void BigBurst(testutil::TempTree& t, std::mt19937& rng, int& made, const std::string& big, const std::string& tree)
{
    for (int i = 0, news = 3000 + int(rng() % 2000); i < news; ++i) {
        const std::string name = big + "n" + std::to_string(made++);
        t.Write(name, std::string(rng() % 3, 'y'));
        if (rng() % 10 == 0)
            t.Remove(name);
    }
    DeleteOrRewriteSome(t, rng, big);
    t.Write(big + "sub" + std::to_string(made++) + "/g", "z");
    for (int d = 0; d < 9; ++d)
        for (int i = 0; i < 1000; ++i)
            t.Write(tree + "a" + std::to_string(d) + "/f" + std::to_string(i), "");
    t.Write(tree + "z-last", "");
}

}  // namespace

// A burst over many directories, each with a different share of its files
// changed (a few names, more than it held, deletions, new sub-trees): the
// cycle looks at its parts on several threads, by name or by listing, and
// still gives what one whole rescan gives, event for event. Every other
// burst also has thousands of names in one directory, looked at on the
// pool's threads, and a new sub-tree whose records do not come in the order
// of their paths, sorted on those threads.
TEST(PartialCycles, ABurstOverManyDirectoriesGivesWhatAWholeRescanGives)
{
    testutil::TempTree t;
    constexpr int kDirs = 48, kFiles = 40;
    for (int d = 0; d < kDirs; ++d)
        for (int i = 0; i < kFiles; ++i)
            t.Write("r/d" + std::to_string(d) + "/f" + std::to_string(i), "x");
    for (int i = 0; i < 1500; ++i)
        t.Write("r/big/f" + std::to_string(i), "x");
    const std::string root = t.Abs("r");
    const uint32_t seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    TVoFilesNotifier n;
    Watch(n, root);
    Access::ChangeCycle(n);
    int made = 0;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("burst " + std::to_string(round));
        for (int d = 0; d < kDirs; ++d) {
            const std::string dir = "r/d" + std::to_string(d) + "/";
            // None, a few, about as many as it holds, or twice that.
            const int news = std::array{0, 3, kFiles, 2 * kFiles}[rng() % 4];
            for (int i = 0; i < news; ++i)
                t.Write(dir + "n" + std::to_string(made++), std::string(rng() % 3, 'y'));
            DeleteOrRewriteSome(t, rng, dir);
            if (rng() % 6 == 0)
                t.Write(dir + "sub" + std::to_string(made++) + "/g", "z");
        }
        if (round % 2 == 0)
            BigBurst(t, rng, made, "r/big/", "r/tree" + std::to_string(round) + "/");
        ASSERT_NO_FATAL_FAILURE(CycleAsAWholeRescan(n));
    }
}

// A big new tree that is the cycle's bulk (`cp -r` into the tree, alone or
// beside a few writes): it is walked on the pool's threads, its records made
// there, a piece of its directories each, and joined in order. Directories
// of uneven sizes, nested, files beside sub-directories and one after them
// at the top.
TEST(PartialCycles, ABigNewTreeGivesWhatAWholeRescanGives)
{
    const struct {
        const char* what;
        std::vector<std::string> beside;
    } cases[] = {
        {"alone", {}},
        {"beside a few writes", {"r/a/f", "r/z/f", "r/z/g"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testutil::TempTree t;
        t.Write("r/a/old", "x");
        t.Write("r/z/old", "x");
        TVoFilesNotifier n;
        Watch(n, t.Abs("r"));
        Access::ChangeCycle(n);
        for (int d = 0, files = 0; files < 40000; ++d) {
            const std::string dir = "r/new/" + std::string(1, char('a' + d % 3)) + std::to_string(d) + "/";
            for (int i = 0, count = (d * 37) % 1500; i < count; ++i, ++files)
                t.Write(dir + (i % 50 == 0 ? "s/" : "") + "f" + std::to_string(i), std::string(i % 3, 'y'));
        }
        t.Write("r/new/top", "");
        for (const std::string& file : c.beside)
            t.Write(file, "w");
        ASSERT_NO_FATAL_FAILURE(CycleAsAWholeRescan(n));
        EXPECT_GT(n.ChangeList().size(), 40000u);
    }
}

// While a burst goes on the engine looks at its names so far, ahead of the
// cycle. What changes after that look is noted again and looked at again:
// the cycle still gives what a whole rescan gives, and the look ahead never
// stands for a file that went, or a directory moved away.
TEST(PartialCycles, WhatChangesAfterItsLookAheadIsLookedAtAgain)
{
    struct Case {
        const char* name;
        std::function<void(testutil::TempTree&)> after;  // once f17 was looked at ahead
    } cases[] = {
        {"the file written again", [](testutil::TempTree& t) { std::ofstream(t.Abs("r/d/f17"), std::ios::app) << "more"; }},
        {"the file made, looked at, deleted", [](testutil::TempTree& t) { t.Remove("r/d/f17"); }},
        {"the file replaced by a directory",
         [](testutil::TempTree& t) {
             t.Remove("r/d/f17");
             t.Write("r/d/f17/g", "z");
         }},
        {"its directory renamed away", [](testutil::TempTree& t) { fs::rename(t.Abs("r/d"), t.Abs("r/moved")); }},
        {"its directory replaced by another",
         [](testutil::TempTree& t) {
             fs::rename(t.Abs("r/d"), t.Abs("r/moved"));
             t.Write("r/d/f17", "another");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempTree t;
        // More files than the burst's names: the cycle looks by name.
        for (int i = 0; i < 2000; ++i)
            t.Write("r/d/keep" + std::to_string(i), "k");
        TVoFilesNotifier n;
        Watch(n, t.Abs("r"));
        Access::ChangeCycle(n);
        std::atomic<bool> looked{false};
        const auto clear = qScopeGuard([] { platform::ClearReadFaultsForTesting(); });
        // The look at f17 is over once the next name's begins.
        platform::BeforeStatForTesting("f170", [&] { looked = true; });
        // Past the names that start a look ahead, taken in as a writer's
        // pace has them, a few hundred a batch (a batch of thousands names
        // the directory alone). The quiet period never ends by itself here,
        // so only that look reaches f17.
        for (int i = 0; i < 3000 && !looked; ++i) {
            t.Write("r/d/f" + std::to_string(i), "x");
            if (i % 200 == 199) {
                bool in = false;
                n.ShellNotifier()->Flush(std::chrono::seconds(5), [&](bool) { in = true; });
                ASSERT_TRUE(testutil::WaitUntil([&] { return in; }));
            }
        }
        ASSERT_TRUE(testutil::WaitUntil([&] { return looked.load(); }));
        platform::ClearReadFaultsForTesting();
        c.after(t);
        ASSERT_NO_FATAL_FAILURE(CycleAsAWholeRescan(n));
    }
}

// The traces of a cycle that looks in one directory are those of a whole
// rescan, counts included.
TEST(PartialCycles, TraceIsThatOfAWholeRescan)
{
    testutil::TempTree t;
    t.Write("r/a/one", "1");
    t.Write("r/b/two", "2");
    TVoFilesNotifier n;
    std::vector<std::string> calls;
    n.setOnNotifyChange([&](TObject*, const std::string& name, int32_t, int32_t, int32_t, TVoNotifierExplain reason) {
        calls.push_back(reason == neDebug ? name : std::string(ChangeKind(reason)) + " " + fs::path(name).filename().string());
    });
    Watch(n, t.Abs("r"));
    Access::ChangeCycle(n);  // looks everywhere, as the first after a start
    n.setShowDebug(true);
    t.Write("r/a/three", "3");
    t.Remove("r/b/two");
    calls.clear();
    Access::ChangeCycle(n);
    EXPECT_TRUE(Access::LastCyclePartial(n));
    const std::vector<std::string> expected = {
        ".....clearing list",          ".....reloading external list",
        ".....Now internal list have 2 external have 2", ".....scanning lists for differences",
        "..........scanning internal list", "..........scanning external list",
        ".....lists scanned !",        "!START!",
        "DEL two",                     "NEW three",
        "!STOP!",                      "EXIT TIMER!",
    };
    EXPECT_EQ(calls, expected);
}

// Events lost past a full queue: the cycle cannot know where, so it looks
// everywhere and still reports every change.
TEST(PartialCycles, LostEventsMakeTheCycleLookEverywhere)
{
    testutil::TempTree t;
    t.Write("r/from/f", "x");
    t.MakeDir("r/to");
    TVoFilesNotifier n;
    Watch(n, t.Abs("r"));
    Access::ChangeCycle(n);
    // A rename is two events, one in each directory; the second is lost.
    platform::OverflowAfterForTesting(1);
    fs::rename(t.Abs("r/from/f"), t.Abs("r/to/f"));
    Access::ChangeCycle(n);
    platform::OverflowAfterForTesting(0);
    EXPECT_FALSE(Access::LastCyclePartial(n));
    EXPECT_EQ(reference::Texts(n.ChangeList()).size(), 2u);
    ASSERT_EQ(n.ChangeList().size(), 2u);
    EXPECT_EQ(n.ChangeList()[0].Path, t.Abs("r/from/f"));
    EXPECT_EQ(n.ChangeList()[0].Reason, neDeleted);
    EXPECT_EQ(n.ChangeList()[1].Path, t.Abs("r/to/f"));
    EXPECT_EQ(n.ChangeList()[1].Reason, neNew);
}

// A few files changed in a large directory are looked at by name: the
// directory is not listed again (a fault of its listing would show). Past
// more names in one burst than the files it held, the listing costs less and
// is made.
TEST(PartialCycles, AFewChangesInADirectoryAreLookedAtByName)
{
    testutil::TempTree t;
    for (int i = 0; i < 200; ++i)
        t.Write("r/big/f" + std::to_string(i), "x");
    TVoFilesNotifier n;
    Watch(n, t.Abs("r"));
    std::vector<std::string> said;
    n.setOnNotice([&](QObject*, const TNotice& notice) { said.push_back(notice.Text); });
    const auto restore = qScopeGuard([&] { platform::ClearReadFaultsForTesting(); });
    platform::FailListingForTesting(t.Abs("r/big"), 0, EIO);

    t.Write("r/big/new", "n");
    t.Remove("r/big/f7");
    t.Write("r/big/f8", "longer");
    t.Write("r/big/made-and-gone", "x");
    t.Remove("r/big/made-and-gone");
    Access::ChangeCycle(n);
    EXPECT_TRUE(Access::LastCyclePartial(n));
    std::vector<std::string> reported;
    for (const TChangeRecord& r : n.ChangeList())
        reported.push_back(std::string(ChangeKind(r.Reason)) + " " + r.Path + " " + std::to_string(r.WholeSize));
    EXPECT_EQ(reported, (std::vector<std::string>{"DEL " + t.Abs("r/big/f7") + " 0", "CHG " + t.Abs("r/big/f8") + " 6",
                                                  "NEW " + t.Abs("r/big/new") + " 1"}));
    EXPECT_TRUE(said.empty()) << said.front();
    EXPECT_EQ(SnapshotOf(n).Count(), 200);

    for (int i = 0; i < 300; ++i)
        t.Write("r/big/g" + std::to_string(i), "x");
    Access::ChangeCycle(n);
    EXPECT_TRUE(n.ChangeList().empty()) << "a directory known in part keeps its files";
    ASSERT_EQ(said.size(), 1u);
    EXPECT_TRUE(said.front().starts_with("cannot read " + t.Abs("r/big"))) << said.front();
}

// What happens in an excluded directory, or to a file the filter leaves out,
// is neither watched nor scanned: it starts no cycle.
TEST(PartialCycles, AnExcludedDirectoryStartsNoCycle)
{
    testutil::TempTree t;
    t.Write("r/skip/deep/f", "x");
    t.Write("r/kept/f", "x");
    TVoFilesNotifier n;
    Watch(n, t.Abs("r"), "skip");
    EXPECT_EQ(n.ShellNotifier()->WatchCount(), 2);  // r and r/kept
    t.Write("r/skip/new", "y");
    t.Write("r/skip/deep/f", "changed");
    fs::create_directories(t.Abs("r/skip/made/below"));
    ASSERT_TRUE(Flushed(n));
    EXPECT_FALSE(n.HiTimer()->Enabled()) << "a quiet period began";
    // Nor does a file the filter leaves out, nor the excluded directory's
    // own going.
    n.setFileFilter([](std::string_view rel) { return !rel.ends_with(".log"); });
    t.Write("r/kept/app.log", "line");
    t.Write("r/app.log", "line");
    fs::remove_all(t.Abs("r/skip"));
    ASSERT_TRUE(Flushed(n));
    EXPECT_FALSE(n.HiTimer()->Enabled()) << "a quiet period began";
    // The same activity where it is watched does start one.
    t.Write("r/kept/new", "y");
    ASSERT_TRUE(Flushed(n));
    EXPECT_TRUE(n.HiTimer()->Enabled());
}

// A write inotify cannot see (through a hard link from outside the tree) is
// found by the look at the whole tree that comes once the last is older
// than FullRescanInterval, with nothing else happening.
TEST(PartialCycles, TheSafetyNetFindsWhatNoEventTold)
{
    testutil::TempTree t;
    t.Write("outside", "x");
    t.MakeDir("r");
    fs::create_hard_link(t.Abs("outside"), t.Abs("r/linked"));
    TVoFilesNotifier n;
    std::vector<std::string> events;
    n.setOnNotifyChange([&](TObject*, const std::string& name, int32_t, int32_t, int32_t, TVoNotifierExplain reason) {
        if (reason != neDebug)
            events.push_back(std::string(ChangeKind(reason)) + " " + fs::path(name).filename().string());
    });
    Watch(n, t.Abs("r"));
    n.setRefreshFrequency(20);
    n.setFullRescanInterval(300);
    std::ofstream(t.Abs("outside"), std::ios::app) << "more";
    ASSERT_TRUE(WaitUntil([&] { return !events.empty(); }, 10s));
    EXPECT_EQ(events, std::vector<std::string>{"CHG linked"});
    EXPECT_FALSE(Access::LastCyclePartial(n));
}

// Each look at the whole tree says why in the trace (sentrel-watch --debug
// prints it); a look where the changes were says nothing of the kind.
TEST(PartialCycles, EachWholeLookSaysWhy)
{
    testutil::TempTree t;
    t.Write("r/a/f", "x");
    TVoFilesNotifier n;
    std::vector<std::string> said;
    n.setOnNotifyChange([&](TObject*, const std::string& text, int32_t, int32_t, int32_t, TVoNotifierExplain reason) {
        if (reason == neDebug && text.starts_with(".....whole tree: "))
            said.push_back(text.substr(17));
    });
    n.setShowDebug(true);
    Watch(n, t.Abs("r"));
    Access::ChangeCycle(n);
    said.clear();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* why;  // empty: a look where the changes were
    } cases[] = {
        {"a change seen", [&] { t.Write("r/a/g", "y"); }, ""},
        {"events lost",
         [&] {
             platform::OverflowAfterForTesting(1);
             t.Write("r/a/h", "y");
             t.Write("r/i", "y");
             ASSERT_TRUE(Flushed(n));
             platform::OverflowAfterForTesting(0);
         },
         "events were lost (the kernel's queue overflowed)"},
        {"the last whole look too old",
         [&] {
             n.setFullRescanInterval(1);
             QElapsedTimer clock;
             clock.start();
             WaitUntil([&] { return clock.elapsed() > 2; });
         },
         "the last look at the whole tree is 1 ms old"},
        {"the watched directory went",
         [&] {
             n.setFullRescanInterval(0);
             fs::rename(t.Abs("r"), t.Abs("away"));
             ASSERT_TRUE(WaitUntil([&] { return n.Tracker()->WaitingForRoot(); }));
         },
         "the watched directory went"},
        {"and came back",
         [&] {
             fs::rename(t.Abs("away"), t.Abs("r"));
             ASSERT_TRUE(WaitUntil([&] { return !n.Tracker()->WaitingForRoot() && n.ShellNotifier()->Watching(); }));
         },
         "the watched directory was missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        said.clear();
        Access::ChangeCycle(n);
        EXPECT_EQ(said, *c.why ? std::vector<std::string>{c.why} : std::vector<std::string>{});
        EXPECT_EQ(Access::LastCyclePartial(n), !*c.why);
    }
}

// A file system unmounted inside the tree uncovers the directory below it,
// which no watch covers: its files are compared, and it is watched again.
TEST(PartialCycles, AFileSystemUnmountedInTheTreeIsWatchedAgain)
{
    testutil::TempTree t;
    t.Write("r/m/under", "u");
    const std::string point = t.Abs("r/m");
    if (::mount("none", point.c_str(), "tmpfs", 0, nullptr) != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    bool mounted = true;
    const auto unmount = qScopeGuard([&] {
        if (mounted)
            ::umount2(point.c_str(), MNT_DETACH);
    });
    t.Write("r/m/over", "o");
    TVoFilesNotifier n;
    n.setFullRescanInterval(0);
    Watch(n, t.Abs("r"));
    const auto changes = [&] {
        std::vector<std::string> out;
        for (const TChangeRecord& r : n.ChangeList())
            out.push_back(std::string(ChangeKind(r.Reason)) + " " + r.Path.substr(t.Path().size() + 1));
        return out;
    };
    Access::ChangeCycle(n);

    ASSERT_EQ(::umount(point.c_str()), 0) << std::strerror(errno);
    mounted = false;
    ASSERT_TRUE(Flushed(n));
    Access::ChangeCycle(n);
    EXPECT_EQ(changes(), (std::vector<std::string>{"DEL r/m/over", "NEW r/m/under"}));

    t.Write("r/m/later", "l");
    ASSERT_TRUE(Flushed(n));
    Access::ChangeCycle(n);
    EXPECT_EQ(changes(), std::vector<std::string>{"NEW r/m/later"});
}
