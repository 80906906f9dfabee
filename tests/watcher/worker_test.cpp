// The tree's state has one owner: nothing the event loop runs (a quiet
// period's end, a re-aim, a destruction) may run inside a scan or a
// comparison and see, or change, half-done work.

#include "reference.h"
#include "tests/common/watcher/scanlist.h"
#include "tests/common/watcher/snapshot.h"
#include "testutil.h"
#include "platform/files/shellnotifier.h"
#include "timer/vohitimer.h"
#include "watcher/scan.h"
#include "watcher/vofilesnotifier.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using testutil::WaitUntil;

namespace {

// `files` empty files, 100 to a directory, two levels deep.
void MakeTree(const testutil::TempTree& t, int files)
{
    for (int i = 0; i < files; ++i) {
        if (i % 100 == 0)
            t.MakeDir("d" + std::to_string(i / 1000) + "/e" + std::to_string(i / 100));
        const std::string path =
            t.Abs("d" + std::to_string(i / 1000) + "/e" + std::to_string(i / 100) + "/f" + std::to_string(i));
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path;
        ::close(fd);
    }
}

std::vector<reference::Record> FreshScan(const TVoFilesNotifier& n, const std::string& root)
{
    TRecordList fresh;
    ScanTree(fresh, TScanSettings{root, n.ExcludeSubPaths(), n.WatchSubTree(), n.FileFilter()}, root);
    return reference::RecordsOf(fresh);
}

struct Reported {
    std::vector<std::string> New;
    std::vector<std::string> Other;
};

void Collect(TVoFilesNotifier& n, Reported& out)
{
    n.setOnNotifyChange([&out](TObject*, const std::string& name, int32_t, int32_t, int32_t, TVoNotifierExplain why) {
        if (why == neNew)
            out.New.push_back(name);
        else if (why != neDebug)
            out.Other.push_back(name);
    });
}

// The watcher has nothing left to do: no cycle runs or waits for its quiet
// period, and the snapshot holds `files` files.
bool Settled(TVoFilesNotifier& n, int files)
{
    return !n.Busy() && !n.HiTimer()->Enabled() && SnapshotOf(n).Count() == files;
}

}  // namespace

// A quiet period shorter than the first scan, with files written while it
// runs: the cycle that follows compares with the whole first scan, never a
// half-built one, so only what was written can be new.
TEST(WorkerTest, ChangesDuringTheFirstScanAreReportedAgainstTheWholeScan)
{
    testutil::TempTree t;
    MakeTree(t, 100'000);
    TVoFilesNotifier n;
    Reported reported;
    Collect(n, reported);
    n.setRefreshFrequency(50);
    n.setWatchSubTree(true);
    n.setPathToSpy(t.Path());

    std::set<std::string> written;
    for (int i = 0; i < 5; ++i)
        written.insert(t.Abs("d" + std::to_string(i * 20) + "/e" + std::to_string(i * 200) + "/written" +
                             std::to_string(i)));
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (const std::string& path : written) {
            std::this_thread::sleep_for(10ms);
            const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0)
                ::close(fd);
        }
        writing = false;
    });
    // The first scan starts here; the writer's files come while it runs.
    QTimer::singleShot(0, &n, [&n] { n.setSpyMode(smPath); });
    const bool settled = WaitUntil([&] { return !writing && n.SpyMode() == smPath && Settled(n, 100'005); }, 60s);
    writer.join();
    ASSERT_TRUE(settled) << "the snapshot holds " << SnapshotOf(n).Count() << " files";
    EXPECT_EQ(reference::RecordsOf(SnapshotOf(n)), FreshScan(n, t.Path()));

    EXPECT_TRUE(reported.Other.empty()) << reported.Other.size() << " deletions or changes, first "
                                        << reported.Other.front();
    std::set<std::string> unique(reported.New.begin(), reported.New.end());
    EXPECT_EQ(unique.size(), reported.New.size()) << "a file reported new twice";
    for (const std::string& path : reported.New)
        EXPECT_TRUE(written.contains(path)) << path << " was there all along";
}

// A re-aim before the first tree's watches stand, or while its first scan
// runs: that scan ends or never starts, and the snapshot is the new tree's
// alone.
TEST(WorkerTest, AReAimLeavesTheNewTreeAlone)
{
    testutil::TempTree big, small;
    MakeTree(big, 50'000);
    small.Write("one");
    small.Write("sub/two");
    for (const int after : {-1, 20}) {
        SCOPED_TRACE(after < 0 ? "during the set-up" : "during the scan");
        TVoFilesNotifier n;
        Reported reported;
        Collect(n, reported);
        std::vector<int> scanned;
        n.setOnScanned([&](TObject*, int files) { scanned.push_back(files); });
        n.setRefreshFrequency(600'000);
        n.setWatchSubTree(true);
        n.setPathToSpy(big.Path());
        if (after < 0) {
            n.setSpyMode(smPath);
            ASSERT_TRUE(n.ShellNotifier()->SettingUp());
            n.setPathToSpy(small.Path());
        } else {
            QTimer::singleShot(0, &n, [&n] { n.setSpyMode(smPath); });
            QTimer::singleShot(after, &n, [&] { n.setPathToSpy(small.Path()); });
        }
        ASSERT_TRUE(WaitUntil([&] { return n.PathToSpy() == small.Path() && !n.Working() && Settled(n, 2); }, 60s));
        EXPECT_EQ(scanned, std::vector<int>{2});
        EXPECT_EQ(reference::RecordsOf(SnapshotOf(n)), FreshScan(n, small.Path()));
        EXPECT_TRUE(reported.New.empty() && reported.Other.empty()) << "a reload reports nothing";

        // Aimed at nothing while the set-up runs: no load waits for ever.
        n.setPathToSpy(big.Path());
        n.setPathToSpy({});
        EXPECT_FALSE(n.Working());
    }
}

// Destroyed while it scans: nothing of it runs afterwards.
TEST(WorkerTest, DestroyedDuringAScan)
{
    testutil::TempTree t;
    MakeTree(t, 50'000);
    auto* n = new TVoFilesNotifier;
    bool called = false;
    n->setOnNotifyChange([&](TObject*, const std::string&, int32_t, int32_t, int32_t, TVoNotifierExplain) {
        called = true;
    });
    n->setRefreshFrequency(1);
    n->setWatchSubTree(true);
    n->setPathToSpy(t.Path());
    bool gone = false;
    QObject guard;
    QTimer::singleShot(0, &guard, [&] { n->setSpyMode(smPath); });
    QTimer::singleShot(20, &guard, [&] {
        called = false;
        delete n;
        gone = true;
    });
    // A change that would start a cycle, had the watcher lived.
    QTimer::singleShot(25, &guard, [&] { t.Write("late"); });
    ASSERT_TRUE(WaitUntil([&] { return gone; }, 60s));
    // Its threads were joined in the destructor: whatever they posted is
    // queued by now.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_FALSE(called);
}

// The watches of a large tree are made off the event loop, and the first
// scan waits for them: files written in every part of the tree while they
// are being made are either in that scan or reported, and afterwards every
// directory is watched.
TEST(WorkerTest, ChangesDuringTheWatchesSetUpAreNeverMissed)
{
    testutil::TempTree t;
    constexpr int kDirs = 10'000;
    auto dir = [](int i) { return "d" + std::to_string(i / 200) + "/e" + std::to_string(i); };
    for (int i = 0; i < kDirs; ++i)
        t.Write(dir(i) + "/f");
    TVoFilesNotifier n;
    Reported reported;
    int scans = 0;
    n.setOnScanned([&](TObject*, int) { ++scans; });
    Collect(n, reported);
    n.setRefreshFrequency(50);
    n.setWatchSubTree(true);
    n.setSpyMode(smPath);
    n.setPathToSpy(t.Path());
    ASSERT_TRUE(n.ShellNotifier()->SettingUp()) << "the walk is the backend thread's; its end comes by the loop";

    // Spread over the tree, the last directories walked among them.
    std::set<std::string> written;
    for (int i = 0; i < kDirs; i += 499)
        written.insert(t.Abs(dir(i) + "/during"));
    written.insert(t.Abs(dir(kDirs - 1) + "/during"));
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (const std::string& path : written) {
            const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0)
                ::close(fd);
        }
        writing = false;
    });
    const int files = kDirs + static_cast<int>(written.size());
    const bool settled = WaitUntil([&] { return !writing && scans == 1 && Settled(n, files); }, 60s);
    writer.join();
    ASSERT_TRUE(settled) << "the snapshot holds " << SnapshotOf(n).Count() << " files";
    EXPECT_EQ(reference::RecordsOf(SnapshotOf(n)), FreshScan(n, t.Path()));
    EXPECT_TRUE(reported.Other.empty());
    for (const std::string& path : reported.New)
        EXPECT_TRUE(written.contains(path)) << path << " was there all along";

    reported = {};
    std::set<std::string> after;
    for (int i = 0; i < kDirs; i += 999)
        after.insert(dir(i) + "/after");
    after.insert(dir(kDirs - 1) + "/after");
    for (const std::string& rel : after)
        t.Write(rel);
    std::set<std::string> afterPaths;
    for (const std::string& rel : after)
        afterPaths.insert(t.Abs(rel));
    ASSERT_TRUE(WaitUntil([&] { return reported.New.size() >= after.size() && Settled(n, files + int(after.size())); }));
    EXPECT_EQ(std::set<std::string>(reported.New.begin(), reported.New.end()), afterPaths);
}
