#pragma once

// --exec: the user's command, run once per cycle that reported something.

#include "cli/cyclesink.h"
#include "cli/options.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// The names of the processes of process group Group that run, sorted.
// Zombies do not count: a command's shell is one until it is reaped, an
// orphan one where init does not reap.
std::vector<std::string> RunningInGroup(pid_t Group);

class QSocketNotifier;

class TCycleCommand : public QObject {
    Q_OBJECT

public:
    // Command goes to /bin/sh -c as it stands; errors are told on `err`.
    TCycleCommand(std::string Command, std::FILE* err, QObject* Parent = nullptr);
    // A command still running is stopped: nothing it started outlives the
    // program.
    ~TCycleCommand() override;

    // From now on Run returns at once: a run still under way is stopped
    // (SIGTERM to its group, SIGKILL after StopTimeout) while the event loop
    // goes on, then the command starts anew. StopTimeout serves Stop too.
    void SetRestart(std::chrono::milliseconds StopTimeout);

    // Runs the command with Input on its standard input and SENTREL_EVENTS
    // set to Events, and returns when it has ended. The event loop is served
    // meanwhile, so the watchers go on taking notifications; a call made
    // then (another watcher's cycle) waits until this run has ended. With
    // the restart set, see SetRestart; a call made while a restart waits for
    // the run it stops joins that restart, its records added.
    void Run(const std::string& Input, int Events);

    // Returns once the command started last has ended (and the one a restart
    // under way starts), serving the event loop meanwhile; at once when none
    // runs.
    void WaitForEnd();

    // Ends the running command, for the program's ending: Signal goes to its
    // process group (the command runs in one of its own, so that nothing it
    // started outlives the program), SIGKILL after kGrace (with the restart
    // set, its stop timeout). Returns once no process of the group runs, or
    // kGrace after SIGKILL. A restart under way starts nothing. With the
    // restart set, a command that ended by itself still has its group ended
    // here, and at the next restart: what it left running in it.
    void Stop(int Signal);

    static constexpr std::chrono::seconds kGrace{2};

    // A call of Run or WaitForEnd has not returned.
    bool Running() const { return FBusy > 0; }

    // The status of the run that ended last as a shell gives it: its exit
    // status, 128+N when signal N ended it, 127 when /bin/sh could not start;
    // 0 before any run.
    int LastStatus() const { return FLastStatus; }

signals:
    void Ended();

private:
    void Start(const std::string& Input, int Events);
    void Over(int Status, const std::string& Failure);
    void Restart(const std::string& Input, int Events);
    void RestartStep();
    void StartPending();
    // Sends Signal to the group of the run started last; StopGoesOn then
    // says whether any process of it still runs, and sends SIGKILL once
    // Grace has passed (false kGrace after that: held in the kernel).
    void BeginStop(int Signal, std::chrono::milliseconds Grace);
    bool StopGoesOn();
    // Takes in the end of the shell, if it has ended.
    void LookAtShell();
    void ShellEnded(int Status, const std::string& Failure);
    // Waits for the shell's end (kGrace at most), then releases it.
    void Reap();
    // Reaps the shell and forgets its group: from then on their id may be
    // another's.
    void Release();
    void FeedInput();
    void CloseInput();

    std::string FCommand;
    std::FILE* FErr;
    // The shell of the run started last, kept unreaped (a zombie once it has
    // ended) for as long as its group may be signalled: until then no other
    // process or group can be given its id.
    pid_t FShell = 0;
    int FShellFd = -1;        // its pidfd, readable once it has ended
    std::unique_ptr<QSocketNotifier> FShellEnd;
    QTimer FShellPoll;        // in place of FShellEnd where there is no pidfd
    std::vector<pid_t> FUnreaped;  // shells held in the kernel past a stop
    int FInputFd = -1;        // the pipe to its standard input
    std::string FInput;
    size_t FInputDone = 0;
    std::unique_ptr<QSocketNotifier> FInputReady;
    bool FAlive = false;      // FShell runs
    bool FStopping = false;   // its end was asked for: no failure to tell
    int FBusy = 0;            // calls of Run and WaitForEnd under way
    pid_t FGroup = 0;         // the process group of the run started last: FShell, while it is unreaped
    int FLastStatus = 0;
    // The stop under way.
    int FStopSignal = 0;
    std::chrono::milliseconds FStopGrace{};
    std::chrono::steady_clock::time_point FStopDeadline{};
    bool FStopKilled = false;
    // --restart
    bool FRestart = false;
    std::chrono::milliseconds FStopTimeout = kGrace;
    QTimer FRestartTimer;        // runs while a restart waits for the run it stops
    std::string FPendingInput;   // what that restart will start with
    int FPendingEvents = 0;
};

// --exec as a sink: each cycle of the program that reported something is
// one run, its records on the command's standard input as the output has
// them (text for the journal).
class TCommandSink : public TCycleSink {
public:
    TCommandSink(const TWatchOptions& Options, std::FILE* err);

    // Without --state the start is no cycle: the first run, unless
    // postponed, begins here. With --state it is the start's cycle.
    void OnReady(long long Files) override;
    void OnCycleEnd(const TCycle& Cycle) override;
    // Returns once the run is over (begun, with --restart); the event loop
    // is served meanwhile.
    void OnBurstEnd(const TBurst& Burst) override;
    void OnStop(int Signal) override { FCommand.Stop(Signal); }
    // A restarted command's run too; with --exit-with-command its status.
    std::optional<int> Finish() override;
    bool Busy() const override { return FCommand.Running(); }
    bool TakesRecordsAtBurstEnd() const override { return true; }

private:
    TCycleCommand FCommand;
    TOutputFormat FFormat;
    char FEnd;
    bool FPostpone;
    bool FStartIsCycle;
    bool FExitWithCommand;
    std::string FLines;  // the records of the burst under way
};
