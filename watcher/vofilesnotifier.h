#pragma once

// TVoFilesNotifier: watches a directory tree (or one file), and after each
// quiet period rescans, compares with its snapshot and reports every file
// that appeared, disappeared or changed through OnNotifyChange.

#include "platform/files/shellnotifier.h"
#include "platform/runtime/component.h"
#include "watcher/lifecycle.h"
#include "watcher/records.h"
#include "watcher/scan.h"
#include "watcher/treestore.h"

class QTimer;
class TChangeTracker;
struct TDirtySet;
class TFileWatch;
class TSnapshotEngine;
struct TCycleOutcome;
class TVoHiTimer;

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

enum TVoNotifierSpyMode : uint8_t { smNone, smPath, smFile };

// aFileName is the file's path (the file system's bytes) or, for neDebug,
// the trace text.
using TVoNotifyChange = std::function<void(TObject* aSender, const std::string& aFileName, int32_t aSize,
                                           int32_t anAttr, int32_t aFiletime, TVoNotifierExplain aReason)>;

// Called once at the end of every change cycle, after its events, with the
// number of changes the cycle found (reported or held back by CallOnceByGroup).
using TVoCycleEnd = std::function<void(TObject* aSender, int aChanges)>;

// Called with a cycle's records before the first of them is reported, so
// that what they imply can be made durable first.
class TVoFilesNotifier;
using TVoBeforeReport = std::function<void(TVoFilesNotifier* aSender, const std::vector<TChangeRecord>& Changes)>;

// Called when a scan of the whole tree (a reload) has become the snapshot,
// with the number of files it holds: from then on every change is reported.
using TVoScanned = std::function<void(TObject* aSender, int aFiles)>;

class TVoFilesNotifier : public TComponent {
    Q_OBJECT
    Q_PROPERTY(std::string FileToSpy READ FileToSpy WRITE setFileToSpy)
    Q_PROPERTY(std::string PathToSpy READ PathToSpy WRITE setPathToSpy)
    Q_PROPERTY(std::string ExcludeSubPaths READ ExcludeSubPaths WRITE setExcludeSubPaths)
    Q_PROPERTY(bool WatchSubTree READ WatchSubTree WRITE setWatchSubTree)
    Q_PROPERTY(int RefreshFrequency READ RefreshFrequency WRITE setRefreshFrequency)
    Q_PROPERTY(uint8_t SpyMode READ SpyMode WRITE setSpyMode)
    Q_PROPERTY(bool ShowDebug READ ShowDebug WRITE setShowDebug)
    Q_PROPERTY(bool CallOnceByGroup READ CallOnceByGroup WRITE setCallOnceByGroup)
    Q_PROPERTY(int PollInterval READ PollInterval WRITE setPollInterval)
    Q_PROPERTY(bool PollWholeTree READ PollWholeTree WRITE setPollWholeTree)
    Q_PROPERTY(int FullRescanInterval READ FullRescanInterval WRITE setFullRescanInterval)
    Q_PROPERTY(int MaxWait READ MaxWait WRITE setMaxWait)
    Q_PROPERTY(bool PairRenames READ PairRenames WRITE setPairRenames)
    Q_PROPERTY(bool ReportDirs READ ReportDirs WRITE setReportDirs)
    Q_PROPERTY(TVoNotifyChange OnNotifyChange READ OnNotifyChange WRITE setOnNotifyChange)

public:
    explicit TVoFilesNotifier(QObject* AOwner = nullptr);
    ~TVoFilesNotifier() override;

    const std::string& FileToSpy() const { return FFileToSpy; }
    void setFileToSpy(const std::string& Value);
    const std::string& PathToSpy() const { return FPathToSpy; }
    void setPathToSpy(const std::string& Value);
    const std::string& ExcludeSubPaths() const { return FExcludeSubPaths; }
    void setExcludeSubPaths(const std::string& Value);
    bool WatchSubTree() const { return FWatchSubTree; }
    void setWatchSubTree(bool Value);
    int32_t RefreshFrequency() const { return FRefreshFrequency; }
    void setRefreshFrequency(int32_t Value);
    TVoNotifierSpyMode SpyMode() const { return FSpyMode; }
    void setSpyMode(uint8_t Value);
    bool ShowDebug() const { return FShowDebug; }
    void setShowDebug(bool Value) { FShowDebug = Value; }
    bool CallOnceByGroup() const { return FCallOnceByGroup; }
    void setCallOnceByGroup(bool Value) { FCallOnceByGroup = Value; }
    // Directories inotify cannot serve (network and user-space file systems,
    // those past the watch limit) are rescanned this often, in ms; a
    // difference counts as a change.
    int32_t PollInterval() const { return FPollInterval; }
    void setPollInterval(int32_t Value);
    // The whole tree polled, nothing watched.
    bool PollWholeTree() const { return FPollWholeTree; }
    void setPollWholeTree(bool Value);
    // A cycle looks only where changes were seen, unless the last look at
    // the whole tree is older than this (ms; 0: only when the notifier
    // cannot say where). A change inotify never sees (a write through a
    // hard link from outside the tree) is found that late at most: a quiet
    // tree is looked at this often too.
    int32_t FullRescanInterval() const { return FFullRescanInterval; }
    void setFullRescanInterval(int32_t Value);
    // Which files the snapshot holds (see TFileFilter); those it leaves out
    // are never reported. Empty: all of them.
    const TFileFilter& FileFilter() const { return FFileFilter; }
    void setFileFilter(TFileFilter Value);
    // The rules of the file filter read from ignore files in the tree (see
    // TScanSettings); null: none. Set before the filter.
    const std::shared_ptr<TIgnoreRules>& IgnoreRules() const { return FIgnoreRules; }
    void setIgnoreRules(std::shared_ptr<TIgnoreRules> Value);
    // The longest time, in ms, from the first change of a burst to its cycle,
    // however long the changes go on; 0: none, the quiet period alone decides.
    int32_t MaxWait() const { return FMaxWait; }
    void setMaxWait(int32_t Value) { FMaxWait = Value; }
    // A deleted file and a new one that are the same file (device and
    // inode) are reported as one rename, neRenamed with the new path (the
    // old one in the record's From), followed by a change when its size or
    // time differ. Off: a deletion and a new file, as always.
    bool PairRenames() const { return FPairRenames; }
    void setPairRenames(bool Value) { FPairRenames = Value; }
    // Whether a file whose record changed but not its size is read, and
    // no change when its bytes are the same (see TContentCheck). Another
    // mode or largest size loads the tree again, so that its files have
    // their hashes before any change.
    const TContentCheck& ContentCheck() const { return FContentCheck; }
    void setContentCheck(TContentCheck Value);
    // Directories that appear or go are records too (attribute faDirectory,
    // the path without a trailing '/'); a moved one pairs as a file does.
    bool ReportDirs() const { return FReportDirs; }
    void setReportDirs(bool Value);
    const TVoNotifyChange& OnNotifyChange() const { return FOnNotifyChange; }
    void setOnNotifyChange(TVoNotifyChange Value) { FOnNotifyChange = std::move(Value); }
    const TVoCycleEnd& OnCycleEnd() const { return FOnCycleEnd; }
    void setOnCycleEnd(TVoCycleEnd Value) { FOnCycleEnd = std::move(Value); }
    const TVoBeforeReport& BeforeReport() const { return FBeforeReport; }
    void setBeforeReport(TVoBeforeReport Value) { FBeforeReport = std::move(Value); }
    // What the user is told of the tree: its directories polled and why, the
    // watch ended, the root gone, a directory that cannot be read. Nobody
    // taking them: the debug log.
    const TNoticeEvent& OnNotice() const { return FOnNotice; }
    void setOnNotice(TNoticeEvent Value) { FOnNotice = std::move(Value); }
    const TVoScanned& OnScanned() const { return FOnScanned; }
    void setOnScanned(TVoScanned Value) { FOnScanned = std::move(Value); }

    // The last cycle's change records, in the order they were reported.
    const std::vector<TChangeRecord>& ChangeList() const { return FChangeList; }
    // The record whose OnNotifyChange call is running, for what the event's
    // parameters cannot carry (the whole size); null outside those calls.
    const TChangeRecord* Dispatching() const { return FDispatching; }
    // The stored snapshot as it is kept, by directory; valid until new work
    // is handed in (a cycle, a reload). Waits (without serving the event
    // loop) for the watches' set-up and the scan or cycle under way.
    const TDirMap& SnapshotDirs();
    // A snapshot of this tree kept from before the start (see statefile.h):
    // the first scan of the tree is compared with it, and what differs is
    // reported as a cycle, Offline() while its events are dispatched. Set
    // before the path; used by the load the path asks for, dropped by a
    // re-aim before that load began. `ReportedAsNew`: files (relative to
    // the root) whose difference is told as new rather than changed.
    void setStoredSnapshot(TDirMap Value, std::set<std::string> ReportedAsNew = {});
    // The cycle being reported tells what changed before the watch began.
    bool Offline() const { return FLife.Cycle == cyOffline; }
    // Runs `Work` on the snapshot where it lives, once the work handed in
    // before is done (a cycle's changes reported or not), then `Done(true)`
    // from the event loop. A reload that comes first drops it: `Work` may
    // or may not have run, and `Done(false)` comes from the event loop. The
    // event loop never waits for it.
    void VisitSnapshot(std::function<void(const TTreeStore&)> Work, std::function<void(bool Ran)> Done);
    // A cycle now, on what changed so far, without waiting for the quiet
    // period: `Done` comes from the event loop once a cycle that began
    // after this call (its flush took in every change the system had queued
    // by then) has told its records and its end. One under way is let
    // finish first; during the first load, the cycle follows it. Never
    // called once the watcher is gone.
    void CycleNow(std::function<void()> Done);
    // Files in the snapshot as the last finished scan or cycle left it.
    int FileCount() const { return FFileCount; }
    // A change cycle runs: from the quiet period's end until its events
    // are dispatched.
    bool Busy() const { return LifeBusy(FLife); }
    // A scan or cycle is under way or waits to be delivered.
    bool Working() const { return LifeWorking(FLife); }
    // Changes were seen and their cycle has not ended: the quiet period
    // runs, or the cycle does.
    bool Pending() const { return Busy() || FLife.BurstOpen || FStored || FLife.Load == lsLoadingOffline; }
    TShellChangeNotifier* ShellNotifier() const { return FShellNotifier; }
    // How changes are seen now, and a call whenever that may have changed.
    TShellChangeNotifier::THealth Health() const { return FShellNotifier->Health(); }
    void setOnHealthChanged(std::function<void()> Value);
    TChangeTracker* Tracker() const { return FTracker; }
    TVoHiTimer* HiTimer() const { return FHiTimer; }

private:
    friend struct TVoFilesNotifierTestAccess;

    void NotifierChanged(TObject* Sender);
    void TimerTick(TObject* Sender);
    void RecreateNotifier();
    void Trace(const char* Text);
    // The state's one way to change: the step, then its actions in order.
    // Every event is stepped with the facts of the moment; `Outcome` is
    // the engine's, for the events that deliver one.
    TLifeEvent Facts(TLifeEventKind Kind) const;
    void Step(TLifeEventKind Kind) { Step(Facts(Kind)); }
    void Step(const TLifeEvent& Event, TCycleOutcome* Outcome = nullptr);
    void Perform(TLifeAction Action, const TLifeEvent& Event, TCycleOutcome* Outcome);
    void ChangeCycle() { Step(leCycle); }
    void Reload() { Step(leReload); }
    void ArmTimer();
    void StartLoad();
    void LoadDone(TCycleOutcome&& Outcome);
    void TellHeldLoad();
    void BindStored();
    TScanSettings ScanSettings() const;
    void SayUnreadable(const TCycleOutcome& Outcome);
    void Notify(const TNotice& Notice);
    std::string WholeRescanReason(bool Flushed, const TDirtySet& Dirty) const;
    void HandCycle(bool Flushed);
    void TakeScan(TCycleOutcome& Outcome);
    void TakeChanges(std::vector<TChangeRecord>&& Changes);
    bool Report();
    void WholeTreeScanned();
    void FullRescanDue();
    void SetSkip();
    bool Dispatch();
    void DropVisits();

    TShellChangeNotifier* FShellNotifier = nullptr;
    // Where the notifier saw changes, and the root's absence; lives and
    // goes with the notifier.
    TChangeTracker* FTracker = nullptr;
    TVoNotifierSpyMode FSpyMode = smNone;
    std::string FPathToSpy;
    std::string FExcludeSubPaths;
    bool FWatchSubTree = false;
    std::vector<TChangeRecord> FChangeList;
    std::string FFileToSpy;
    // File mode's look at FFileToSpy.
    std::unique_ptr<TFileWatch> FFile;
    TVoHiTimer* FHiTimer = nullptr;
    int32_t FRefreshFrequency = 15000;
    bool FShowDebug = false;
    TVoNotifyChange FOnNotifyChange;
    const TChangeRecord* FDispatching = nullptr;
    // Where the records go if this watcher is deleted while they are
    // dispatched: the handler's call still refers to one.
    std::vector<TChangeRecord>* FDispatchKeep = nullptr;
    TVoCycleEnd FOnCycleEnd;
    TVoBeforeReport FBeforeReport;
    TNoticeEvent FOnNotice;
    TVoScanned FOnScanned;
    bool FCallOnceByGroup = false;
    int32_t FPollInterval = 2000;
    bool FPollWholeTree = false;
    int32_t FFullRescanInterval = 600'000;
    // When the last look at the whole tree began.
    std::chrono::steady_clock::time_point FLastFullScan;
    QTimer* FFullRescanTimer = nullptr;
    // The last cycle looked only where changes were seen.
    bool FLastCyclePartial = false;
    TFileFilter FFileFilter;
    std::shared_ptr<TIgnoreRules> FIgnoreRules;
    int32_t FMaxWait = 0;
    bool FPairRenames = false;
    TContentCheck FContentCheck;
    bool FReportDirs = false;
    // Owns the snapshot; scans and cycles run there.
    std::unique_ptr<TSnapshotEngine> FEngine;
    // The snapshot kept from before, until a load takes it.
    std::unique_ptr<TDirMap> FStored;
    std::set<std::string> FStoredAsNew;
    bool FStoredBound = false;  // a load with a path has been asked for it
    // A load whose walk set the watches, done before the notifier told the
    // set-up's end: told after it, so that what the set-up says (polled
    // directories) comes before the tree is said to be watched.
    std::unique_ptr<TCycleOutcome> FLoadHeld;
    int FFileCount = 0;
    TLife FLife;
    // When the burst the timer waits for began, on the monotonic clock; its
    // cycle comes FMaxWait after that at the latest.
    std::chrono::steady_clock::time_point FBurstStart;
    // When the burst's last change was seen: its quiet period ends a
    // RefreshFrequency later.
    std::chrono::steady_clock::time_point FLastChange;
    std::function<void()> FOnHealthChanged;
    // The visits handed to the engine and not yet done, by number: a drop
    // of the engine's work tells their owners.
    std::map<uint64_t, std::function<void(bool)>> FVisits;
    uint64_t FVisitNumber = 0;
    // CycleNow's callers, by the number of the cycle whose end answers them.
    std::vector<std::pair<uint64_t, std::function<void()>>> FCycleNowWaits;
    void AnswerCycleNow();
    // Directories the user was told cannot be read, until they can again.
    std::set<std::string> FUnreadableSaid;
};
