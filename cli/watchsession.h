#pragma once

// sentrel-watch's watch: the notifiers of its PATHs (or of FILE), the
// --state keeper, and the sinks that each record, cycle and burst is handed
// to. The session decides what a cycle of the program is and when it ends;
// the sinks decide what becomes of it.

#include "cli/cyclesink.h"
#include "cli/options.h"
#include "platform/files/notice.h"

#include <QObject>

#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

class TStateKeeper;
class TVoFilesNotifier;

class TWatchSession {
public:
    // Options as RunWatch checked them; Rules one per PATH. What the user is
    // told goes to `err`.
    TWatchSession(const TWatchOptions& Options, std::vector<TPathRules> Rules, std::FILE* err);
    ~TWatchSession();
    TWatchSession(const TWatchSession&) = delete;
    TWatchSession& operator=(const TWatchSession&) = delete;

    // Takes the --state file for the PATHs. False (said on err) when
    // another process holds it or it cannot be made.
    bool OpenState();
    // Each sink is called in the order it was added.
    void AddSink(std::unique_ptr<TCycleSink> Sink);
    // SIGINT, SIGTERM and SIGHUP end the watch at once, also while the first
    // scan or a cycle (and its command) runs; the sinks are told first.
    void QuitOnSignals();
    // Sets the notifiers going: the first scans start, and the ready line
    // is said once every one is the snapshot.
    void Start();
    // Serves the event loop until the cycles are done, a sink failed or a
    // signal came; the exit status.
    int Run();

    // The notifier of PATH i, for a sink that asks the watch for more than
    // its records (the service).
    TVoFilesNotifier* Notifier(size_t i) const { return FWatched[FFileMode ? i + 1 : i].Notifier; }
    // The --state snapshot was taken up again: what changed meanwhile is
    // the start's cycle. Known once Start() ran.
    bool Resumed() const { return FResumed; }

private:
    // One watched PATH (or the FILE) and what its running cycle has
    // reported.
    struct TWatched {
        TVoFilesNotifier* Notifier = nullptr;
        std::string Shown;  // as given
        std::vector<TCycleRecord> Cycle = {};  // kept where a sink reads them
        int Told = 0;  // the running cycle's records
    };

    void SetUp(TWatched& Watched);
    void Report(TWatched& Watched, const std::string& Name, int32_t Size, int32_t Attr, int32_t Time,
                TVoNotifierExplain Reason);
    void CycleEnded(TWatched& Watched);
    void Ready();
    void EndBurst();
    void Told();
    void SayNotice(const TWatched& Watched, const TNotice& Notice);
    bool Pending() const;
    bool Failed() const;
    long long FileCount() const;
    std::string HealthText() const;

    TWatchOptions FOptions;
    std::vector<TPathRules> FRules;
    std::FILE* FErr;
    bool FFileMode;
    std::string FFile;  // FILE made absolute
    // Declared before the owner: what a notifier calls while it goes is
    // still there. The notifiers and the keeper go first, a command last.
    std::vector<std::unique_ptr<TCycleSink>> FSinks;
    // Some sink reads TCycle::Records.
    bool FKeepRecords = false;
    // The room of the last record given to the sinks, reused where the
    // cycle's records are not kept.
    TCycleRecord FRecord;
    std::deque<TWatched> FWatched;
    QObject FOwner;
    TStateKeeper* FKeeper = nullptr;
    size_t FScanned = 0;
    bool FLooping = false;
    // One burst over several PATHs is one cycle of the program. It ends once
    // no PATH has a burst waiting for its quiet period or a cycle running.
    int FBurstEvents = 0;
    int FCycles = 0;
    bool FWatching = false;
    bool FStartCycle = false;
    bool FResumed = false;
};
