// The start walks the tree once: the first scan sets each directory's watch
// as it reaches it, before listing it. Nothing made meanwhile may be missed,
// nothing untouched reported, and the backend sets itself up when the walk
// is not taken or ends early.

#include "reference.h"
#include "tests/common/watcher/scanlist.h"
#include "tests/common/watcher/snapshot.h"
#include "testutil.h"
#include "platform/files/changebackend.h"
#include "platform/files/shellnotifier.h"
#include "timer/vohitimer.h"
#include "watcher/scan.h"
#include "watcher/vofilesnotifier.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using testutil::WaitUntil;
namespace fs = std::filesystem;

namespace {

void WriteFile(const std::string& path, size_t size)
{
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    const std::string bytes(size, 'x');
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// `dirs` directories of `per` files, two levels deep.
std::vector<std::string> MakeTree(const testutil::TempTree& t, int dirs, int per)
{
    std::vector<std::string> files;
    for (int d = 0; d < dirs; ++d) {
        const std::string dir = "d" + std::to_string(d / 20) + "/e" + std::to_string(d);
        t.MakeDir(dir);
        for (int f = 0; f < per; ++f) {
            files.push_back(dir + "/f" + std::to_string(f));
            WriteFile(t.Abs(files.back()), 0);
        }
    }
    return files;
}

std::vector<reference::Record> FreshScan(const TVoFilesNotifier& n, const std::string& root)
{
    TRecordList fresh;
    ScanTree(fresh, TScanSettings{root, n.ExcludeSubPaths(), n.WatchSubTree(), n.FileFilter()}, root);
    return reference::RecordsOf(fresh);
}

int DirectoriesIn(const std::string& root)
{
    int dirs = 1;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        dirs += entry.is_directory() ? 1 : 0;
    return dirs;
}

bool Settled(TVoFilesNotifier& n)
{
    return !n.Busy() && !n.Working() && !n.HiTimer()->Enabled() && !n.ShellNotifier()->SettingUp();
}

}  // namespace

// Directories made (nested, some with files at once), files written with
// random sizes, rewritten and deleted, all while the start runs and a while
// after: once quiet, the snapshot is what a fresh scan finds, every record
// names a path the writer touched, and every directory is watched, so that
// a file then made in each is told.
// Both ways a start sets the watches: the load's walk, when the watcher is
// aimed and its load begun in one turn of the event loop (as both programs
// do), and the backend's own walk, the offer declined at the next turn.
class StartWalkWhileWritten : public ::testing::TestWithParam<bool> {};

TEST_P(StartWalkWhileWritten, EndsAsAFreshScanSeesWithEveryDirectoryWatched)
{
    const bool byLoad = GetParam();
    testutil::TempTree t;
    const std::vector<std::string> old = MakeTree(t, 800, 40);
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));

    TVoFilesNotifier n;
    std::vector<std::string> told, whole;
    n.setShowDebug(true);
    n.setOnNotifyChange([&](TObject*, const std::string& name, int32_t, int32_t, int32_t, TVoNotifierExplain why) {
        if (why != neDebug)
            told.push_back(name);
        else if (name.find("whole tree") != std::string::npos)
            whole.push_back(name);
    });
    std::atomic<bool> scanned{false};
    n.setOnScanned([&](TObject*, int) { scanned = true; });
    n.setRefreshFrequency(30);
    n.setFullRescanInterval(0);
    n.setWatchSubTree(true);

    std::set<std::string> touched;  // whole paths
    std::atomic<bool> writing{true};
    int writes = 0;
    std::thread writer([&] {
        std::mt19937 random(seed);
        // A few old directories written again and again, so that some are
        // written while the walk reaches them.
        std::vector<std::string> places;
        for (int i = 0; i < 6; ++i)
            places.push_back(fs::path(old[random() % old.size()]).parent_path().string());
        const auto anywhere = [&] { return places[random() % places.size()]; };
        for (int i = 0, after = 0; after < 300; ++i) {
            if (scanned)
                ++after;
            else
                ++writes;
            const int what = static_cast<int>(random() % 10);
            if (what < 3) {
                // A directory, below an old one or a new one.
                const std::string dir = anywhere() + "/n" + std::to_string(i);
                fs::create_directory(t.Abs(dir));
                places.push_back(dir);
                touched.insert(t.Abs(dir));
                if (random() % 2) {
                    const std::string file = dir + "/at-once";
                    WriteFile(t.Abs(file), random() % 5000);
                    touched.insert(t.Abs(file));
                }
            } else if (what < 7) {
                const std::string file = anywhere() + "/g" + std::to_string(i);
                WriteFile(t.Abs(file), random() % 9000);
                touched.insert(t.Abs(file));
            } else if (what < 9) {
                const std::string& file = old[random() % old.size()];
                if (random() % 2)
                    WriteFile(t.Abs(file), 1 + random() % 3000);
                else
                    ::unlink(t.Abs(file).c_str());
                touched.insert(t.Abs(file));
            } else {
                std::this_thread::yield();
            }
        }
        writing = false;
    });
    if (byLoad) {
        n.setSpyMode(smPath);
        n.setPathToSpy(t.Path());
        EXPECT_FALSE(n.ShellNotifier()->SetUpWalkOffered()) << "taken by the load";
    } else {
        n.setPathToSpy(t.Path());
        QTimer::singleShot(0, &n, [&n] {
            EXPECT_FALSE(n.ShellNotifier()->SetUpWalkOffered()) << "declined";
            n.setSpyMode(smPath);
        });
    }
    const bool quiet = WaitUntil([&] { return !writing && Settled(n); }, 60s) &&
                       WaitUntil([&] { return Settled(n); }, 60s);
    writer.join();
    ASSERT_TRUE(quiet);
    // The last writes may still be in their quiet period.
    if (!WaitUntil([&] { return Settled(n) && reference::RecordsOf(SnapshotOf(n)) == FreshScan(n, t.Path()); }, 10s)) {
        const auto held = reference::RecordsOf(SnapshotOf(n));
        const auto fresh = FreshScan(n, t.Path());
        for (const auto& r : held)
            if (std::find(fresh.begin(), fresh.end(), r) == fresh.end())
                ADD_FAILURE() << "held, not there: " << r;
        for (const auto& r : fresh)
            if (std::find(held.begin(), held.end(), r) == held.end())
                ADD_FAILURE() << "there, not held: " << r;
        FAIL();
    }
    // A directory's record may change with what it holds.
    std::set<std::string> allowed;
    for (std::string path : touched)
        for (; path.size() > t.Path().size(); path = fs::path(path).parent_path().string())
            allowed.insert(path);
    for (std::string name : told) {
        if (name.ends_with('/'))
            name.pop_back();
        EXPECT_TRUE(allowed.contains(name)) << name << " was not touched";
    }

    // Every directory watched: a file made in each is told, each once.
    const int dirs = DirectoriesIn(t.Path());
    EXPECT_EQ(n.ShellNotifier()->WatchCount(), dirs);
    told.clear();
    std::set<std::string> probes;
    for (const auto& entry : fs::recursive_directory_iterator(t.Path()))
        if (entry.is_directory())
            probes.insert(entry.path().string() + "/probe");
    for (const std::string& probe : probes)
        WriteFile(probe, 1);
    ASSERT_TRUE(WaitUntil([&] { return told.size() >= probes.size() && Settled(n); }, 30s)) << told.size();
    EXPECT_EQ(std::set<std::string>(told.begin(), told.end()), probes);
    EXPECT_EQ(told.size(), probes.size());
    // Seen by their watches, not by a look at the whole tree.
    EXPECT_TRUE(whole.empty()) << whole.front();
    RecordProperty("WritesDuringTheStart", writes);
}

INSTANTIATE_TEST_SUITE_P(StartWalk, StartWalkWhileWritten, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ByTheLoad" : "ByTheBackend";
                         });

namespace {

// A backend made directly, its batches counted.
struct Backend {
    explicit Backend(const std::string& root, bool offer)
    {
        platform::TChangeRequest request;
        request.Root = root;
        request.SubTree = true;
        request.OfferSetUpWalk = offer;
        std::string error;
        Made = platform::CreateChangeBackend(
            request,
            [this](const platform::TChangeBatch& batch) {
                std::lock_guard lock(Lock);
                SetUp |= batch.SetUp;
                Changed.notify_all();
            },
            error);
    }
    bool WaitSetUp()
    {
        std::unique_lock lock(Lock);
        return Changed.wait_for(lock, 30s, [this] { return SetUp; });
    }
    bool SetUpYet()
    {
        std::lock_guard lock(Lock);
        return SetUp;
    }

    std::mutex Lock;
    std::condition_variable Changed;
    bool SetUp = false;
    std::unique_ptr<platform::TChangeBackend> Made;
};

}  // namespace

// The offer's ends: walked whole by the taker (its watches are the
// backend's), declined, let go half way, or outliving the backend. The
// backend sets up by itself in all but the first.
TEST(StartWalk, TheBackendSetsItselfUpWhenTheWalkIsNotMade)
{
    testutil::TempTree t;
    MakeTree(t, 30, 2);
    const int dirs = DirectoriesIn(t.Path());
    struct Case {
        const char* name;
        int reached;   // directories the taker reaches; -1: it takes nothing
        bool finish;
    };
    for (const Case& c : {Case{"walked whole", 1 << 30, true}, Case{"declined", -1, false},
                          Case{"let go half way", 10, false}}) {
        SCOPED_TRACE(c.name);
        Backend b(t.Path(), true);
        ASSERT_TRUE(b.Made);
        EXPECT_TRUE(b.Made->SetUpWalkOffered());
        std::shared_ptr<platform::TSetUpWalk> walk;
        if (c.reached >= 0) {
            walk = b.Made->TakeSetUpWalk();
            ASSERT_TRUE(walk);
            EXPECT_FALSE(b.Made->TakeSetUpWalk()) << "taken once";
            EXPECT_FALSE(b.SetUpYet()) << "the backend waits for the walk";
            int reached = 0;
            for (const auto& entry : fs::recursive_directory_iterator(t.Path()))
                if (entry.is_directory() && reached++ < c.reached)
                    walk->Reached(entry.path().string().substr(t.Path().size() + 1));
            if (c.finish)
                walk->Finished();
            walk.reset();
        } else {
            b.Made->DeclineSetUpWalk();
        }
        EXPECT_FALSE(b.Made->SetUpWalkOffered());
        ASSERT_TRUE(b.WaitSetUp());
        EXPECT_EQ(b.Made->WatchCount(), dirs);
    }
    // Waiting for the set-up declines an offer not taken.
    {
        Backend b(t.Path(), true);
        b.Made->WaitSetUp();
        EXPECT_EQ(b.Made->WatchCount(), dirs);
    }
    // A walk still held when its backend goes does nothing.
    std::shared_ptr<platform::TSetUpWalk> walk;
    {
        Backend b(t.Path(), true);
        walk = b.Made->TakeSetUpWalk();
    }
    walk->Reached("d0");
    walk->PassedOver("d1");
    walk->Finished();
}

// Excluded directories are not watched on the new path either, and one the
// scan leaves out but the watches do not (its files' rules may change) is
// watched all the same.
TEST(StartWalk, WhatTheScanLeavesOutIsWatchedAsTheBackendSays)
{
    testutil::TempTree t;
    t.Write("keep/a");
    t.Write("keep/below/b");
    t.Write("skipped/c");
    t.Write("skipped/below/d");
    t.Write("filtered/e");
    t.Write("filtered/below/f");
    TVoFilesNotifier n;
    n.setWatchSubTree(true);
    n.setExcludeSubPaths("skipped");
    n.setPathToSpy(t.Path());
    n.setSpyMode(smPath);
    // The scan's filter leaves "filtered" out; the watches' rule (given by
    // the shell notifier's skip, here none) keeps it.
    TScanSettings settings{t.Path(), "skipped", true,
                           [](std::string_view relative) { return !relative.starts_with("filtered"); }};
    std::string error;
    auto backend = platform::CreateChangeBackend(
        platform::TChangeRequest{t.Path(), true, platform::kWatchFileNames, 2000, false,
                                 [](const std::string& relative) { return relative.starts_with("skipped"); }, true},
        [](const platform::TChangeBatch&) {}, error);
    ASSERT_TRUE(backend);
    settings.SetUp = backend->TakeSetUpWalk();
    ASSERT_TRUE(settings.SetUp);
    TDirMap dirs;
    const std::string root = t.Path() + "/";
    ASSERT_TRUE(WalkDirs(settings, TWalkRequest{root, root.size(), true, true, 4, nullptr}, dirs));
    settings.SetUp.reset();
    backend->WaitSetUp();
    EXPECT_FALSE(dirs.contains("filtered/"));
    EXPECT_FALSE(dirs.contains("skipped/"));
    // The root, keep, keep/below, filtered, filtered/below.
    EXPECT_EQ(backend->WatchCount(), 5);

    // The notifier's own start: all but what is excluded.
    ASSERT_TRUE(WaitUntil([&] { return Settled(n); }));
    EXPECT_EQ(n.ShellNotifier()->WatchCount(), 5);
    EXPECT_FALSE(SnapshotOf(n).Count() == 0);
}
