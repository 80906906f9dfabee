#include "cli/cyclecommand.h"

#include <QEventLoop>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <thread>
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

}  // namespace

TCycleCommand::TCycleCommand(std::string Command, std::FILE* err, QObject* Parent)
    : QObject(Parent), FCommand(std::move(Command)), FErr(err)
{
}

void TCycleCommand::Run(const std::string& Input, int Events)
{
    while (FRunning) {
        QEventLoop wait;
        connect(this, &TCycleCommand::Ended, &wait, &QEventLoop::quit);
        // Once the program is ending, a loop returns at once with -1.
        if (wait.exec() < 0)
            return;
    }
    FRunning = true;

    QProcess process;
    process.setProgram(QStringLiteral("/bin/sh"));
    // Arguments are encoded back with the file-name codec: the command's
    // bytes reach the shell unchanged.
    process.setArguments({QStringLiteral("-c"), QFile::decodeName(QByteArray::fromStdString(FCommand))});
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SENTREL_EVENTS"), QString::number(Events));
    process.setProcessEnvironment(env);
    // Its output is the user's to see, beside the events.
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    // A group of its own, which a signal that ends the program reaches
    // whole; SIGPIPE as a command expects it, not ignored as here.
    process.setChildProcessModifier([] {
        ::setpgid(0, 0);
        ::signal(SIGPIPE, SIG_DFL);
    });

    // The run is over when the process is, not when this call returns: a
    // call waiting for it may be nested in the loop below (another watcher's
    // cycle), and this loop can only return after that one has.
    QEventLoop loop;
    auto over = [&](const std::string& failure) {
        if (!failure.empty()) {
            std::fprintf(FErr, "sentrel-watch: --exec: %s\n", failure.c_str());
            std::fflush(FErr);
        }
        FRunning = false;
        loop.quit();
        emit Ended();
    };
    connect(&process, &QProcess::finished, this, [&](int code, QProcess::ExitStatus status) {
        over(status == QProcess::CrashExit ? "the command was ended by a signal"
             : code != 0                   ? "the command ended with status " + std::to_string(code)
                                           : "");
    });
    connect(&process, &QProcess::errorOccurred, this, [&](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            over("cannot start /bin/sh: " + process.errorString().toStdString());
    });
    process.start();
    if (FRunning) {  // not when it failed to start at once
        // Set from here too: a signal may come before the child has run.
        FGroup = pid_t(process.processId());
        ::setpgid(FGroup, FGroup);
        // A command that does not read its input closes the pipe; no fault.
        process.write(Input.data(), qint64(Input.size()));
        process.closeWriteChannel();
        loop.exec();
    }
    // Still running here only when the program is ending: the command ends
    // with it.
    if (process.state() != QProcess::NotRunning) {
        process.disconnect(this);
        Stop(SIGTERM);
    }
    FGroup = 0;
}

void TCycleCommand::Stop(int Signal)
{
    if (FGroup <= 0)
        return;
    ::kill(-FGroup, Signal);
    bool killed = false;
    for (auto deadline = std::chrono::steady_clock::now() + kGrace; GroupRuns(FGroup);) {
        if (std::chrono::steady_clock::now() >= deadline) {
            if (killed)
                break;  // held in the kernel; nothing more to do
            ::kill(-FGroup, SIGKILL);
            killed = true;
            deadline = std::chrono::steady_clock::now() + kGrace;
            std::fprintf(FErr, "sentrel-watch: --exec: the command had not ended %lld s after SIG%s; killed\n",
                         static_cast<long long>(kGrace.count()), ::sigabbrev_np(Signal));
            std::fflush(FErr);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FGroup = 0;
}
