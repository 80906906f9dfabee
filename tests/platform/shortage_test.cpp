// Walks, polls and watches short of descriptors: a shortage is waited out,
// never taken for what a directory holds.

#include "platform/files/changebackend.h"
#include "platform/files/dirpoller.h"
#include "platform/files/treewalk.h"
#include "tests/common/faults/faults.h"
#include "testutil.h"

#include <QScopeGuard>
#include <QString>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Lowers the soft limit on descriptors so that exactly `free` more can be
// opened; restored when it goes.
class FewDescriptors {
public:
    explicit FewDescriptors(int free)
    {
        ::getrlimit(RLIMIT_NOFILE, &FKept);
        // The lowest numbers not in use, in order: a limit at the one past
        // `free` of them leaves just those.
        std::vector<int> held;
        for (int i = 0; i <= free; ++i)
            held.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        for (const int fd : held)
            ::close(fd);
        rlimit few = FKept;
        few.rlim_cur = static_cast<rlim_t>(held.back());
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    }
    ~FewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &FKept); }
    FewDescriptors(const FewDescriptors&) = delete;
    FewDescriptors& operator=(const FewDescriptors&) = delete;

private:
    rlimit FKept{};
};

class Recorder final : public TTreeVisitor {
public:
    explicit Recorder(size_t topLength) : FTopLength(topLength) {}
    void Entry(const TWalkDir& dir, const TWalkEntry& entry) override
    {
        std::lock_guard lock(FLock);
        Entries.insert(dir.Path.substr(FTopLength) + std::string(entry.Name) + (entry.IsDir ? "/" : ""));
    }
    void Listed(const TWalkDir& dir) override
    {
        std::lock_guard lock(FLock);
        Dirs.insert(dir.Path.substr(FTopLength));
    }
    void Failed(const std::string& path, int error) override
    {
        std::lock_guard lock(FLock);
        Failures.push_back(path + ": " + std::strerror(error));
    }
    std::set<std::string> Entries, Dirs;
    std::vector<std::string> Failures;

private:
    const size_t FTopLength;
    std::mutex FLock;
};

// Four levels of three directories, each with two files.
void MakeTree(const testutil::TempTree& t, const std::string& at, int depth)
{
    t.Write(at + "/f1", "1");
    t.Write(at + "/f2", "22");
    if (depth > 0)
        for (const char* d : {"a", "b", "c"})
            MakeTree(t, at + "/" + d, depth - 1);
}

// What the log said, from any thread.
class LogCatcher {
public:
    LogCatcher() { FPrevious = qInstallMessageHandler(&LogCatcher::Catch); }
    ~LogCatcher() { qInstallMessageHandler(FPrevious); }
    static std::vector<std::string> Said()
    {
        std::lock_guard lock(gLock);
        return gSaid;
    }

private:
    static void Catch(QtMsgType, const QMessageLogContext&, const QString& text)
    {
        std::lock_guard lock(gLock);
        gSaid.push_back(text.toStdString());
        if (Sets)
            *Sets = true;
    }

public:
    // Set as anything is said.
    static inline std::atomic<bool>* Sets = nullptr;

private:
    QtMessageHandler FPrevious = nullptr;
    static inline std::mutex gLock;
    static inline std::vector<std::string> gSaid;
};

}  // namespace

// Two descriptors to spare, however many threads want more: the walk lists
// everything a walk free of limits lists, and tells no failure. Below a
// base as well, where directories are opened one name at a time.
TEST(Shortage, AWalkShortOfDescriptorsMissesNothing)
{
    testutil::TempTree t;
    MakeTree(t, "tree", 3);
    struct Case {
        int threads;
        bool follow;
    } cases[] = {{1, true}, {4, true}, {4, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + (c.follow ? " threads, top followed" : " threads, below a base"));
        TWalkOptions options;
        options.Top = t.Abs(c.follow ? "tree/" : "tree/b/");
        options.FollowTop = c.follow;
        options.RelativeFrom = t.Path().size() + 1;
        options.Threads = c.threads;
        Recorder free(options.Top.size());
        ASSERT_EQ(WalkTree(options, free), TWalkEnd::Done);
        ASSERT_GT(free.Dirs.size(), 10u);

        Recorder short_(options.Top.size());
        TWalkEnd end;
        {
            FewDescriptors few(2);
            end = WalkTree(options, short_);
        }
        EXPECT_EQ(end, TWalkEnd::Done);
        EXPECT_EQ(short_.Failures, std::vector<std::string>{});
        EXPECT_EQ(short_.Entries, free.Entries);
        EXPECT_EQ(short_.Dirs, free.Dirs);
    }
}

// None to spare: the walk waits, says so once on the log naming the
// directory and the cause, and ends when cancelled (here as it says so),
// or when it may wait no longer; it never tells a failure. On this thread:
// none can be started short of descriptors under the sanitizers.
TEST(Shortage, WithNoneToSpareAWalkWaitsSaysSoOnceAndEnds)
{
    testutil::TempTree t;
    MakeTree(t, "tree", 1);
    LogCatcher log;
    for (const bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "cancelled" : "given up");
        TWalkOptions options;
        options.Top = t.Abs("tree/");
        std::atomic<bool> cancel{false};
        options.Cancel = &cancel;
        if (cancelled)
            LogCatcher::Sets = &cancel;
        else
            options.MostShortWait = 50ms;
        Recorder seen(options.Top.size());
        TWalkEnd end = TWalkEnd::Done;
        {
            FewDescriptors none(0);
            end = WalkTree(options, seen);
        }
        LogCatcher::Sets = nullptr;
        EXPECT_EQ(end, cancelled ? TWalkEnd::Cancelled : TWalkEnd::Short);
        EXPECT_TRUE(seen.Failures.empty());
        EXPECT_TRUE(seen.Entries.empty());
    }
    EXPECT_EQ(LogCatcher::Said(), std::vector<std::string>{t.Abs("tree/") + ": " + std::strerror(EMFILE) +
                                                           "; trying again until it can be read"});
}

// A poll that cannot look for want of descriptors sees no change and keeps
// the directory; the next that can sees the real one.
TEST(Shortage, APollShortOfDescriptorsSeesNoChange)
{
    testutil::TempTree t;
    MakeTree(t, "tree", 1);
    TDirPoller poller;
    poller.Add(t.Abs("tree"), true);
    bool changed = true;
    {
        FewDescriptors none(0);
        changed = poller.Check();
    }
    EXPECT_FALSE(changed);
    EXPECT_EQ(poller.RootCount(), 1);
    EXPECT_FALSE(poller.Check());
    t.Write("tree/b/new", "x");
    EXPECT_TRUE(poller.Check());
}

// A watch whose root is to be polled, started with no descriptor left to
// open it: the start does not take that for a root it cannot read, and once
// the shortage has passed the root's changes are seen. Not under the
// sanitizers, whose runtime cannot start the backend's thread short of
// descriptors.
TEST(Shortage, AWatchStartedShortOfDescriptorsPollsItsRoot)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a thread is started short of descriptors";
#endif
    testutil::TempTree t;
    MakeTree(t, "tree", 1);
    TChangeRequest request;
    request.Root = t.Abs("tree");
    request.SubTree = true;
    request.PollAll = true;
    request.PollInterval = 20;
    std::mutex lock;
    std::vector<TChangeBatch> batches;
    std::string error;
    std::unique_ptr<TChangeBackend> backend;
    {
        // One descriptor, which the backend takes for waking its thread;
        // none for an inotify instance.
        FailInotifyInitForTesting(EMFILE);
        FewDescriptors one(1);
        backend = CreateChangeBackend(
            request,
            [&](const TChangeBatch& batch) {
                std::lock_guard guard(lock);
                batches.push_back(batch);
            },
            error);
    }
    ASSERT_TRUE(backend) << error;
    backend->WaitSetUp();
    t.Write("tree/b/new", "x");
    EXPECT_TRUE(testutil::WaitUntil([&] {
        std::lock_guard guard(lock);
        return std::any_of(batches.begin(), batches.end(), [](const TChangeBatch& b) { return b.Changed; });
    }));
    backend.reset();
    for (const TChangeBatch& b : batches) {
        EXPECT_EQ(b.Failure, "");
        EXPECT_FALSE(b.RootLost);
    }
}
