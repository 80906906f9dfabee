#include "watcher/vofilesnotifier.h"

#include "platform/files/filerecord.h"
#include "platform/files/shellnotifier.h"
#include "platform/runtime/exception.h"
#include "platform/runtime/exceptionreport.h"
#include "timer/vohitimer.h"
#include "watcher/changetracker.h"
#include "watcher/compare.h"
#include "watcher/engine.h"
#include "watcher/filewatch.h"
#include "watcher/ignorerules.h"
#include "watcher/paths.h"
#include "watcher/records.h"
#include "watcher/renames.h"
#include "watcher/scan.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QScopeGuard>
#include <QTimer>

#include <algorithm>
#include <utility>
#include <cstdio>
#include <cstring>

Q_LOGGING_CATEGORY(lcNotifier, "sentrel.watcher", QtWarningMsg)

namespace {
constexpr TNotifyFilters kWatchedChanges = NotifyFilterBit(nfFileNameChange) | NotifyFilterBit(nfWriteChange);

// A directory made empty (or moved in) is otherwise no news: its files are.
TNotifyFilters WatchedChanges(bool Dirs)
{
    return Dirs ? kWatchedChanges | NotifyFilterBit(nfDirNameChange) : kWatchedChanges;
}
}

TVoFilesNotifier::TVoFilesNotifier(QObject* AOwner) : TComponent(AOwner), FEngine(std::make_unique<TSnapshotEngine>())
{
    FFile = std::make_unique<TFileWatch>(
        this, kWatchedChanges, [this](TObject* Sender) { NotifierChanged(Sender); },
        [this](QObject*, const TNotice& Notice) { Notify(Notice); });
    RecreateNotifier();

    FHiTimer = new TVoHiTimer(this);
    FHiTimer->setEnabled(false);
    FHiTimer->setInterval(FRefreshFrequency);
    FHiTimer->setOnTimer([this](TObject* Sender) { TimerTick(Sender); });
    FHiTimer->setCallBackMode(cmThread);
    FHiTimer->setPriority(tpLower);

    FFullRescanTimer = new QTimer(this);
    FFullRescanTimer->setSingleShot(true);
    connect(FFullRescanTimer, &QTimer::timeout, this, [this] { FullRescanDue(); });
}

TVoFilesNotifier::~TVoFilesNotifier()
{
    // What the parts still call on their way out finds nothing to do.
    Step(leDestroy);
    // Stops the scan under way at once; none of its results comes later.
    FEngine.reset();
    // A handler that deleted this watcher still holds a record.
    if (FDispatchKeep)
        *FDispatchKeep = std::move(FChangeList);
    FChangeList.clear();
    delete FHiTimer;
    FHiTimer = nullptr;
    delete FShellNotifier;
    FShellNotifier = nullptr;
    FFile.reset();
}

void TVoFilesNotifier::NotifierChanged(TObject* Sender)
{
    if (Designing())
        return;
    // The quiet period counts from when the change was seen, not from when
    // word of it reached this thread.
    const auto now = std::chrono::steady_clock::now();
    auto seen = now;
    if (const auto* shell = qobject_cast<const TShellChangeNotifier*>(Sender)) {
        if (const auto at = shell->ChangeSeenAt(); at.time_since_epoch().count() != 0 && at < now)
            seen = at;
    }
    TLifeEvent changed = Facts(leChange);
    changed.Seen = seen;
    Step(changed);
}

void TVoFilesNotifier::ArmTimer()
{
    Trace("Notifier is approved");
    FHiTimer->setEnabled(false);
    int32_t wait = FRefreshFrequency;
    if (FMaxWait > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(FBurstStart - FLastChange).count() + FMaxWait;
        wait = static_cast<int32_t>(std::clamp<int64_t>(left, 1, FRefreshFrequency));
    }
    FHiTimer->setInterval(wait);
    FHiTimer->RestartFrom(FLastChange);
    Trace("TIMER STARTED!");
}

void TVoFilesNotifier::TimerTick(TObject*)
{
    if (Designing())
        return;
    // What the notifier read and has not told yet may move the end.
    const QPointer<TVoFilesNotifier> alive(this);
    FShellNotifier->TakeWaiting();
    if (!alive)
        return;
    // The changes of a burst move its end without touching the timer: a
    // tick before that end arms it again, for what is left.
    TLifeEvent tick = Facts(leQuiet);
    const bool quiet = tick.Seen - FLastChange >= std::chrono::milliseconds(FRefreshFrequency);
    const bool capped = FMaxWait > 0 && tick.Seen - FBurstStart >= std::chrono::milliseconds(FMaxWait);
    tick.Early = !quiet && !capped;
    if (!tick.Early)
        Trace("INTO TIMER!");
    Step(tick);
}

void TVoFilesNotifier::setOnHealthChanged(std::function<void()> Value)
{
    FOnHealthChanged = std::move(Value);
}

void TVoFilesNotifier::setReportDirs(bool Value)
{
    FReportDirs = Value;
    FShellNotifier->setNotifyFilters(WatchedChanges(Value));
}

void TVoFilesNotifier::RecreateNotifier()
{
    FLoadHeld.reset();
    delete FShellNotifier;
    FShellNotifier = new TShellChangeNotifier(this);
    FTracker = new TChangeTracker(FShellNotifier);
    // While a burst goes on, its names so far are looked at by the engine;
    // only when its cycles would look at the same tree.
    FTracker->setOnAhead([this](TChangeTracker::TAheadNames& Names) {
        if (FLife.Load != lsNone || !FFileToSpy.empty() || FPathToSpy.empty() ||
            FShellNotifier->Root() != FPathToSpy || FShellNotifier->WatchSubTree() != FWatchSubTree)
            return false;
        FEngine->LookAhead(FPathToSpy, DirtyParts(FPathToSpy, {}, {}, Names));
        return true;
    });
    FShellNotifier->setNotifyFilters(WatchedChanges(FReportDirs));
    FShellNotifier->setOnNotice([this](QObject*, const TNotice& Notice) { Notify(Notice); });
    FShellNotifier->setPollInterval(FPollInterval);
    FShellNotifier->setPollAll(FPollWholeTree);
    FShellNotifier->setOfferSetUpWalk(true);
    SetSkip();
    FShellNotifier->setOnHealthChanged([this] {
        const QPointer<TVoFilesNotifier> alive(this);
        if (FOnHealthChanged) {
            const auto handler = FOnHealthChanged;
            handler();
        }
        // The health first: the load's end tells it.
        if (alive)
            TellHeldLoad();
    });
    FShellNotifier->setOnSetUp([this] {
        Step(leSetUp);
        TellHeldLoad();
    });
    FShellNotifier->setOnChange([this](TObject* Sender) { NotifierChanged(Sender); });
    FShellNotifier->setWatchSubTree(FWatchSubTree);
}

// Excluded directories and the entries the file filter leaves out are
// neither watched nor polled: nothing there can start a cycle. The backend
// asks from its own thread, so it gets copies.
void TVoFilesNotifier::SetSkip()
{
    if (FExcludeSubPaths.empty() && !FFileFilter) {
        FShellNotifier->setSkip({});
        return;
    }
    // Rules from files change: what they leave out is watched all the same,
    // lest it go unseen once they take it in, and the files are watched.
    if (FIgnoreRules) {
        FShellNotifier->setSkip(
            [root = FPathToSpy, excludes = FExcludeSubPaths, rules = FIgnoreRules](const std::string& relative) {
                if (relative.ends_with('/') && IsExcludedPath(root, excludes, WithTrailingSlash(root) + relative))
                    return true;
                return rules->AlwaysIgnored(relative);
            });
        return;
    }
    FShellNotifier->setSkip(
        [root = FPathToSpy, excludes = FExcludeSubPaths, filter = FFileFilter](const std::string& relative) {
            if (relative.ends_with('/') &&
                IsExcludedPath(root, excludes, WithTrailingSlash(root) + relative))
                return true;
            return filter && !filter(relative);
        });
}

void TVoFilesNotifier::Trace(const char* Text)
{
    if (FShowDebug && FOnNotifyChange)
        FOnNotifyChange(this, Text, 0, 0, 0, neDebug);
}

void TVoFilesNotifier::setFileToSpy(const std::string& Value)
{
    if (Value == FFileToSpy)
        return;
    FShellNotifier->setRoot(DirectoryPart(Value));
    FFileToSpy = Value;
    if (Designing())
        return;
    Trace("Reload file information");
    FFile->Read(FFileToSpy);
}

void TVoFilesNotifier::setPathToSpy(const std::string& Value)
{
    if (Value == FPathToSpy)
        return;
    FPathToSpy = Value;
    Step(leReAim);
    RecreateNotifier();
    if (Value.empty()) {
        Step(leAimedAtNothing);
        return;
    }
    FShellNotifier->setRoot(Value);
    if (Designing())
        return;
    Trace("Path changed ! Reload internal list");
    if (FSpyMode == smPath)
        Reload();
}

void TVoFilesNotifier::setExcludeSubPaths(const std::string& Value)
{
    if (Value == FExcludeSubPaths)
        return;
    FExcludeSubPaths = Value;
    SetSkip();
    if (Designing() || !FWatchSubTree)
        return;
    Trace("Excluded Sub-Path changed ! Reload internal list");
    if (FSpyMode == smPath)
        Reload();
}

void TVoFilesNotifier::setContentCheck(TContentCheck Value)
{
    const bool reload = Value.Mode != FContentCheck.Mode || Value.MaxSize != FContentCheck.MaxSize;
    FContentCheck = std::move(Value);
    if (!reload || Designing())
        return;
    Trace("Content check changed. Reload internal list");
    if (FSpyMode == smPath)
        Reload();
}

void TVoFilesNotifier::setWatchSubTree(bool Value)
{
    if (Value == FWatchSubTree)
        return;
    FWatchSubTree = Value;
    if (Designing())
        return;
    FShellNotifier->setWatchSubTree(Value);
    Trace("Sub Tree changed. Reload internal list");
    if (FSpyMode == smPath)
        Reload();
}

void TVoFilesNotifier::setRefreshFrequency(int32_t Value)
{
    if (Value == FRefreshFrequency)
        return;
    FRefreshFrequency = Value;
    FHiTimer->setInterval(Value);
}

void TVoFilesNotifier::setFileFilter(TFileFilter Value)
{
    // Functions cannot be compared: every assignment reloads.
    FFileFilter = std::move(Value);
    SetSkip();
    if (Designing())
        return;
    Trace("File filter changed ! Reload internal list");
    if (FSpyMode == smPath && !FPathToSpy.empty())
        Reload();
}

void TVoFilesNotifier::setIgnoreRules(std::shared_ptr<TIgnoreRules> Value)
{
    if (Value == FIgnoreRules)
        return;
    FIgnoreRules = std::move(Value);
    SetSkip();
    if (Designing())
        return;
    if (FSpyMode == smPath && !FPathToSpy.empty())
        Reload();
}

void TVoFilesNotifier::setPollInterval(int32_t Value)
{
    if (Value == FPollInterval)
        return;
    FPollInterval = Value;
    FShellNotifier->setPollInterval(Value);
}

void TVoFilesNotifier::setPollWholeTree(bool Value)
{
    if (Value == FPollWholeTree)
        return;
    FPollWholeTree = Value;
    FShellNotifier->setPollAll(Value);
}

void TVoFilesNotifier::setFullRescanInterval(int32_t Value)
{
    Value = std::max(0, Value);
    if (Value == FFullRescanInterval)
        return;
    FFullRescanInterval = Value;
    FFullRescanTimer->stop();
    // Counted from the last whole look, once there was one.
    if (Value > 0 && FSpyMode == smPath && FLastFullScan != std::chrono::steady_clock::time_point{}) {
        const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 FLastFullScan);
        FFullRescanTimer->start(std::max<int64_t>(0, Value - since.count()));
    }
}

// The safety net: a quiet tree is looked at whole now and then.
void TVoFilesNotifier::FullRescanDue()
{
    if (Designing() || FSpyMode != smPath)
        return;
    Step(leFullRescanDue);
}

void TVoFilesNotifier::WholeTreeScanned()
{
    FLastFullScan = std::chrono::steady_clock::now();
    FFullRescanTimer->stop();
    if (FFullRescanInterval > 0)
        FFullRescanTimer->start(FFullRescanInterval);
}

void TVoFilesNotifier::setSpyMode(uint8_t Value)
{
    const auto mode = static_cast<TVoNotifierSpyMode>(Value);
    if (mode == FSpyMode)
        return;
    FSpyMode = mode;
    if (Designing())
        return;
    Trace("Spy mode changed ! reload internal list");
    if (FSpyMode == smPath)
        Reload();
    else if (FSpyMode == smFile)
        FFile->Read(FFileToSpy);
}

TLifeEvent TVoFilesNotifier::Facts(TLifeEventKind Kind) const
{
    TLifeEvent event;
    event.Kind = Kind;
    event.PathMode = FSpyMode == smPath;
    event.FileMode = FSpyMode == smFile;
    // A set-up offered to the load's walk is no set-up to wait for.
    event.SettingUp = FShellNotifier && FShellNotifier->SettingUp() && !FShellNotifier->SetUpWalkOffered();
    event.TimerRunning = FHiTimer && FHiTimer->Enabled();
    event.Seen = std::chrono::steady_clock::now();
    return event;
}

void TVoFilesNotifier::Step(const TLifeEvent& Event, TCycleOutcome* Outcome)
{
    const TCycleStage before = FLife.Cycle;
    TLifeStep step = StepLife(FLife, Event);
    FLife = step.State;
    if (step.Actions.empty())
        return;
    // A handler may delete this watcher: nothing of it is touched after.
    const QPointer<TVoFilesNotifier> alive(this);
    try {
        for (const TLifeAction action : step.Actions) {
            Perform(action, Event, Outcome);
            if (!alive)
                return;
        }
    } catch (...) {
        // A raising handler ends the cycle this step moved all the same:
        // one left under way would silence the watcher for good. A scan's
        // answer still comes and ends its cycle.
        const TLife& moved = step.State;
        if (alive && moved.Cycle != before && LifeBusy(moved) && moved.Cycle != cyScanning &&
            FLife.Cycle == moved.Cycle && FLife.CycleNumber == moved.CycleNumber)
            Step(leDispatched);
        throw;
    }
}

void TVoFilesNotifier::Perform(TLifeAction Action, const TLifeEvent& Event, TCycleOutcome* Outcome)
{
    switch (Action) {
    case laMarkBurst:
        FBurstStart = Event.Seen;
        return;
    case laNoteChange:
        FLastChange = std::max(FLastChange, Event.Seen);
        return;
    case laArmTimer:
        ArmTimer();
        return;
    case laStopTimer:
        FHiTimer->setEnabled(false);
        return;
    case laBeginCycle:
        Trace(".....clearing list");
        FChangeList.clear();
        return;
    case laFlush:
        Trace(".....reloading external list");
        // Whatever changed before the cycle began is this cycle's to find,
        // as a whole scan would: what the system has queued is taken in
        // first. The answer comes from the event loop.
        FShellNotifier->Flush(std::chrono::seconds(2), [this, number = FLife.CycleNumber](bool flushed) {
            TLifeEvent answer = Facts(leFlushed);
            answer.Cycle = number;
            answer.Flushed = flushed;
            Step(answer);
        });
        return;
    case laCheckFile:
        FFile->Check(FFileToSpy, FChangeList);
        return;
    case laHandCycle:
        HandCycle(Event.Flushed);
        return;
    case laTakeScan:
        TakeScan(*Outcome);
        return;
    case laReport:
        if (!Report())
            return;
        if (!FCycleNowWaits.empty())
            AnswerCycleNow();
        Step(leDispatched);
        return;
    case laDropChanges:
        FChangeList.clear();
        return;
    case laBindStored:
        BindStored();
        return;
    case laCancelWork:
        FLoadHeld.reset();
        FEngine->Cancel();
        DropVisits();
        return;
    case laStartLoad:
        StartLoad();
        return;
    case laTakeLoad:
        FFileCount = Outcome->FreshCount;
        SayUnreadable(*Outcome);
        return;
    case laTellScanned:
        if (FOnScanned) {
            const TVoScanned handler = FOnScanned;
            handler(this, FFileCount);
        }
        return;
    case laTakeOffline:
        ReportAsNew(Outcome->Changes, WithTrailingSlash(FPathToSpy), std::exchange(FStoredAsNew, {}));
        TakeChanges(std::move(Outcome->Changes));
        return;
    }
}

void TVoFilesNotifier::CycleNow(std::function<void()> Done)
{
    // The next cycle to begin, whether one runs now or not; an offline
    // report keeps its number, and the cycle asked for follows it.
    FCycleNowWaits.emplace_back(FLife.CycleNumber + 1, std::move(Done));
    Step(leCycleNow);
}

// From the event loop: an answer may start what ends this cycle.
void TVoFilesNotifier::AnswerCycleNow()
{
    const uint64_t ended = FLife.CycleNumber;
    if (FLife.Cycle == cyAborted || FLife.Cycle == cyOffline)
        return;
    std::vector<std::function<void()>> due;
    std::erase_if(FCycleNowWaits, [&](auto& wait) {
        if (wait.first > ended)
            return false;
        due.push_back(std::move(wait.second));
        return true;
    });
    for (auto& done : due)
        QTimer::singleShot(0, this, std::move(done));
}

// A kept snapshot is of the tree named when the path was first given: a
// re-aim before its load began would compare another tree with it.
void TVoFilesNotifier::BindStored()
{
    if (FStored && !FPathToSpy.empty() && std::exchange(FStoredBound, true))
        FStored.reset();
}

void TVoFilesNotifier::StartLoad()
{
    // The scan sees everything that happened before it; what comes later is
    // the next cycle's, compared with the whole scan.
    FTracker->Take();
    WholeTreeScanned();
    FLoadHeld.reset();
    auto done = [this](TCycleOutcome&& outcome) { LoadDone(std::move(outcome)); };
    DropVisits();
    TLifeEvent begun = Facts(leLoadBegun);
    begun.Offline = FStored && !FPathToSpy.empty();
    Step(begun);
    // The scan sets the watches as it reaches each directory when the
    // notifier offers that: the tree is walked once.
    TScanSettings settings = ScanSettings();
    settings.SetUp = FShellNotifier->TakeSetUpWalk();
    if (begun.Offline) {
        FEngine->LoadComparing(std::move(settings), std::move(*FStored), std::move(done));
        FStored.reset();
        return;
    }
    FEngine->Load(std::move(settings), std::move(done));
}

void TVoFilesNotifier::LoadDone(TCycleOutcome&& Outcome)
{
    if (FShellNotifier->SettingUp()) {
        FLoadHeld = std::make_unique<TCycleOutcome>(std::move(Outcome));
        return;
    }
    Step(Facts(leLoaded), &Outcome);
}

// The set-up ended, or the notifier stopped (failed, its root gone).
void TVoFilesNotifier::TellHeldLoad()
{
    if (!FLoadHeld || FShellNotifier->SettingUp())
        return;
    const std::unique_ptr<TCycleOutcome> outcome = std::move(FLoadHeld);
    Step(Facts(leLoaded), outcome.get());
}

void TVoFilesNotifier::setStoredSnapshot(TDirMap Value, std::set<std::string> ReportedAsNew)
{
    FStored = std::make_unique<TDirMap>(std::move(Value));
    FStoredAsNew = std::move(ReportedAsNew);
    FStoredBound = false;
}

void TVoFilesNotifier::VisitSnapshot(std::function<void(const TTreeStore&)> Work, std::function<void(bool)> Done)
{
    const uint64_t number = ++FVisitNumber;
    FVisits.emplace(number, std::move(Done));
    FEngine->Visit(std::move(Work), [this, number](TCycleOutcome&&) {
        auto visit = FVisits.extract(number);
        if (!visit.empty() && visit.mapped())
            visit.mapped()(true);
    });
}

// Called where the engine's work is cancelled. Told from the event loop, as
// a visit that ran would be: the owner may hand in new work from there.
void TVoFilesNotifier::DropVisits()
{
    for (auto& [number, done] : std::exchange(FVisits, {}))
        if (done)
            QTimer::singleShot(0, this, [done = std::move(done)] { done(false); });
}

const TDirMap& TVoFilesNotifier::SnapshotDirs()
{
    if (FLife.Load == lsAwaitingSetUp) {
        FShellNotifier->WaitSetUp();
        Step(leSetUp);
    }
    return FEngine->Store().Dirs();
}

TScanSettings TVoFilesNotifier::ScanSettings() const
{
    return TScanSettings{FPathToSpy,   FExcludeSubPaths, FWatchSubTree, FFileFilter,
                         FIgnoreRules, FContentCheck,    FReportDirs};
}

// Once per directory, until it can be read again; of the directories not
// looked at nothing new is known.
void TVoFilesNotifier::SayUnreadable(const TCycleOutcome& Outcome)
{
    std::set<std::string> now;
    for (const TUnreadableDir& dir : Outcome.Unreadable) {
        now.insert(dir.Path);
        if (!FUnreadableSaid.insert(dir.Path).second)
            continue;
        const std::string shown = dir.Path.size() > 1 ? dir.Path.substr(0, dir.Path.size() - 1) : dir.Path;
        Notify({TNotice::nkUnreadable, shown, dir.Error,
                "cannot read " + shown + ": " + std::strerror(dir.Error) + "; its files are kept as they were"});
    }
    std::erase_if(FUnreadableSaid,
                  [&](const std::string& path) { return Outcome.WasLooked(path) && !now.contains(path); });
}

void TVoFilesNotifier::Notify(const TNotice& Notice)
{
    RaiseNotice(FOnNotice, this, Notice);
}

// Rescans where the notifier saw changes, or the whole tree when it cannot
// say where (events lost, polled directories, the root gone or back, new
// settings), it watches another root, or the last whole look is too old.
// Why a cycle must look at the whole tree; empty when the places the
// notifier saw are enough.
std::string TVoFilesNotifier::WholeRescanReason(bool Flushed, const TDirtySet& Dirty) const
{
    if (!Flushed)
        return "the queued changes were not all in";
    if (Dirty.RescanAll)
        return Dirty.Why;
    if (!FShellNotifier->Watching())
        return "nothing is watched";
    if (FShellNotifier->Root() != FPathToSpy || FShellNotifier->WatchSubTree() != FWatchSubTree)
        return "the watch does not match the settings";
    if (Dirty.Trees.contains(std::string()))
        return "the watched directory itself changed";
    if (FFullRescanInterval > 0 &&
        std::chrono::steady_clock::now() - FLastFullScan >= std::chrono::milliseconds(FFullRescanInterval))
        return "the last look at the whole tree is " + std::to_string(FFullRescanInterval) + " ms old";
    return {};
}

void TVoFilesNotifier::HandCycle(bool Flushed)
{
    TDirtySet dirty = FTracker->Take();
    const std::string why = WholeRescanReason(Flushed, dirty);
    const bool whole = !why.empty();
    FLastCyclePartial = !whole;
    if (whole) {
        WholeTreeScanned();
        if (FShowDebug && FOnNotifyChange)
            Trace((".....whole tree: " + why).c_str());
    }
    const uint64_t number = FLife.CycleNumber;
    std::vector<TDirtyPart> parts;
    if (!whole)
        parts = DirtyParts(FPathToSpy, dirty.Dirs, dirty.Trees, dirty.Names);
    FEngine->Cycle(ScanSettings(), std::move(parts), whole, [this, number](TCycleOutcome&& outcome) {
        // Runs from the event loop: a handler's exception goes to the
        // reporter, and the watcher is left working.
        TLifeEvent scanned = Facts(leScanned);
        scanned.Cycle = number;
        try {
            Step(scanned, &outcome);
        } catch (...) {
            platform::HandleException(this, std::current_exception());
        }
    });
}

void TVoFilesNotifier::TakeScan(TCycleOutcome& Outcome)
{
    FFileCount = Outcome.FreshCount;
    SayUnreadable(Outcome);
    if (FShowDebug && FOnNotifyChange) {
        char text[96];
        std::snprintf(text, sizeof text, ".....Now internal list have %d external have %d", Outcome.StoredCount,
                      Outcome.FreshCount);
        Trace(text);
    }
    Trace(".....scanning lists for differences");
    Trace("..........scanning internal list");
    Trace("..........scanning external list");
    Trace(".....lists scanned !");
    TakeChanges(std::move(Outcome.Changes));
}

// A comparison's records become the cycle's, renames paired when asked.
void TVoFilesNotifier::TakeChanges(std::vector<TChangeRecord>&& Changes)
{
    const auto bornBy = [this](const TChangeRecord& Deleted, const TChangeRecord& Added) {
        return BornBy(FPathToSpy, Deleted, Added);
    };
    FChangeList = FPairRenames ? ::PairRenames(std::move(Changes), bornBy) : std::move(Changes);
}

// The cycle's records to the handler, and its end told. False when a
// handler deleted this watcher.
bool TVoFilesNotifier::Report()
{
    const QPointer<TVoFilesNotifier> alive(this);
    if (FBeforeReport && !FChangeList.empty()) {
        const TVoBeforeReport handler = FBeforeReport;
        handler(this, FChangeList);
        if (!alive)
            return false;
    }
    if (!Dispatch())
        return false;
    Trace("EXIT TIMER!");
    if (!alive)
        return false;
    if (FOnCycleEnd) {
        const TVoCycleEnd handler = FOnCycleEnd;
        handler(this, static_cast<int>(FChangeList.size()));
    }
    return alive;
}

bool TVoFilesNotifier::Dispatch()
{
    if (FChangeList.empty())
        return true;
    const QPointer<TVoFilesNotifier> alive(this);
    Trace("!START!");
    bool seen[neRenamed + 1] = {};
    // The records are handed as they are, not copied: a handler may run a
    // nested event loop, but no cycle edits the list while it is
    // dispatched, and one that deletes this watcher leaves them here.
    std::vector<TChangeRecord> kept;
    std::vector<TChangeRecord>* const outer = std::exchange(FDispatchKeep, &kept);
    const auto restore = qScopeGuard([this, &alive, outer] {
        if (alive)
            FDispatchKeep = outer;
    });
    const size_t count = FChangeList.size();
    for (size_t i = 0; alive && i < count; ++i) {
        if (!FOnNotifyChange)
            continue;
        const TChangeRecord& record = FChangeList[i];
        if (!seen[record.Reason]) {
            // Copied too: a handler may assign a new OnNotifyChange.
            const TVoNotifyChange handler = FOnNotifyChange;
            FDispatching = &record;
            const auto over = qScopeGuard([this, &alive] {
                if (alive)
                    FDispatching = nullptr;
            });
            handler(this, record.Path, record.Values.Size, record.Values.Attr, record.Values.Time, record.Reason);
            if (!alive)
                return false;
        }
        seen[record.Reason] = FCallOnceByGroup;
    }
    if (!alive)
        return false;
    Trace("!STOP!");
    return alive;
}
