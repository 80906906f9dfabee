// How sentrel-watch ends: its exit status and what it says on stderr when the
// output goes away or fills up, when part of the tree cannot be read, and
// what becomes of a running --exec command when a signal ends it.

#include "cli/cyclecommand.h"
#include "testutil.h"
#include "watchprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

using testutil::WaitUntil;

namespace {

// Where the child's standard output goes.
enum TOutput : uint8_t {
    oRead,       // a pipe the test reads
    oClosedPipe, // a pipe whose reader has gone
    oFull,       // /dev/full
};

// Sets the child's standard output to `fd` and, with `withoutRights`, takes
// the rights to read any directory for good: a root whose rights were only
// dropped from the calling thread (testutil::WithoutFileRights) gets them
// back at exec.
std::function<void()> ChildSetup(int fd, bool withoutRights)
{
    return [fd, withoutRights] {
        if (fd >= 0)
            ::dup2(fd, STDOUT_FILENO);
        if (withoutRights) {
            ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
            ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
        }
    };
}

}  // namespace

TEST(Ending, StatusAndStderrAcrossFailures)
{
    testutil::TempTree t;
    t.Write("tree/a", "x");
    t.Write("tree/locked/hidden", "x");
    t.Write("tree/sub/b", "x");
    t.Write("tree/sub/shut/hidden", "x");
    const std::string tree = t.Abs("tree");
    const std::string watching = "sentrel-watch: watching " + tree + " (1 files)\n";
    const std::string noSpace = "No space left on device\n";
    struct Case {
        const char* name;
        QStringList args;
        TOutput output;
        bool unreadable;  // tree/locked and tree/sub/shut cannot be read
        int status;
        std::string err;
        std::vector<std::string> out;  // the records' paths below the tree, with oRead
    } cases[] = {
        {"watch, the reader gone", {"--quiet-ms", "50"}, oClosedPipe, false, 0, watching, {}},
        {"--scan, the reader gone", {"--scan", "--subtree"}, oClosedPipe, false, 0, "", {}},
        {"watch, a full device", {"--quiet-ms", "50"}, oFull, false, 3,
         watching + "sentrel-watch: writing the events: " + noSpace, {}},
        {"--once, a full device", {"--quiet-ms", "50", "--once"}, oFull, false, 3,
         watching + "sentrel-watch: writing the events: " + noSpace, {}},
        {"--cycles 1, a full device", {"--quiet-ms", "50", "--cycles", "1"}, oFull, false, 3,
         watching + "sentrel-watch: writing the events: " + noSpace, {}},
        {"--scan, a full device", {"--scan", "--subtree"}, oFull, false, 3,
         "sentrel-watch: writing the snapshot: " + noSpace, {}},
        {"--scan, unreadable directories", {"--scan", "--subtree"}, oRead, true, 4,
         "sentrel-watch: cannot read " + tree + "/locked: Permission denied\n"
         "sentrel-watch: cannot read " + tree + "/sub/shut: Permission denied\n",
         {"a", "sub/b"}},
        {"--scan, unreadable directories and a full device", {"--scan", "--subtree"}, oFull, true, 3,
         "sentrel-watch: cannot read " + tree + "/locked: Permission denied\n"
         "sentrel-watch: cannot read " + tree + "/sub/shut: Permission denied\n"
         "sentrel-watch: writing the snapshot: " + noSpace,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const mode_t mode = c.unreadable ? 0 : 0755;
        ASSERT_EQ(::chmod(t.Abs("tree/locked").c_str(), mode), 0);
        ASSERT_EQ(::chmod(t.Abs("tree/sub/shut").c_str(), mode), 0);
        int fd = -1;
        if (c.output == oClosedPipe) {
            int ends[2];
            ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
            ::close(ends[0]);
            fd = ends[1];
        } else if (c.output == oFull) {
            fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
        }
        WatchProcess w(c.args + QStringList{Arg(tree)}, '\n', ChildSetup(fd, c.unreadable));
        if (fd >= 0)
            ::close(fd);
        if (!c.args.contains("--scan")) {
            ASSERT_TRUE(w.WaitForErr("\n"));
            t.Write("tree/new", "x");
        }
        EXPECT_EQ(w.WaitForExit(), c.status);
        EXPECT_EQ(w.Err(), c.err);
        std::vector<std::string> paths;
        for (const std::string& l : w.Lines())
            paths.push_back(l.substr(tree.size() + 1, l.find('|') - tree.size() - 1));
        EXPECT_EQ(paths, c.out);
        t.Remove("tree/new");
    }
}

// A supervisor that signals sentrel-watch alone must not leave the --exec
// command behind: the command's whole process group ends before
// sentrel-watch does, a command that ignores the signal after a short grace.
TEST(Ending, TheExecCommandEndsWithTheSignal)
{
    struct Case {
        int signal;
        const char* ignore;  // the command's own signal settings
        std::string err;     // after the ready line
    } cases[] = {
        {SIGTERM, "", ""},
        {SIGINT, "", ""},
        {SIGHUP, "", ""},
        {SIGTERM, "trap '' INT TERM HUP; ",
         "sentrel-watch: --exec: the command had not ended 2 s after SIGTERM; killed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::sigabbrev_np(c.signal) + std::string(*c.ignore ? ", ignored" : ""));
        testutil::TempTree t;
        t.MakeDir("w");
        // The shell writes its process id (its group's, once it leads one)
        // and waits for a child of its own.
        const std::string command = std::string(c.ignore) + "echo $$ > '" + t.Abs("pid.tmp") + "' && mv '" +
                                    t.Abs("pid.tmp") + "' '" + t.Abs("pid") + "'; sleep 777; :";
        WatchProcess w({"--quiet-ms", "50", "--exec", Arg(command), Arg(t.Abs("w"))});
        ASSERT_TRUE(w.WaitForErr("\n"));
        t.Write("w/f", "x");
        pid_t group = 0;
        ASSERT_TRUE(WaitUntil([&] { return bool(std::ifstream(t.Abs("pid")) >> group); }));
        // The shell waits for its sleep, the two in a group of their own. (A
        // shell that gets SIGINT while its child ends of itself goes on.)
        const std::vector<std::string> running{"sh", "sleep"};
        ASSERT_TRUE(WaitUntil([&] { return RunningInGroup(group) == running; }));
        ::kill(pid_t(w.Pid()), c.signal);
        EXPECT_EQ(w.WaitForExit(), 0);
        EXPECT_EQ(RunningInGroup(group), std::vector<std::string>{});
        EXPECT_EQ(w.Err(), "sentrel-watch: watching " + t.Abs("w") + " (0 files)\n" + c.err);
        ::kill(-group, SIGKILL);  // whatever a failure left
    }
}

// One burst over two PATHs is one cycle of the program: --once ends only
// after both PATHs' changes are out, and the command runs once for them.
TEST(Ending, OneBurstOverTwoPathsIsOneCycle)
{
    testutil::TempTree t;
    t.MakeDir("a");
    t.MakeDir("b");
    const std::string runs = t.Abs("runs");
    WatchProcess p({"--once", "--quiet-ms", "100", "--exec", Arg("echo $SENTREL_EVENTS >> '" + runs + "'"),
                    Arg(t.Abs("a")), Arg(t.Abs("b"))});
    ASSERT_TRUE(p.WaitForErr("sentrel-watch: watching"));
    // Held still, so that the two changes reach it as one burst.
    ASSERT_TRUE(p.Pause());
    t.Write("a/one", "1");
    t.Write("b/two", "2");
    p.Resume();
    EXPECT_EQ(p.WaitForExit(), 0) << p.Err();
    std::vector<std::string> reported;
    for (const std::string& line : p.Lines()) {
        std::string seen = line;
        for (const char* file : {"a/one", "b/two"}) {
            if (line.starts_with("NEW|") && line.find("|" + t.Abs(file) + "|") != std::string::npos)
                seen = file;
        }
        reported.push_back(seen);
    }
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, (std::vector<std::string>{"a/one", "b/two"}));
    std::ifstream in(runs);
    const std::string ran((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(ran, "2\n") << "one run, for both changes";
}
