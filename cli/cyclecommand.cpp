#include "cli/cyclecommand.h"

#include "cli/formats.h"

#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <string_view>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <unistd.h>

extern char** environ;

std::vector<std::string> RunningInGroup(pid_t Group)
{
    std::vector<std::string> running;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return {"?"};  // cannot tell: taken as running
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
        std::string stat;
        std::getline(in, stat);
        // "pid (name) state parent group ..."; the name may hold anything.
        const size_t open = stat.find('('), close = stat.rfind(')');
        char state = 0;
        long parent = 0, group = 0;
        if (open != std::string::npos && close != std::string::npos &&
            std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &group) == 3 && group == Group &&
            state != 'Z' && state != 'X')
            running.push_back(stat.substr(open + 1, close - open - 1));
    }
    ::closedir(proc);
    std::sort(running.begin(), running.end());
    return running;
}

namespace {

bool GroupRuns(pid_t Group)
{
    if (::kill(-Group, 0) != 0)
        return errno != ESRCH;
    return !RunningInGroup(Group).empty();
}

// How long after a signal: "2 s", "750 ms".
std::string Duration(std::chrono::milliseconds Time)
{
    return Time.count() % 1000 == 0 ? std::to_string(Time.count() / 1000) + " s"
                                    : std::to_string(Time.count()) + " ms";
}

// Nothing tells when a group's last process has ended: it is looked at
// again this often.
constexpr std::chrono::milliseconds kLookAgain{10};

// The program's environment and SENTREL_EVENTS. The service manager's
// socket is the program's: a command does not speak as the service.
std::vector<std::string> CommandEnvironment(int Events)
{
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view e(*entry);
        if (!e.starts_with("NOTIFY_SOCKET=") && !e.starts_with("SENTREL_EVENTS="))
            env.emplace_back(e);
    }
    env.push_back("SENTREL_EVENTS=" + std::to_string(Events));
    return env;
}

// Counts the calls of Run and WaitForEnd under way.
class TBusy {
public:
    explicit TBusy(int& Count) : FCount(++Count) {}
    ~TBusy() { --FCount; }
    TBusy(const TBusy&) = delete;
    TBusy& operator=(const TBusy&) = delete;

private:
    int& FCount;
};

}  // namespace

TCycleCommand::TCycleCommand(std::string Command, std::FILE* err, QObject* Parent)
    : QObject(Parent), FCommand(std::move(Command)), FErr(err)
{
    connect(&FRestartTimer, &QTimer::timeout, this, &TCycleCommand::RestartStep);
    connect(&FShellPoll, &QTimer::timeout, this, &TCycleCommand::LookAtShell);
}

TCycleCommand::~TCycleCommand()
{
    // Its end tells nothing to an object being destroyed.
    blockSignals(true);
    Stop(SIGTERM);
    Release();
    for (pid_t shell : FUnreaped)
        ::waitpid(shell, nullptr, WNOHANG);
}

void TCycleCommand::SetRestart(std::chrono::milliseconds StopTimeout)
{
    FRestart = true;
    FStopTimeout = StopTimeout;
}

void TCycleCommand::Start(const std::string& Input, int Events)
{
    // Shells that were held in the kernel at a stop, ended since.
    std::erase_if(FUnreaped, [](pid_t shell) { return ::waitpid(shell, nullptr, WNOHANG) != 0; });
    FStopping = false;
    FAlive = true;
    const std::vector<std::string> env = CommandEnvironment(Events);
    std::vector<char*> envp;
    for (const std::string& entry : env)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    char sh[] = "/bin/sh", dashC[] = "-c";
    char* argv[] = {sh, dashC, FCommand.data(), nullptr};
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) {
        ShellEnded(127, std::string("cannot make the pipe to its input: ") + std::strerror(errno));
        return;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    // A group of its own, which a signal that ends the program reaches
    // whole; SIGPIPE as a command expects it, not ignored as here. Its
    // output is the user's to see, beside the events.
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    ::posix_spawnattr_setpgroup(&attr, 0);
    sigset_t defaults;
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    pid_t shell = 0;
    const int error = ::posix_spawn(&shell, sh, &actions, &attr, argv, envp.data());
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    if (error != 0) {
        ::close(input[1]);
        ShellEnded(127, std::string("cannot start /bin/sh: ") + std::strerror(error));
        return;
    }
    FShell = shell;
    FGroup = shell;
    FShellFd = int(::syscall(SYS_pidfd_open, shell, 0));
    if (FShellFd >= 0) {
        FShellEnd = std::make_unique<QSocketNotifier>(FShellFd, QSocketNotifier::Read);
        connect(FShellEnd.get(), &QSocketNotifier::activated, this, &TCycleCommand::LookAtShell);
    } else {
        FShellPoll.start(kLookAgain);  // no pidfd (Linux before 5.3)
    }
    // Written as the command reads, from the event loop.
    ::fcntl(input[1], F_SETFL, O_NONBLOCK);
    FInputFd = input[1];
    FInput = Input;
    FInputDone = 0;
    FeedInput();
}

void TCycleCommand::FeedInput()
{
    while (FInputDone < FInput.size()) {
        const ssize_t n = ::write(FInputFd, FInput.data() + FInputDone, FInput.size() - FInputDone);
        if (n > 0) {
            FInputDone += size_t(n);
        } else if (n < 0 && errno == EAGAIN) {
            if (!FInputReady) {
                FInputReady = std::make_unique<QSocketNotifier>(FInputFd, QSocketNotifier::Write);
                connect(FInputReady.get(), &QSocketNotifier::activated, this, &TCycleCommand::FeedInput);
            }
            return;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // a command that does not read its input closes the pipe; no fault
        }
    }
    CloseInput();
}

void TCycleCommand::CloseInput()
{
    FInputReady.reset();
    if (FInputFd >= 0)
        ::close(FInputFd);
    FInputFd = -1;
    FInput = {};
}

void TCycleCommand::LookAtShell()
{
    if (!FAlive || FShell <= 0)
        return;
    siginfo_t info{};
    // WNOWAIT: the shell stays, a zombie, and its id with it.
    if (::waitid(P_PID, id_t(FShell), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != ECHILD)
            return;
        // Reaped elsewhere: its id may be another's already.
        FShell = 0;
        FGroup = 0;
        ShellEnded(0, "");
        return;
    }
    if (info.si_pid != FShell)
        return;  // still runs
    if (info.si_code == CLD_EXITED)
        ShellEnded(info.si_status,
                   info.si_status != 0 ? "the command ended with status " + std::to_string(info.si_status) : "");
    else
        ShellEnded(128 + info.si_status, std::string("the command was ended by SIG") + ::sigabbrev_np(info.si_status));
}

void TCycleCommand::ShellEnded(int Status, const std::string& Failure)
{
    FShellEnd.reset();
    FShellPoll.stop();
    CloseInput();
    FAlive = false;
    // What the command left running in its group is stopped at the
    // restart; without one it is the user's, and the shell goes now.
    if (!FRestart)
        Release();
    Over(Status, Failure);
}

void TCycleCommand::Reap()
{
    const auto deadline = std::chrono::steady_clock::now() + kGrace;
    for (LookAtShell(); FAlive && std::chrono::steady_clock::now() < deadline; LookAtShell())
        std::this_thread::sleep_for(kLookAgain);
    Release();
}

void TCycleCommand::Release()
{
    if (FAlive) {
        // Held in the kernel past SIGKILL: reaped once it has ended, its
        // group no longer signalled.
        FUnreaped.push_back(FShell);
        FShell = 0;
        FShellEnd.reset();
        FShellPoll.stop();
        CloseInput();
        Over(128 + SIGKILL, "");
    }
    if (FShell > 0)
        ::waitpid(FShell, nullptr, WNOHANG);
    if (FShellFd >= 0)
        ::close(FShellFd);
    FShellFd = -1;
    FShell = 0;
    FGroup = 0;
}

void TCycleCommand::Over(int Status, const std::string& Failure)
{
    FLastStatus = Status;
    if (!Failure.empty() && !FStopping) {
        std::fprintf(FErr, "sentrel-watch: --exec: %s\n", Failure.c_str());
        std::fflush(FErr);
    }
    FAlive = false;
    emit Ended();
}

void TCycleCommand::WaitForEnd()
{
    const TBusy busy(FBusy);
    // The run is over when the process is, not when a loop returns: a call
    // waiting for it may be nested in this loop (another watcher's cycle),
    // and this loop can only return after that one has. A restart under way
    // starts a run yet to wait for.
    while (FAlive || FRestartTimer.isActive()) {
        QEventLoop wait;
        connect(this, &TCycleCommand::Ended, &wait, &QEventLoop::quit);
        // Once the program is ending, a loop returns at once with -1.
        if (wait.exec() < 0)
            return;
    }
}

void TCycleCommand::Run(const std::string& Input, int Events)
{
    if (FRestart) {
        Restart(Input, Events);
        return;
    }
    const TBusy busy(FBusy);
    WaitForEnd();
    if (FAlive)
        return;  // the program is ending
    Start(Input, Events);
    WaitForEnd();
    // Still running here only when the program is ending: the command ends
    // with it.
    Stop(SIGTERM);
}

void TCycleCommand::Restart(const std::string& Input, int Events)
{
    FPendingInput += Input;
    FPendingEvents += Events;
    if (FRestartTimer.isActive())
        return;  // the restart under way starts the command with these too
    if (FGroup <= 0) {
        StartPending();
        return;
    }
    BeginStop(SIGTERM, FStopTimeout);
    FRestartTimer.start(kLookAgain);
}

void TCycleCommand::RestartStep()
{
    if (StopGoesOn())
        return;
    FRestartTimer.stop();
    Reap();
    StartPending();
}

void TCycleCommand::StartPending()
{
    Start(std::exchange(FPendingInput, {}), std::exchange(FPendingEvents, 0));
}

void TCycleCommand::Stop(int Signal)
{
    // A restart under way ends here, and starts nothing.
    FRestartTimer.stop();
    FPendingInput.clear();
    FPendingEvents = 0;
    if (FGroup <= 0)
        return;
    BeginStop(Signal, FRestart ? FStopTimeout : kGrace);
    while (StopGoesOn())
        std::this_thread::sleep_for(kLookAgain);
    Reap();
}

void TCycleCommand::BeginStop(int Signal, std::chrono::milliseconds Grace)
{
    FStopping = true;
    FStopSignal = Signal;
    FStopGrace = Grace;
    FStopKilled = false;
    FStopDeadline = std::chrono::steady_clock::now() + Grace;
    ::kill(-FGroup, Signal);
}

bool TCycleCommand::StopGoesOn()
{
    if (!GroupRuns(FGroup))
        return false;
    if (std::chrono::steady_clock::now() < FStopDeadline)
        return true;
    if (FStopKilled)
        return false;  // held in the kernel; nothing more to do
    ::kill(-FGroup, SIGKILL);
    FStopKilled = true;
    FStopDeadline = std::chrono::steady_clock::now() + kGrace;
    std::fprintf(FErr, "sentrel-watch: --exec: the command had not ended %s after SIG%s; killed\n",
                 Duration(FStopGrace).c_str(), ::sigabbrev_np(FStopSignal));
    std::fflush(FErr);
    return true;
}

TCommandSink::TCommandSink(const TWatchOptions& Options, std::FILE* err)
    : FCommand(Options.Exec, err), FFormat(Options.Format), FEnd(Options.Null ? '\0' : '\n'),
      FPostpone(Options.Postpone), FStartIsCycle(!Options.State.empty()), FExitWithCommand(Options.ExitWithCommand)
{
    if (Options.Restart)
        FCommand.SetRestart(std::chrono::milliseconds(Options.StopTimeoutMs));
}

void TCommandSink::OnReady(long long)
{
    // From the event loop: a run that is not restarted is waited for, and
    // this may be a scan's call.
    if (!FStartIsCycle && !FPostpone)
        QTimer::singleShot(0, &FCommand, [this] { FCommand.Run({}, 0); });
}

void TCommandSink::OnCycleEnd(const TCycle& Cycle)
{
    for (const TCycleRecord& record : Cycle.Records)
        FLines += RecordLine(FFormat, record) + FEnd;
}

void TCommandSink::OnBurstEnd(const TBurst& Burst)
{
    // Taken before the run: the cycles that end while it runs are the next
    // burst's.
    const std::string lines = std::exchange(FLines, {});
    // An empty cycle is the start's: the command's first run, unless
    // postponed.
    if (Burst.Events > 0 || !FPostpone)
        FCommand.Run(lines, Burst.Events);
}

std::optional<int> TCommandSink::Finish()
{
    FCommand.WaitForEnd();
    if (FExitWithCommand)
        return FCommand.LastStatus();
    return std::nullopt;
}
