#include "platform/files/inotifybackend.h"

#include "platform/files/faultseam.h"
#include "platform/files/filerecord.h"
#include "platform/files/inotifyinstance.h"
#include "platform/files/pollbackend.h"
#include "platform/files/treewalk.h"
#include "platform/runtime/paths.h"

#include <QLoggingCategory>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

Q_LOGGING_CATEGORY(lcInotify, "sentrel.platform.inotify", QtWarningMsg)

namespace platform {

namespace {

// Whether the event just read falls past a queue a test made to overflow
// (the first such one disarms it).
bool OverflowArmed()
{
    faults::TFaults* armed = faults::Armed();
    if (!armed)
        return false;
    int left = armed->OverflowAfter.load();
    while (left >= 0) {
        if (armed->OverflowAfter.compare_exchange_weak(left, left - 1))
            return left == 0;
    }
    return false;
}

constexpr uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr uint32_t kWriteEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;
// The root is taken as given, a link to a directory included; below it a
// link is never followed.
constexpr uint32_t kRootMask = kNameEvents | kWriteEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr uint32_t kWatchMask = kRootMask | IN_DONT_FOLLOW;

bool HasAny(uint32_t mask, uint32_t bits) { return (mask & bits) != 0; }
bool IsOverflow(uint32_t mask) { return HasAny(mask, IN_Q_OVERFLOW); }
bool IsDirEvent(uint32_t mask) { return HasAny(mask, IN_ISDIR); }
bool IsNameEvent(uint32_t mask) { return HasAny(mask, kNameEvents); }
bool IsWriteEvent(uint32_t mask) { return HasAny(mask, kWriteEvents); }
bool IsWatchDropped(uint32_t mask) { return HasAny(mask, IN_IGNORED); }
bool IsWatchedGone(uint32_t mask) { return HasAny(mask, IN_DELETE_SELF | IN_MOVE_SELF); }
bool IsDirAppearing(uint32_t mask) { return IsDirEvent(mask) && HasAny(mask, IN_CREATE | IN_MOVED_TO); }
bool IsDirLeaving(uint32_t mask) { return IsDirEvent(mask) && HasAny(mask, IN_MOVED_FROM); }
bool IsDirAttrib(uint32_t mask) { return IsDirEvent(mask) && HasAny(mask, IN_ATTRIB); }
bool IsDirRemoval(uint32_t mask) { return IsDirEvent(mask) && HasAny(mask, IN_DELETE | IN_MOVED_FROM); }
bool FiltersAsk(uint32_t filters, uint32_t filter) { return HasAny(filters, filter); }

}  // namespace

bool IsShortage(int err)
{
    return err == ENOSPC || err == ENOMEM || err == EMFILE || err == ENFILE;
}

bool EventPassesFilters(uint32_t mask, uint32_t filters)
{
    if (IsOverflow(mask))
        return true;
    // The files a directory held leave with it, whatever the filters say of
    // directories.
    if (IsDirRemoval(mask) && FiltersAsk(filters, kWatchFileNames))
        return true;
    if (IsNameEvent(mask))
        return FiltersAsk(filters, IsDirEvent(mask) ? kWatchDirNames : kWatchFileNames);
    if (IsWriteEvent(mask))
        return FiltersAsk(filters, kWatchWrites);
    return false;
}

TWatchEffect WatchEffectOf(uint32_t mask)
{
    if (IsOverflow(mask))
        return TWatchEffect::Overflow;
    if (IsWatchDropped(mask))
        return TWatchEffect::WatchDropped;
    if (IsWatchedGone(mask))
        return TWatchEffect::WatchedGone;
    if (IsDirAppearing(mask))
        return TWatchEffect::DirAppeared;
    if (IsDirLeaving(mask))
        return TWatchEffect::DirLeft;
    if (IsDirAttrib(mask))
        return TWatchEffect::DirAttrib;
    return TWatchEffect::None;
}

namespace {

// The test's watch limit counts watches made: threads of one set-up walk
// make them one at a time while it is armed.
std::mutex gLimitLock;

class TInotifyBackend;

// What a set-up walk handed out reaches of its backend: nothing once the
// backend went, and the backend waits for a call under way to end.
struct TSetUpShare {
    std::shared_mutex Lock;
    TInotifyBackend* Backend = nullptr;
};

class TOfferedWalk final : public TSetUpWalk {
public:
    explicit TOfferedWalk(std::shared_ptr<TSetUpShare> share) : FShare(std::move(share)) {}
    ~TOfferedWalk() override;
    void Reached(const std::string& relative) override;
    void PassedOver(const std::string& relative) override;
    void Finished() override;

private:
    std::shared_ptr<TSetUpShare> FShare;
    bool FFinished = false;
};

// Watches the tree with inotify from its poll backend's thread, which also
// polls the directories inotify cannot serve below the root.
class TInotifyBackend final : public TPollBackend, private TInotifyClient {
public:
    TInotifyBackend(const TChangeRequest& request, TBatchHandler handler, std::shared_ptr<TInotifyInstance> inotify)
        : TPollBackend(request, std::move(handler), true, 0), FInotify(std::move(inotify))
    {
        FInotify->Join(this);
        if (FRequest.SubTree && FRequest.OfferSetUpWalk) {
            FShare = std::make_shared<TSetUpShare>();
            FShare->Backend = this;
            FOffered = std::make_shared<TOfferedWalk>(FShare);
            FOffer = TOffer::Offered;
        }
    }

    ~TInotifyBackend() override
    {
        {
            std::lock_guard lock(FSetUpLock);
            FStopping = true;
        }
        FSetUpChanged.notify_all();
        // A walk's call under way ends soon (its own walks stop with
        // FStopping); later ones find no backend.
        if (FShare) {
            std::unique_lock cut(FShare->Lock);
            FShare->Backend = nullptr;
        }
        StopThread();
        FInotify->Leave(this);
    }

    std::shared_ptr<TSetUpWalk> TakeSetUpWalk() override
    {
        std::lock_guard lock(FSetUpLock);
        if (FOffer != TOffer::Offered)
            return nullptr;
        FOffer = TOffer::Taken;
        return std::move(FOffered);
    }

    void DeclineSetUpWalk() override
    {
        std::shared_ptr<TSetUpWalk> declined;
        {
            std::lock_guard lock(FSetUpLock);
            if (FOffer != TOffer::Offered)
                return;
            FOffer = TOffer::LetGo;
            declined = std::move(FOffered);
        }
        FSetUpChanged.notify_all();
    }

    bool SetUpWalkOffered() const override
    {
        std::lock_guard lock(FSetUpLock);
        return FOffer == TOffer::Offered;
    }

    void WaitSetUp() override
    {
        DeclineSetUpWalk();
        TPollBackend::WaitSetUp();
    }

    // The offered walk's calls, from its threads.
    void WalkReached(const std::string& relative)
    {
        if (relative.empty())
            return;  // the root, watched from the start
        const std::string path = BelowRoot(relative);
        if (CoveredAbove(path))
            return;
        if (Skipped(path)) {
            std::lock_guard lock(FPollLock);
            FUnwatchedTrees.insert(path);
            return;
        }
        int err = 0;
        if (!WatchOrPoll(path, err) && err != 0 && !IsGoneError(err))
            qCDebug(lcInotify) << "cannot watch" << path.c_str() << std::strerror(err);
    }

    void WalkPassedOver(const std::string& relative)
    {
        const std::string path = BelowRoot(relative);
        if (Skipped(path) || CoveredAbove(path))
            return;
        int err = 0;
        if (WatchOrPoll(path, err))
            WatchBelow(path);
    }

    void WalkEnded(bool whole)
    {
        {
            std::lock_guard lock(FSetUpLock);
            if (FOffer != TOffer::Taken)
                return;
            FOffer = whole ? TOffer::Finished : TOffer::LetGo;
        }
        FSetUpChanged.notify_all();
    }

    // Watches the root; the directories below it are watched from the
    // thread, which tells when they all are. False with Error when the root
    // cannot be watched; with none, and Shortage() set, when inotify ran
    // short: the root is to be polled.
    bool Start(std::string& error)
    {
        if (!MakeWake(error))
            return false;
        int err = 0;
        if (AddWatch(FRequest.Root, err)) {
            StartThread();
            return true;
        }
        if (!IsShortage(err))
            error = FRequest.Root + ": " + std::strerror(err);
        return false;
    }

    int Shortage() const { return FShortage; }

    int WatchCount() const override
    {
        std::lock_guard lock(FMutex);
        return static_cast<int>(FPathOf.size());
    }

private:
    void EventsFiled() override { Wake(); }

    // With a set-up walk offered, the caller's walk makes the watches, or
    // this thread once the offer is declined or the walk let go unfinished.
    void SetUpWatches() override
    {
        if (!FRequest.SubTree)
            return;
        if (FShare) {
            std::unique_lock lock(FSetUpLock);
            FSetUpChanged.wait(lock, [this] { return FStopping || FOffer == TOffer::Finished || FOffer == TOffer::LetGo; });
            if (FStopping || FOffer == TOffer::Finished)
                return;
        }
        WatchBelow(FRequest.Root);
    }

    std::string BelowRoot(const std::string& relative) const
    {
        return (FRequest.Root == "/" ? "/" : FRequest.Root + "/") + relative;
    }

    // Whether `path` is below a directory polled with its sub-tree, or left
    // out, where nothing is watched.
    bool CoveredAbove(const std::string& path) const
    {
        std::lock_guard lock(FPollLock);
        if (FUnwatchedTrees.empty())
            return false;
        // Each directory above it, by the ends of its names.
        for (size_t end = path.find('/', FRequest.Root.size() + 1); end != std::string::npos;
             end = path.find('/', end + 1)) {
            if (FUnwatchedTrees.contains(path.substr(0, end)))
                return true;
        }
        return false;
    }

    // Polls `path` with what is below it; from the walk's threads too.
    void PollTree(const std::string& path, TPollCause cause)
    {
        std::lock_guard lock(FPollLock);
        Poll(path, cause);
        if (FRequest.SubTree)
            FUnwatchedTrees.insert(path);
    }

    // This thread waits on the queue only while no other client's does.
    int QueueFd() override { return FInotify->TakeQueueWait(this) ? FInotify->Fd() : -1; }

    void QueueWaited(bool readable) override { FInotify->ReleaseQueueWait(this, readable); }

    // A flush reads until the queue is empty; otherwise one read. Another
    // client's read may have filed events for this one.
    bool ReadQueue(bool readable, bool flush, TChangeBatch& batch, int& err) override
    {
        if ((readable || flush) && !FInotify->Read(this, flush, err))
            return false;
        const std::vector<char> events = FInotify->Take(this);
        if (!events.empty())
            batch.Absorb(DecodeEvents(events.data(), events.size()));
        return true;
    }

    bool QueueEmpty() const override { return FInotify->NothingQueued(this); }

    // Watches `path`, or when inotify cannot serve it polls it with what is
    // below. False when it is neither (gone, no rights).
    bool WatchOrPoll(const std::string& path, int& err)
    {
        if (NeedsPolling(path)) {
            PollTree(path, TPollCause::FileSystem);
            return false;
        }
        if (AddWatch(path, err))
            return true;
        if (IsShortage(err))
            PollTree(path, TPollCause::Shortage);
        return false;
    }

    // From the thread, or the threads of a set-up walk.
    bool AddWatch(const std::string& path, int& err)
    {
        faults::TFaults* const armed = faults::Armed();
        const int limit = armed ? armed->WatchLimit.load() : -1;
        std::unique_lock counted(gLimitLock, std::defer_lock);
        if (limit >= 0)
            counted.lock();
        if (limit >= 0 && armed->WatchesMade.load() >= limit) {
            err = armed->WatchFailure.load();
            std::lock_guard lock(FPollLock);
            FShortage = err;
            return false;
        }
        const int wd = FInotify->AddWatch(this, path, path == FRequest.Root ? kRootMask : kWatchMask);
        if (wd < 0) {
            err = errno;
            std::lock_guard lock(FPollLock);
            if (IsShortage(err) && FShortage == 0)
                FShortage = err;
            return false;
        }
        std::lock_guard lock(FMutex);
        auto old = FPathOf.find(wd);
        if (old != FPathOf.end()) {
            FWdOf.erase(old->second);  // the same directory, seen under a new name
        } else if (limit >= 0) {
            ++armed->WatchesMade;
        }
        FPathOf[wd] = path;
        FWdOf[path] = wd;
        return true;
    }

    // The set-up walk's visitor: watches (or polls) each directory before
    // it is listed, so that nothing made in it meanwhile goes unseen.
    class TWatchSetUp final : public TTreeVisitor {
    public:
        TWatchSetUp(TInotifyBackend& backend, const std::string& top) : FBackend(backend), FTop(top) {}

        bool Opened(const TWalkDir& dir) override
        {
            if (dir.Path == FTop)
                return true;  // watched by the caller
            const std::string path = dir.Path.substr(0, dir.Path.size() - 1);
            int err = 0;
            if (FBackend.WatchOrPoll(path, err))
                return true;
            if (err != 0 && !IsGoneError(err))
                qCDebug(lcInotify) << "cannot watch" << path.c_str() << std::strerror(err);
            return false;
        }

        void Entry(const TWalkDir&, const TWalkEntry& entry) override { FilesFound |= !entry.IsDir; }

        void Failed(const std::string& path, int err) override
        {
            qCDebug(lcInotify) << "cannot list" << path.c_str() << std::strerror(err);
        }

        bool FilesFound = false;

    private:
        TInotifyBackend& FBackend;
        const std::string& FTop;
    };

    // Watches every directory below `dir`, itself watched already. With
    // `findFiles`, true when a file was found, which may have been made
    // before its directory was watched; otherwise only directories are read
    // (a leaf not at all where the file system says it is one). Below the
    // root nothing is followed.
    bool WatchBelow(const std::string& dir, bool findFiles = false)
    {
        const std::string top = platform::WithTrailingSlash(dir);
        TWatchSetUp setUp(*this, top);
        TWalkOptions options;
        options.Top = top;
        options.FollowTop = dir == FRequest.Root;
        options.Facts = false;
        options.DirsOnly = !findFiles;
        if (TSkipRule rule = SkipRuleBelow(FRequest.Root)) {
            // Once a file was found, the others change nothing: the rule need
            // not be asked about them.
            options.Skip = [&setUp, rule = std::move(rule)](std::string_view relative) {
                return (setUp.FilesFound && !relative.ends_with('/')) || rule(relative);
            };
        }
        options.RelativeFrom = platform::WithTrailingSlash(FRequest.Root).size();
        options.Cancel = &FStopping;
        WalkTree(options, setUp);
        return setUp.FilesFound;
    }

    void ForgetBelow(const std::string& path)
    {
        std::vector<int> gone;
        {
            std::lock_guard lock(FMutex);
            const std::string prefix = path + "/";
            auto it = FWdOf.find(path);
            if (it != FWdOf.end())
                gone.push_back(it->second);
            for (it = FWdOf.lower_bound(prefix); it != FWdOf.end() && it->first.compare(0, prefix.size(), prefix) == 0;
                 ++it)
                gone.push_back(it->second);
        }
        for (int wd : gone) {
            FInotify->RemoveWatch(this, wd);
            Forget(wd);
        }
    }

    void Forget(int wd)
    {
        std::lock_guard lock(FMutex);
        auto it = FPathOf.find(wd);
        if (it == FPathOf.end())
            return;
        auto back = FWdOf.find(it->second);
        if (back != FWdOf.end() && back->second == wd)
            FWdOf.erase(back);
        FPathOf.erase(it);
    }

    bool IsWatched(const std::string& path) const
    {
        std::lock_guard lock(FMutex);
        return FWdOf.contains(path);
    }

    std::string PathOf(int wd) const
    {
        std::lock_guard lock(FMutex);
        auto it = FPathOf.find(wd);
        return it == FPathOf.end() ? std::string() : it->second;
    }

    // The batch one read of events makes: the changes the filters ask for
    // and where they happened; watches follow the directories that came or
    // went.
    TChangeBatch DecodeEvents(const char* buffer, size_t size)
    {
        TChangeBatch batch;
        const int polled = PolledRoots();
        for (size_t at = 0; at < size;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            at += sizeof(inotify_event) + e->len;
            if (OverflowArmed()) {
                // The rest of this read is lost, as past a full queue.
                Overflowed(batch);
                break;
            }
            if (NamesSkipped(*e))
                continue;
            if (EventPassesFilters(e->mask, FRequest.Filters)) {
                batch.Changed = true;
                NoteWhere(*e, batch);
            }
            switch (WatchEffectOf(e->mask)) {
            case TWatchEffect::Overflow:
                Overflowed(batch);
                break;
            case TWatchEffect::WatchDropped:
                WatchDropped(e->wd, batch);
                break;
            case TWatchEffect::WatchedGone:
                if (PathOf(e->wd) == FRequest.Root) {
                    // Deleted or moved away: what the watches see is no
                    // longer that path.
                    batch.Changed = true;
                    batch.RootLost = true;
                    batch.Distrust("the watched directory went");
                }
                break;
            case TWatchEffect::DirLeft:
                if (const std::string path = SubDirPath(*e); !path.empty())
                    ForgetBelow(path);
                break;
            case TWatchEffect::DirAppeared:
                if (const std::string path = SubDirPath(*e); !path.empty() && !Skipped(path)) {
                    int err = 0;
                    if (WatchOrPoll(path, err) && WatchBelow(path, true) && FiltersAsk(FRequest.Filters, kWatchFileNames)) {
                        batch.Changed = true;
                        batch.Trees.push_back(Relative(path));
                    }
                }
                break;
            case TWatchEffect::DirAttrib:
                // One that could not be watched (no right to read it) may be
                // now; what it holds was not seen until then.
                if (const std::string path = SubDirPath(*e); !path.empty() && !Skipped(path) && !IsWatched(path)) {
                    int err = 0;
                    if (WatchOrPoll(path, err)) {
                        WatchBelow(path);
                        batch.Changed = true;
                        batch.Trees.push_back(Relative(path));
                    }
                }
                break;
            case TWatchEffect::None:
                break;
            }
        }
        if (PolledRoots() != polled) {
            // What a newly polled directory holds is in its first hash, so
            // no later look tells of it.
            batch.Changed = true;
            batch.Distrust("a directory is polled from now on");
        }
        return batch;
    }

    // The kernel let a watch go. A directory that went, or one this backend
    // stopped watching, explains it; when the path is still a directory
    // (a file system unmounted from it, uncovering the one below) what is
    // there now is unwatched and unknown: it is watched and looked at anew.
    void WatchDropped(int wd, TChangeBatch& batch)
    {
        const std::string path = PathOf(wd);
        Forget(wd);
        if (path.empty() || (path != FRequest.Root && Skipped(path)) || !StillADirectory(path))
            return;
        if (path != FRequest.Root && !FRequest.SubTree)
            return;
        int err = 0;
        if (WatchOrPoll(path, err) && FRequest.SubTree)
            WatchBelow(path);
        batch.Changed = true;
        batch.Trees.push_back(Relative(path));
        if (path == FRequest.Root)
            batch.Distrust("the watch of the watched directory was dropped");
    }

    // Whether `path` is a directory that can be read. A shortage of
    // descriptors or memory says nothing of that: it is waited out, as the
    // walk waits, until the backend stops.
    bool StillADirectory(const std::string& path)
    {
        TShortWait wait(&FStopping, std::chrono::milliseconds::max());
        for (int err = 0;;) {
            if (DirectoryReader::Open(nullptr, path, &err))
                return true;
            if (!IsResourceShortage(err) || !wait.Wait(path, err))
                return false;
        }
    }

    void Overflowed(TChangeBatch& batch)
    {
        batch.Changed = true;
        batch.Distrust("events were lost (the kernel's queue overflowed)");
        if (FRequest.SubTree)
            WatchBelow(FRequest.Root);
    }

    // The directory whose entries an event changed; for a sub-directory
    // named by the event, its whole tree: made, gone, or its rights changed.
    void NoteWhere(const inotify_event& e, TChangeBatch& batch) const
    {
        if (e.len == 0)
            return;  // the watched directory itself: it is no file's record
        const std::string dir = PathOf(e.wd);
        if (dir.empty())
            return;  // a watch already dropped: its directory went, and that says so
        if (!IsDirEvent(e.mask)) {
            batch.AddEntry(Relative(dir), e.name);
            return;
        }
        if (const std::string path = SubDirPath(e); !path.empty())
            batch.Trees.push_back(Relative(path));
    }

    // The entry an event names, when its directory is known; empty otherwise.
    std::string EntryPath(const inotify_event& e) const
    {
        if (e.len == 0)
            return {};
        const std::string dir = PathOf(e.wd);
        if (dir.empty())
            return {};
        return (dir == "/" ? "/" : dir + "/") + e.name;
    }

    // The sub-directory an event names, when the sub-tree is watched.
    std::string SubDirPath(const inotify_event& e) const { return FRequest.SubTree ? EntryPath(e) : std::string(); }

    // Whether the event names an entry left out.
    bool NamesSkipped(const inotify_event& e) const
    {
        if (!FRequest.Skip)
            return false;
        const std::string path = EntryPath(e);
        if (path.empty())
            return false;
        std::string relative = Relative(path);
        if (IsDirEvent(e.mask))
            relative += '/';
        return FRequest.Skip(relative);
    }

    std::shared_ptr<TInotifyInstance> FInotify;
    mutable std::mutex FMutex;  // the maps, read by WatchCount from other threads
    std::unordered_map<int, std::string> FPathOf;
    std::map<std::string, int> FWdOf;

    // The set-up walk offered: held until taken, then the taker's.
    enum class TOffer : uint8_t { None, Offered, Taken, Finished, LetGo };
    mutable std::mutex FSetUpLock;  // FOffer, FOffered
    std::condition_variable FSetUpChanged;
    TOffer FOffer = TOffer::None;
    std::shared_ptr<TSetUpWalk> FOffered;
    std::shared_ptr<TSetUpShare> FShare;
    // Polling and FShortage, which a set-up walk's threads reach at once.
    mutable std::mutex FPollLock;
    // Trees a set-up walk met that are polled or left out, whole.
    std::set<std::string> FUnwatchedTrees;
};

TOfferedWalk::~TOfferedWalk()
{
    if (FFinished)
        return;
    std::shared_lock lock(FShare->Lock);
    if (FShare->Backend)
        FShare->Backend->WalkEnded(false);
}

void TOfferedWalk::Reached(const std::string& relative)
{
    std::shared_lock lock(FShare->Lock);
    if (FShare->Backend)
        FShare->Backend->WalkReached(relative);
}

void TOfferedWalk::PassedOver(const std::string& relative)
{
    std::shared_lock lock(FShare->Lock);
    if (FShare->Backend)
        FShare->Backend->WalkPassedOver(relative);
}

void TOfferedWalk::Finished()
{
    FFinished = true;
    std::shared_lock lock(FShare->Lock);
    if (FShare->Backend)
        FShare->Backend->WalkEnded(true);
}

}  // namespace

std::unique_ptr<TChangeBackend> CreateInotifyBackend(const TChangeRequest& Request,
                                                     TChangeBackend::TBatchHandler Handler, std::string& Error)
{
    int err = 0;
    std::shared_ptr<TInotifyInstance> inotify = TInotifyInstance::Get(err);
    if (!inotify) {
        if (!IsShortage(err)) {
            Error = Request.Root + ": inotify_init1: " + std::strerror(err);
            return nullptr;
        }
        // Nothing can be watched: all is polled.
        return CreatePollBackend(Request, std::move(Handler), TPollCause::Shortage, false, err, Error);
    }
    if (NeedsPolling(Request.Root))
        return CreatePollBackend(Request, std::move(Handler), TPollCause::FileSystem, true, 0, Error);
    auto backend = std::make_unique<TInotifyBackend>(Request, Handler, std::move(inotify));
    if (backend->Start(Error))
        return backend;
    if (!Error.empty())
        return nullptr;
    const int shortage = backend->Shortage();
    backend.reset();
    return CreatePollBackend(Request, std::move(Handler), TPollCause::Shortage, true, shortage, Error);
}

}  // namespace platform
