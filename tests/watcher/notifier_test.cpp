#include "platform/files/changebackend.h"
#include "platform/files/dirpoller.h"
#include "platform/files/inotifybackend.h"
#include "platform/files/shellnotifier.h"
#include "tests/common/faults/faults.h"
#include "tests/common/watcher/testaccess.h"
#include "watcher/changetracker.h"
#include "platform/runtime/exceptionreport.h"
#include "platform/runtime/mainthread.h"
#include "testutil.h"
#include "timer/vohitimer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QScopeGuard>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::WaitUntil;

TEST(ChangeFilters, Table)
{
    using namespace platform;
    struct Case {
        uint32_t mask, filters;
        bool passes;
    } cases[] = {
        {IN_CREATE, kWatchFileNames, true},
        {IN_CREATE | IN_ISDIR, kWatchFileNames, false},
        {IN_CREATE | IN_ISDIR, kWatchDirNames, true},
        {IN_DELETE, kWatchFileNames, true},
        {IN_MOVED_FROM, kWatchFileNames, true},
        {IN_MOVED_TO | IN_ISDIR, kWatchFileNames | kWatchWrites, false},
        {IN_MODIFY, kWatchFileNames, false},
        {IN_MODIFY, kWatchWrites, true},
        {IN_ATTRIB, kWatchWrites, true},
        {IN_CLOSE_WRITE, kWatchWrites, true},
        {IN_ATTRIB | IN_ISDIR, kWatchWrites, true},
        {IN_Q_OVERFLOW, 0, true},
        {IN_IGNORED, kWatchFileNames | kWatchDirNames | kWatchWrites, false},
        {IN_DELETE_SELF, kWatchFileNames | kWatchWrites, false},
        // A directory that leaves takes its files with it.
        {IN_DELETE | IN_ISDIR, kWatchFileNames, true},
        {IN_MOVED_FROM | IN_ISDIR, kWatchFileNames, true},
        {IN_MOVED_FROM | IN_ISDIR, kWatchWrites, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EventPassesFilters(c.mask, c.filters), c.passes) << std::hex << c.mask << " " << c.filters;
}

TEST(WatchEffects, Table)
{
    using platform::TWatchEffect;
    struct Case {
        uint32_t mask;
        TWatchEffect effect;
    } cases[] = {
        {IN_CREATE, TWatchEffect::None},
        {IN_MODIFY | IN_ISDIR, TWatchEffect::None},
        {IN_DELETE | IN_ISDIR, TWatchEffect::None},  // its own watch says IN_IGNORED
        {IN_CREATE | IN_ISDIR, TWatchEffect::DirAppeared},
        {IN_MOVED_TO | IN_ISDIR, TWatchEffect::DirAppeared},
        {IN_MOVED_FROM | IN_ISDIR, TWatchEffect::DirLeft},
        {IN_MOVED_FROM, TWatchEffect::None},
        {IN_Q_OVERFLOW, TWatchEffect::Overflow},
        {IN_IGNORED, TWatchEffect::WatchDropped},
        {IN_DELETE_SELF, TWatchEffect::WatchedGone},
        {IN_MOVE_SELF, TWatchEffect::WatchedGone},
        {IN_ATTRIB | IN_ISDIR, TWatchEffect::DirAttrib},
        {IN_ATTRIB, TWatchEffect::None},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::WatchEffectOf(c.mask), c.effect) << std::hex << c.mask;
}

TEST(WatchFailures, ShortagesAreTheOnesPolled)
{
    for (const int err : {ENOSPC, ENOMEM, EMFILE, ENFILE})
        EXPECT_TRUE(platform::IsShortage(err)) << std::strerror(err);
    for (const int err : {EACCES, ENOENT, ENOTDIR, ELOOP, EINVAL})
        EXPECT_FALSE(platform::IsShortage(err)) << std::strerror(err);
}

TEST(NotifyFilters, BackendFiltersTable)
{
    using namespace platform;
    const auto bit = NotifyFilterBit;
    struct Case {
        TNotifyFilters filters;
        uint32_t backend;
    } cases[] = {
        {0, 0},
        {bit(nfFileNameChange), kWatchFileNames},
        {bit(nfDirNameChange), kWatchDirNames},
        {bit(nfWriteChange), kWatchWrites},
        {bit(nfSizeChange), kWatchWrites},
        {bit(nfAttributeChange), kWatchWrites},
        {bit(nfSecurityChange), kWatchWrites},
        {TNotifyFilters(bit(nfFileNameChange) | bit(nfSizeChange) | bit(nfSecurityChange)),
         kWatchFileNames | kWatchWrites},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BackendFilters(c.filters), c.backend) << int(c.filters);
}

// What reaches the exception reporter while the object lives.
// What a notifier told its user, and who told it.
class Reports {
public:
    // Takes what `n` tells from now on.
    void Listen(TShellChangeNotifier& n)
    {
        n.setOnNotice([this](QObject* sender, const TNotice& notice) {
            Senders.push_back(sender);
            Messages.push_back(notice.Text);
            Kinds.push_back(notice.Kind);
        });
    }

    std::vector<QObject*> Senders;
    std::vector<std::string> Messages;
    std::vector<TNotice::TKind> Kinds;
};

class ShellNotifierTest : public ::testing::Test {
protected:
    ShellNotifierTest() { reports.Listen(n); }
    void TearDown() override
    {
        platform::SetWatchLimitForTesting(-1);
        platform::FailInotifyInitForTesting(0);
        platform::FailNextReadForTesting(0);
        platform::SetFileSystemTypeForTesting({}, 0);
    }
    void Watch(const std::string& root, bool subtree)
    {
        n.setNotifyFilters(NotifyFilterBit(nfFileNameChange) | NotifyFilterBit(nfWriteChange));
        n.setWatchSubTree(subtree);
        n.setRoot(root);
        n.setOnChange([this](TObject* sender) {
            EXPECT_EQ(sender, &n);
            EXPECT_TRUE(platform::IsMainThread());
            ++changes;
        });
        ASSERT_TRUE(WaitUntil([&] { return !n.SettingUp(); }));
    }
    Reports reports;  // outlives the notifier
    testutil::TempTree t;
    TShellChangeNotifier n;
    // Waits for a missing root; a child of the notifier.
    TChangeTracker* tracker = new TChangeTracker(&n);
    int changes = 0;
};

TEST_F(ShellNotifierTest, FreshNotifierWatchesNothing)
{
    EXPECT_FALSE(n.Watching());
    n.setOnChange([](TObject*) {});
    EXPECT_FALSE(n.Watching()) << "no root";
    n.setRoot(t.Abs("missing"));
    EXPECT_FALSE(n.Watching());
    n.setRoot(t.Path());
    EXPECT_TRUE(n.Watching());
}

TEST_F(ShellNotifierTest, NewDirectoriesAreWatchedAtOnce)
{
    Watch(t.Path(), true);
    EXPECT_EQ(n.WatchCount(), 1);
    // The file lands before its directory can have been watched.
    fs::create_directories(t.Abs("a/b/c"));
    t.Write("a/b/c/file", "x");
    ASSERT_TRUE(WaitUntil([&] { return changes > 0 && n.WatchCount() == 4; }));
    const int before = changes;
    t.Write("a/b/c/second", "x");
    EXPECT_TRUE(WaitUntil([&] { return changes > before; }));
}

TEST_F(ShellNotifierTest, ABurstReachesTheMainThreadInAFewDeliveries)
{
    Watch(t.Path(), false);
    QElapsedTimer clock;
    clock.start();
    std::atomic<bool> written = false;
    std::thread writer([&] {
        for (int i = 0; i < 3000; ++i)
            t.Write("f" + std::to_string(i));
        written = true;
    });
    // The main thread idles meanwhile, as it does during a burst.
    const bool done = WaitUntil([&] { return written.load(); });
    writer.join();
    ASSERT_TRUE(done);
    bool in = false;
    n.Flush(std::chrono::seconds(5), [&](bool all) { in = all; });
    ASSERT_TRUE(WaitUntil([&] { return in; }));
    const qint64 took = clock.elapsed();
    EXPECT_GT(changes, 0);
    // A delivery, then a rest before the next: not one for each read.
    EXPECT_LE(changes, took + 2) << "in " << took << " ms";
}

TEST_F(ShellNotifierTest, SubTreeOffSeesOnlyTheRoot)
{
    t.MakeDir("sub");
    Watch(t.Path(), false);
    t.Write("sub/f", "x");
    t.Write("top", "x");
    ASSERT_TRUE(WaitUntil([&] { return changes > 0; }));
    EXPECT_EQ(n.WatchCount(), 1);
}

TEST_F(ShellNotifierTest, DirectoriesThatGoLoseTheirWatch)
{
    for (int i = 0; i < 2000; ++i)
        t.MakeDir("d" + std::to_string(i / 100) + "/e" + std::to_string(i));
    Watch(t.Path(), true);
    EXPECT_EQ(n.WatchCount(), 1 + 20 + 2000);
    for (int i = 0; i < 2000; i += 2)
        fs::remove(t.Abs("d" + std::to_string(i / 100) + "/e" + std::to_string(i)));
    ASSERT_TRUE(WaitUntil([&] { return n.WatchCount() == 1 + 20 + 1000; })) << n.WatchCount();
    fs::rename(t.Abs("d0"), t.Abs("moved"));
    for (int i = 0; i < 2000; i += 2)
        t.MakeDir("d" + std::to_string(i / 100) + "/e" + std::to_string(i));
    ASSERT_TRUE(WaitUntil([&] { return n.WatchCount() == 1 + 21 + 2000; })) << n.WatchCount();
    // A file in a moved directory and in a recreated one is still seen.
    for (const char* f : {"moved/e1/f", "d19/e1998/f"}) {
        const int before = changes;
        t.Write(f, "x");
        EXPECT_TRUE(WaitUntil([&] { return changes > before; })) << f;
    }
}

TEST_F(ShellNotifierTest, WatchLimitIsSaidOnceAndTheRestWorks)
{
    for (int i = 0; i < 10; ++i)
        t.MakeDir("d" + std::to_string(i));
    const auto& said = reports.Messages;
    // The user is told through the notice alone: a warning in the log too
    // would say it twice.
    testutil::LoggedWarnings logged;
    platform::SetWatchLimitForTesting(5);
    Watch(t.Path(), true);
    EXPECT_EQ(n.WatchCount(), 5);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("limit of inotify watches"), std::string::npos) << said[0];
    EXPECT_NE(said[0].find(t.Path()), std::string::npos);
    t.MakeDir("more/deeper");
    t.Write("top", "x");
    EXPECT_TRUE(WaitUntil([&] { return changes > 0; }));
    EXPECT_EQ(said.size(), 1u) << "said once";
    EXPECT_EQ(logged.Texts(), std::vector<std::string>{}) << "and not again in the log";
}

TEST(PolledFileSystems, Table)
{
    struct Case {
        int64_t type;
        bool polled;
    } cases[] = {
        {0x6969, true},      // NFS
        {0xFF534D42, true},  // CIFS
        {0xFE534D42, true},  // SMB2
        {0x517B, true},      // SMB
        {0x65735546, true},  // FUSE: sshfs and the rest
        {0xEF53, false},     // ext4
        {0x01021994, false}, // tmpfs
        {0x9123683E, false}, // btrfs
        {0x58465342, false}, // XFS
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::IsPolledFileSystemType(c.type), c.polled) << std::hex << c.type;
}

// What inotify cannot serve is looked at every PollInterval: a directory on
// a network file system (its type injected), the whole tree when asked, and
// what the watch limit left out. The user is told once why (unless it was
// asked for), and the notifier's health says how changes are seen.
TEST_F(ShellNotifierTest, WhereInotifyIsBlindTheTreeIsPolled)
{
    using State = TShellChangeNotifier::THealthState;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int watches;
        const char* written;
        const char* said;
        State state;
        const char* health;
    } cases[] = {
        {"a network mount below", [&] { platform::SetFileSystemTypeForTesting(t.Abs("root/net"), 0x6969); }, 2,
         "root/net/deep/f",
         "can be watched: a file system there does not tell inotify of changes (network, FUSE). 2 directories are "
         "polled every 30 ms instead.",
         State::Watching, "watching, 2 directories polled: a file system there does not tell inotify"},
        {"the root on FUSE", [&] { platform::SetFileSystemTypeForTesting(t.Abs("root"), 0x65735546); }, 0,
         "root/net/deep/f", "4 directories are polled every 30 ms instead.", State::Polling,
         "polling: a file system there does not tell inotify of changes (network, FUSE)"},
        {"the whole tree asked for", [&] { n.setPollAll(true); }, 0, "root/local/f", "", State::Polling,
         "polling: every directory is polled, as asked"},
        {"past the watch limit", [&] { platform::SetWatchLimitForTesting(2); }, 2, "root/net/deep/f",
         "directories are polled every 30 ms instead", State::Watching,
         "polled: the system's limit of inotify watches is reached"},
        {"out of kernel memory for watches", [&] { platform::SetWatchLimitForTesting(2, ENOMEM); }, 2,
         "root/net/deep/f", "inotify ran short: Cannot allocate memory. 2 directories are polled every 30 ms instead.",
         State::Watching, "watching, 2 directories polled: inotify ran short"},
        {"no inotify instance left", [&] { platform::FailInotifyInitForTesting(EMFILE); }, 0, "root/local/f",
         "cannot be watched: no inotify instance is left to this user (see "
         "/proc/sys/fs/inotify/max_user_instances). 4 directories are polled every 30 ms instead.",
         State::Polling, "polling: no inotify instance is left"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.MakeDir("root/local");
        t.MakeDir("root/net/deep");
        n.setPollInterval(30);
        c.arrange();
        const size_t saidBefore = reports.Messages.size();
        int healthChanges = 0;
        n.setOnHealthChanged([&] { ++healthChanges; });
        Watch(t.Abs("root"), true);
        ASSERT_TRUE(n.Watching());
        EXPECT_EQ(n.WatchCount(), c.watches);
        if (*c.said) {
            ASSERT_EQ(reports.Messages.size(), saidBefore + 1);
            EXPECT_NE(reports.Messages.back().find(c.said), std::string::npos) << reports.Messages.back();
        } else {
            EXPECT_EQ(reports.Messages.size(), saidBefore);
        }
        EXPECT_GT(healthChanges, 0);
        EXPECT_EQ(n.Health().State, c.state);
        const std::string health = TShellChangeNotifier::Describe(n.Health());
        EXPECT_NE(health.find(c.health), std::string::npos) << health;
        changes = 0;
        t.Write(c.written, "x");
        EXPECT_TRUE(WaitUntil([&] { return changes > 0; }));
        n.setOnChange({});
        n.setRoot({});
        n.setPollAll(false);
        n.setOnHealthChanged({});
        TearDown();
    }
}

TEST_F(ShellNotifierTest, AFailedReadIsSaidOnceAndWatchingEnds)
{
    t.MakeDir("sub");
    Watch(t.Path(), true);
    ASSERT_EQ(n.WatchCount(), 2);
    platform::FailNextReadForTesting(EIO);
    t.Write("top", "x");  // wakes the thread, whose read then fails
    ASSERT_TRUE(WaitUntil([&] { return !reports.Messages.empty(); }));
    EXPECT_FALSE(n.Watching());
    EXPECT_EQ(n.WatchCount(), 0);
    EXPECT_EQ(changes, 1) << "what was still queued is lost: a change, to look once more";
    ASSERT_EQ(reports.Messages.size(), 1u);
    const std::string& said = reports.Messages[0];
    for (const std::string& part : {std::string("read"), std::string(std::strerror(EIO)), t.Path()})
        EXPECT_NE(said.find(part), std::string::npos) << "'" << part << "' in " << said;
    EXPECT_EQ(reports.Senders[0], &n);
    EXPECT_EQ(reports.Kinds[0], TNotice::nkWatchEnded);

    // Aimed anew, it watches again, and the failure is not said again.
    n.setWatchSubTree(false);
    EXPECT_TRUE(n.Watching());
    t.Write("sub2", "x");
    EXPECT_TRUE(WaitUntil([&] { return changes > 1; }));
    EXPECT_EQ(reports.Messages.size(), 1u);
}

// The root goes (deleted, or moved away: not followed) and comes back,
// perhaps with parents that went too: it is said once per loss, and watched
// again as soon as it is there.
TEST_F(ShellNotifierTest, ALostRootIsWaitedForAndWatchedWhenItComesBack)
{
    struct Case {
        const char* name;
        std::function<void()> lose;
        std::function<void()> bringBack;
    } cases[] = {
        {"deleted", [&] { fs::remove_all(t.Abs("p/root")); }, [&] { t.MakeDir("p/root/sub"); }},
        {"moved away", [&] { fs::rename(t.Abs("p/root"), t.Abs("away")); }, [&] { t.MakeDir("p/root/sub"); }},
        {"deleted with its parent", [&] { fs::remove_all(t.Abs("p")); },
         [&] { fs::create_directories(t.Abs("p/root/sub")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.MakeDir("p/root/sub");
        Watch(t.Abs("p/root"), true);
        ASSERT_TRUE(n.Watching());
        const size_t saidBefore = reports.Messages.size();
        changes = 0;
        c.lose();
        ASSERT_TRUE(WaitUntil([&] { return changes > 0 && tracker->WaitingForRoot(); }));
        EXPECT_FALSE(n.Watching());
        EXPECT_EQ(n.WatchCount(), 0);
        EXPECT_EQ(n.Health().State, TShellChangeNotifier::THealthState::WaitingForRoot);
        ASSERT_EQ(reports.Messages.size(), saidBefore + 1);
        EXPECT_NE(reports.Messages.back().find(t.Abs("p/root") + " is gone"), std::string::npos)
            << reports.Messages.back();
        EXPECT_EQ(reports.Kinds.back(), TNotice::nkRootGone);
        c.bringBack();
        changes = 0;
        ASSERT_TRUE(WaitUntil([&] { return n.Watching() && !n.SettingUp(); }));
        EXPECT_EQ(n.WatchCount(), 2) << "the root and its sub-directory";
        EXPECT_FALSE(tracker->WaitingForRoot());
        EXPECT_EQ(TShellChangeNotifier::Describe(n.Health()), "watching");
        EXPECT_TRUE(WaitUntil([&] { return changes > 0; })) << "its coming back is a change";
        const int before = changes;
        t.Write("p/root/sub/f", "x");
        EXPECT_TRUE(WaitUntil([&] { return changes > before; }));
        EXPECT_EQ(reports.Messages.size(), saidBefore + 1) << "said once";
        fs::remove_all(t.Abs("away"));
        n.setOnChange({});
        n.setRoot({});
    }
}

TEST_F(ShellNotifierTest, ARootMissingFromTheStartIsWatchedWhenItComes)
{
    Watch(t.Abs("later/root"), false);
    EXPECT_TRUE(tracker->WaitingForRoot());
    EXPECT_TRUE(reports.Messages.empty()) << "nothing was lost";
    fs::create_directories(t.Abs("later/root"));
    ASSERT_TRUE(WaitUntil([&] { return n.Watching() && changes > 0; }));
    const int before = changes;
    t.Write("later/root/f", "x");
    EXPECT_TRUE(WaitUntil([&] { return changes > before; }));
}

// A directory that cannot be read cannot be watched; once its rights allow
// it, it is, the root as well as one below it.
TEST_F(ShellNotifierTest, AnUnreadableDirectoryIsWatchedOnceItCanBeRead)
{
    t.MakeDir("root/sub");
    ASSERT_EQ(chmod(t.Abs("root/sub").c_str(), 0), 0);
    {
        testutil::WithoutFileRights noRights;
        Watch(t.Abs("root"), true);
        EXPECT_EQ(n.WatchCount(), 1);
        ASSERT_EQ(chmod(t.Abs("root/sub").c_str(), 0755), 0);
        EXPECT_TRUE(WaitUntil([&] { return n.WatchCount() == 2; }));
    }
    n.setRoot({});
    ASSERT_EQ(chmod(t.Abs("root").c_str(), 0), 0);
    {
        testutil::WithoutFileRights noRights;
        changes = 0;
        n.setRoot(t.Abs("root"));
        EXPECT_FALSE(n.Watching());
        EXPECT_TRUE(tracker->WaitingForRoot());
        ASSERT_EQ(chmod(t.Abs("root").c_str(), 0755), 0);
        EXPECT_TRUE(WaitUntil([&] { return n.Watching() && changes > 0; }));
    }
}

TEST_F(ShellNotifierTest, ADirectoryThatLeavesIsAFileNameChange)
{
    for (const char* how : {"moved out", "deleted"}) {
        SCOPED_TRACE(how);
        t.MakeDir("root/sub");
        t.Write("root/sub/f", "x");
        // File names only, and no sub-tree: nothing of the directory's own
        // name is asked for.
        n.setNotifyFilters(NotifyFilterBit(nfFileNameChange));
        n.setWatchSubTree(false);
        n.setRoot(t.Abs("root"));
        n.setOnChange([this](TObject*) { ++changes; });
        changes = 0;
        if (std::string(how) == "moved out")
            fs::rename(t.Abs("root/sub"), t.Abs("out"));
        else
            fs::remove_all(t.Abs("root/sub"));
        EXPECT_TRUE(WaitUntil([&] { return changes > 0; }));
        fs::remove_all(t.Abs("out"));
    }
}

// A flush is skipped when nothing is pending, so "nothing pending" must
// never be said of a change that was queued and not yet handed over: read
// from the queue is not handed over until the handler has returned.
TEST(ChangeBackend, NothingPendingOnlyOnceEveryChangeIsHandedOver)
{
    testutil::TempTree t;
    t.MakeDir("sub");
    int handled = 0;
    bool setUp = false;
    platform::TMainThreadCall call;
    std::string error;
    platform::TChangeRequest request;
    request.Root = t.Path();
    request.SubTree = true;
    auto backend = platform::CreateChangeBackend(
        request,
        // As the notifier hands batches over: the thread waits until the
        // main thread has run the call.
        [&](const platform::TChangeBatch& batch) {
            call.Run([&] {
                if (batch.SetUp)
                    setUp = true;
                if (batch.Changed)
                    ++handled;
            });
        },
        error);
    ASSERT_TRUE(backend) << error;
    // Its thread may wait for this one: withdrawn first, it can be joined.
    const auto stop = qScopeGuard([&] {
        call.Cancel();
        backend.reset();
    });
    ASSERT_TRUE(WaitUntil([&] { return backend->NothingPending(); }));
    EXPECT_TRUE(setUp) << "not before the set-up is over";
    for (int i = 0; i < 300; ++i) {
        const int before = handled;
        t.Write((i % 2 ? "sub/f" : "f") + std::to_string(i));
        ASSERT_TRUE(WaitUntil([&] { return backend->NothingPending(); }));
        ASSERT_GT(handled, before) << "file " << i << " said handed over before its handler ran";
    }
}

// Destroying the notifier while a delivery is on its way must neither
// deadlock nor deliver afterwards.
TEST(ShellNotifier, StopWhileADeliveryIsQueued)
{
    testutil::TempTree t;
    for (int round = 0; round < 20; ++round) {
        auto n = std::make_unique<TShellChangeNotifier>();
        int changes = 0;
        n->setOnChange([&](TObject*) { ++changes; });
        n->setRoot(t.Path());
        t.Write("f" + std::to_string(round), "x");
        // Let the thread read the event and hand it over, without serving
        // the event loop, then stop.
        QElapsedTimer wait;
        wait.start();
        while (wait.elapsed() < 20) {
        }
        n.reset();
        QCoreApplication::processEvents();
        EXPECT_EQ(changes, 0);
    }
}

namespace {

// Bytes waiting in the kernel's queues of this process's inotify instances.
int QueuedInotifyBytes()
{
    int total = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec).string() != "anon_inode:inotify")
            continue;
        int queued = 0;
        if (::ioctl(std::stoi(entry.path().filename().string()), FIONREAD, &queued) == 0)
            total += queued;
    }
    return total;
}

// Waits for `done` without serving the event loop, as a main thread busy
// with something else would.
bool WaitBusy(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace

namespace {

int InotifyInstances()
{
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        count += fs::read_symlink(entry.path(), ec).string() == "anon_inode:inotify";
    }
    return count;
}

}  // namespace

// Every notifier of the process shares one inotify instance, of which a user
// has few. Two that watch one directory (nested roots) share its watch: each
// is told of its changes, and the one left keeps it when the other goes.
TEST(ShellNotifier, NotifiersShareOneInstanceAndItsWatches)
{
    testutil::TempTree t;
    t.MakeDir("a/sub");
    t.MakeDir("b");
    const int before = InotifyInstances();
    struct TWatched {
        std::unique_ptr<TShellChangeNotifier> Notifier = std::make_unique<TShellChangeNotifier>();
        int Changes = 0;
    };
    std::vector<TWatched> watched(3);
    const std::vector<std::string> roots{t.Abs("a"), t.Abs("a/sub"), t.Abs("b")};
    for (size_t i = 0; i < watched.size(); ++i) {
        TWatched& w = watched[i];
        w.Notifier->setOnChange([&w](TObject*) { ++w.Changes; });
        w.Notifier->setRoot(roots[i]);
        ASSERT_TRUE(WaitUntil([&] { return !w.Notifier->SettingUp(); }));
    }
    EXPECT_EQ(InotifyInstances(), before + 1);

    const auto counts = [&] {
        std::vector<int> out;
        for (const TWatched& w : watched)
            out.push_back(w.Notifier ? w.Changes : -1);
        return out;
    };
    t.Write("a/sub/f", "x");
    ASSERT_TRUE(WaitUntil([&] { return watched[0].Changes > 0 && watched[1].Changes > 0; }));
    t.Write("b/f", "x");
    ASSERT_TRUE(WaitUntil([&] { return watched[2].Changes > 0; }));
    EXPECT_EQ(counts(), (std::vector<int>{1, 1, 1}));

    // The outer one goes; the inner one still sees the directory they shared.
    watched[0].Notifier.reset();
    t.Write("a/sub/g", "x");
    ASSERT_TRUE(WaitUntil([&] { return watched[1].Changes > 1; }));
    EXPECT_EQ(counts(), (std::vector<int>{-1, 2, 1}));

    watched.clear();
    EXPECT_EQ(InotifyInstances(), before);
}

// While the main thread is busy the backend goes on reading, so the kernel's
// queue never fills: more changes than it holds come through as they were,
// not as lost events and a rescan of everything.
TEST(ShellNotifier, ABusyMainThreadNeitherHoldsTheReadingBackNorLosesEvents)
{
    int queueLimit = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queueLimit;
    if (queueLimit <= 0 || queueLimit > 100000)
        GTEST_SKIP() << "the kernel's queue holds " << queueLimit << " events";
    testutil::TempTree t;
    TShellChangeNotifier n;
    int batches = 0;
    bool lost = false;
    n.setOnBatch([&](const platform::TChangeBatch& batch) {
        ++batches;
        lost |= batch.Untrusted && batch.Why && std::string(batch.Why).starts_with("events were lost");
    });
    int changes = 0;
    n.setOnChange([&](TObject*) { ++changes; });
    n.setNotifyFilters(NotifyFilterBit(nfFileNameChange) | NotifyFilterBit(nfWriteChange));
    n.setRoot(t.Path());
    ASSERT_TRUE(WaitUntil([&] { return !n.SettingUp(); }));
    const int before = batches;
    // Three events a file (made, written, closed): in chunks well below the
    // queue's size, each read before the next is made.
    constexpr int kChunk = 1000;
    const int files = (queueLimit / 3 / kChunk + 2) * kChunk;
    for (int i = 0; i < files; ++i) {
        t.Write("f" + std::to_string(i), "x");
        if ((i + 1) % kChunk == 0) {
            ASSERT_TRUE(WaitBusy([] { return QueuedInotifyBytes() == 0; })) << "the reading stopped after file " << i;
        }
    }
    ASSERT_TRUE(WaitUntil([&] { return changes > 0 && QueuedInotifyBytes() == 0; }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(lost);
    // Read while nobody took them, they came as one.
    EXPECT_LE(batches - before, 3);
}

TEST(ShellNotifier, HandlerReaimsTheNotifier)
{
    testutil::TempTree t;
    t.MakeDir("a");
    t.MakeDir("b");
    TShellChangeNotifier n;
    int changes = 0;
    n.setRoot(t.Abs("a"));
    n.setOnChange([&](TObject*) {
        ++changes;
        n.setRoot(t.Abs("b"));
    });
    t.Write("a/f", "x");
    ASSERT_TRUE(WaitUntil([&] { return changes == 1; }));
    t.Write("b/f", "x");
    ASSERT_TRUE(WaitUntil([&] { return changes == 2; }));
}
