#pragma once

// --exec: the user's command, run once per cycle that reported something.

#include <QObject>

#include <chrono>
#include <cstdio>
#include <string>
#include <sys/types.h>
#include <vector>

// The names of the processes of process group Group that run, sorted.
// Zombies do not count: a command's shell is one until QProcess reaps it,
// an orphan one where init does not reap.
std::vector<std::string> RunningInGroup(pid_t Group);

class TCycleCommand : public QObject {
    Q_OBJECT

public:
    // Command goes to /bin/sh -c as it stands; errors are told on `err`.
    TCycleCommand(std::string Command, std::FILE* err, QObject* Parent = nullptr);

    // Runs the command with Input on its standard input and SENTREL_EVENTS
    // set to Events, and returns when it has ended. The event loop is served
    // meanwhile, so the watchers go on taking notifications; a call made
    // then (another watcher's cycle) waits until this run has ended.
    void Run(const std::string& Input, int Events);

    // Ends the running command, for the program's ending: Signal goes to its
    // process group (the command runs in one of its own, so that nothing it
    // started outlives the program), SIGKILL after kGrace. Returns once no
    // process of the group runs, or that long after SIGKILL.
    void Stop(int Signal);

    static constexpr std::chrono::seconds kGrace{2};

    // A run is under way: Run has not returned.
    bool Running() const { return FRunning; }

signals:
    void Ended();

private:
    std::string FCommand;
    std::FILE* FErr;
    bool FRunning = false;
    pid_t FGroup = 0;  // the running command's process group
};
