#include "cli/cyclecommand.h"

#include <QEventLoop>
#include <QFile>
#include <QProcess>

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
        // A command that does not read its input closes the pipe; no fault.
        process.write(Input.data(), qint64(Input.size()));
        process.closeWriteChannel();
        loop.exec();
    }
    // Still running here only when the program is ending: the command ends
    // with it.
    if (process.state() != QProcess::NotRunning)
        process.disconnect(this);
}
