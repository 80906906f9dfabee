#pragma once

// The one owner of the tree's state. A thread of its own scans, rescans,
// compares and edits the snapshot; the thread that made the engine hands it
// work and gets each result back whole, through its event loop, and never
// touches the snapshot while work is under way. Nothing of the caller runs
// inside that work, and the caller's event loop never waits for it, but for
// a rescan of a few small directories while nothing else runs: that is done
// in the caller's thread, where it costs less than the hand-over.

#include "watcher/records.h"
#include "watcher/scan.h"
#include "watcher/treestore.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct TDirtyPart {
    std::string Prefix;  // the directory's path with its trailing '/', as records begin
    bool Tree = false;   // everything below it, not only its own files
    // Only these entries of the directory (sorted), when not empty: each is
    // looked at alone, the directory is not listed.
    std::vector<std::string> Names = {};
    friend bool operator==(const TDirtyPart&, const TDirtyPart&) = default;
};

// The parts to look at, disjoint and in the order of their paths. `Dirs`,
// `Trees` and the directories of `Names` are relative to `Root` ("" is the
// root itself); a directory inside a tree looked at anyway is dropped, and
// so are names in a directory listed anyway.
std::vector<TDirtyPart> DirtyParts(std::string_view Root, const std::set<std::string>& Dirs,
                                   const std::set<std::string>& Trees,
                                   const std::map<std::string, std::set<std::string>>& Names = {});

// What the status call of one named entry gave: Error 0, or errno; -1
// where it was not made.
struct TNameLook {
    platform::FileInfo Info;
    int Error = -1;
};

// What one piece of work found.
struct TCycleOutcome {
    // Deleted and changed files, then new ones, each in the order of their
    // paths' bytes: the order a comparison of the whole lists gives.
    std::vector<TChangeRecord> Changes;
    int StoredCount = 0;  // files in the snapshot before
    int FreshCount = 0;   // and after
    std::vector<TUnreadableDir> Unreadable;
    // What was looked at: a directory's own files, or a whole tree.
    std::vector<TDirtyPart> Looked;

    // Whether `Dir` (a whole path with its trailing '/') was listed, so
    // that what was known of it before may be forgotten.
    bool WasLooked(std::string_view Dir) const;
};

class TSnapshotEngine {
public:
    // Called in the thread that made the engine, from its event loop.
    using TDone = std::function<void(TCycleOutcome&&)>;

    TSnapshotEngine();
    // Cancels what runs, drops what waits, and joins the thread: no Done
    // comes afterwards.
    ~TSnapshotEngine();
    TSnapshotEngine(const TSnapshotEngine&) = delete;
    TSnapshotEngine& operator=(const TSnapshotEngine&) = delete;

    // Replaces the snapshot by a scan of the whole tree; its Changes are
    // empty. What runs or waits is cancelled first.
    void Load(TScanSettings Settings, TDone Done);
    // The same, compared with `Stored` (a snapshot of the same tree kept
    // from before): the outcome's Changes are what differs, as a cycle's.
    void LoadComparing(TScanSettings Settings, TDirMap Stored, TDone Done);
    // Runs `Work` on the snapshot where it lives, after the work before it
    // and before the work after; Done (with an empty outcome) when it ran.
    using TVisit = std::function<void(const TTreeStore&)>;
    void Visit(TVisit Work, TDone Done);
    // Rescans `Parts` (with `Whole`, the whole tree), and what could not be
    // read at its last look, compares them with the snapshot and brings it
    // up to date. Runs after the work before it. Done comes through the
    // event loop either way.
    void Cycle(TScanSettings Settings, std::vector<TDirtyPart> Parts, bool Whole, TDone Done);
    // Looks at the named entries of `Parts` (parts with Names, as
    // DirtyParts gives them) while no other work waits, so that the next
    // cycle need not: that cycle takes them among its parts, and of each
    // name it is not given again uses what was found. The caller hands a
    // name in only once its events so far are in, and gives it again to the
    // cycle when an event comes for it afterwards. Never delays other work.
    void LookAhead(std::string Root, std::vector<TDirtyPart> Parts);
    // Cancels what runs and drops what waits, delivered or not.
    void Cancel();

    // Waits, without serving any event loop, until no work runs or waits.
    // The snapshot is then the caller's until it hands in new work.
    const TTreeStore& Store();

private:
    struct Job {
        bool Load = false;
        TScanSettings Settings;
        std::vector<TDirtyPart> Parts;
        bool Whole = false;
        TDone Done;
        std::shared_ptr<TDirMap> Stored;  // a load compares with it
        TVisit Visit;
    };
    struct TLifeline;

    void Run();
    bool RunLoad(const Job& job, TCycleOutcome& out);
    // The parts are looked at on `threads` threads; the store is edited in
    // this one alone, part after part in their order. Takes the job's parts.
    bool RunCycle(Job& job, TCycleOutcome& out, int threads);
    bool RunHere(Job& Job);
    void PostLocked(TDone Done, TCycleOutcome&& Outcome);
    void DropLocked();
    void DropAheadLocked();
    void DeliverOne();

    mutable std::mutex FLock;
    std::condition_variable FIdle;
    std::condition_variable FWork;  // a job waits, or the engine goes
    std::deque<Job> FJobs;
    bool FRunning = false;
    bool FStop = false;
    // Results waiting for the owner's event loop, one posted call each.
    std::deque<std::pair<TDone, TCycleOutcome>> FOutbox;
    // Counts cancellations: a result of work begun before one is dropped.
    uint64_t FEpoch = 0;
    std::atomic<bool> FCancel{false};
    std::shared_ptr<TLifeline> FLifeline;
    TTreeStore FStore;  // the thread's while it works
    // Where the last look failed: looked at again by every cycle. The
    // thread's, as the store.
    std::vector<TDirtyPart> FUnread;
    struct TAheadDir {
        std::vector<std::string> Names;  // sorted
        std::vector<TNameLook> Found;    // one each
        size_t FirstUnlooked = 0;        // none before it waits for a look
    };
    // Names handed in to be looked at ahead, not yet the thread's, and
    // the root they are below.
    std::vector<TDirtyPart> FIncoming;
    std::string FIncomingRoot;
    // Names handed in that no cycle took yet: no cycle runs in the caller's
    // thread then, the thread's look-ahead being its own.
    bool FAheadPending = false;
    // Other work was handed in: a look-ahead under way stops.
    std::atomic<bool> FYield{false};
    // By directory prefix, what was looked at ahead, below FAheadRoot; the
    // thread's.
    std::map<std::string, TAheadDir, std::less<>> FAhead;
    std::string FAheadRoot;
    // Looks at what came in and was not looked at yet, until other work comes.
    void RunAhead();
    // What came in, joined to FAhead: a name given again is to be looked at again.
    void TakeIncoming();
    void WithLookedAhead(std::vector<TDirtyPart>& Parts, std::map<std::string, std::vector<const TNameLook*>>& KnownBy);
    std::thread FThread;
};
