// --state: what changed while nothing watched, reported at the next start.

#include "testutil.h"
#include "watcher/statefile.h"
#include "watchprocess.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using testutil::WaitUntil;

namespace {

// "reason path" of each JSON record; every one must be offline.
std::set<std::string> Reported(const std::vector<std::string>& lines, bool offline)
{
    std::set<std::string> out;
    for (const std::string& l : lines) {
        const size_t r = l.find("\"reason\":\"") + 10, p = l.find("\"path\":\"") + 8;
        out.insert(l.substr(r, l.find('"', r) - r) + " " + l.substr(p, l.find('"', p) - p));
        EXPECT_EQ(l.find(",\"offline\":true}") != std::string::npos, offline) << l;
    }
    return out;
}

QStringList StateArgs(const std::string& state, const std::string& root)
{
    return {"--subtree", "--format", "json", "--quiet-ms", "100", "--state", Arg(state), Arg(root)};
}

// A start to the "watching" line, whose offline cycle (dispatched before the
// event loop runs again) is then out, and a clean stop.
WatchRun StartAndStop(const QStringList& args)
{
    WatchProcess w(args);
    EXPECT_TRUE(w.WaitForErr("sentrel-watch: watching "));
    // Not 0 (the whole group, the test too) once it has ended.
    if (w.Pid() > 0)
        ::kill(pid_t(w.Pid()), SIGTERM);
    const int status = w.WaitForExit();
    return WatchRun{status, w.Out(), w.Err()};
}

void SetMTime(const std::string& path, time_t sec, long nsec)
{
    const timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

uint32_t U32At(const std::string& bytes, size_t at)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= uint32_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return v;
}

}  // namespace

TEST(State, ReportsWhatChangedWhileNotRunning)
{
    struct Case {
        const char* Name;
        std::function<void(testutil::TempTree&)> Change;
    };
    const Case cases[] = {
        {"new", [](testutil::TempTree& t) { t.Write("n", "new"); }},
        {"deleted", [](testutil::TempTree& t) { t.Remove("a"); }},
        {"same size, same second",
         [](testutil::TempTree& t) {
             t.Write("a", "AAAA");
             SetMTime(t.Abs("a"), 1'600'000'000, 200);
         }},
        {"rights", [](testutil::TempTree& t) { fs::permissions(t.Abs("a"), fs::perms(0444)); }},
        {"directory made", [](testutil::TempTree& t) { t.Write("d/e/x", "x"); }},
        {"directory removed", [](testutil::TempTree& t) { fs::remove_all(t.Abs("sub")); }},
        {"directory made and removed",
         [](testutil::TempTree& t) {
             t.Write("tmp/x", "x");
             fs::remove_all(t.Abs("tmp"));
         }},
        {"renamed", [](testutil::TempTree& t) { fs::rename(t.Abs("sub/k"), t.Abs("sub/renamed")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        testutil::TempTree t, s;
        t.Write("a", "aaaa");
        SetMTime(t.Abs("a"), 1'600'000'000, 100);
        t.Write("sub/k", "k");
        t.Write("sub/l", "l");
        const std::string state = s.Abs("state");
        const WatchRun first = StartAndStop(StateArgs(state, t.Path()));
        ASSERT_EQ(first.Status, 0) << first.Err;
        EXPECT_EQ(first.Out, "");  // a fresh start reports nothing
        const auto before = FindListing(t.Path());
        c.Change(t);
        const auto after = FindListing(t.Path());
        const WatchRun second = StartAndStop(StateArgs(state, t.Path()));
        ASSERT_EQ(second.Status, 0) << second.Err;
        EXPECT_EQ(Reported(LinesOf(second.Out), true), Differences(before, after));
        EXPECT_EQ(second.Err.find("--state"), std::string::npos) << second.Err;
        // Kept at the clean exit: nothing is reported twice.
        const WatchRun third = StartAndStop(StateArgs(state, t.Path()));
        EXPECT_EQ(third.Out, "");
    }
}

// The first cycle is a cycle: --exec runs for it and --once counts it.
TEST(State, TheOfflineCycleRunsExecAndCounts)
{
    testutil::TempTree t, s;
    t.Write("a", "a");
    const std::string state = s.Abs("state");
    ASSERT_EQ(StartAndStop(StateArgs(state, t.Path())).Status, 0);
    t.Write("b", "b");
    const WatchRun run = RunWatch(StateArgs(state, t.Path())
                                  << "--once" << "--exec" << Arg("cat > " + s.Abs("seen")));
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(Reported(LinesOf(run.Out), true), std::set<std::string>{"new " + t.Abs("b")});
    EXPECT_EQ(ReadAll(s.Abs("seen")), run.Out);
}

// "What changed since last time, then stop": with --state, --once ends
// after the start's cycle even when it reports nothing (a first start, or
// nothing changed meanwhile), the command not run for it; what changed is
// reported and run for as before. --cycles counts that cycle too.
TEST(State, OnceEndsAfterTheStartsCycleEvenAnEmptyOne)
{
    testutil::TempTree t, s;
    t.Write("a", "a");
    const std::string state = s.Abs("state"), runs = s.Abs("runs");
    const struct {
        const char* name;
        std::function<void()> meanwhile;
        QStringList args;
        std::vector<std::string> records;
        std::string runs;
    } cases[] = {
        {"no state yet", [] {}, {"--once"}, {}, ""},
        {"nothing changed", [] {}, {"--once"}, {}, ""},
        {"nothing changed, --exec", [] {}, {"--once", "--exec", Arg("echo $SENTREL_EVENTS >> " + runs)}, {}, ""},
        {"a file changed, --exec", [&] { t.Write("a", "bb"); },
         {"--once", "--exec", Arg("echo $SENTREL_EVENTS >> " + runs)}, {"changed " + t.Abs("a")}, "1\n"},
        {"nothing changed, --cycles 1", [] {}, {"--cycles", "1"}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.meanwhile();
        fs::remove(runs);
        const WatchRun run = RunWatch(StateArgs(state, t.Path()) << c.args);
        EXPECT_EQ(run.Status, 0) << run.Err;
        EXPECT_EQ(Reported(LinesOf(run.Out), true), std::set<std::string>(c.records.begin(), c.records.end()));
        EXPECT_EQ(ReadAll(runs), c.runs);
    }
}

// kill -9 in the middle of a burst: what the last write did not hold is
// reported at the next start; what it held is not.
TEST(State, NothingIsLostAfterAKill)
{
    testutil::TempTree t, s;
    t.Write("a", "a");
    const std::string state = s.Abs("state");
    const auto start = FindListing(t.Path());
    WatchProcess w(StateArgs(state, t.Path()) << "--state-interval" << "0");
    ASSERT_TRUE(w.WaitForErr("watching"));
    t.Write("first", "1");
    ASSERT_TRUE(w.WaitForLines(1));
    // The write after that cycle holds the name (the first of its
    // directory's after "a" shares nothing with it).
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(state).find("first") != std::string::npos; }));
    const auto reported = FindListing(t.Path());
    // A burst the watcher has not reported when the kill comes: held still,
    // so that its quiet period cannot pass first.
    ASSERT_TRUE(w.Pause());
    t.Write("second", "2");
    t.Remove("a");
    t.Write("first", "changed");
    ::kill(pid_t(w.Pid()), SIGKILL);
    w.WaitForExit();
    const auto end = FindListing(t.Path());
    // What a write cut short by the kill would leave beside the file goes
    // at the next start.
    WriteAll(state + ".tmpAbC123", "half a state");
    std::set<std::string> seen = Reported(w.Lines(), false);
    EXPECT_EQ(seen, std::set<std::string>{"new " + t.Abs("first")});
    const WatchRun again = StartAndStop(StateArgs(state, t.Path()));
    ASSERT_EQ(again.Status, 0) << again.Err;
    const std::set<std::string> offline = Reported(LinesOf(again.Out), true);
    EXPECT_EQ(offline, Differences(reported, end));  // exactly what the state lacked
    EXPECT_EQ(offline.size(), 3u);
    EXPECT_FALSE(fs::exists(state + ".tmpAbC123"));
    seen.insert(offline.begin(), offline.end());
    for (const std::string& change : Differences(start, end))
        EXPECT_TRUE(seen.contains(change)) << change;
}

// Whoever applies the records in order believes what the tree holds after
// any kill: bursts and kills at random moments, changes made while nothing
// runs, and after each start the reader's files are `find`'s.
TEST(State, AReaderOfTheRecordsMatchesTheTreeAfterEveryKill)
{
    testutil::TempTree t, s;
    const std::string state = s.Abs("state");
    const QStringList args = {"--subtree", "--format", "json", "--renames", "--quiet-ms", "20", "--state",
                              Arg(state), Arg(t.Path())};
    std::mt19937 random(20270103);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    auto name = [&] { return "d" + std::to_string(pick(4)) + "/f" + std::to_string(pick(12)); };
    // A few random edits: new, written, deleted, renamed.
    auto burst = [&](int edits) {
        for (int i = 0; i < edits; ++i) {
            const std::string a = name(), b = name();
            const bool there = fs::exists(t.Abs(a));
            switch (pick(4)) {
            case 0:
            case 1:
                t.Write(a, std::string(static_cast<size_t>(pick(50)), 'x'));
                break;
            case 2:
                if (there)
                    t.Remove(a);
                break;
            case 3:
                if (there && !fs::exists(t.Abs(b)))
                    fs::rename(t.Abs(a), t.Abs(b));
                break;
            }
        }
    };
    auto files = [&] {
        std::set<std::string> out;
        for (const auto& [path, version] : FindListing(t.Path()))
            out.insert(path);
        return out;
    };
    std::set<std::string> believed;
    size_t applied = 0;
    auto apply = [&](const std::vector<std::string>& lines) {
        for (; applied < lines.size(); ++applied) {
            const std::string& l = lines[applied];
            auto field = [&](const std::string& key) {
                const size_t at = l.find("\"" + key + "\":\"");
                if (at == std::string::npos)
                    return std::string();
                const size_t from = at + key.size() + 4;
                return l.substr(from, l.find('"', from) - from);
            };
            const std::string reason = field("reason"), path = field("path");
            if (reason == "deleted")
                believed.erase(path);
            else if (reason == "renamed")
                believed.erase(field("from"));
            if (reason != "deleted")
                believed.insert(path);
        }
    };
    burst(30);
    believed = files();  // a fresh start reports nothing: the reader lists the tree
    for (int round = 0; round <= 25; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        WatchProcess w(args);
        ASSERT_TRUE(w.WaitForErr("sentrel-watch: watching ")) << w.Err();
        applied = 0;
        // After a start, what the reader missed comes in its first cycle.
        ASSERT_TRUE(WaitUntil([&] {
            w.WaitForLines(0);
            apply(w.Lines());
            return believed == files();
        }, std::chrono::seconds(5)));
        if (round == 25)
            break;
        burst(1 + pick(12));
        // The moment of the crash, anywhere in or after the burst's cycle.
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(60)));
        ::kill(pid_t(w.Pid()), SIGKILL);
        w.WaitForExit();
        apply(w.Lines());
        // Changes while nothing watches, deletions of what it reported first.
        burst(pick(4));
        for (const std::string& path : std::set<std::string>(believed))
            if (pick(8) == 0 && fs::exists(path))
                fs::remove(path);
    }
}

// A state that does not fit is told once, moved aside, and the start is a
// fresh one that reports nothing of it.
TEST(State, AStateThatDoesNotFitIsSetAside)
{
    testutil::TempTree t, other, s;
    t.Write("a", "a");
    t.Write("sub/b", "b");
    other.Write("c", "c");
    const std::string state = s.Abs("state");
    ASSERT_EQ(StartAndStop(StateArgs(state, t.Path())).Status, 0);
    const std::string good = ReadAll(state);
    ASSERT_GT(good.size(), 40u);
    // The last byte of the last block of directories, before its checksum
    // and the 13 bytes of the end.
    std::string flipped = good;
    flipped[good.size() - 18] ^= 0x01;
    std::string version = good;
    version[8] = 9;
    struct Case {
        const char* Name;
        std::string Bytes;
        QStringList Args;
        std::string Why;
    };
    // The same tree, said to be on another file system: the id in the TREE
    // block (after the header block) altered, its checksum made right.
    std::string otherFs = good;
    {
        const size_t tree = 12 + 12 + U32At(good, 12 + 4);
        const size_t rootLength = static_cast<unsigned char>(good[tree + 8]);
        ASSERT_LT(rootLength, 128u);
        otherFs[tree + 9 + rootLength] ^= 0x01;
        const uint32_t length = U32At(good, tree + 4);
        const uint32_t crc = StateCrc32(std::string_view(otherFs).substr(tree, 8 + length));
        for (int i = 0; i < 4; ++i)
            otherFs[tree + 8 + length + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
    }
    std::vector<Case> cases = {
        {"another file system", otherFs, StateArgs(state, t.Path()),
         "written when " + fs::canonical(t.Path()).string() + " was on another file system"},
        {"another root", good, StateArgs(state, other.Path()), "written for other PATHs or settings"},
        {"other settings", good, StateArgs(state, t.Path()) << "--ignore" << "*.o",
         "written for other PATHs or settings"},
        {"two PATHs", good, StateArgs(state, t.Path()) << Arg(other.Path()), "written for other PATHs or settings"},
        {"a flipped byte", flipped, StateArgs(state, t.Path()), "unusable, the block at byte "},
        {"another version", version, StateArgs(state, t.Path()),
         "unusable, its format version is 9, this program reads version 3"},
    };
    // Cut at every block's end: after the magic and version, then after
    // each block but the last.
    for (size_t at = 12; at < good.size();) {
        cases.push_back({"truncated", good.substr(0, at), StateArgs(state, t.Path()), "unusable, it is truncated"});
        at += 12 + U32At(good, at + 4);
    }
    EXPECT_EQ(cases.size(), 6u + 4u);  // cut before HEAD, TREE, DIRS and END
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + ", " + std::to_string(c.Bytes.size()) + " bytes");
        fs::remove(state + ".bad");
        WriteAll(state, c.Bytes);
        const WatchRun run = StartAndStop(c.Args);
        EXPECT_EQ(run.Status, 0);
        EXPECT_EQ(run.Out, "");
        const std::string said = "sentrel-watch: --state " + state + ": " + c.Why;
        EXPECT_EQ(run.Err.find(said), 0u) << run.Err;
        EXPECT_NE(run.Err.find("; moved to " + state + ".bad, starting afresh\n"), std::string::npos) << run.Err;
        EXPECT_EQ(ReadAll(state + ".bad"), c.Bytes);
        // The fresh start's state fits the next start.
        const WatchRun next = StartAndStop(c.Args);
        EXPECT_EQ(next.Err.find("--state"), std::string::npos) << next.Err;
        EXPECT_EQ(next.Out, "");
        WriteAll(state, good);
    }
    // One that cannot be opened as a file, whoever runs the test.
    fs::remove(state + ".bad");
    fs::remove(state);
    fs::create_directory(state);
    {
        const WatchRun run = StartAndStop(StateArgs(state, t.Path()));
        EXPECT_EQ(run.Status, 0);
        EXPECT_EQ(run.Out, "");
        EXPECT_EQ(run.Err.find("sentrel-watch: --state " + state + ": cannot open it: Is a directory; moved to " +
                               state + ".bad, starting afresh\n"),
                  0u)
            << run.Err;
        EXPECT_TRUE(fs::is_directory(state + ".bad"));
        EXPECT_TRUE(fs::is_regular_file(state));
        fs::remove(state + ".bad");
    }
    // One that cannot be read.
    if (::geteuid() != 0) {
        fs::remove(state + ".bad");
        fs::permissions(state, fs::perms::none);
        const WatchRun run = StartAndStop(StateArgs(state, t.Path()));
        EXPECT_EQ(run.Out, "");
        EXPECT_EQ(run.Err.find("sentrel-watch: --state " + state + ": cannot open it: Permission denied; moved to"),
                  0u)
            << run.Err;
        EXPECT_TRUE(fs::exists(state + ".bad"));
    }
}

TEST(State, TwoProcessesNeverShareAStateFile)
{
    testutil::TempTree t, s;
    const std::string state = s.Abs("state");
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "existing" : "new");
        if (!existing)
            fs::remove(state);
        WatchProcess first(StateArgs(state, t.Path()) << "--state-interval" << "0");
        ASSERT_TRUE(first.WaitForErr("watching"));
        // Rewritten meanwhile: the lock goes with the new file.
        t.Write(existing ? "x" : "y", "1");
        ASSERT_TRUE(first.WaitForLines(1));
        ASSERT_TRUE(WaitUntil([&] { return ReadAll(state).find(existing ? "x" : "y") != std::string::npos; }));
        const WatchRun second = RunWatch(StateArgs(state, t.Path()));
        EXPECT_EQ(second.Status, 5);
        EXPECT_EQ(second.Err, "sentrel-watch: --state " + state +
                                  ": in use by another process; one process at a time keeps a state file\n");
        ::kill(pid_t(first.Pid()), SIGTERM);
        EXPECT_EQ(first.WaitForExit(), 0);
    }
}

namespace {

constexpr uid_t kOtherUser = 65534;

bool Root()
{
    return ::geteuid() == 0;
}

struct TStat {
    uid_t Uid = 0;
    mode_t Mode = 0;
    ino_t Ino = 0;
};

TStat LStat(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return TStat{st.st_uid, st.st_mode, st.st_ino};
}

// A process of another user that opens `path` for reading and locks it,
// until the object goes.
class OtherUsersLock {
public:
    explicit OtherUsersLock(const std::string& path)
    {
        int ready[2], hold[2];
        EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(hold, O_CLOEXEC), 0);
        FPid = ::fork();
        if (FPid == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            const int fd = ::setgid(kOtherUser) == 0 && ::setuid(kOtherUser) == 0
                               ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC)
                               : -1;
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
                ::_exit(1);
            char c = 1;
            if (::write(ready[1], &c, 1) != 1)
                ::_exit(1);
            // Held until the test closes its end.
            while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        FReady = ready[0];
        FHold = hold[1];
    }
    ~OtherUsersLock()
    {
        ::close(FHold);
        ::close(FReady);
        int status = 0;
        ::waitpid(FPid, &status, 0);
    }
    // Whether the lock is taken: the child says so, or ends without it.
    bool Locked() const
    {
        char c = 0;
        return ::read(FReady, &c, 1) == 1;
    }
    pid_t Pid() const { return FPid; }

private:
    pid_t FPid = -1;
    int FReady = -1, FHold = -1;
};

}  // namespace

// A FILE that is not the user's alone could say anything: one another user
// wrote lists files that never were. Refused, told with its owner and mode,
// left as it is, and nothing of it is reported.
TEST(State, AFileNotTheUsersAloneIsRefused)
{
    testutil::TempTree t, s;
    t.Write("a", "a");
    t.Write("d/payroll.xlsx", "x");
    const std::string state = s.Abs("state");
    ASSERT_EQ(StartAndStop(StateArgs(state, t.Path())).Status, 0);
    const std::string good = ReadAll(state);
    // What the state lists and this tree lacks would be reported deleted.
    t.Remove("d/payroll.xlsx");
    fs::remove(state);
    WriteAll(s.Abs("real"), good);
    fs::permissions(s.Abs("real"), fs::perms(0600));
    struct Case {
        const char* Name;
        bool AsRoot;  // made with another owner
        mode_t Mode;
        std::string Why;
    };
    const std::string us = std::to_string(::geteuid());
    const Case cases[] = {
        {"another user's, writable by all", true, 0666, "it belongs to another user (owner "},
        {"another user's, private", true, 0600, "it belongs to another user (owner "},
        {"ours, writable by the group", false, 0660, "users other than you may write it (owner "},
        {"ours, writable by all", false, 0602, "users other than you may write it (owner "},
        {"a link to ours", false, 0, "it is a symbolic link (owner "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.AsRoot && !Root())
            continue;
        fs::remove(state);
        if (c.Mode == 0) {
            fs::create_symlink(s.Abs("real"), state);
        } else {
            WriteAll(state, good);
            ASSERT_EQ(::chmod(state.c_str(), c.Mode), 0);
            if (c.AsRoot) {
                ASSERT_EQ(::chown(state.c_str(), kOtherUser, kOtherUser), 0);
            }
        }
        const TStat before = LStat(state);
        const WatchRun run = RunWatch(StateArgs(state, t.Path()));
        EXPECT_EQ(run.Status, 5);
        EXPECT_EQ(run.Out, "");
        EXPECT_EQ(run.Err.find("sentrel-watch: --state " + state + ": refused: " + c.Why), 0u) << run.Err;
        const std::string uid = "uid " + (c.AsRoot ? std::to_string(kOtherUser) : us);
        EXPECT_NE(run.Err.find(uid), std::string::npos) << run.Err;
        char mode[32];
        std::snprintf(mode, sizeof mode, "mode %04o", c.Mode == 0 ? 0777 : c.Mode);
        EXPECT_NE(run.Err.find(mode), std::string::npos) << run.Err;
        EXPECT_EQ(std::count(run.Err.begin(), run.Err.end(), '\n'), 1) << run.Err;
        // Not ours to move aside or rewrite.
        const TStat after = LStat(state);
        EXPECT_EQ(after.Ino, before.Ino);
        EXPECT_EQ(after.Uid, before.Uid);
        EXPECT_EQ(after.Mode, before.Mode);
        EXPECT_EQ(ReadAll(state), good);
        EXPECT_FALSE(fs::exists(fs::symlink_status(state + ".bad")));
    }
    // Ours, and others may only read it: taken, and rewritten private.
    fs::remove(state);
    WriteAll(state, good);
    fs::permissions(state, fs::perms(0644));
    const WatchRun run = StartAndStop(StateArgs(state, t.Path()));
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(Reported(LinesOf(run.Out), true), std::set<std::string>{"deleted " + t.Abs("d/payroll.xlsx")});
    EXPECT_EQ(LStat(state).Mode & 07777, 0600u);
}

// Names beside FILE another user planted (a FILE.bad, a link there, a
// temporary file's name) are neither followed nor replaced nor removed: a
// FILE that does not fit goes to a name no one has.
TEST(State, OtherUsersNamesBesideTheFileAreLeftAlone)
{
    testutil::TempTree t, s;
    t.Write("a", "a");
    // As /tmp is: anyone may make names there, and remove only their own.
    const std::string dir = s.Abs("shared");
    fs::create_directory(dir);
    ASSERT_EQ(::chmod(s.Path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
    const std::string state = dir + "/state";
    struct Case {
        const char* Name;
        bool AsRoot;
        std::function<void(const std::string& bad)> Plant;
    };
    const Case cases[] = {
        {"another user's file", true, [](const std::string& bad) { WriteAll(bad, "theirs"); }},
        {"another user's link", true,
         [&](const std::string& bad) { fs::create_symlink(s.Abs("target"), bad); }},
        {"a directory of ours", false, [](const std::string& bad) { fs::create_directories(bad + "/inside"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.AsRoot && !Root())
            continue;
        for (const auto& entry : fs::directory_iterator(dir))
            fs::remove_all(entry.path());
        WriteAll(state, "damaged");
        const std::string bad = state + ".bad", temp = state + ".tmpAbC123";
        c.Plant(bad);
        if (c.AsRoot) {
            ASSERT_EQ(::lchown(bad.c_str(), kOtherUser, kOtherUser), 0);
            WriteAll(temp, "theirs too");
            ASSERT_EQ(::chmod(temp.c_str(), 0666), 0);
            ASSERT_EQ(::chown(temp.c_str(), kOtherUser, kOtherUser), 0);
        }
        const TStat planted = LStat(bad);
        const WatchRun run = StartAndStop(StateArgs(state, t.Path()));
        EXPECT_EQ(run.Status, 0) << run.Err;
        EXPECT_EQ(run.Out, "");
        EXPECT_EQ(run.Err.find("sentrel-watch: --state " + state + ": unusable, "), 0u) << run.Err;
        EXPECT_NE(run.Err.find("; moved to " + bad + ".1, starting afresh\n"), std::string::npos) << run.Err;
        EXPECT_EQ(ReadAll(bad + ".1"), "damaged");
        EXPECT_EQ(LStat(bad).Ino, planted.Ino);
        if (c.AsRoot) {
            if (fs::is_symlink(bad)) {
                EXPECT_EQ(fs::read_symlink(bad), s.Abs("target"));
            } else {
                EXPECT_EQ(ReadAll(bad), "theirs");
            }
            EXPECT_FALSE(fs::exists(s.Abs("target")));
            EXPECT_EQ(ReadAll(temp), "theirs too");
            EXPECT_EQ(LStat(temp).Uid, kOtherUser);
        }
        // The fresh state is good: the next start uses it.
        const WatchRun next = StartAndStop(StateArgs(state, t.Path()));
        EXPECT_EQ(next.Err.find("--state"), std::string::npos) << next.Err;
    }
}

// A lock on FILE held by another user's process (who can read it) does not
// keep the user out: the file is taken over, its content kept.
TEST(State, AnotherUsersLockIsTakenOver)
{
    if (!Root())
        GTEST_SKIP() << "needs root, to run a process as another user";
    testutil::TempTree t, s;
    t.Write("a", "a");
    ASSERT_EQ(::chmod(s.Path().c_str(), 0755), 0);
    const std::string state = s.Abs("state");
    ASSERT_EQ(StartAndStop(StateArgs(state, t.Path())).Status, 0);
    ASSERT_EQ(::chmod(state.c_str(), 0644), 0);
    t.Write("b", "b");
    const ino_t old = LStat(state).Ino;
    OtherUsersLock lock(state);
    ASSERT_TRUE(lock.Locked());
    const WatchRun run = StartAndStop(StateArgs(state, t.Path()));
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(Reported(LinesOf(run.Out), true), std::set<std::string>{"new " + t.Abs("b")});
    EXPECT_EQ(run.Err.find("sentrel-watch: --state " + state + ": locked by process " + std::to_string(lock.Pid()) +
                           " of another user ("),
              0u)
        << run.Err;
    EXPECT_NE(run.Err.find("uid " + std::to_string(kOtherUser)), std::string::npos) << run.Err;
    const TStat now = LStat(state);
    EXPECT_NE(now.Ino, old);
    EXPECT_EQ(now.Mode & 07777, 0600u);
    // Ours from then on: nothing is reported twice.
    EXPECT_EQ(StartAndStop(StateArgs(state, t.Path())).Out, "");
}

// A FILE inside a watched tree: its writes are not changes, or each would
// make a cycle, whose end writes it again.
TEST(State, AFileInTheWatchedTreeStartsNoCycle)
{
    struct Case {
        const char* Name;
        std::string State;  // relative to the tree
        bool ThroughLink, Relative;
        QStringList Extra;
    };
    const Case cases[] = {
        {"on top, PATH through a link", "state", true, false, {}},
        {"in a sub-directory", "sub/dir/state", false, false, {}},
        {"relative names", "state", false, true, {}},
        {"with --gitignore", "sub/state", false, false, {"--gitignore"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        testutil::TempTree t, s;
        t.MakeDir("sub/dir");
        const std::string runs = s.Abs("runs");
        std::string path = t.Path(), state = t.Abs(c.State);
        if (c.ThroughLink) {
            fs::create_symlink(t.Path(), s.Abs("link"));
            path = s.Abs("link");
        }
        std::function<void()> setup;
        if (c.Relative) {
            path = ".";
            state = c.State;
            setup = [dir = t.Path()] {
                if (::chdir(dir.c_str()) != 0)
                    ::_exit(126);
            };
        }
        // --debug: a cycle that nets nothing says so too.
        QStringList args = QStringList{"--subtree", "--format", "json", "--debug", "--quiet-ms", "100",
                                       "--state-interval", "0", "--exec", Arg("echo run >> " + runs),
                                       "--state", Arg(state)}
                           << c.Extra << Arg(path);
        WatchProcess w(args, '\n', setup);
        ASSERT_TRUE(w.WaitForErr("watching"));
        const std::string kept = t.Abs(c.State);
        auto runCount = [&] {
            const std::string text = ReadAll(runs);
            return std::count(text.begin(), text.end(), '\n');
        };
        auto records = [&](const char* part) {
            const std::vector<std::string> lines = w.Lines();
            return std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.find(part) != std::string::npos; });
        };
        for (const char* name : {"one", "two"}) {
            // Renamed in: one event, one cycle.
            s.Write(name, name);
            fs::rename(s.Abs(name), t.Abs(name));
            const std::string shown = std::string("/") + name + "\"";
            ASSERT_TRUE(w.WaitForLine([&](const std::string& l) { return l.find(shown) != std::string::npos; }));
            // Written after the cycle: a change that would start the next.
            ASSERT_TRUE(WaitUntil([&] { return ReadAll(kept).find(name) != std::string::npos; }));
        }
        ASSERT_TRUE(WaitUntil([&] { return runCount() >= 2; }));
        EXPECT_EQ(records("\"reason\":\"new\""), 2) << w.Out();
        EXPECT_EQ(records("\"reason\":\"") - records("\"reason\":\"debug\""), 2) << w.Out();
        EXPECT_EQ(records("\"text\":\"INTO TIMER!\""), 2) << w.Out();
        EXPECT_EQ(runCount(), 2);
        ::kill(pid_t(w.Pid()), SIGTERM);
        EXPECT_EQ(w.WaitForExit(), 0);
        EXPECT_EQ(w.Err().find("--state"), std::string::npos) << w.Err();
    }
}
