#include "watcher/engine.h"

#include "watcher/compare.h"
#include "watcher/contentcheck.h"
#include "watcher/ignorerules.h"

#include "platform/files/filerecord.h"
#include "platform/runtime/uniquefd.h"
#include "watcher/paths.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>

#include <algorithm>
#include <iterator>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>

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

// The new directories among Added[From..] as their status tells them: their
// attributes, time and inode, which the store keeps (`Fresh` holds them).
// One gone meanwhile keeps what the comparison gave.
void DescribeNewDirs(const std::string& Root, std::vector<TChangeRecord>& Added, size_t From, TDirMap& Fresh)
{
    for (size_t i = From; i < Added.size(); ++i) {
        TChangeRecord& record = Added[i];
        if (!IsDirectoryRecord(record) || !record.Path.starts_with(Root))
            continue;
        const std::string relative = record.Path.substr(Root.size());
        const size_t slash = relative.rfind('/');
        const std::string_view above =
            slash == std::string::npos ? std::string_view() : std::string_view(relative).substr(0, slash);
        const platform::UniqueFd parent(platform::OpenBelow(Root, above, O_PATH));
        platform::FileInfo info;
        if (!parent.Valid() || !platform::StatEntryAt(parent.Get(), relative.substr(slash + 1), info) ||
            !platform::IsDirectoryAttr(info.Attr))
            continue;
        record.Values = TRecordValues{0, info.Attr, info.Time};
        record.MTime = info.Identity.MTime;
        if (record.Identity.Inode == 0)
            record.Identity.Inode = info.Identity.Inode;
        if (const auto dir = Fresh.find(relative + '/'); dir != Fresh.end() && dir->second.Inode() == 0)
            dir->second.SetInode(record.Identity.Inode);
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

// Runs `Work(first, last)` over [0, Count) cut into `Pieces` runs, each on a
// thread of its own but the first, which runs in this one.
void InPieces(size_t Count, size_t Pieces, const std::function<void(size_t, size_t)>& Work)
{
    Pieces = std::clamp<size_t>(Pieces, 1, std::max<size_t>(Count, 1));
    const size_t step = (Count + Pieces - 1) / Pieces;
    std::vector<std::jthread> pool;
    for (size_t first = step; first < Count; first += step)
        pool.emplace_back([&Work, first, last = std::min(Count, first + step)] { Work(first, last); });
    Work(0, std::min(Count, step));
}

// Sorts records by path. A cycle's parts mostly give them in that order
// already, each directory's by name; otherwise runs sorted on `Threads`
// threads are merged, a round of merges at a time.
void SortByPath(std::vector<TChangeRecord>::iterator First, std::vector<TChangeRecord>::iterator Last, int Threads)
{
    const auto byPath = [](const TChangeRecord& a, const TChangeRecord& b) { return a.Path < b.Path; };
    if (std::is_sorted(First, Last, byPath))
        return;
    const size_t count = static_cast<size_t>(Last - First);
    // Below this many a thread's start costs more than it saves.
    constexpr size_t kLeastPerThread = 8192;
    const size_t pieces = std::clamp<size_t>(count / kLeastPerThread, 1, std::max(Threads, 1));
    if (pieces <= 1) {
        std::sort(First, Last, byPath);
        return;
    }
    const size_t step = (count + pieces - 1) / pieces;
    const auto at = [&](size_t i) { return First + static_cast<ptrdiff_t>(std::min(i, count)); };
    InPieces(pieces, pieces, [&](size_t first, size_t last) {
        for (size_t p = first; p < last; ++p)
            std::sort(at(p * step), at((p + 1) * step), byPath);
    });
    for (size_t width = step; width < count; width *= 2) {
        const size_t merges = (count + 2 * width - 1) / (2 * width);
        InPieces(merges, merges, [&](size_t first, size_t last) {
            for (size_t m = first; m < last; ++m)
                std::inplace_merge(at(2 * m * width), at(2 * m * width + width), at(2 * m * width + 2 * width), byPath);
        });
    }
}

using TRecordRuns = std::vector<std::vector<TChangeRecord>>;

// Deletions and changes, then new files, each in the order of their paths;
// each record moved once, from the run it came in.
std::vector<TChangeRecord> InPathOrder(TRecordRuns Changed, TRecordRuns Added, int Threads = 1)
{
    if (Changed.empty() && Added.size() == 1)
        Changed.swap(Added);
    if (Changed.size() == 1 && Added.empty()) {
        SortByPath(Changed.front().begin(), Changed.front().end(), Threads);
        return std::move(Changed.front());
    }
    size_t count = 0;
    for (const TRecordRuns* runs : {&Changed, &Added})
        for (const auto& run : *runs)
            count += run.size();
    std::vector<TChangeRecord> out;
    out.reserve(count);
    for (TRecordRuns* runs : {&Changed, &Added}) {
        const size_t from = out.size();
        for (auto& run : *runs) {
            std::move(run.begin(), run.end(), std::back_inserter(out));
            std::vector<TChangeRecord>().swap(run);
        }
        SortByPath(out.begin() + static_cast<ptrdiff_t>(from), out.end(), Threads);
    }
    return out;
}

std::vector<TChangeRecord> InPathOrder(std::vector<TChangeRecord> Changed, std::vector<TChangeRecord> Added)
{
    TRecordRuns changed, added;
    changed.push_back(std::move(Changed));
    added.push_back(std::move(Added));
    return InPathOrder(std::move(changed), std::move(added));
}

// A tree the store did not hold: every file is new, in the order of its
// directories. A big one (`cp -r` of 100k files) is shared out by
// directory over `Threads` threads, each piece's records made apart and
// then joined in order: on one thread the records took 24 ms of that burst.
void AddNewTree(const TDirMap& Fresh, std::string_view Prefix, int Threads, std::vector<TChangeRecord>& Added)
{
    static const TDirMap none;
    // Below this many a thread's start costs more than it saves.
    constexpr size_t kLeastPerThread = 8192;
    size_t files = 0;
    for (const auto& [key, dir] : Fresh)
        files += static_cast<size_t>(dir.Count());
    const size_t pieces = std::clamp<size_t>(files / kLeastPerThread, 1, std::max(Threads, 1));
    if (pieces <= 1) {
        std::vector<TChangeRecord> changed;
        CompareDirs(none.begin(), none.end(), Fresh.begin(), Fresh.end(), Prefix, changed, Added);
        return;
    }
    // Piece p begins at the directory where its share of the files does.
    std::vector<TDirMap::const_iterator> bounds{Fresh.begin()};
    size_t seen = 0;
    for (auto it = Fresh.begin(); it != Fresh.end(); ++it) {
        if (seen >= bounds.size() * files / pieces && it != bounds.back())
            bounds.push_back(it);
        seen += static_cast<size_t>(it->second.Count());
    }
    bounds.push_back(Fresh.end());
    std::vector<std::vector<TChangeRecord>> made(bounds.size() - 1);
    InPieces(made.size(), made.size(), [&](size_t first, size_t last) {
        for (size_t p = first; p < last; ++p) {
            std::vector<TChangeRecord> changed;
            CompareDirs(none.begin(), none.end(), bounds[p], bounds[p + 1], Prefix, changed, made[p]);
        }
    });
    Added.reserve(Added.size() + files);
    for (std::vector<TChangeRecord>& piece : made) {
        std::move(piece.begin(), piece.end(), std::back_inserter(Added));
        std::vector<TChangeRecord>().swap(piece);
    }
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

// A load looks at everything after it begins: what was handed in to be
// looked at ahead is of no use, and may be of a tree no longer watched. The
// thread drops what it found once the load begins.
void TSnapshotEngine::DropAheadLocked()
{
    FIncoming.clear();
    FAheadPending = false;
}

void TSnapshotEngine::DropLocked()
{
    FJobs.clear();
    FOutbox.clear();
    ++FEpoch;
    FCancel = true;
    FYield = true;
}

void TSnapshotEngine::Load(TScanSettings Settings, TDone Done)
{
    {
        std::lock_guard lock(FLock);
        DropLocked();
        DropAheadLocked();
        FJobs.push_back(Job{true, std::move(Settings), {}, true, std::move(Done), nullptr, {}});
    }
    FWork.notify_one();
}

void TSnapshotEngine::LoadComparing(TScanSettings Settings, TDirMap Stored, TDone Done)
{
    {
        std::lock_guard lock(FLock);
        DropLocked();
        DropAheadLocked();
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
        FYield = true;
    }
    FWork.notify_one();
}

namespace {

// The cycle's threads: the looks are mostly waits on the file system, so
// every CPU the process may use, not the whole walk's few.
int CycleThreads()
{
    return std::min(UsableCpus(), 16);
}

constexpr size_t kMostPartsHere = 16;
// Directory sizes in bytes (what their status says: about 20 to 40 bytes an
// entry on the usual file systems), so a few thousand entries in all.
constexpr uint64_t kMostBytesHere = 64 * 1024;
// Names looked at one by one, in all: past these the pool's threads share
// them (a burst of 100k names in one directory took 100 ms here, 10 there).
constexpr size_t kMostNamesHere = 1024;

// A few small directories cost less to look at in the owner's thread than
// a thread's start and two wake-ups, and hold its event loop no longer
// than a millisecond or two.
bool SmallEnoughHere(const std::string& root, const std::vector<TDirtyPart>& parts)
{
    if (parts.empty() || parts.size() > kMostPartsHere)
        return false;
    uint64_t bytes = 0;
    size_t names = 0;
    for (const TDirtyPart& part : parts) {
        if (part.Tree)
            return false;
        names += part.Names.size();
        if (names > kMostNamesHere)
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
    // A changed ignore file may turn a small look into one at a whole tree,
    // and a file to hash may be large: neither runs in the caller's thread.
    if (!Whole && !job.Settings.IgnoreRules && job.Settings.Content.Mode == TVerifyMode::Off &&
        SmallEnoughHere(WithTrailingSlash(job.Settings.PathToSpy), job.Parts) &&
        RunHere(job))
        return;
    {
        std::lock_guard lock(FLock);
        FJobs.push_back(std::move(job));
        FYield = true;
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
        if (FRunning || !FJobs.empty() || !FUnread.empty() || FAheadPending)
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
            FWork.wait(lock, [this] { return FStop || (!FRunning && (!FJobs.empty() || !FIncoming.empty())); });
            if (FStop)
                return;
            if (FJobs.empty()) {
                // Nothing else to do: what came in is looked at ahead. The
                // store is not touched, so the owner's small cycles wait
                // only on FAheadPending.
                FYield = false;
                lock.unlock();
                RunAhead();
                continue;
            }
            job = std::move(FJobs.front());
            FJobs.pop_front();
            FRunning = true;
            FCancel = false;
            epoch = FEpoch;
        }
        if (job.Load) {
            FAhead.clear();
            FAheadRoot.clear();
        }
        TCycleOutcome out;
        bool finished = true;
        if (job.Visit)
            job.Visit(FStore);
        else
            finished = job.Load ? RunLoad(job, out) : RunCycle(job, out, CycleThreads());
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
    // Every file is read only at a start that has something to compare with.
    // Reading files, unlike listing directories, gains from every CPU.
    if (!HashContents(job.Settings.Content, root, fresh, FStore.Dirs(), UsableCpus(), &FCancel))
        return false;
    if (job.Stored) {
        platform::FileInfo top;
        FStore.AssumeDevices(fresh, platform::StatTarget(root, top) ? top.Device : 0);
        const TDirMap& stored = FStore.Dirs();
        // What cannot be read now is kept as it was stored, as a cycle does.
        KeepUnreadable(stored, stored.end(), root.size(), out.Unreadable, true, fresh);
        std::vector<TChangeRecord> changed, added;
        out.StoredCount = FStore.FileCount();
        CompareDirs(stored.begin(), stored.end(), fresh, root, changed, added, job.Settings.ReportDirs);
        DescribeNewDirs(root, added, 0, fresh);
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

// More names than the directory held were mostly made in the burst: the
// listing would read them all too, and more. Only where the names outnumber
// what the directory can hold now (they came and went) is it listed. Its
// size tells that: no file system keeps an entry in less than 12 bytes.
constexpr uint64_t kLeastEntryBytes = 12;
// Names looked at on a thread of their own at least: a thread's start
// costs what some 50 looks do.
constexpr size_t kNamesPerThread = 1024;

// The named entries of one directory looked at alone, as its listing would
// see them, on up to `Threads` threads. False, with nothing found, where
// only the listing can tell (or costs less): the directory cannot be
// opened (gone, a link now), an entry cannot be read, or the names are
// more than its entries.
bool StatNames(const TScanSettings& settings, const std::string& root, const TDirtyPart& part, int StoredFiles,
               int Threads, const std::atomic<bool>& cancel, const std::vector<const TNameLook*>* Known,
               TDirFiles& looked)
{
    const std::string key = part.Prefix.substr(root.size());
    // Below the root nothing is followed: the directory is opened from it
    // one name at a time, and its entries looked at through it.
    const platform::UniqueFd self(platform::OpenBelow(root, key, O_PATH));
    if (!self.Valid())
        return false;
    const std::vector<std::string>& names = part.Names;
    if (!NamesCheaper(names.size(), StoredFiles)) {
        // One thread: the share measured holds.
        if (Threads <= 1 || names.size() < 2 * kNamesPerThread)
            return false;
        struct stat st;
        if (::fstat(self.Get(), &st) != 0 || names.size() > static_cast<uint64_t>(st.st_size) / kLeastEntryBytes)
            return false;
    }
    std::vector<TNameLook> found(names.size());
    std::atomic<bool> failed{false};
    const bool parallel = Threads > 1 && names.size() >= 2 * kNamesPerThread;
    InPieces(names.size(), parallel ? std::min<size_t>(Threads, names.size() / kNamesPerThread) : 1,
             [&](size_t first, size_t last) {
                 // A descriptor of its own: threads that share one contend
                 // for its count at every call.
                 const platform::UniqueFd own(first == 0 ? -1 : ::openat(self.Get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
                 const int at = first == 0 || !own.Valid() ? self.Get() : own.Get();
                 platform::DosTimeConverter times;
                 for (size_t i = first; i < last; ++i) {
                     if (cancel.load(std::memory_order_relaxed) || failed.load(std::memory_order_relaxed))
                         return;
                     // Looked at ahead, and no event since.
                     if (Known && (*Known)[i]) {
                         found[i] = *(*Known)[i];
                         continue;
                     }
                     found[i].Error = 0;
                     if (!platform::StatEntryAt(at, names[i], found[i].Info, &found[i].Error, times) &&
                         !platform::IsGoneError(found[i].Error)) {
                         failed = true;
                         return;
                     }
                 }
             });
    if (failed || cancel.load(std::memory_order_relaxed))
        return false;
    for (size_t i = 0; i < names.size(); ++i) {
        const platform::FileInfo& info = found[i].Info;
        // What the listing would leave out: what went, directories (they
        // have no record) and what the filter rejects.
        if (found[i].Error != 0 || platform::IsDirectoryAttr(info.Attr) ||
            (settings.FileFilter && !settings.FileFilter(key + names[i])))
            continue;
        looked.Append(names[i], info);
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

// Whether `Path` (a whole path) lies in what `Parts` looked at.
bool LookedAt(const std::vector<TDirtyPart>& Parts, std::string_view Path)
{
    const size_t slash = Path.rfind('/');
    const std::string_view dir = Path.substr(0, slash + 1), name = Path.substr(slash + 1);
    return std::any_of(Parts.begin(), Parts.end(), [&](const TDirtyPart& p) {
        if (p.Tree)
            return dir.starts_with(p.Prefix);
        return dir == p.Prefix &&
               (p.Names.empty() || std::binary_search(p.Names.begin(), p.Names.end(), name));
    });
}

// The names of the changed and new files that have others in the store,
// less those looked at already: one part per directory, by name.
std::vector<TDirtyPart> OtherNames(const TTreeStore& Store, const std::string& Root,
                                   const std::vector<TDirtyPart>& Looked, const TRecordRuns& Changed,
                                   const TRecordRuns& Added)
{
    std::map<std::string, std::set<std::string>> names;
    for (const TRecordRuns* runs : {&Changed, &Added})
        for (const std::vector<TChangeRecord>& run : *runs)
            for (const TChangeRecord& record : run) {
                if (record.Reason == neDeleted || record.Identity.Inode == 0 || IsDirectoryRecord(record))
                    continue;
                for (const std::string& name : Store.NamesOf(record.Device, record.Identity.Inode)) {
                    const std::string path = Root + name;
                    if (path == record.Path || LookedAt(Looked, path))
                        continue;
                    const size_t slash = path.rfind('/');
                    names[path.substr(0, slash + 1)].insert(path.substr(slash + 1));
                }
            }
    std::vector<TDirtyPart> parts;
    for (auto& [dir, inDir] : names)
        parts.push_back(TDirtyPart{dir, false, {inDir.begin(), inDir.end()}});
    return parts;
}

// What the snapshot held of one part, taken before the looks begin: the
// owner edits the store while they run, never the entries of a part before
// its turn, so a look may read those (but no iterator may step through the
// map).
struct TPartStored {
    bool Known = false;            // a directory's entry was looked up
    const TDirFiles* Dir = nullptr;  // its files; null: not in the snapshot
    bool ByName = false;           // its names may be looked at alone
    bool TreeEmpty = false;        // a tree of which the snapshot holds nothing
};

// What the look at one part found, off the owner's thread.
struct TPartLook {
    bool ByName = false;
    TDirFiles Named;  // the named entries that are files, sorted
    TDirMap Fresh;    // or the listing
    std::vector<TUnreadableDir> Unreadable;
    // Compared already, off the owner's thread, where the look could.
    bool Compared = false;
    std::vector<TChangeRecord> Changed, Added;
};

}  // namespace

void TSnapshotEngine::LookAhead(std::string Root, std::vector<TDirtyPart> Parts)
{
    if (Parts.empty())
        return;
    {
        std::lock_guard lock(FLock);
        if (FIncoming.empty())
            FIncoming = std::move(Parts);
        else
            std::move(Parts.begin(), Parts.end(), std::back_inserter(FIncoming));
        FIncomingRoot = WithTrailingSlash(Root);
        FAheadPending = true;
    }
    FWork.notify_one();
}

void TSnapshotEngine::TakeIncoming()
{
    std::vector<TDirtyPart> incoming;
    {
        std::lock_guard lock(FLock);
        incoming.swap(FIncoming);
        FAheadRoot = FIncomingRoot;
    }
    for (TDirtyPart& part : incoming) {
        TAheadDir& dir = FAhead[part.Prefix];
        if (dir.Names.empty() || part.Names.front() > dir.Names.back()) {
            // A burst's names mostly come in order: they go at the end.
            dir.FirstUnlooked = std::min(dir.FirstUnlooked, dir.Names.size());
            std::move(part.Names.begin(), part.Names.end(), std::back_inserter(dir.Names));
            dir.Found.resize(dir.Names.size());
            continue;
        }
        // A name given again is to be looked at again.
        std::vector<std::string> names;
        std::vector<TNameLook> found;
        names.reserve(dir.Names.size() + part.Names.size());
        found.reserve(names.capacity());
        size_t i = 0, j = 0;
        while (i < dir.Names.size() || j < part.Names.size()) {
            if (j == part.Names.size() || (i < dir.Names.size() && dir.Names[i] < part.Names[j])) {
                names.push_back(std::move(dir.Names[i]));
                found.push_back(dir.Found[i++]);
                continue;
            }
            if (i < dir.Names.size() && dir.Names[i] == part.Names[j])
                ++i;
            names.push_back(std::move(part.Names[j++]));
            found.emplace_back();
        }
        dir.Names = std::move(names);
        dir.Found = std::move(found);
        dir.FirstUnlooked = 0;
    }
}

void TSnapshotEngine::RunAhead()
{
    TakeIncoming();
    const std::string root = FAheadRoot;
    for (auto& [prefix, dir] : FAhead) {
        if (dir.FirstUnlooked >= dir.Names.size() || !prefix.starts_with(root))
            continue;
        // Reached as a cycle reaches it; one that cannot be opened is the
        // cycle's to tell.
        const platform::UniqueFd self(
            platform::OpenBelow(root, std::string_view(prefix).substr(root.size()), O_PATH));
        if (!self.Valid())
            continue;
        platform::DosTimeConverter times;
        for (size_t i = dir.FirstUnlooked; i < dir.Names.size(); ++i) {
            if (FYield.load(std::memory_order_relaxed)) {
                dir.FirstUnlooked = i;
                return;
            }
            TNameLook& look = dir.Found[i];
            if (look.Error != -1)
                continue;
            int error = 0;
            if (platform::StatEntryAt(self.Get(), dir.Names[i], look.Info, &error, times))
                look.Error = 0;
            else if (platform::IsGoneError(error))
                look.Error = error;
            // Another failure is left to the cycle.
        }
        dir.FirstUnlooked = dir.Names.size();
    }
}

// Adds to `parts` the directories looked at ahead, their names joined to
// those a part gives again, and says per prefix what stands for a look now:
// what was found of a name looked at and not given again.
void TSnapshotEngine::WithLookedAhead(std::vector<TDirtyPart>& parts,
                                      std::map<std::string, std::vector<const TNameLook*>>& knownBy)
{
    if (FAhead.empty())
        return;
    std::map<std::string, size_t, std::less<>> named;
    // What a tree's walk or a listing looks at anyway gains nothing: its
    // names would be dropped with their part.
    std::set<std::string, std::less<>> trees, listed;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (!parts[i].Names.empty())
            named.emplace(parts[i].Prefix, i);
        else
            (parts[i].Tree ? trees : listed).insert(parts[i].Prefix);
    }
    const auto covered = [&](std::string_view prefix) {
        if (listed.contains(prefix))
            return true;
        for (size_t slash = prefix.find('/'); slash != std::string_view::npos; slash = prefix.find('/', slash + 1))
            if (trees.contains(prefix.substr(0, slash + 1)))
                return true;
        return false;
    };
    for (auto& [prefix, dir] : FAhead) {
        if (covered(prefix))
            continue;
        std::vector<const TNameLook*>& known = knownBy[prefix];
        const auto again = named.find(prefix);
        if (again == named.end()) {
            for (const TNameLook& look : dir.Found)
                known.push_back(look.Error == -1 ? nullptr : &look);
            // FAhead's names are of no further use; what was found stays.
            parts.push_back(TDirtyPart{prefix, false, std::move(dir.Names)});
            continue;
        }
        std::vector<std::string>& fresh = parts[again->second].Names;
        std::vector<std::string> names;
        names.reserve(fresh.size() + dir.Names.size());
        size_t i = 0, j = 0;
        while (i < dir.Names.size() || j < fresh.size()) {
            if (j == fresh.size() || (i < dir.Names.size() && dir.Names[i] < fresh[j])) {
                known.push_back(dir.Found[i].Error == -1 ? nullptr : &dir.Found[i]);
                names.push_back(std::move(dir.Names[i++]));
                continue;
            }
            if (i < dir.Names.size() && dir.Names[i] == fresh[j])
                ++i;
            known.push_back(nullptr);  // given again: looked at now
            names.push_back(std::move(fresh[j++]));
        }
        fresh = std::move(names);
    }
}

bool TSnapshotEngine::RunCycle(Job& job, TCycleOutcome& out, int threads)
{
    out.StoredCount = out.FreshCount = FStore.FileCount();
    // An empty root watches nothing, not even "/".
    if (job.Settings.PathToSpy.empty())
        return true;
    const std::string root = WithTrailingSlash(job.Settings.PathToSpy);
    std::vector<TDirtyPart> parts{TDirtyPart{root, true}};
    // Names looked at ahead are this cycle's too, and what was found of
    // each not given again stands for a look now.
    TakeIncoming();
    std::map<std::string, std::vector<const TNameLook*>> knownBy;
    if (!job.Whole) {
        // What could not be read is looked at again until it can be: nothing
        // else may tell when it can (a disk that recovers makes no event).
        parts = std::move(job.Parts);
        parts.insert(parts.end(), FUnread.begin(), FUnread.end());
        WithLookedAhead(parts, knownBy);
        parts = Disjoint(std::move(parts));
        if (job.Settings.IgnoreRules)
            parts = WithChangedRules(*job.Settings.IgnoreRules, root, std::move(parts));
    } else if (job.Settings.IgnoreRules) {
        job.Settings.IgnoreRules->Forget();
    }
    std::erase_if(parts, [&](const TDirtyPart& part) { return !part.Prefix.starts_with(root); });
    const TDirMap& stored = FStore.Dirs();
    const auto described = [&](const TDirtyPart& part) {
        TPartStored was;
        const std::string_view key = std::string_view(part.Prefix).substr(root.size());
        if (part.Tree) {
            const auto first = stored.lower_bound(key);
            was.TreeEmpty = first == stored.end() || !first->first.starts_with(key);
            return was;
        }
        const auto dir = stored.find(key);
        was.Known = true;
        was.Dir = dir == stored.end() ? nullptr : &dir->second;
        // A look by name needs the directory listed before, and no rules
        // read from the tree to decide what it holds.
        was.ByName = was.Dir && !part.Names.empty() && !job.Settings.IgnoreRules &&
                     !IsExcludedPath(job.Settings.PathToSpy, job.Settings.ExcludeSubPaths, part.Prefix);
        return was;
    };
    std::vector<TPartStored> before;
    for (const TDirtyPart& part : parts)
        before.push_back(described(part));
    // What was found ahead, name by name, where a look by name uses it.
    std::vector<std::vector<const TNameLook*>> known(parts.size());
    for (size_t i = 0; i < parts.size(); ++i)
        if (!parts[i].Names.empty())
            if (const auto it = knownBy.find(parts[i].Prefix); it != knownBy.end() && it->second.size() == parts[i].Names.size())
                known[i] = std::move(it->second);
    // One part alone (a whole rescan among them) has every thread for its
    // look; so has the one tree among a few directories (`cp -r` and a few
    // writes beside it), which is mostly the bulk of the cycle.
    const size_t firstParts = parts.size();
    const auto tree = std::find_if(parts.begin(), parts.end(), [](const TDirtyPart& p) { return p.Tree; });
    const size_t bulk =
        firstParts <= kMostPartsHere && tree != parts.end() &&
                std::none_of(std::next(tree), parts.end(), [](const TDirtyPart& p) { return p.Tree; })
            ? static_cast<size_t>(tree - parts.begin())
            : firstParts;
    const auto threadsOf = [&](size_t i) { return firstParts == 1 || i == bulk ? threads : 1; };
    TContentCheck check = job.Settings.Content;
    if (check.Mode == TVerifyMode::All)
        check.Mode = TVerifyMode::Changed;
    std::vector<TPartLook> looks(parts.size());
    const auto look = [&](size_t i) {
        const TDirtyPart& part = parts[i];
        const TPartStored& was = before[i];
        TPartLook& found = looks[i];
        const int partThreads = threadsOf(i);
        // Thousands of names in one directory are shared out however many
        // parts there are: they are what the cycle waits for.
        if (was.ByName && StatNames(job.Settings, root, part, was.Dir->Count(),
                                    part.Names.size() >= 2 * kNamesPerThread ? threads : partThreads, FCancel,
                                    known[i].empty() ? nullptr : &known[i], found.Named)) {
            found.ByName = found.Compared = true;
            HashDirContents(check, root, part.Prefix.substr(root.size()), found.Named, was.Dir);
            found.Named = CompareNames(*was.Dir, part.Names, found.Named, part.Prefix, found.Changed, found.Added);
            return true;
        }
        found.Named = TDirFiles();
        // Below the root nothing is followed: the top is opened as an entry
        // of its parent, as the whole tree's walk reaches it.
        if (!WalkDirs(job.Settings, TWalkRequest{part.Prefix, root.size(), part.Tree, false, partThreads, &FCancel},
                      found.Fresh, &found.Unreadable) ||
            FCancel)
            return false;
        // What cannot be read is the owner's to put back from the store, and
        // hashes taken over and directories as records need the store's map.
        if (!found.Unreadable.empty() || !(was.Known || was.TreeEmpty) || check.Mode != TVerifyMode::Off ||
            job.Settings.ReportDirs)
            return true;
        if (was.Known) {
            const auto fresh = found.Fresh.find(std::string_view(part.Prefix).substr(root.size()));
            CompareDir(was.Dir, fresh == found.Fresh.end() ? nullptr : &fresh->second, part.Prefix, found.Changed,
                       found.Added);
        } else {
            AddNewTree(found.Fresh, root, partThreads, found.Added);
        }
        found.Compared = true;
        return true;
    };
    std::vector<TDirtyPart> unread;
    // Each part's records, joined once at the end rather than grown part
    // after part: a burst's 100k would be moved a dozen times over.
    TRecordRuns changedRuns, addedRuns;
    std::vector<TChangeRecord> changed, added;  // those the owner compares
    const auto take = [](TRecordRuns& runs, std::vector<TChangeRecord>& from) {
        if (!from.empty())
            runs.push_back(std::move(from));
        from.clear();
    };
    const auto apply = [&](size_t i) {
        const TDirtyPart& part = parts[i];
        const int partThreads = threadsOf(i);
        TPartLook found = std::move(looks[i]);
        const std::string key = part.Prefix.substr(root.size());
        take(changedRuns, found.Changed);
        take(addedRuns, found.Added);
        if (found.ByName) {
            HashDirContents(check, root, key, found.Named, &stored.find(key)->second);
            TDirMap now;
            now.emplace(key, std::move(found.Named));
            FStore.Replace(key, key + '\0', std::move(now));
            return;
        }
        // A directory's own entry, or the sub-tree: every key that begins
        // with the directory's.
        const std::string to = part.Tree ? (key.empty() ? std::string() : PastPrefix(key)) : key + '\0';
        if (!found.Compared) {
            const auto first = stored.lower_bound(key);
            const auto last = to.empty() ? stored.end() : stored.lower_bound(to);
            // What cannot be read says nothing of its files: they stay as
            // they were, and so does all below it, which the walk did not open.
            KeepUnreadable(stored, last, root.size(), found.Unreadable, part.Tree, found.Fresh);
            for (const TUnreadableDir& dir : found.Unreadable)
                unread.push_back(TDirtyPart{dir.Path, part.Tree});
            out.Unreadable.insert(out.Unreadable.end(), found.Unreadable.begin(), found.Unreadable.end());
            HashContents(check, root, found.Fresh, stored, partThreads, &FCancel);
            const size_t from = added.size();
            CompareDirs(first, last, found.Fresh, root, changed, added, job.Settings.ReportDirs);
            DescribeNewDirs(root, added, from, found.Fresh);
            take(changedRuns, changed);
            take(addedRuns, added);
        }
        FStore.Replace(key, to, std::move(found.Fresh));
    };
    const bool finished = LookInParallel(parts.size(), threads, look, apply);
    // Taken by this cycle, looked at or not: a cancelled one is followed by
    // a load.
    FAhead.clear();
    {
        std::lock_guard lock(FLock);
        FAheadPending = !FIncoming.empty();
    }
    if (!finished)
        return false;
    // Then the other names of the files that changed, wherever they are:
    // by name, after the parts, so that nothing looks twice at one entry.
    FStore.FindLinks();
    std::vector<TDirtyPart> links = OtherNames(FStore, root, parts, changedRuns, addedRuns);
    const size_t first = parts.size();
    parts.insert(parts.end(), std::make_move_iterator(links.begin()), std::make_move_iterator(links.end()));
    for (size_t i = first; i < parts.size(); ++i)
        before.push_back(described(parts[i]));
    known.resize(parts.size());
    looks.resize(parts.size());
    if (!LookInParallel(
            parts.size() - first, threads, [&](size_t i) { return look(first + i); },
            [&](size_t i) { apply(first + i); }))
        return false;
    FUnread = std::move(unread);
    out.Changes = InPathOrder(std::move(changedRuns), std::move(addedRuns), threads);
    out.FreshCount = FStore.FileCount();
    out.Looked = std::move(parts);
    return true;
}
