// The keeper of the state file beside a live watcher: what it writes, and
// that it goes on writing whatever the watcher does in between.

#include "testutil.h"
#include "watcher/statefile.h"
#include "watcher/statekeeper.h"
#include "watcher/vofilesnotifier.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTimer>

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
