#include "cli/cyclecommand.h"

#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <thread>
#include <utility>
#include <unistd.h>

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
}

TCycleCommand::~TCycleCommand()
{
    // Its end tells nothing to an object being destroyed.
    if (FProcess)
        FProcess->disconnect(this);
    Stop(SIGTERM);
}

void TCycleCommand::SetRestart(std::chrono::milliseconds StopTimeout)
{
    FRestart = true;
    FStopTimeout = StopTimeout;
}

void TCycleCommand::Start(const std::string& Input, int Events)
{
    auto process = std::make_unique<QProcess>();
    process->setProgram(QStringLiteral("/bin/sh"));
    // Arguments are encoded back with the file-name codec: the command's
    // bytes reach the shell unchanged.
    process->setArguments({QStringLiteral("-c"), QFile::decodeName(QByteArray::fromStdString(FCommand))});
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SENTREL_EVENTS"), QString::number(Events));
    process->setProcessEnvironment(env);
    // Its output is the user's to see, beside the events.
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    // A group of its own, which a signal that ends the program reaches
    // whole; SIGPIPE as a command expects it, not ignored as here.
    process->setChildProcessModifier([] {
        ::setpgid(0, 0);
        ::signal(SIGPIPE, SIG_DFL);
    });
    QProcess* started = process.get();
    connect(started, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
        // A crash's code is the signal's number.
        if (status == QProcess::CrashExit)
            Over(128 + code, std::string("the command was ended by SIG") + ::sigabbrev_np(code));
        else
            Over(code, code != 0 ? "the command ended with status " + std::to_string(code) : "");
    });
    connect(started, &QProcess::errorOccurred, this, [this, started](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            Over(127, "cannot start /bin/sh: " + started->errorString().toStdString());
    });
    // The run before has ended: its process goes.
    FProcess = std::move(process);
    FAlive = true;
    FStopping = false;
    FGroup = 0;
    started->start();
    if (!FAlive)  // it failed to start at once
        return;
    // Set from here too: a signal may come before the child has run. (0
    // would be this program's own group.)
    FGroup = pid_t(started->processId());
    if (FGroup > 0)
        ::setpgid(FGroup, FGroup);
    // A command that does not read its input closes the pipe; no fault.
    started->write(Input.data(), qint64(Input.size()));
    started->closeWriteChannel();
}

void TCycleCommand::Over(int Status, const std::string& Failure)
{
    FLastStatus = Status;
    if (!Failure.empty() && !FStopping) {
        std::fprintf(FErr, "sentrel-watch: --exec: %s\n", Failure.c_str());
        std::fflush(FErr);
    }
    FAlive = false;
    // What the command left running in its group is stopped at the
    // restart; without one it is the user's.
    if (!FRestart)
        FGroup = 0;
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
    FGroup = 0;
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

void TCycleCommand::Reap()
{
    // The shell has ended; QProcess takes that in from the event loop, which
    // may not have been served since.
    if (FAlive)
        FProcess->waitForFinished(int(std::chrono::milliseconds(kGrace).count()));
}
