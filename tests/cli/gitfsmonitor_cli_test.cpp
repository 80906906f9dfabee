// --git-fsmonitor under a real git: with the hook, git status says what it
// says without it, and once warm the hook answers with a list of paths, not
// "everything may have changed". Every service the hook starts runs as a
// real process, found through its socket and ended by the test.

#include "cli/servicepath.h"
#include "testutil.h"
#include "watchprocess.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using testutil::WaitUntil;

namespace {

std::string ReadFile(const std::string& Path)
{
    std::ifstream in(Path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The process is gone: reaped here (the test is the services' subreaper),
// or no longer in /proc.
bool Gone(pid_t Pid)
{
    int status = 0;
    const pid_t r = ::waitpid(Pid, &status, WNOHANG);
    if (r == Pid)
        return true;
    if (r < 0 && errno == ECHILD) {
        const std::string stat = ReadFile("/proc/" + std::to_string(Pid) + "/stat");
        const size_t end = stat.rfind(')');
        return stat.empty() || (end != std::string::npos && stat.compare(end, 4, ") Z ") == 0);
    }
    return false;
}

// The processes whose command line names Socket after --listen.
std::vector<pid_t> ServicesAt(const std::string& Socket)
{
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string cmdline = ReadFile(entry.path().string() + "/cmdline");
        if (cmdline.find(std::string("--listen") + '\0' + Socket + '\0') != std::string::npos &&
            !Gone(pid_t(std::stoi(name))))
            pids.push_back(pid_t(std::stoi(name)));
    }
    return pids;
}

// What git status says with the hook, and what git's trace says of the
// hook's answer.
struct THookedStatus {
    std::string Out;
    bool Asked = false;    // the hook ran
    bool Trivial = false;  // it answered "/"
    std::string Token;     // the one git asked since
};

// A repository in a temporary directory, with HOME, XDG_RUNTIME_DIR and
// XDG_STATE_HOME of its own: nothing of the user's is read or touched.
class TGitRepo {
public:
    explicit TGitRepo(bool UntrackedCache, const std::string& HookOptions = {})
    {
        // Each service the hook starts outlives the hook: it comes to this
        // process, which reaps it.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        for (const char* dir : {"run", "state", "home", "repo"})
            FRoot.MakeDir(dir);
        fs::permissions(FRoot.Abs("run"), fs::perms::owner_all, fs::perm_options::replace);
        SetEnv("HOME", FRoot.Abs("home"));
        SetEnv("XDG_RUNTIME_DIR", FRoot.Abs("run"));
        SetEnv("XDG_STATE_HOME", FRoot.Abs("state"));
        SetEnv("GIT_CONFIG_NOSYSTEM", "1");
        SetEnv("GIT_TRACE2_PERF", std::nullopt);
        SetEnv("GIT_DIR", std::nullopt);
        SetEnv("GIT_WORK_TREE", std::nullopt);
        Git({"init", "-q", "."});
        Git({"config", "user.email", "test@sentrel"});
        Git({"config", "user.name", "test"});
        Git({"config", "core.untrackedCache", UntrackedCache ? "true" : "false"});
        Git({"config", "core.fsmonitor", "'" SENTREL_WATCH_BIN "' --git-fsmonitor" + QString::fromStdString(HookOptions)});
        std::string error;
        FSocket = AutoSocketPath(Repo(), error);
        EXPECT_FALSE(FSocket.empty()) << error;
    }
    ~TGitRepo()
    {
        for (pid_t pid; (pid = ServicePid()) > 0;)
            if (!EndService(pid, SIGTERM))
                break;
        for (const pid_t pid : ServicesAt(FSocket))
            EndService(pid, SIGKILL);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        for (const auto& [name, value] : FSaved)
            value ? (void)::setenv(name.c_str(), value->c_str(), 1) : (void)::unsetenv(name.c_str());
    }

    std::string Repo() const { return FRoot.Abs("repo"); }
    const testutil::TempTree& Root() const { return FRoot; }
    const std::string& Socket() const { return FSocket; }

    void SetEnv(const std::string& Name, const std::optional<std::string>& Value)
    {
        if (!FSaved.contains(Name)) {
            const char* old = std::getenv(Name.c_str());
            FSaved[Name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        Value ? (void)::setenv(Name.c_str(), Value->c_str(), 1) : (void)::unsetenv(Name.c_str());
    }

    std::string Git(const QStringList& Args, const QProcessEnvironment& Env = QProcessEnvironment::systemEnvironment())
    {
        QProcess git;
        git.setWorkingDirectory(Arg(Repo()));
        git.setProcessEnvironment(Env);
        git.start("git", Args);
        EXPECT_TRUE(git.waitForFinished(30000)) << Args.join(' ').toStdString();
        EXPECT_EQ(git.exitCode(), 0) << Args.join(' ').toStdString() << ": " << git.readAllStandardError().toStdString();
        return git.readAllStandardOutput().toStdString();
    }

    THookedStatus Status()
    {
        const std::string trace = FRoot.Abs("trace" + std::to_string(++FTraces));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("GIT_TRACE2_PERF", Arg(trace));
        THookedStatus s;
        s.Out = Git({"status", "--porcelain"}, env);
        const std::string perf = ReadFile(trace);
        s.Asked = perf.find("label:query") != std::string::npos;
        s.Trivial = perf.find("trivial-response:1") != std::string::npos;
        const std::string read = "fsmn/read/token:";
        if (const size_t at = perf.find(read); at != std::string::npos)
            s.Token = perf.substr(at + read.size(), perf.find('\n', at) - at - read.size());
        return s;
    }

    // The files written (each holding its name) and committed, without the
    // hook: the service is the test's to start.
    void Commit(const std::vector<std::string>& Files)
    {
        for (const std::string& file : Files)
            FRoot.Write("repo/" + file, file);
        Git({"-c", "core.fsmonitor=", "add", "-A"});
        Git({"-c", "core.fsmonitor=", "commit", "-qm", "files"});
    }

    // The hook run by hand, as git runs it, in Dir (the work tree unless told).
    WatchRun Hook(const std::string& Version, const std::string& Token, const std::string& Dir = {})
    {
        QProcess hook;
        hook.setWorkingDirectory(Arg(Dir.empty() ? Repo() : Dir));
        hook.start(SENTREL_WATCH_BIN, {"--git-fsmonitor", Arg(Version), Arg(Token)});
        EXPECT_TRUE(hook.waitForFinished(15000)) << "the hook did not end";
        return WatchRun{hook.exitCode(), hook.readAllStandardOutput().toStdString(),
                        hook.readAllStandardError().toStdString()};
    }

    // Without the hook, and without writing the index: the hook's token in
    // it stays.
    std::string Plain() { return Git({"-c", "core.fsmonitor=", "--no-optional-locks", "status", "--porcelain"}); }

    // The service answering at the work tree's socket, by its credentials;
    // -1 when none answers.
    pid_t ServicePid() const
    {
        std::string error;
        const int fd = ConnectService(FSocket, error);
        if (fd < 0)
            return -1;
        ucred peer {};
        socklen_t length = sizeof peer;
        const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
        ::close(fd);
        return known ? peer.pid : -1;
    }

    bool EndService(pid_t Pid, int Signal)
    {
        ::kill(Pid, Signal);
        const bool gone = WaitUntil([&] { return Gone(Pid); }, std::chrono::seconds(20));
        EXPECT_TRUE(gone) << "service " << Pid << " did not end";
        return gone;
    }

    // The service's command line, as the hook started it.
    std::vector<std::string> CommandLine(pid_t Pid) const
    {
        std::vector<std::string> args;
        const std::string line = ReadFile("/proc/" + std::to_string(Pid) + "/cmdline");
        for (size_t at = 0, end; (end = line.find('\0', at)) != std::string::npos; at = end + 1)
            args.push_back(line.substr(at, end - at));
        return args;
    }

    // Started as a user would, in the background (this process its parent).
    pid_t StartService(std::vector<std::string> Args)
    {
        std::vector<char*> argv;
        for (std::string& a : Args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        EXPECT_EQ(::posix_spawn(&pid, SENTREL_WATCH_BIN, &files, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&files);
        return pid;
    }

    // The service answers a clock: its first scan is done.
    bool Answers()
    {
        QProcess ask;
        ask.start(SENTREL_WATCH_BIN, {"--ask", Arg(FSocket), "clock"});
        return ask.waitForFinished(10000) && ask.exitCode() == 0;
    }

private:
    testutil::TempTree FRoot;
    std::string FSocket;
    int FTraces = 0;
    std::map<std::string, std::optional<std::string>> FSaved;
};

THookedStatus WarmStatus(TGitRepo& Repo)
{
    // The first call starts the service and answers "/"; the next ones
    // answer from it.
    THookedStatus s;
    for (int i = 0; i < 3; ++i) {
        s = Repo.Status();
        if (s.Asked && !s.Trivial)
            break;
    }
    return s;
}

class GitFsmonitor : public ::testing::TestWithParam<bool> {};

// For each change, the status with the hook is the status without, and
// the hook answered with a list (never "/"), across a stop, a restart by
// hand with --state and a kill -9 of the service too.
TEST_P(GitFsmonitor, StatusWithTheHookIsStatusWithout)
{
    TGitRepo repo(GetParam());
    const testutil::TempTree& root = repo.Root();
    root.Write("repo/.gitignore", "*.log\n");
    const std::string latin1 = "caf\xe9 \xff.txt", astral = "\xf0\x9f\x93\x81 caf\xc3\xa9.txt";
    repo.Commit({"a.txt", "b.txt", "c.txt", "lib/x.txt", "lib/y.txt", latin1, astral});
    ASSERT_EQ(repo.ServicePid(), -1);
    const THookedStatus warm = WarmStatus(repo);
    EXPECT_EQ(warm.Out, repo.Plain());
    ASSERT_TRUE(warm.Asked && !warm.Trivial) << "the hook never answered with a list";
    ASSERT_GT(repo.ServicePid(), 0) << "the hook started no service";

    enum TService { Running, Stopped, Restarted, Killed };
    struct TCase {
        const char* What;
        TService Service;  // before the change
        std::function<void()> Change;
        bool GitDirWritten = false;  // the hook must name nothing of .git/
    };
    const std::vector<TCase> cases = {
        {"modify", Running, [&] { root.Write("repo/a.txt", "changed"); }},
        {"create", Running, [&] { root.Write("repo/new.txt", "new"); }},
        {"delete", Running, [&] { root.Remove("repo/b.txt"); }},
        {"rename", Running, [&] { fs::rename(root.Abs("repo/c.txt"), root.Abs("repo/c2.txt")); }},
        {"new directory with a file", Running, [&] { root.Write("repo/dir/sub/file.txt", "f"); }},
        {"a file git ignores", Running, [&] { root.Write("repo/build.log", "log"); }},
        {"a tracked directory removed", Running, [&] { fs::remove_all(root.Abs("repo/lib")); }},
        {"git add", Running, [&] { repo.Git({"add", "new.txt"}); }},
        {"a directory renamed", Running, [&] { fs::rename(root.Abs("repo/dir"), root.Abs("repo/dir2")); }},
        // Tracked, so that git looks at the path it is given alone.
        {"a name that is not UTF-8 changed", Running, [&] { root.Write("repo/" + latin1, "changed"); }},
        {"a name beyond the BMP changed", Running, [&] { root.Write("repo/" + astral, "changed"); }},
        {"a symbolic link made", Running, [&] { fs::create_symlink("a.txt", root.Abs("repo/link")); }},
        {"a write inside .git", Running,
         [&] {
             root.Write("repo/.git/sentrel-test", "x");
             repo.Git({"config", "test.key", "value"});
         },
         true},
        {"a change while the service was down", Stopped, [&] { root.Write("repo/a.txt", "changed while down"); }},
        {"the service restarted with --state", Restarted, [&] { root.Write("repo/after-restart.txt", "r"); }},
        {"the service killed with -9", Killed, [&] { root.Write("repo/dir/after-kill.txt", "k"); }},
        {"modify after the kill", Running, [&] { root.Write("repo/after-restart.txt", "again"); }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        const pid_t pid = repo.ServicePid();
        ASSERT_GT(pid, 0);
        if (c.Service == Stopped || c.Service == Restarted) {
            const std::vector<std::string> args = repo.CommandLine(pid);
            ASSERT_TRUE(repo.EndService(pid, SIGTERM));
            if (c.Service == Restarted) {
                repo.StartService(args);
                ASSERT_TRUE(WaitUntil([&] { return repo.Answers(); }));
            }
        } else if (c.Service == Killed) {
            ASSERT_TRUE(repo.EndService(pid, SIGKILL));
        }
        c.Change();
        const THookedStatus s = repo.Status();
        EXPECT_EQ(s.Out, repo.Plain());
        EXPECT_TRUE(s.Asked);
        EXPECT_FALSE(s.Trivial) << "the hook answered \"/\"";
        if (c.GitDirWritten) {
            // Asked again from the token git had: the same changes.
            const std::string out = repo.Hook("2", s.Token).Out;
            ASSERT_NE(out.find('\0'), std::string::npos);
            EXPECT_NE(out.substr(out.find('\0')), std::string("\0/\0", 3));
            for (size_t at = out.find('\0') + 1, end; (end = out.find('\0', at)) != std::string::npos; at = end + 1)
                EXPECT_FALSE(out.compare(at, 4, ".git") == 0 && (end - at == 4 || out[at + 4] == '/'))
                    << out.substr(at, end - at);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(UntrackedCache, GitFsmonitor, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// A change of mode alone (chmod +x, which git's core.fileMode reports)
// leaves size, times and inode as they were: the mode in the file's
// identity is what tells git.
TEST(GitFsmonitorRights, AModeChangeAloneReachesGit)
{
    TGitRepo repo(false);
    repo.Commit({"a.txt"});
    ASSERT_TRUE(WarmStatus(repo).Asked);
    fs::permissions(repo.Root().Abs("repo/a.txt"), fs::perms::owner_exec, fs::perm_options::add);
    ASSERT_EQ(repo.Plain(), " M a.txt\n");
    const THookedStatus s = repo.Status();
    EXPECT_EQ(s.Out, repo.Plain());
}

// Hooks called at once with no service running start one between them;
// each answers "/" (the service just started) and none waits for it.
TEST(GitFsmonitorStart, HooksAtOnceStartOneService)
{
    TGitRepo repo(false);
    repo.Root().Write("repo/a.txt", "a");
    ASSERT_EQ(repo.ServicePid(), -1);
    std::vector<std::unique_ptr<QProcess>> hooks;
    for (int i = 0; i < 4; ++i) {
        auto& hook = hooks.emplace_back(std::make_unique<QProcess>());
        hook->setWorkingDirectory(Arg(repo.Repo()));
        hook->start(SENTREL_WATCH_BIN, {"--git-fsmonitor", "2", ""});
    }
    for (auto& hook : hooks) {
        ASSERT_TRUE(hook->waitForFinished(15000));
        EXPECT_EQ(hook->exitCode(), 0) << hook->readAllStandardError().toStdString();
        const std::string out = hook->readAllStandardOutput().toStdString();
        const size_t nul = out.find('\0');
        ASSERT_NE(nul, std::string::npos);
        EXPECT_GT(nul, 0u) << "no token";
        EXPECT_EQ(out.substr(nul), std::string("\0/\0", 3));
        EXPECT_EQ(hook->readAllStandardError().toStdString(), "");
    }
    ASSERT_GT(repo.ServicePid(), 0);
    EXPECT_EQ(ServicesAt(repo.Socket()).size(), 1u);
    // None started and ended meanwhile: this process would have reaped it.
    int status = 0;
    EXPECT_LE(::waitpid(-1, &status, WNOHANG), 0);
    const std::string state = repo.Root().Abs("state/sentrel/git");
    EXPECT_TRUE(fs::is_directory(state));
    EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_all);
}

// A service the hook started ends by itself once no request came for its
// idle time (--idle-exit, passed on by the hook), cleanly: the socket is
// removed and the state kept, so the next service answers git's token.
TEST(GitFsmonitorStart, TheServiceEndsWhenIdle)
{
    TGitRepo repo(false, " --idle-exit 2");
    repo.Commit({"a.txt"});
    ASSERT_TRUE(WarmStatus(repo).Asked);
    const pid_t pid = repo.ServicePid();
    ASSERT_GT(pid, 0);
    const std::vector<std::string> args = repo.CommandLine(pid);
    EXPECT_NE(std::find(args.begin(), args.end(), "--idle-exit"), args.end());
    // Requests keep it: a busy minute of its idle time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until)
        ASSERT_TRUE(repo.Answers()) << "ended though it was asked";
    EXPECT_FALSE(Gone(pid));
    ASSERT_TRUE(WaitUntil([&] { return Gone(pid); }, std::chrono::seconds(20)));
    EXPECT_FALSE(fs::exists(repo.Socket()));
    repo.Root().Write("repo/a.txt", "changed while none ran");
    const THookedStatus s = repo.Status();
    EXPECT_EQ(s.Out, repo.Plain());
    EXPECT_FALSE(s.Trivial);
}

// A service that does not answer (stopped here) holds the hook no longer
// than its bound for an answer; git is then told "/" with the token it
// gave, from which the service, going on, answers exactly.
TEST(GitFsmonitorStart, AServiceThatDoesNotAnswerHoldsNobody)
{
    TGitRepo repo(false);
    repo.Commit({"a.txt"});
    ASSERT_FALSE(WarmStatus(repo).Trivial);
    const pid_t pid = repo.ServicePid();
    ASSERT_GT(pid, 0);
    QProcess clock;
    clock.start(SENTREL_WATCH_BIN, {"--ask", Arg(repo.Socket()), "clock"});
    ASSERT_TRUE(clock.waitForFinished(10000));
    const std::string line = clock.readAllStandardOutput().toStdString();
    const size_t at = line.find("\"clock\":\"") + 9;
    const std::string token = line.substr(at, line.find('"', at) - at);
    ASSERT_TRUE(StopProcess(pid));
    repo.Root().Write("repo/a.txt", "changed while stopped");
    const WatchRun stopped = repo.Hook("2", token);
    ::kill(pid, SIGCONT);
    EXPECT_EQ(stopped.Status, 0);
    EXPECT_EQ(stopped.Out, token + std::string("\0/\0", 3));
    EXPECT_NE(stopped.Err.find("no answer in time"), std::string::npos);
    const std::string out = repo.Hook("2", token).Out;
    EXPECT_NE(out.find(std::string("\0a.txt\0", 7)), std::string::npos) << out;
    // Protocol 1 asks since a time: always "/".
    const WatchRun one = repo.Hook("1", "1799018681334654416");
    EXPECT_EQ(one.Status, 0);
    EXPECT_EQ(one.Out, std::string("/\0", 2));
}

// Where no service can be had, the hook still answers, "/", says why on
// stderr and starts nothing; git's status is right all the same.
TEST(GitFsmonitorStart, NoServiceCanBeHad)
{
    TGitRepo repo(false);
    repo.Root().Write("repo/a.txt", "a");
    struct TCase {
        const char* What;
        std::string Dir;
        bool Runtime;  // XDG_RUNTIME_DIR set
        std::string Said;
    };
    const std::vector<TCase> cases = {
        {"no XDG_RUNTIME_DIR", repo.Repo(), false, "XDG_RUNTIME_DIR"},
        {"run by hand outside a work tree", repo.Root().Abs("home"), true, "not the top of a git work tree"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        repo.SetEnv("XDG_RUNTIME_DIR", c.Runtime ? std::optional<std::string>(repo.Root().Abs("run")) : std::nullopt);
        const WatchRun hook = repo.Hook("2", "s1:old", c.Dir);
        EXPECT_EQ(hook.Status, 0);
        EXPECT_EQ(hook.Out, std::string("s1:old\0/\0", 9));
        EXPECT_NE(hook.Err.find(c.Said), std::string::npos);
        EXPECT_TRUE(fs::is_empty(repo.Root().Abs("run/sentrel"))) << "a socket was made";
        if (!c.Runtime) {
            const THookedStatus s = repo.Status();
            EXPECT_TRUE(s.Asked && s.Trivial);
            EXPECT_EQ(s.Out, repo.Plain());
        }
    }
}

}  // namespace
