#include "watcher/vofilesnotifier.h"

#include "platform/files/filerecord.h"
#include "platform/files/shellnotifier.h"
#include "platform/runtime/exception.h"
#include "platform/runtime/exceptionreport.h"
#include "timer/vohitimer.h"
#include "watcher/compare.h"
#include "watcher/partialcycle.h"
#include "watcher/pump.h"
#include "watcher/records.h"
#include "watcher/scan.h"

#include <QLoggingCategory>
#include <QScopeGuard>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>

Q_LOGGING_CATEGORY(lcNotifier, "sentrel.watcher", QtWarningMsg)

namespace {
constexpr TNotifyFilters kWatchedChanges = NotifyFilterBit(nfFileNameChange) | NotifyFilterBit(nfWriteChange);
}

TVoFilesNotifier::TVoFilesNotifier(QObject* AOwner) : TComponent(AOwner)
{
    FShellNotifier = new TShellChangeNotifier(this);
    FShellNotifier->setNotifyFilters(kWatchedChanges);
    FShellNotifier->setRoot({});
    FShellNotifier->setOnChange([this](TObject* Sender) { NotifierChanged(Sender); });
    FShellNotifier->setWatchSubTree(false);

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
    FInternalList.Clear();
    FExternalList.Clear();
    FChangeList.clear();
    delete FHiTimer;
    FHiTimer = nullptr;
    delete FShellNotifier;
    FShellNotifier = nullptr;
}

void TVoFilesNotifier::NotifierChanged(TObject*)
{
    if (Designing())
        return;
    // A change made while a cycle runs opens the next burst already.
    const auto now = std::chrono::steady_clock::now();
    if (!FBurstOpen) {
        FBurstOpen = true;
        FBurstStart = now;
    }
    if (FBusy) {
        FChangedDuringCycle = true;
        return;
    }
    Trace("Notifier is approved");
    FHiTimer->setEnabled(false);
    int32_t wait = FRefreshFrequency;
    if (FMaxWait > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(FBurstStart - now).count() + FMaxWait;
        wait = static_cast<int32_t>(std::clamp<int64_t>(left, 1, FRefreshFrequency));
    }
    FHiTimer->setInterval(wait);
    FHiTimer->setEnabled(true);
    Trace("TIMER STARTED!");
}

void TVoFilesNotifier::TimerTick(TObject*)
{
    if (Designing())
        return;
    Trace("INTO TIMER!");
    FHiTimer->setEnabled(false);
    FBurstOpen = false;
    ChangeCycle();
}

void TVoFilesNotifier::RecreateNotifier()
{
    delete FShellNotifier;
    FShellNotifier = new TShellChangeNotifier(this);
    FShellNotifier->setNotifyFilters(kWatchedChanges);
    FShellNotifier->setPollInterval(FPollInterval);
    FShellNotifier->setPollAll(FPollWholeTree);
    SetSkip();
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
    FShellNotifier->setSkip(
        [root = FPathToSpy, excludes = FExcludeSubPaths, filter = FFileFilter](const std::string& relative) {
            if (relative.ends_with('/') &&
                IsExcludedPath(root, excludes, WithTrailingSlash(root) + relative))
                return true;
            return filter && !filter(relative);
        });
}

namespace {

// Everything up to and including the last '/', or empty without one.
std::string DirectoryPart(const std::string& file)
{
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

}  // namespace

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
    ReadFileInfo();
}

void TVoFilesNotifier::setPathToSpy(const std::string& Value)
{
    if (Value == FPathToSpy)
        return;
    FPathToSpy = Value;
    RecreateNotifier();
    if (Value.empty())
        return;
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

// The safety net: a quiet tree is looked at whole now and then. A cycle on
// its way, or running, sees the last whole look is old and looks everywhere.
void TVoFilesNotifier::FullRescanDue()
{
    if (Designing() || FSpyMode != smPath)
        return;
    if (FBusy)
        FChangedDuringCycle = true;
    else if (!FHiTimer->Enabled())
        NotifierChanged(this);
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
        ReadFileInfo();
}

void TVoFilesNotifier::Reload()
{
    // The cycle's passes hold both lists; the reload waits for its end.
    if (FBusy) {
        FReloadPending = true;
        return;
    }
    FReloadPending = false;
    FInternalList.Clear();
    // The scan sees everything that happened before it.
    FShellNotifier->TakeDirty();
    WholeTreeScanned();
    ScanInternal(FPathToSpy);
    // The fresh list would be the same records, and every cycle clears and
    // fills it before use: one scan and one copy in memory are enough.
    FExternalList.Clear();
}

void TVoFilesNotifier::ReadFileInfo()
{
    FFileDeletionReported = false;
    platform::FileInfo info;
    if (!platform::StatEntry(FFileToSpy, info))
        info = platform::FileInfo{};
    FFileSize = info.Size;
    FFileAttr = info.Attr;
    FFileIdentity = info.Identity;
}

TScanSettings TVoFilesNotifier::ScanSettings() const
{
    return TScanSettings{FPathToSpy, FExcludeSubPaths, FWatchSubTree, FFileFilter};
}

void TVoFilesNotifier::ScanInternal(const std::string& Dir)
{
    TEventPump pump;
    std::vector<TUnreadableDir> unreadable;
    ScanTree(FInternalList, ScanSettings(), Dir, &pump, &unreadable);
    SayUnreadable(unreadable);
}

void TVoFilesNotifier::ScanExternal(const std::string& Dir)
{
    TEventPump pump;
    std::vector<TUnreadableDir> unreadable;
    ScanTree(FExternalList, ScanSettings(), Dir, &pump, &unreadable);
    KeepUnreadable(unreadable);
}

// A directory that cannot be read says nothing of its files: they keep the
// records they had instead of looking deleted.
void TVoFilesNotifier::KeepUnreadable(const std::vector<TUnreadableDir>& Dirs)
{
    const int held = FExternalList.Count();
    for (const TUnreadableDir& dir : Dirs) {
        for (int i = FInternalList.LowerBound(dir.Path);
             i < FInternalList.Count() && FInternalList.Path(i).starts_with(dir.Path); ++i)
            FExternalList.AppendFrom(FInternalList, i);
    }
    if (FExternalList.Count() > held)
        FExternalList.Settle(held);
    SayUnreadable(Dirs);
}

// Once per directory, until it can be read again; of the directories not
// looked at (`Looked` says which, when given) nothing new is known.
void TVoFilesNotifier::SayUnreadable(const std::vector<TUnreadableDir>& Dirs,
                                     const std::function<bool(std::string_view)>& Looked)
{
    std::set<std::string> now;
    for (const TUnreadableDir& dir : Dirs) {
        now.insert(dir.Path);
        if (!FUnreadableSaid.insert(dir.Path).second)
            continue;
        const std::string shown = dir.Path.size() > 1 ? dir.Path.substr(0, dir.Path.size() - 1) : dir.Path;
        platform::HandleException(this, std::make_exception_ptr(Exception(
            "cannot read " + shown + ": " + std::strerror(dir.Error) + "; its files are kept as they were")));
    }
    std::erase_if(FUnreadableSaid, [&](const std::string& path) { return (!Looked || Looked(path)) && !now.contains(path); });
}

void TVoFilesNotifier::ChangeCycle()
{
    // Cleared on every way out, a raising handler included: a flag left set
    // would silence the watcher for good.
    FBusy = true;
    const auto done = qScopeGuard([this] {
        FBusy = false;
        if (FReloadPending && FSpyMode == smPath)
            Reload();
        FReloadPending = false;
        // What changed while the cycle ran (a handler's modal window
        // included) was not in its scan: its quiet period starts now.
        if (FChangedDuringCycle) {
            FChangedDuringCycle = false;
            NotifierChanged(this);
        }
    });

    Trace(".....clearing list");
    FChangeList.clear();
    switch (FSpyMode) {
    case smPath: {
        Trace(".....reloading external list");
        const std::unique_ptr<TPartialCycle> part = StartPartialCycle();
        FLastCyclePartial = part != nullptr;
        if (!part) {
            WholeTreeScanned();
            FExternalList.Clear();
            ScanExternal(FPathToSpy);
        }
        if (FShowDebug && FOnNotifyChange) {
            char text[96];
            std::snprintf(text, sizeof text, ".....Now internal list have %d external have %d",
                          FInternalList.Count(), part ? part->FreshCount() : FExternalList.Count());
            Trace(text);
        }
        Trace(".....scanning lists for differences");
        if (part)
            CompareParts(*part);
        else
            CompareLists();
        Trace(".....lists scanned !");
        break;
    }
    case smFile:
        CheckFile();
        break;
    default:
        break;
    }
    Dispatch();
    Trace("EXIT TIMER!");
    if (FOnCycleEnd) {
        const TVoCycleEnd handler = FOnCycleEnd;
        handler(this, static_cast<int>(FChangeList.size()));
    }
}

void TVoFilesNotifier::CompareLists()
{
    TEventPump pump;
    Trace("..........scanning internal list");
    FindDeletedAndChanged(FInternalList, FExternalList, FChangeList, &pump);
    Trace("..........scanning external list");
    FindNew(FInternalList, FExternalList, FChangeList, &pump);
    // Paths are compared as exact bytes, so once both passes are done the
    // stored snapshot is exactly the fresh scan; keeping only one copy
    // between cycles halves the memory.
    FInternalList.Swap(FExternalList);
    FExternalList.Clear();
}

// Scans where the notifier saw changes, or null when a look at the whole
// tree is needed: the notifier cannot say where (events lost, polled
// directories, the root gone or back, new settings), it watches another
// root, or the last whole look is too old.
std::unique_ptr<TPartialCycle> TVoFilesNotifier::StartPartialCycle()
{
    // Whatever changed before the cycle began is this cycle's to find, as a
    // whole scan would: what the system has queued is taken in first.
    const bool flushed = FShellNotifier->Flush(std::chrono::seconds(2));
    if (flushed)
        FChangedDuringCycle = false;
    TDirtyDirs dirty = FShellNotifier->TakeDirty();
    if (!flushed)
        return nullptr;
    if (dirty.Full || !FShellNotifier->Watching() || FShellNotifier->Root() != FPathToSpy ||
        FShellNotifier->WatchSubTree() != FWatchSubTree || dirty.Trees.contains(std::string()))
        return nullptr;
    if (FFullRescanInterval > 0 &&
        std::chrono::steady_clock::now() - FLastFullScan >= std::chrono::milliseconds(FFullRescanInterval))
        return nullptr;
    TEventPump pump;
    auto part = std::make_unique<TPartialCycle>(FInternalList, ScanSettings(),
                                                DirtyParts(FPathToSpy, dirty.Dirs, dirty.Trees), &pump);
    SayUnreadable(part->Unreadable(), [&](std::string_view dir) { return part->Looked(dir); });
    return part;
}

void TVoFilesNotifier::CompareParts(const TPartialCycle& Part)
{
    TEventPump pump;
    Trace("..........scanning internal list");
    Part.FindDeletedAndChanged(FChangeList);
    Trace("..........scanning external list");
    Part.FindNew(FChangeList);
    Part.Apply(FInternalList, &pump);
}

void TVoFilesNotifier::CheckFile()
{
    platform::FileInfo info;
    if (!platform::StatEntry(FFileToSpy, info)) {
        // Once per absence: the cycles that follow (the reporting of the
        // deletion may itself start one) have nothing new to say.
        if (!FFileDeletionReported)
            FChangeList.push_back({neDeleted, FFileToSpy, TRecordValues{}, 0});
        FFileDeletionReported = true;
        return;
    }
    if (info.Size != FFileSize || info.Attr != FFileAttr || !(info.Identity == FFileIdentity))
        FChangeList.push_back(
            {neChanged, FFileToSpy, TRecordValues{info.Size, info.Attr, info.Time}, info.Identity.Size,
             info.Identity.MTimeNs});
    FFileSize = info.Size;
    FFileAttr = info.Attr;
    FFileIdentity = info.Identity;
    FFileDeletionReported = false;
}

void TVoFilesNotifier::Dispatch()
{
    if (FChangeList.empty())
        return;
    Trace("!START!");
    bool seen[neDebug] = {};
    const size_t count = FChangeList.size();
    for (size_t i = 0; i < count; ++i) {
        if (!FOnNotifyChange)
            continue;
        // A copy: the handler may run a nested event loop, and nothing it
        // does may pull the record from under the call.
        const TChangeRecord record = FChangeList[i];
        if (!seen[record.Reason]) {
            // Copied too: a handler may assign a new OnNotifyChange.
            const TVoNotifyChange handler = FOnNotifyChange;
            FDispatching = &record;
            const auto over = qScopeGuard([this] { FDispatching = nullptr; });
            handler(this, record.Path, record.Values.Size, record.Values.Attr, record.Values.Time, record.Reason);
        }
        seen[record.Reason] = FCallOnceByGroup;
    }
    Trace("!STOP!");
}
