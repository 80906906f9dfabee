// The keeper of the state file beside a live watcher: what it writes, and
// that it goes on writing whatever the watcher does in between.

#include "testutil.h"
#include "watcher/statefile.h"
#include "watcher/statekeeper.h"
#include "watcher/vofilesnotifier.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <functional>
#include <optional>
#include <set>

#include <string>
#include <vector>

using testutil::WaitUntil;

namespace {

// The files of the first tree the state file at `path` holds; -1 when it
// cannot be read or decoded.
int FilesKept(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    TSavedState saved;
    std::string why;
    if (!DecodeState(file.readAll().toStdString(), saved, why) || saved.Trees.empty())
        return -1;
    return FileCountOf(saved.Trees.front().Dirs);
}

struct TKeeperFixture {
    testutil::TempTree tree;
    testutil::TempTree home;
    TVoFilesNotifier notifier;
    std::vector<std::string> said;
    TStateKeeper keeper{home.Abs("state"), "settings", std::chrono::milliseconds(0),
                        [this](const std::string& line) { said.push_back(line); }, nullptr};
    int scans = 0;

    TKeeperFixture()
    {
        tree.Write("a", "a");
        tree.Write("sub/b", "b");
        uint64_t fs = 0;
        int error = 0;
        EXPECT_TRUE(platform::FileSystemId(tree.Path(), fs, error));
        EXPECT_TRUE(keeper.Open({{&notifier, tree.Path() + "/", fs}}));
        notifier.setRefreshFrequency(50);
        notifier.setOnScanned([this](TObject*, int) { ++scans; });
        notifier.setSpyMode(smPath);
        notifier.setPathToSpy(tree.Path());
        EXPECT_TRUE(WaitUntil([this] { return scans == 1; }));
    }
};

}  // namespace

// A write whose snapshot visit a reload cancels is tried again later; the
// keeper used to wait for that visit for good and never wrote again.
TEST(StateKeeper, AReloadDuringAWriteDoesNotStopTheWriting)
{
    TKeeperFixture f;
    f.keeper.Changed();
    f.keeper.Schedule();
    // The visit is queued; the reload drops it before it is delivered.
    f.notifier.setWatchSubTree(true);
    ASSERT_TRUE(WaitUntil([&] { return f.scans == 2; }));
    f.keeper.Changed();
    f.keeper.Schedule();
    EXPECT_TRUE(WaitUntil([&] { return FilesKept(f.home.Abs("state")) == 2; }));

    // As the programs do: once the cycle is over, from the event loop.
    f.notifier.setOnCycleEnd([&](TObject*, int changes) {
        if (changes > 0)
            f.keeper.Changed();
        QTimer::singleShot(0, [&] { f.keeper.Schedule(); });
    });
    f.tree.Write("sub/c", "c");
    EXPECT_TRUE(WaitUntil([&] { return FilesKept(f.home.Abs("state")) == 3; }));
    EXPECT_TRUE(f.said.empty()) << f.said.front();
}

namespace {

// A start of the watcher over `tree` with the keeper of `state`: what its
// first cycle reports, as "KIND path" relative to the tree.
std::set<std::string> ReportedAtStart(const testutil::TempTree& tree, const std::string& state)
{
    TVoFilesNotifier notifier;
    std::vector<std::string> said;
    TStateKeeper keeper{state, "settings", std::chrono::milliseconds(0),
                        [&](const std::string& line) { said.push_back(line); }, nullptr};
    uint64_t fs = 0;
    int error = 0;
    EXPECT_TRUE(platform::FileSystemId(tree.Path(), fs, error));
    EXPECT_TRUE(keeper.Open({{&notifier, tree.Path() + "/", fs}}));
    std::set<std::string> out;
    bool scanned = false;
    notifier.setOnScanned([&](TObject*, int) { scanned = true; });
    notifier.setOnNotifyChange([&](TObject*, const std::string& name, int32_t, int32_t, int32_t,
                                   TVoNotifierExplain reason) {
        if (reason != neDebug)
            out.insert(std::string(ChangeKind(reason)) + " " + name.substr(tree.Path().size() + 1));
    });
    if (std::optional<TDirMap> stored = keeper.TakeStored(0))
        notifier.setStoredSnapshot(std::move(*stored), keeper.TakeUnreportedNew(0));
    notifier.setSpyMode(smPath);
    notifier.setWatchSubTree(true);
    notifier.setPathToSpy(tree.Path());
    EXPECT_TRUE(WaitUntil([&] { return scanned && !notifier.Pending(); }));
    EXPECT_TRUE(said.empty()) << said.front();
    return out;
}

}  // namespace

// A cycle's edits are in the file before its records go out. One whose
// records were never told (a crash came first) is reported again at the
// next start, whatever became of its files meanwhile; one told is not.
TEST(StateKeeper, ACycleNotToldIsReportedAgainAtTheNextStart)
{
    struct Case {
        const char* Name;
        std::function<void(testutil::TempTree&)> Then;  // after the crash
        std::set<std::string> Untold, Told;
    };
    const Case cases[] = {
        {"left as they were", [](testutil::TempTree&) {}, {"NEW n", "DEL a", "CHG sub/b"}, {}},
        {"all undone",
         [](testutil::TempTree& t) {
             t.Remove("n");
             t.Write("a", "back");
             t.Remove("sub/b");
         },
         {"DEL n", "NEW a", "DEL sub/b"},
         {"DEL n", "NEW a", "DEL sub/b"}},
    };
    // `based`: the first scan written whole before the cycle, which is then
    // appended; else the cycle finds nothing to append to.
    for (const Case& c : cases)
        for (const bool told : {false, true})
        for (const bool based : {false, true}) {
            SCOPED_TRACE(std::string(c.Name) + (told ? ", told" : ", not told") + (based ? ", appended" : ""));
            testutil::TempTree tree, home;
            tree.Write("a", "a");
            tree.Write("sub/b", "b");
            const std::string state = home.Abs("state");
            {
                TVoFilesNotifier notifier;
                TStateKeeper keeper{state, "settings", std::chrono::milliseconds(0), [](const std::string&) {},
                                    nullptr};
                uint64_t fs = 0;
                int error = 0;
                ASSERT_TRUE(platform::FileSystemId(tree.Path(), fs, error));
                ASSERT_TRUE(keeper.Open({{&notifier, tree.Path() + "/", fs}}));
                bool scanned = false;
                int reported = 0;
                notifier.setOnScanned([&](TObject*, int) { scanned = true; });
                notifier.setOnCycleEnd([&](TObject*, int changes) {
                    reported += changes;
                    if (told)
                        keeper.Told();
                });
                notifier.setRefreshFrequency(30);
                notifier.setSpyMode(smPath);
                notifier.setWatchSubTree(true);
                notifier.setPathToSpy(tree.Path());
                ASSERT_TRUE(WaitUntil([&] { return scanned; }));
                if (based) {
                    keeper.Changed();
                    keeper.Schedule();
                    ASSERT_TRUE(WaitUntil([&] { return FilesKept(state) == 2; }));
                }
                const auto before = QFileInfo(QString::fromStdString(state)).size();
                tree.Write("n", "new");
                tree.Remove("a");
                tree.Write("sub/b", "changed");
                // One cycle or several, as the machine's load splits the
                // burst: each is journaled, and told or not, alike.
                ASSERT_TRUE(WaitUntil([&] { return reported >= 3 && !notifier.Pending(); }));
                if (based) {  // no whole write for a cycle
                    EXPECT_LT(QFileInfo(QString::fromStdString(state)).size() - before, 200);
                }
                // Destroyed without Finish: as a kill leaves the file.
            }
            c.Then(tree);
            EXPECT_EQ(ReportedAtStart(tree, state), told ? c.Told : c.Untold);
        }
}
