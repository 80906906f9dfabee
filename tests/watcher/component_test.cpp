/*
 * Drives a real watcher over a temporary directory and checks when it runs a cycle and what it
 * reports. A write reaches the shell notifier, which arms the timer; once no change has come for a
 * quiet period, the timer's tick runs one cycle, whose events and trace texts land in the
 * fixture's log. The tests wait on that log, so the trace must stay switched on and the log must
 * be emptied after set-up, before the changes under test. Times are milliseconds on one shared
 * clock, with some slack below the nominal quiet period.
 */
#include "platform/files/shellnotifier.h"
#include "tests/common/watcher/snapshot.h"
#include "tests/common/watcher/testaccess.h"
#include "testutil.h"
#include "timer/vohitimer.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using testutil::WaitUntil;

namespace {

class WatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A quiet period of 150 ms replaces the default of 15000, which would make each test wait
        // 15 seconds per cycle.
        n.setRefreshFrequency(150);
        // Cycles, tick times and timer armings are all counted from trace texts, so without the
        // trace the waits below would time out.
        n.setShowDebug(true);
        n.setOnNotifyChange([this](TObject*, const std::string& name, int32_t, int32_t, int32_t,
                                   TVoNotifierExplain reason) {
            // Indexed by the reason, so the entries must follow the order of the enumeration; the
            // empty one is for trace texts.
            static const char* kinds[] = {"NEW ", "DEL ", "CHG ", ""};
            std::string text = name;
            // File events lose the temporary directory's prefix, so a test can expect "NEW sub/a"
            // whatever the directory is called. Trace texts are left as they are.
            if (reason != neDebug && text.rfind(t.Path() + "/", 0) == 0)
                text = text.substr(t.Path().size() + 1);
            log.push_back(kinds[reason] + text);
            if (reason == neDebug && text == "INTO TIMER!")
                tickTimes.push_back(clock.elapsed());
            // Runs after the event is logged and still inside the dispatch, so a test can change
            // settings or serve events in the middle of a cycle.
            if (onEvent)
                onEvent(reason, text);
        });
        clock.start();
    }

    void WatchPath(bool subtree = false)
    {
        // The mode is set before the path, since with smNone a new path loads no records. The log
        // is emptied last because the setters write reload messages of their own.
        n.setWatchSubTree(subtree);
        n.setSpyMode(smPath);
        n.setPathToSpy(t.Path());
        TVoFilesNotifierTestAccess::Scanned(n);
        log.clear();
    }

    // Files f0, f1... written `GapMs` apart; returns when the last was.
    qint64 WriteBurst(int Files, int GapMs)
    {
        qint64 last = 0;
        for (int i = 0; i < Files; ++i) {
            t.Write("f" + std::to_string(i), "x");
            // Taken after the write returns, so it may lie slightly later than the change itself;
            // the tests therefore accept 140 ms where the quiet period is 150. The next gap is
            // counted from here too, so a slow write delays the burst instead of shortening a gap.
            last = clock.elapsed();
            const qint64 next = last + GapMs;
            WaitUntil([&] { return clock.elapsed() >= next; }, std::chrono::milliseconds(GapMs + 200));
        }
        return last;
    }

    int Count(const std::string& text) const { return int(std::count(log.begin(), log.end(), text)); }
    // Each cycle ends with this trace text, with or without changes. Emptying the log also sets
    // the count back to zero.
    int Cycles() const { return Count("EXIT TIMER!"); }
    std::vector<std::string> Files() const
    {
        std::vector<std::string> out;
        for (const auto& s : log)
            if (s.rfind("NEW ", 0) == 0 || s.rfind("DEL ", 0) == 0 || s.rfind("CHG ", 0) == 0)
                out.push_back(s);
        return out;
    }

    testutil::TempTree t;
    TVoFilesNotifier n;
    std::vector<std::string> log;
    std::vector<qint64> tickTimes;
    std::function<void(TVoNotifierExplain, const std::string&)> onEvent;
    QElapsedTimer clock;
};

}  // namespace

TEST_F(WatcherTest, ConstructedIdle)
{
    TVoFilesNotifier fresh;
    EXPECT_EQ(fresh.SpyMode(), smNone);
    EXPECT_EQ(fresh.RefreshFrequency(), 15000);
    EXPECT_FALSE(fresh.HiTimer()->Enabled());
    EXPECT_EQ(fresh.HiTimer()->Interval(), 15000);
    EXPECT_EQ(fresh.HiTimer()->CallBackMode(), cmThread);
    EXPECT_EQ(fresh.HiTimer()->Priority(), tpLower);
    EXPECT_FALSE(fresh.ShellNotifier()->Watching());
    EXPECT_EQ(fresh.ShellNotifier()->NotifyFilters(),
              NotifyFilterBit(nfFileNameChange) | NotifyFilterBit(nfWriteChange));
}

// Eight writes 60 ms apart span about 420 ms, nearly three quiet periods. A timer that kept its
// first deadline would tick in the middle of the burst and give more than one cycle.
TEST_F(WatcherTest, ABurstGivesOneCycleAQuietPeriodAfterItsLastChange)
{
    WatchPath();
    // Writes closer together than the quiet period keep moving its end.
    const qint64 lastWrite = WriteBurst(8, 60);
    ASSERT_TRUE(WaitUntil([&] { return Cycles() == 1; }));
    EXPECT_GE(tickTimes.at(0) - lastWrite, 140);
    EXPECT_EQ(Files().size(), 8u);
    EXPECT_GT(Count("Notifier is approved"), 1);
    EXPECT_FALSE(n.HiTimer()->Enabled()) << "the tick switched the timer off";
    // Nothing more happens without a further change.
    const qint64 until = clock.elapsed() + 400;
    // The condition is only the passing of time, so this waits more than two quiet periods and
    // gives an unwanted second cycle the chance to appear.
    WaitUntil([&] { return clock.elapsed() >= until; }, std::chrono::seconds(1));
    EXPECT_EQ(Cycles(), 1);
}

TEST_F(WatcherTest, ABurstArmsTheTimerOncePerQuietPeriodNotOncePerChange)
{
    WatchPath();
    const qint64 first = clock.elapsed();
    // Each write reaches the main thread on its own.
    const qint64 lastWrite = WriteBurst(40, 10);
    ASSERT_TRUE(WaitUntil([&] { return Cycles() == 1; }));
    EXPECT_EQ(Files().size(), 40u);
    EXPECT_GE(tickTimes.at(0) - lastWrite, 140) << "the quiet period counts from the last change";
    // Armed at the first change, then again at each tick that came before
    // the quiet period since the last change was over.
    const qint64 burst = lastWrite - first;
    // A burst of 400 ms allows 7 armings. The cap of 20 keeps the bound meaningful on a slow
    // machine, since one arming per write would give 40.
    EXPECT_LE(Count("Notifier is approved"), std::min<qint64>(burst / 100 + 3, 20)) << "over " << burst << " ms";
}

TEST_F(WatcherTest, NotificationsDuringACycleStartTheQuietPeriodWhenItEnds)
{
    WatchPath();
    bool wroteDuring = false;
    qint64 cycleEnd = 0;
    n.setOnCycleEnd([&](TObject*, int) { cycleEnd = clock.elapsed(); });
    onEvent = [&](TVoNotifierExplain reason, const std::string&) {
        if (reason != neNew || wroteDuring)
            return;
        // Set before events are served, so a further new file cannot enter this branch again and
        // nest a second loop.
        wroteDuring = true;
        t.Write("during", "x");
        // As a modal window would, serve events for a while.
        QEventLoop loop;
        // Twice the quiet period: had the write above started the timer during the cycle, it would
        // have run out before this loop ends.
        QTimer::singleShot(300, &loop, &QEventLoop::quit);
        loop.exec();
        EXPECT_FALSE(n.HiTimer()->Enabled()) << "no quiet period runs inside a cycle";
    };
    t.Write("first", "x");
    ASSERT_TRUE(WaitUntil([&] { return Cycles() == 1; }));
    // Copied now, because the end of the second cycle overwrites the variable.
    const qint64 firstEnd = cycleEnd;
    // Without any further change, the write made during the cycle is found.
    ASSERT_TRUE(WaitUntil([&] { return Cycles() == 2; }));
    EXPECT_EQ(Files(), (std::vector<std::string>{"NEW first", "NEW during"}));
    EXPECT_GE(tickTimes.at(1) - firstEnd, 140) << "a whole quiet period after the cycle's end";
    const qint64 settle = clock.elapsed() + 400;
    WaitUntil([&] { return clock.elapsed() >= settle; }, std::chrono::seconds(1));
    EXPECT_EQ(Cycles(), 2);
}

TEST_F(WatcherTest, SetterEdgeCases)
{
    // One file on top and one under "logs", so the record count tells what a reload took in: 1
    // without the sub-tree or with "logs" excluded, 2 with everything.
    t.Write("a", "x");
    t.Write("logs/l", "x");
    n.setPathToSpy(t.Path());
    EXPECT_EQ(log, std::vector<std::string>{"Path changed ! Reload internal list"});
    EXPECT_EQ(SnapshotOf(n).Count(), 0) << "smNone: the lists are not touched";
    log.clear();
    n.setPathToSpy(t.Path());
    EXPECT_TRUE(log.empty()) << "same value: nothing";

    n.setSpyMode(smPath);
    EXPECT_EQ(SnapshotOf(n).Count(), 1);
    log.clear();
    n.setExcludeSubPaths("logs");
    EXPECT_TRUE(log.empty()) << "stored silently while the sub-tree is off";
    n.setWatchSubTree(true);
    EXPECT_EQ(log, std::vector<std::string>{"Sub Tree changed. Reload internal list"});
    EXPECT_EQ(SnapshotOf(n).Count(), 1) << "logs is excluded";
    log.clear();
    n.setExcludeSubPaths("");
    EXPECT_EQ(log, std::vector<std::string>{"Excluded Sub-Path changed ! Reload internal list"});
    EXPECT_EQ(SnapshotOf(n).Count(), 2);

    // A path differing in letter case is another directory here.
    const std::string upper = t.Path() + "/LOGS";
    fs::rename(t.Abs("logs"), upper);
    log.clear();
    n.setPathToSpy(upper);
    EXPECT_EQ(log, std::vector<std::string>{"Path changed ! Reload internal list"});
    EXPECT_EQ(SnapshotOf(n).Count(), 1);
    EXPECT_EQ(n.ShellNotifier()->Root(), upper);

    log.clear();
    // Emptying the path stops the watching but is no reload: no message is logged and the one
    // record from the previous path stays.
    n.setPathToSpy("");
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(SnapshotOf(n).Count(), 1) << "an empty path keeps the records";
    EXPECT_FALSE(n.ShellNotifier()->Watching());
}

TEST_F(WatcherTest, SubTreeSwitchedOnReportsNothingForFilesAlreadyThere)
{
    t.Write("sub/a", "x");
    t.Write("sub/deep/b", "x");
    WatchPath(false);
    // Switching the sub-tree on reloads the snapshot, so the two files already below "sub" become
    // part of what later cycles compare with, and only the file written afterwards is new.
    n.setWatchSubTree(true);
    TVoFilesNotifierTestAccess::Scanned(n);
    t.Write("sub/new", "x");
    ASSERT_TRUE(WaitUntil([&] { return Cycles() == 1; }));
    EXPECT_EQ(Files(), std::vector<std::string>{"NEW sub/new"});
}

TEST_F(WatcherTest, ReloadAskedForDuringACycleRunsAfterIt)
{
    t.Write("sub/old", "x");
    WatchPath(false);
    // The setter is called while the cycle is still handing out its events. Reloading at once
    // would replace the lists in use, so the request has to wait; the count of 2 afterwards, "top"
    // and "sub/old", proves that it was carried out.
    onEvent = [&](TVoNotifierExplain reason, const std::string&) {
        if (reason == neNew)
            n.setWatchSubTree(true);  // mid-dispatch
    };
    t.Write("top", "x");
    ASSERT_TRUE(WaitUntil([&] { return Cycles() == 1; }));
    EXPECT_EQ(Files(), std::vector<std::string>{"NEW top"});
    EXPECT_EQ(SnapshotOf(n).Count(), 2) << "the reload ran after the cycle";
    onEvent = nullptr;
    t.Write("sub/new", "x");
    ASSERT_TRUE(WaitUntil([&] { return Cycles() == 2; }));
    EXPECT_EQ(Files().back(), "NEW sub/new");
    EXPECT_EQ(Files().size(), 2u);
}

TEST_F(WatcherTest, FileMode)
{
    // A neighbour in the same directory, which is the one being watched in file mode; no event may
    // name it. The watched file does not exist at first, and its appearance is reported as a
    // change, not as new.
    t.Write("other", "x");
    n.setFileToSpy(t.Abs("watched"));
    n.setSpyMode(smFile);
    EXPECT_EQ(n.ShellNotifier()->Root(), t.Path() + "/");
    t.Write("watched", "abc");
    ASSERT_TRUE(WaitUntil([&] { return Cycles() == 1; }));
    EXPECT_EQ(Files(), std::vector<std::string>{"CHG watched"});
    fs::remove(t.Abs("watched"));
    ASSERT_TRUE(WaitUntil([&] { return Cycles() == 2; }));
    EXPECT_EQ(Files().back(), "DEL watched");
}

// Rewrites in place with the same size, each waited for by a cycle, most of
// them within the same two-second step as the one before: every one is
// reported, in both modes.
TEST_F(WatcherTest, EverySameSizeRewriteIsReported)
{
    n.setRefreshFrequency(30);
    n.setShowDebug(true);
    const std::string file = t.Abs("f");
    t.Write("f", "0000");
    constexpr int kRewrites = 40;
    // File mode runs first, then the same watcher is switched to path mode, with the log and the
    // last time stamp started afresh.
    for (bool fileMode : {true, false}) {
        if (fileMode) {
            n.setFileToSpy(file);
            n.setSpyMode(smFile);
        } else {
            WatchPath();
        }
        log.clear();
        timespec last{};
        for (int i = 0; i < kRewrites; ++i) {
            // A rewrite within the file system's clock tick of the one before
            // is the same version to anything that reads the status; wait for
            // the tick to pass.
            ASSERT_TRUE(WaitUntil([&] {
                timespec now;
                clock_gettime(CLOCK_REALTIME_COARSE, &now);
                return now.tv_sec > last.tv_sec || (now.tv_sec == last.tv_sec && now.tv_nsec > last.tv_nsec);
            }));
            // Read before the write, so that the wait below is for a cycle that ends after it.
            // Waiting each time also keeps two rewrites from being folded into one report.
            const int cycles = Cycles();
            // The numbers 1000 to 1039 all have four digits, like the initial "0000", so the size
            // never gives the change away.
            const std::string content = std::to_string(1000 + i);
            // Opened without truncating, so the file keeps its inode and is at no moment empty; a
            // cycle in between cannot see another size.
            const int fd = ::open(file.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0), ssize_t(content.size()));
            ::close(fd);
            struct stat st;
            ASSERT_EQ(::stat(file.c_str(), &st), 0);
            // The stamp the file system really gave, rather than the time at which the test wrote,
            // is what the next rewrite has to exceed.
            last = st.st_mtim;
            ASSERT_TRUE(WaitUntil([&] { return Cycles() > cycles; }));
        }
        EXPECT_EQ(Count("CHG f"), kRewrites)
            << (fileMode ? "file mode" : "path mode") << ": reported " << Count("CHG f") << " of " << kRewrites;
    }
}

TEST_F(WatcherTest, TenThousandFilesInOneBurst)
{
    WatchPath(true);
    for (int i = 0; i < 10000; ++i)
        t.Write("d" + std::to_string(i % 10) + "/f" + std::to_string(i));
    ASSERT_TRUE(WaitUntil([&] { return Cycles() >= 1; }, std::chrono::seconds(60)));
    // The first wait ends as soon as one cycle is done; this one leaves time for a second, which
    // the exact count below would reveal.
    const qint64 settle = clock.elapsed() + 500;
    WaitUntil([&] { return clock.elapsed() >= settle; }, std::chrono::seconds(2));
    EXPECT_EQ(Cycles(), 1);
    EXPECT_EQ(Files().size(), 10000u);
}

TEST_F(WatcherTest, FileInADirectoryMadeDuringTheBurst)
{
    WatchPath(true);
    // Watches do not reach by themselves into directories made later, so the file may be written
    // before "a/b/c" is watched. It must then be found by looking into the new directories, and
    // the directories themselves are not reported.
    fs::create_directories(t.Abs("a/b/c"));
    t.Write("a/b/c/file", "x");
    ASSERT_TRUE(WaitUntil([&] { return Cycles() >= 1; }));
    EXPECT_EQ(Files(), std::vector<std::string>{"NEW a/b/c/file"});
}

TEST_F(WatcherTest, WatchedRootDeleted)
{
    t.Write("root/a", "x");
    t.Write("root/s/b", "x");
    n.setWatchSubTree(true);
    n.setSpyMode(smPath);
    n.setPathToSpy(t.Abs("root"));
    TVoFilesNotifierTestAccess::Scanned(n);
    log.clear();
    fs::remove_all(t.Abs("root"));
    ASSERT_TRUE(WaitUntil([&] { return Cycles() >= 1; }));
    const qint64 settle = clock.elapsed() + 600;
    WaitUntil([&] { return clock.elapsed() >= settle; }, std::chrono::seconds(2));
    EXPECT_EQ(Cycles(), 1) << "no loop of cycles once the root is gone";
    std::vector<std::string> files;
    // Keeps the four characters of the kind and the bare file name, so "DEL root/s/b" becomes "DEL
    // b".
    for (const auto& s : Files())
        files.push_back(s.substr(0, 4) + fs::path(s.substr(4)).filename().string());
    EXPECT_EQ(files, (std::vector<std::string>{"DEL a", "DEL b"}));
}

TEST_F(WatcherTest, WhileDesignedSettersOnlyStoreAndAimTheNotifier)
{
    t.Write("a", "x");
    // Comes before the setters, which would otherwise load the lists and log their reload
    // messages.
    n.SetDesigning(true);
    n.setSpyMode(smPath);
    n.setPathToSpy(t.Path());
    n.setWatchSubTree(true);
    n.setExcludeSubPaths("logs");
    n.setFileToSpy(t.Abs("a"));
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(SnapshotOf(n).Count(), 0);
    EXPECT_EQ(TVoFilesNotifierTestAccess::FileSize(n), 0);
    // The closing slash shows that the file setter, called last, aimed the notifier; a path set
    // directly is kept without one.
    EXPECT_EQ(n.ShellNotifier()->Root(), t.Path() + "/") << "the file's directory";
    t.Write("b", "x");
    const qint64 until = clock.elapsed() + 400;
    WaitUntil([&] { return clock.elapsed() >= until; }, std::chrono::seconds(1));
    EXPECT_TRUE(log.empty()) << "notifications do nothing";
    EXPECT_FALSE(n.HiTimer()->Enabled());
}
