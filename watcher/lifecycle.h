#pragma once

// The life of a TVoFilesNotifier as one value, stepped by one function from
// (state, event) to (state, actions): when something is done is decided
// here, what doing it means is the component's. The function touches
// nothing else, so every transition can be tested as a row of a table.

#include <chrono>
#include <cstdint>
#include <vector>

// The whole-tree scan that makes the snapshot.
enum TLoadStage : uint8_t {
    lsNone,
    lsAwaitingSetUp,   // waits for the notifier's watches: a change made before would go unseen
    lsLoading,         // in the engine
    lsLoadingOffline,  // the same, compared with a kept snapshot: what differs is reported as a cycle
};

// The change cycle. The notifier keeps watching in every stage: a change
// seen meanwhile opens the next burst.
enum TCycleStage : uint8_t {
    cyIdle,
    cyFlushing,     // waits for the changes the notifier has queued
    cyScanning,     // in the engine
    cyDispatching,  // its events and its end are told
    cyOffline,      // the report of an offline load is told
    cyAborted,      // a re-aimed cycle's end is told, with nothing in it
};

struct TLife {
    TLoadStage Load = lsNone;
    TCycleStage Cycle = cyIdle;
    // A cycle's scan was handed to the engine and has not come back.
    bool CycleInEngine = false;
    // Changes were seen and their cycle has not begun.
    bool BurstOpen = false;
    // A change (or a due whole look) came while a cycle ran: the quiet
    // period starts at its end.
    bool ChangedDuringCycle = false;
    // A reload asked for while a cycle ran: it runs at the cycle's end.
    bool ReloadPending = false;
    // A cycle asked for at once (leCycleNow) while a cycle or a load ran:
    // the next begins at its end, without a quiet period.
    bool CycleNowAsked = false;
    bool Destroying = false;
    // Numbers the cycles: an answer meant for one that ended is dropped.
    uint64_t CycleNumber = 0;

    friend bool operator==(const TLife&, const TLife&) = default;
};

// From the quiet period's end until the cycle's end is told.
constexpr bool LifeBusy(const TLife& Life) { return Life.Cycle != cyIdle; }
// A scan or cycle is under way or waits to be delivered.
constexpr bool LifeWorking(const TLife& Life) { return Life.Load != lsNone || Life.CycleInEngine; }

enum TLifeEventKind : uint8_t {
    leChange,         // the notifier saw a change
    leFullRescanDue,  // a quiet tree is due for a whole look
    leQuiet,          // the quiet timer fired
    leCycle,          // a cycle runs now
    leFlushed,        // the queued changes are in, or their wait is over
    leScanned,        // the engine delivered a cycle
    leDispatched,     // a report's handlers have returned
    leReload,         // the settings ask for a new snapshot
    leSetUp,          // the notifier's watches stand
    leLoadBegun,      // the load went to the engine
    leLoaded,         // the engine delivered the load
    leReAim,          // the root changes: the cycle under way is pointless
    leAimedAtNothing, // the root is empty: nothing will be set up
    leDestroy,
    leCycleNow,       // someone waits for what changed so far: a cycle without the quiet period
};

// An event with the facts its step depends on.
struct TLifeEvent {
    TLifeEventKind Kind = leChange;
    uint64_t Cycle = 0;         // leFlushed, leScanned: the cycle answered
    bool Flushed = false;       // leFlushed: everything queued is in
    bool Offline = false;       // leLoadBegun: compared with a kept snapshot
    bool PathMode = false;      // a tree is watched
    bool FileMode = false;      // one file is
    bool SettingUp = false;     // the notifier's watches are being made
    bool TimerRunning = false;  // the quiet period runs
    // leQuiet: changes came after the timer was armed, and neither the
    // quiet period since the last of them nor MaxWait is over.
    bool Early = false;
    // leChange: when the change was seen; the burst and its quiet period
    // count from there.
    std::chrono::steady_clock::time_point Seen = {};
};

enum TLifeAction : uint8_t {
    laMarkBurst,     // the burst begins at the event's time
    laNoteChange,    // the last change is at the event's time
    laArmTimer,      // the timer runs to the quiet period's end from the last change
    laStopTimer,
    laBeginCycle,    // the last cycle's records go
    laFlush,         // the notifier is asked for what it has queued; then leFlushed
    laCheckFile,     // the watched file is looked at
    laHandCycle,     // the places to look at go to the engine; then leScanned
    laTakeScan,      // the engine's outcome becomes the cycle's records
    laReport,        // the records are told, then the end; then leDispatched
    laDropChanges,   // the records go, untold
    laBindStored,    // a kept snapshot is for the first load asked for
    laCancelWork,    // the engine's work and the visits waiting are dropped
    laStartLoad,     // the whole tree to the engine; then leLoadBegun, later leLoaded
    laTakeLoad,      // the load's outcome becomes the file count
    laTellScanned,   // the snapshot is told to be whole
    laTakeOffline,   // the load's differences become the cycle's records
};

struct TLifeStep {
    TLife State;
    std::vector<TLifeAction> Actions;
};

TLifeStep StepLife(TLife State, const TLifeEvent& Event);
