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
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
// dropped from its threads (testutil::WithoutFileRights) gets them back at
// exec.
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
    const std::string watching = "sentrel-watch: watching " + tree + " (1 file)\n";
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
        {"watch, the reader gone", {"--no-subtree", "--quiet-ms", "50"}, oClosedPipe, false, 0, watching, {}},
        {"--scan, the reader gone", {"--scan", "--subtree"}, oClosedPipe, false, 0, "", {}},
        {"watch, a full device", {"--no-subtree", "--quiet-ms", "50"}, oFull, false, 3,
         watching + "sentrel-watch: writing the events: " + noSpace, {}},
        {"--once, a full device", {"--no-subtree", "--quiet-ms", "50", "--once"}, oFull, false, 3,
         watching + "sentrel-watch: writing the events: " + noSpace, {}},
        {"--cycles 1, a full device", {"--no-subtree", "--quiet-ms", "50", "--cycles", "1"}, oFull, false, 3,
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

// Started by nohup (SIGHUP ignored), it outlives the terminal: a SIGHUP
// leaves it watching, and SIGTERM still ends it.
TEST(Ending, AHangUpIgnoredAtStartStaysIgnored)
{
    testutil::TempTree t;
    t.MakeDir("w");
    WatchProcess w({"--quiet-ms", "50", Arg(t.Abs("w"))}, '\n', [] { ::signal(SIGHUP, SIG_IGN); });
    ASSERT_TRUE(w.WaitForErr("\n"));
    ::kill(pid_t(w.Pid()), SIGHUP);
    t.Write("w/after", "x");
    ASSERT_TRUE(w.WaitForLines(1)) << w.Err();
    EXPECT_TRUE(w.Lines().front().starts_with("NEW|")) << w.Lines().front();
    ::kill(pid_t(w.Pid()), SIGTERM);
    EXPECT_EQ(w.WaitForExit(), 0);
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

namespace {

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The process ids a file lists, one a line.
std::vector<pid_t> Pids(const std::string& path)
{
    std::vector<pid_t> pids;
    std::ifstream in(path);
    for (pid_t pid; in >> pid;)
        pids.push_back(pid);
    return pids;
}

}  // namespace

// --restart: each cycle stops the run still under way (its whole group; one
// that ignores SIGTERM is killed after --stop-timeout) and starts the
// command anew with the cycle's records; a command that ended by itself is
// just started again.
TEST(Restart, EachCycleStopsTheRunAndStartsItAgain)
{
    const std::string killed = "sentrel-watch: --exec: the command had not ended 300 ms after SIGTERM; killed\n";
    const std::string ended = "sentrel-watch: --exec: the command ended with status 3\n";
    struct Case {
        const char* name;
        const char* before;  // the command's beginning
        const char* after;   // its end, once its records are saved
        const char* stopTimeout;  // ms: short where it must pass, long where only a loaded machine would pass it
        std::vector<std::string> running;  // what runs in a run's group once its records are saved
        std::string err;                   // after the ready line
    } cases[] = {
        {"a server", "", "sleep 777", "60000", {"sh", "sleep"}, ""},
        {"a server that ignores SIGTERM", "trap '' TERM; ", "sleep 777", "300", {"sh", "sleep"}, killed + killed},
        {"a command that ends by itself", "", "exit 3", "60000", {}, ended + ended},
        // What it left in its group is stopped all the same.
        {"a command that ends by itself, a child left", "", "sleep 777 & exit 3", "60000", {"sleep"}, ended + ended},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempTree t;
        t.MakeDir("w");
        // Each run saves its input as in.PID, then adds its process id (its
        // group's) to runs.
        const std::string command = std::string(c.before) + "cat > '" + t.Path() + "/in.'$$; echo $$ >> '" +
                                    t.Abs("runs") + "'; " + c.after;
        WatchProcess w({"--quiet-ms", "50", "--restart", "--postpone", "--stop-timeout", c.stopTimeout, "--exec",
                        Arg(command), Arg(t.Abs("w"))});
        ASSERT_TRUE(w.WaitForErr("\n"));
        t.Write("w/a", "x");
        ASSERT_TRUE(WaitUntil([&] { return Pids(t.Abs("runs")).size() == 1; }));
        const pid_t first = Pids(t.Abs("runs"))[0];
        const std::vector<std::string>& running = c.running;
        ASSERT_TRUE(WaitUntil([&] { return RunningInGroup(first) == running; }));
        t.Write("w/b", "x");
        ASSERT_TRUE(WaitUntil([&] { return Pids(t.Abs("runs")).size() == 2; }));
        const pid_t second = Pids(t.Abs("runs"))[1];
        EXPECT_EQ(RunningInGroup(first), std::vector<std::string>{}) << "the first run's group was stopped";
        ASSERT_TRUE(WaitUntil([&] { return RunningInGroup(second) == running; }));
        ASSERT_TRUE(w.WaitForLines(2));
        EXPECT_EQ(ReadAll(t.Path() + "/in." + std::to_string(first)), w.Lines()[0] + "\n");
        EXPECT_EQ(ReadAll(t.Path() + "/in." + std::to_string(second)), w.Lines()[1] + "\n");
        ::kill(pid_t(w.Pid()), SIGTERM);
        EXPECT_EQ(w.WaitForExit(), 0);
        EXPECT_EQ(RunningInGroup(second), std::vector<std::string>{});
        EXPECT_EQ(w.Err(), "sentrel-watch: watching " + t.Abs("w") + " (0 files)\n" + c.err);
        for (pid_t group : {first, second})
            ::kill(-group, SIGKILL);  // whatever a failure left
    }
}

namespace {

// Whether Child, a child of this process, still runs.
bool Runs(pid_t Child)
{
    siginfo_t info{};
    return ::waitid(P_PID, id_t(Child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// A sleep in a session of its own, given the id Id where Id is free: the
// next id made is the one after ns_last_pid (some other process may take it
// first). The count is set back at once, so that the ids other tests' processes
// get still only grow.
pid_t NewSessionWithId(const char* LastPid, pid_t Id)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const bool free = ::kill(Id, 0) != 0 && errno == ESRCH;
        pid_t last = 0;
        if (free) {
            std::ifstream(LastPid) >> last;
            std::ofstream(LastPid) << Id - 1 << std::flush;
        }
        posix_spawnattr_t attr;
        ::posix_spawnattr_init(&attr);
        ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        char sleep[] = "sleep", time[] = "777";
        char* argv[] = {sleep, time, nullptr};
        pid_t pid = 0;
        const int error = ::posix_spawnp(&pid, sleep, nullptr, &attr, argv, environ);
        ::posix_spawnattr_destroy(&attr);
        if (free) {
            pid_t now = 0;
            std::ifstream(LastPid) >> now;
            if (now < last)
                std::ofstream(LastPid) << last << std::flush;
        }
        if (error != 0)
            return -1;
        if (!free || pid == Id)
            return pid;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return -1;
}

}  // namespace

// A run's group is signalled only while it is that run's: once a command has
// ended by itself, nothing of it left, its id may be given to another
// process, which neither the restart at the next cycle nor the program's end
// may reach.
TEST(Restart, AnIdGivenAgainIsNotSignalled)
{
    const char* lastPid = "/proc/sys/kernel/ns_last_pid";
    if (::geteuid() != 0 || ::access(lastPid, W_OK) != 0)
        GTEST_SKIP() << "needs root and a writable " << lastPid;
    for (bool atTheEnd : {false, true}) {
        SCOPED_TRACE(atTheEnd ? "the program's end" : "the next cycle");
        testutil::TempTree t;
        t.MakeDir("w");
        const std::string runs = t.Abs("runs");
        WatchProcess w({"--quiet-ms", "50", "--restart", "--postpone", "--exec",
                        Arg("echo $$ >> '" + runs + "'; exit 3"), Arg(t.Abs("w"))});
        ASSERT_TRUE(w.WaitForErr("\n"));
        t.Write("w/a", "x");
        // Said once its end has been taken in.
        ASSERT_TRUE(w.WaitForErr("status 3\n"));
        const pid_t group = Pids(runs).at(0);
        const pid_t other = NewSessionWithId(lastPid, group);
        ASSERT_GT(other, 0);
        SCOPED_TRACE("the group was " + std::to_string(group) + ", the other session is " + std::to_string(other));
        if (!atTheEnd) {
            t.Write("w/b", "x");
            ASSERT_TRUE(WaitUntil([&] { return Pids(runs).size() == 2; }));
            EXPECT_TRUE(Runs(other));
        }
        ::kill(pid_t(w.Pid()), SIGTERM);
        EXPECT_EQ(w.WaitForExit(), 0);
        EXPECT_TRUE(Runs(other));
        ::kill(other, SIGKILL);
        ::waitpid(other, nullptr, 0);
    }
}

// With --restart and --cycles, the run the last cycle started is waited for.
TEST(Restart, TheLastCyclesRunIsWaitedFor)
{
    testutil::TempTree t;
    t.MakeDir("w");
    const std::string fifo = t.Abs("go"), runs = t.Abs("runs");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Each run adds its process id to runs and waits for a writer.
    WatchProcess w({"--quiet-ms", "50", "--cycles", "2", "--restart", "--postpone", "--exec",
                    Arg("echo $$ >> '" + runs + "'; read go < '" + fifo + "'; echo \"done $SENTREL_EVENTS\""),
                    Arg(t.Abs("w"))});
    ASSERT_TRUE(w.WaitForErr("\n"));
    t.Write("w/a", "x");
    ASSERT_TRUE(WaitUntil([&] { return Pids(runs).size() == 1; }));
    t.Write("w/b", "x");
    ASSERT_TRUE(WaitUntil([&] { return Pids(runs).size() == 2; }));
    EXPECT_EQ(RunningInGroup(Pids(runs)[0]), std::vector<std::string>{});
    int fd = -1;
    // Opening for writing fails (ENXIO) until the second run has opened it.
    ASSERT_TRUE(WaitUntil([&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
    EXPECT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
    EXPECT_EQ(w.WaitForExit(), 0);
    ASSERT_EQ(w.Lines().size(), 3u) << w.Out();
    EXPECT_EQ(w.Lines()[2], "done 1");
    EXPECT_EQ(w.Err(), "sentrel-watch: watching " + t.Abs("w") + " (0 files)\n");
}

// --once --exit-with-command: the command's status is the program's, 128+N
// for a command that signal N ended, as shells give it.
TEST(ExitWithCommand, TheCommandsStatusPassesOn)
{
    struct Case {
        const char* command;
        bool pass;  // --exit-with-command
        int status;
        std::string err;  // after the ready line
    } cases[] = {
        {"exit 0", true, 0, ""},
        {"exit 3", true, 3, "sentrel-watch: --exec: the command ended with status 3\n"},
        {"exit 3", false, 0, "sentrel-watch: --exec: the command ended with status 3\n"},
        {"kill -KILL $$", true, 128 + SIGKILL, "sentrel-watch: --exec: the command was ended by SIGKILL\n"},
        {"kill -TERM $$", true, 128 + SIGTERM, "sentrel-watch: --exec: the command was ended by SIGTERM\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + (c.pass ? ", passed on" : ""));
        testutil::TempTree t;
        t.MakeDir("w");
        QStringList args{"--once", "--quiet-ms", "50", "--exec", c.command};
        if (c.pass)
            args << "--exit-with-command";
        WatchProcess w(args << Arg(t.Abs("w")));
        ASSERT_TRUE(w.WaitForErr("\n"));
        t.Write("w/a", "x");
        EXPECT_EQ(w.WaitForExit(), c.status);
        EXPECT_EQ(w.Err(), "sentrel-watch: watching " + t.Abs("w") + " (0 files)\n" + c.err);
    }
}
