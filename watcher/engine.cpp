#include "watcher/engine.h"

#include "watcher/compare.h"
#include "watcher/ignorerules.h"

#include "platform/files/filerecord.h"
#include "platform/runtime/uniquefd.h"
#include "watcher/paths.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>

#include <algorithm>

#include <fcntl.h>
#include <malloc.h>

Q_LOGGING_CATEGORY(lcEngine, "sentrel.watcher.engine", QtWarningMsg)

namespace {

// The stored directories that could not be read again (with `Tree`, all
// below each too), put back into `fresh` as they were: what cannot be read
// says nothing of its files. `Last` bounds the stored range looked at.
void KeepUnreadable(const TDirMap& Stored, TDirMap::const_iterator Last, size_t RootLength,
                    const std::vector<TUnreadableDir>& Unreadable, bool Tree, TDirMap& Fresh)
{
    for (const TUnreadableDir& dir : Unreadable) {
        const std::string_view key = std::string_view(dir.Path).substr(std::min(RootLength, dir.Path.size()));
        for (auto it = Stored.lower_bound(key); it != Last && (it->first == key || (Tree && it->first.starts_with(key)));
             ++it)
            Fresh.insert_or_assign(it->first, it->second);
    }
}

// The parts in the order of their paths, less what another covers: a
// directory or a tree inside a tree, or a part named twice.
std::vector<TDirtyPart> Disjoint(std::vector<TDirtyPart> parts)
{
    // Paths that begin alike sort together, the shortest first, and a tree
    // before the directory of the same path: what a tree covers follows it.
    // Of one path, a listing before a look at some names: the first is kept.
    std::sort(parts.begin(), parts.end(), [](const TDirtyPart& a, const TDirtyPart& b) {
        if (a.Prefix != b.Prefix)
            return a.Prefix < b.Prefix;
        return a.Tree != b.Tree ? a.Tree > b.Tree : a.Names.empty() > b.Names.empty();
    });
    std::vector<TDirtyPart> kept;
    size_t tree = std::string::npos;  // the last tree kept
    for (TDirtyPart& part : parts) {
        if (!kept.empty() && (kept.back().Prefix == part.Prefix ||
                              (tree != std::string::npos && part.Prefix.starts_with(kept[tree].Prefix))))
            continue;
        if (part.Tree)
            tree = kept.size();
        kept.push_back(std::move(part));
    }
    return kept;
}

}  // namespace

std::vector<TDirtyPart> DirtyParts(std::string_view Root, const std::set<std::string>& Dirs,
                                   const std::set<std::string>& Trees,
                                   const std::map<std::string, std::set<std::string>>& Names)
{
    const std::string root = WithTrailingSlash(Root);
    auto prefix = [&](const std::string& rel) { return rel.empty() ? root : root + rel + "/"; };
    std::vector<TDirtyPart> parts;
    parts.reserve(Dirs.size() + Trees.size() + Names.size());
    for (const std::string& rel : Trees)
        parts.push_back(TDirtyPart{prefix(rel), true});
    for (const std::string& rel : Dirs)
        parts.push_back(TDirtyPart{prefix(rel), false});
    for (const auto& [rel, names] : Names)
        if (!names.empty())
            parts.push_back(TDirtyPart{prefix(rel), false, {names.begin(), names.end()}});
    return Disjoint(std::move(parts));
}

namespace {

// The parts, and whole the sub-trees of those whose ignore files changed:
// what the new rules take or leave out there is not known otherwise.
std::vector<TDirtyPart> WithChangedRules(TIgnoreRules& rules, const std::string& root, std::vector<TDirtyPart> parts)
{
    std::vector<std::string> dirs, trees;
    for (const TDirtyPart& part : parts)
        if (part.Prefix.starts_with(root))
            (part.Tree ? trees : dirs).push_back(part.Prefix.substr(root.size()));
    const std::vector<std::string> changed = rules.Changed(dirs, trees);
    if (changed.empty())
        return parts;
    for (const std::string& key : changed) {
        qCDebug(lcEngine) << "ignore files changed in" << (root + key).c_str();
        parts.push_back(TDirtyPart{root + key, true});
    }
    return Disjoint(std::move(parts));
}

}  // namespace

namespace {

// Deletions and changes, then new files, each in the order of their paths.
std::vector<TChangeRecord> InPathOrder(std::vector<TChangeRecord> changed, std::vector<TChangeRecord> added)
{
    const auto byPath = [](const TChangeRecord& a, const TChangeRecord& b) { return a.Path < b.Path; };
    std::sort(changed.begin(), changed.end(), byPath);
    std::sort(added.begin(), added.end(), byPath);
    changed.insert(changed.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    return changed;
}

}  // namespace

bool TCycleOutcome::WasLooked(std::string_view Dir) const
{
    return std::any_of(Looked.begin(), Looked.end(), [&](const TDirtyPart& p) {
        return p.Tree ? Dir.starts_with(p.Prefix) : Dir == p.Prefix && p.Names.empty();
    });
}

namespace {

// Results are posted under this lock, and the posted call takes it before
// anything else: Qt's hand-over of the call between the threads is
// invisible to the thread sanitizer, this one is not.
std::mutex gPostLock;

}  // namespace

// What a posted call finds of its engine: null once the engine is gone.
// Read and cleared in the owner's thread only.
struct TSnapshotEngine::TLifeline {
    TSnapshotEngine* Engine = nullptr;
};

// The thread lives as long as the engine and waits for work between jobs.
TSnapshotEngine::TSnapshotEngine() : FLifeline(std::make_shared<TLifeline>(TLifeline{this})), FThread([this] { Run(); }) {}

TSnapshotEngine::~TSnapshotEngine()
{
    {
        std::lock_guard lock(FLock);
        FStop = true;
        DropLocked();
    }
    FWork.notify_all();
    FThread.join();
    FLifeline->Engine = nullptr;
}

void TSnapshotEngine::DropLocked()
{
    FJobs.clear();
    FOutbox.clear();
    ++FEpoch;
    FCancel = true;
}

void TSnapshotEngine::Load(TScanSettings Settings, TDone Done)
{
    {
        std::lock_guard lock(FLock);
        DropLocked();
        FJobs.push_back(Job{true, std::move(Settings), {}, true, std::move(Done), nullptr, {}});
    }
    FWork.notify_one();
}

void TSnapshotEngine::LoadComparing(TScanSettings Settings, TDirMap Stored, TDone Done)
{
    {
        std::lock_guard lock(FLock);
        DropLocked();
        FJobs.push_back(Job{true, std::move(Settings), {}, true, std::move(Done),
                            std::make_shared<TDirMap>(std::move(Stored)), {}});
    }
    FWork.notify_one();
}

void TSnapshotEngine::Visit(TVisit Work, TDone Done)
{
    {
        std::lock_guard lock(FLock);
        FJobs.push_back(Job{false, {}, {}, false, std::move(Done), nullptr, std::move(Work)});
    }
    FWork.notify_one();
}

namespace {

constexpr size_t kMostPartsHere = 16;
// Directory sizes in bytes (what their status says: about 20 to 40 bytes an
// entry on the usual file systems), so a few thousand entries in all.
constexpr uint64_t kMostBytesHere = 64 * 1024;

// A few small directories cost less to look at in the owner's thread than
// a thread's start and two wake-ups, and hold its event loop no longer
// than a millisecond or two.
bool SmallEnoughHere(const std::string& root, const std::vector<TDirtyPart>& parts)
{
    if (parts.empty() || parts.size() > kMostPartsHere)
        return false;
    uint64_t bytes = 0;
    for (const TDirtyPart& part : parts) {
        if (part.Tree)
            return false;
        if (!part.Names.empty() || !part.Prefix.starts_with(root))
            continue;  // a status call a name, however large the directory
        // Reached as the walk reaches it, never through a link. One that
        // went has nothing to list; a shortage is waited out in the
        // engine's thread, never the owner's.
        int error = 0;
        if (const auto dir = platform::DirectoryReader::OpenBelow(root, std::string_view(part.Prefix).substr(root.size()),
                                                                  &error))
            bytes += dir->ListingSize();
        else if (platform::IsResourceShortage(error))
            return false;
    }
    return bytes <= kMostBytesHere;
}

}  // namespace

void TSnapshotEngine::Cycle(TScanSettings Settings, std::vector<TDirtyPart> Parts, bool Whole, TDone Done)
{
    Job job{false, std::move(Settings), std::move(Parts), Whole, std::move(Done), nullptr, {}};
    // A changed ignore file may turn a small look into one at a whole tree.
    if (!Whole && !job.Settings.IgnoreRules && SmallEnoughHere(WithTrailingSlash(job.Settings.PathToSpy), job.Parts) &&
        RunHere(job))
        return;
    {
        std::lock_guard lock(FLock);
        FJobs.push_back(std::move(job));
    }
    FWork.notify_one();
}

// The store is the caller's while no work runs or waits: the thread waits
// for a job and touches nothing. The result still comes through the event
// loop, as the thread's would.
bool TSnapshotEngine::RunHere(Job& job)
{
    {
        std::lock_guard lock(FLock);
        if (FRunning || !FJobs.empty() || !FUnread.empty())
            return false;
        FRunning = true;
        FCancel = false;
    }
    TCycleOutcome out;
    const bool finished = RunCycle(job, out, 1);
    std::lock_guard lock(FLock);
    FRunning = false;
    if (finished && job.Done)
        PostLocked(std::move(job.Done), std::move(out));
    FIdle.notify_all();
    FWork.notify_one();
    return true;
}

void TSnapshotEngine::PostLocked(TDone Done, TCycleOutcome&& Outcome)
{
    FOutbox.emplace_back(std::move(Done), std::move(Outcome));
    std::lock_guard post(gPostLock);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [lifeline = FLifeline] {
            { std::lock_guard handedOver(gPostLock); }
            if (lifeline->Engine)
                lifeline->Engine->DeliverOne();
        },
        Qt::QueuedConnection);
}

void TSnapshotEngine::Cancel()
{
    std::lock_guard lock(FLock);
    DropLocked();
}

const TTreeStore& TSnapshotEngine::Store()
{
    std::unique_lock lock(FLock);
    FIdle.wait(lock, [this] { return !FRunning && FJobs.empty(); });
    return FStore;
}

void TSnapshotEngine::Run()
{
    for (;;) {
        Job job;
        uint64_t epoch;
        {
            std::unique_lock lock(FLock);
            // Not while the owner runs a small cycle itself: the store is its.
            FWork.wait(lock, [this] { return FStop || (!FJobs.empty() && !FRunning); });
            if (FStop)
                return;
            job = std::move(FJobs.front());
            FJobs.pop_front();
            FRunning = true;
            FCancel = false;
            epoch = FEpoch;
        }
        TCycleOutcome out;
        bool finished = true;
        if (job.Visit)
            job.Visit(FStore);
        else
            finished = job.Load ? RunLoad(job, out) : RunCycle(job, out, WalkThreads());
        std::lock_guard lock(FLock);
        FRunning = false;
        if (finished && epoch == FEpoch && job.Done)
            PostLocked(std::move(job.Done), std::move(out));
        FIdle.notify_all();
    }
}

// One result per posted call; nothing of the engine is touched after its
// Done, which may destroy the engine.
void TSnapshotEngine::DeliverOne()
{
    std::pair<TDone, TCycleOutcome> item;
    {
        std::lock_guard lock(FLock);
        if (FOutbox.empty())
            return;  // dropped by a cancellation
        item = std::move(FOutbox.front());
        FOutbox.pop_front();
    }
    item.first(std::move(item.second));
}

bool TSnapshotEngine::RunLoad(const Job& job, TCycleOutcome& out)
{
    // Whatever the old snapshot held is of no use to the new one; letting it
    // go first keeps one snapshot in memory, not two.
    FStore.Clear();
    FUnread.clear();
    if (job.Settings.PathToSpy.empty())
        return true;
    if (job.Stored)
        FStore.Replace({}, {}, std::move(*job.Stored));
    if (job.Settings.IgnoreRules)
        job.Settings.IgnoreRules->Forget();
    const std::string root = WithTrailingSlash(job.Settings.PathToSpy);
    TDirMap fresh;
    if (!WalkDirs(job.Settings, TWalkRequest{root, root.size(), true, true, WalkThreads(kLoadThreads), &FCancel}, fresh,
                  &out.Unreadable))
        return false;  // a set-up walk let go unfinished: the notifier walks itself
    if (job.Stored) {
        platform::FileInfo top;
        FStore.AssumeDevices(fresh, platform::StatTarget(root, top) ? top.Device : 0);
        const TDirMap& stored = FStore.Dirs();
        // What cannot be read now is kept as it was stored, as a cycle does.
        KeepUnreadable(stored, stored.end(), root.size(), out.Unreadable, true, fresh);
        std::vector<TChangeRecord> changed, added;
        out.StoredCount = FStore.FileCount();
        CompareDirs(stored.begin(), stored.end(), fresh, root, changed, added);
        out.Changes = InPathOrder(std::move(changed), std::move(added));
    }
    FStore.Replace({}, {}, std::move(fresh));
#ifdef __GLIBC__
    // The stored snapshot's many small blocks are free now, but glibc keeps
    // their pages: a start with a state would hold about twice the memory
    // of one without for good (144 against 67 MiB at 1M files).
    if (job.Stored)
        malloc_trim(0);
#endif
    for (const TUnreadableDir& dir : out.Unreadable)
        FUnread.push_back(TDirtyPart{dir.Path, true});
    out.FreshCount = FStore.FileCount();
    out.Looked.push_back(TDirtyPart{root, true});
    qCDebug(lcEngine) << "loaded" << out.FreshCount << "files of" << root.c_str();
    return true;
}

namespace {

// The changed names of a directory are looked at one by one, rather than
// listing it, while they are this few, or no more than the files it held: a
// name costs about 0.9 us to look at and to keep in the tracker, a listed
// entry 1.0 to 1.5 us, and the merge with what was stored about 0.02 us a
// file (bench/names_bench). Past that most names are of new files, and the
// listing reads little more than them.
constexpr size_t kFewNames = 64;
constexpr double kMostNamesShare = 1.0;

bool NamesCheaper(size_t Names, int StoredFiles)
{
    return Names <= kFewNames || static_cast<double>(Names) <= kMostNamesShare * StoredFiles;
}

// The named entries of one directory looked at alone, as its listing would
// see them. False, with nothing found, where only the listing can tell: the
// directory cannot be opened (gone, a link now) or an entry cannot be read.
bool StatNames(const TScanSettings& settings, const std::string& root, const TDirtyPart& part,
               const std::atomic<bool>& cancel, TDirFiles& looked)
{
    const std::string key = part.Prefix.substr(root.size());
    // Below the root nothing is followed: the directory is opened from it
    // one name at a time, and its entries looked at through it.
    const platform::UniqueFd self(platform::OpenBelow(root, key, O_PATH));
    if (!self.Valid())
        return false;
    platform::FileInfo info;
    for (const std::string& name : part.Names) {
        if (cancel.load(std::memory_order_relaxed))
            return false;
        int error = 0;
        if (!platform::StatEntryAt(self.Get(), name, info, &error)) {
            if (!platform::IsGoneError(error))
                return false;
            continue;
        }
        // What the listing would leave out: directories (they have no
        // record) and what the filter rejects.
        if (platform::IsDirectoryAttr(info.Attr) || (settings.FileFilter && !settings.FileFilter(key + name)))
            continue;
        looked.Append(name, info);
    }
    return true;
}

// Runs `Look` for items 0 to `Count` - 1 on `Threads` threads, and `Apply`
// for each in this thread, in their order, once its look is done. Looks run
// at most a few dozen items ahead, so that what they found waits in memory
// no longer than it must. False, with the rest undone, once a look fails.
bool LookInParallel(size_t Count, int Threads, const std::function<bool(size_t)>& Look,
                    const std::function<void(size_t)>& Apply)
{
    Threads = static_cast<int>(std::min<size_t>(std::max(Threads, 1), Count));
    if (Threads <= 1) {
        for (size_t i = 0; i < Count; ++i) {
            if (!Look(i))
                return false;
            Apply(i);
        }
        return true;
    }
    const size_t ahead = 16 * static_cast<size_t>(Threads);
    std::mutex lock;
    std::condition_variable changed;
    std::vector<char> done(Count, 0);
    size_t next = 0, applied = 0;
    bool failed = false;
    const auto work = [&] {
        std::unique_lock held(lock);
        for (;;) {
            changed.wait(held, [&] { return failed || next == Count || next < applied + ahead; });
            if (failed || next == Count)
                return;
            const size_t i = next++;
            held.unlock();
            const bool ok = Look(i);
            held.lock();
            done[i] = 1;
            failed = failed || !ok;
            changed.notify_all();
        }
    };
    std::vector<std::jthread> pool;
    for (int t = 0; t < Threads; ++t)
        pool.emplace_back(work);
    std::unique_lock held(lock);
    while (applied < Count) {
        changed.wait(held, [&] { return failed || done[applied]; });
        if (failed)
            break;
        held.unlock();
        Apply(applied);
        held.lock();
        ++applied;
        changed.notify_all();
    }
    const bool finished = !failed;
    failed = true;  // the pool's threads stop
    changed.notify_all();
    held.unlock();
    pool.clear();
    return finished;
}

// What the look at one part found, off the owner's thread.
struct TPartLook {
    bool ByName = false;
    TDirFiles Named;  // the named entries that are files, sorted
    TDirMap Fresh;    // or the listing
    std::vector<TUnreadableDir> Unreadable;
};

}  // namespace

bool TSnapshotEngine::RunCycle(const Job& job, TCycleOutcome& out, int threads)
{
    out.StoredCount = out.FreshCount = FStore.FileCount();
    // An empty root watches nothing, not even "/".
    if (job.Settings.PathToSpy.empty())
        return true;
    const std::string root = WithTrailingSlash(job.Settings.PathToSpy);
    std::vector<TDirtyPart> parts{TDirtyPart{root, true}};
    if (!job.Whole) {
        // What could not be read is looked at again until it can be: nothing
        // else may tell when it can (a disk that recovers makes no event).
        parts = job.Parts;
        parts.insert(parts.end(), FUnread.begin(), FUnread.end());
        parts = Disjoint(std::move(parts));
        if (job.Settings.IgnoreRules)
            parts = WithChangedRules(*job.Settings.IgnoreRules, root, std::move(parts));
    } else if (job.Settings.IgnoreRules) {
        job.Settings.IgnoreRules->Forget();
    }
    std::erase_if(parts, [&](const TDirtyPart& part) { return !part.Prefix.starts_with(root); });
    const TDirMap& stored = FStore.Dirs();
    // What the looks need of the snapshot, taken before: the owner edits it
    // while they run. A look by name needs the directory listed before, and
    // no rules read from the tree to decide what it holds.
    std::vector<char> byName(parts.size(), 0);
    for (size_t i = 0; i < parts.size(); ++i) {
        const TDirtyPart& part = parts[i];
        if (part.Names.empty() || job.Settings.IgnoreRules ||
            IsExcludedPath(job.Settings.PathToSpy, job.Settings.ExcludeSubPaths, part.Prefix))
            continue;
        const auto dir = stored.find(part.Prefix.substr(root.size()));
        byName[i] = dir != stored.end() && NamesCheaper(part.Names.size(), dir->second.Count());
    }
    // One part alone (a whole rescan among them) has every thread for its walk.
    const int walkThreads = parts.size() == 1 ? threads : 1;
    std::vector<TPartLook> looks(parts.size());
    const auto look = [&](size_t i) {
        const TDirtyPart& part = parts[i];
        TPartLook& found = looks[i];
        if (byName[i] && StatNames(job.Settings, root, part, FCancel, found.Named)) {
            found.ByName = true;
            return true;
        }
        found.Named = TDirFiles();
        // Below the root nothing is followed: the top is opened as an entry
        // of its parent, as the whole tree's walk reaches it.
        return WalkDirs(job.Settings, TWalkRequest{part.Prefix, root.size(), part.Tree, false, walkThreads, &FCancel},
                        found.Fresh, &found.Unreadable) &&
               !FCancel;
    };
    std::vector<TDirtyPart> unread;
    std::vector<TChangeRecord> changed, added;
    const auto apply = [&](size_t i) {
        const TDirtyPart& part = parts[i];
        TPartLook found = std::move(looks[i]);
        const std::string key = part.Prefix.substr(root.size());
        if (found.ByName) {
            TDirMap now;
            now.emplace(key, CompareNames(stored.find(key)->second, part.Names, found.Named, part.Prefix, changed,
                                          added));
            FStore.Replace(key, key + '\0', std::move(now));
            return;
        }
        // A directory's own entry, or the sub-tree: every key that begins
        // with the directory's.
        const std::string to = part.Tree ? (key.empty() ? std::string() : PastPrefix(key)) : key + '\0';
        const auto first = stored.lower_bound(key);
        const auto last = to.empty() ? stored.end() : stored.lower_bound(to);
        // What cannot be read says nothing of its files: they stay as they
        // were, and so does all below it, which the walk did not open.
        KeepUnreadable(stored, last, root.size(), found.Unreadable, part.Tree, found.Fresh);
        for (const TUnreadableDir& dir : found.Unreadable)
            unread.push_back(TDirtyPart{dir.Path, part.Tree});
        out.Unreadable.insert(out.Unreadable.end(), found.Unreadable.begin(), found.Unreadable.end());
        CompareDirs(first, last, found.Fresh, root, changed, added);
        FStore.Replace(key, to, std::move(found.Fresh));
    };
    if (!LookInParallel(parts.size(), threads, look, apply))
        return false;
    FUnread = std::move(unread);
    out.Changes = InPathOrder(std::move(changed), std::move(added));
    out.FreshCount = FStore.FileCount();
    out.Looked = std::move(parts);
    return true;
}
