#include "watcher/engine.h"

#include "watcher/compare.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>

#include <algorithm>

Q_LOGGING_CATEGORY(lcEngine, "sentrel.watcher.engine", QtWarningMsg)

std::vector<TDirtyPart> DirtyParts(std::string_view Root, const std::set<std::string>& Dirs,
                                   const std::set<std::string>& Trees)
{
    const std::string root = WithTrailingSlash(Root);
    auto prefix = [&](const std::string& rel) { return rel.empty() ? root : root + rel + "/"; };

    // Paths that begin alike sort together, the shortest first: a tree
    // inside a kept one follows it.
    std::vector<std::string> trees;
    for (const std::string& rel : Trees)
        trees.push_back(prefix(rel));
    std::sort(trees.begin(), trees.end());
    std::vector<TDirtyPart> parts;
    for (std::string& tree : trees) {
        if (parts.empty() || !tree.starts_with(parts.back().Prefix))
            parts.push_back(TDirtyPart{std::move(tree), true});
    }
    const size_t treeCount = parts.size();
    for (const std::string& rel : Dirs) {
        std::string dir = prefix(rel);
        // Only the greatest tree not after it can hold it.
        auto after = std::upper_bound(parts.begin(), parts.begin() + treeCount, dir,
                                      [](const std::string& p, const TDirtyPart& t) { return p < t.Prefix; });
        if (after != parts.begin() && dir.starts_with(std::prev(after)->Prefix))
            continue;
        parts.push_back(TDirtyPart{std::move(dir), false});
    }
    std::sort(parts.begin(), parts.end(), [](const TDirtyPart& a, const TDirtyPart& b) { return a.Prefix < b.Prefix; });
    return parts;
}

bool TCycleOutcome::WasLooked(std::string_view Dir) const
{
    return std::any_of(Looked.begin(), Looked.end(), [&](const TDirtyPart& p) {
        return p.Tree ? Dir.starts_with(p.Prefix) : Dir == p.Prefix;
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
struct TSnapshotEngine::Link {
    TSnapshotEngine* Engine = nullptr;
};

TSnapshotEngine::TSnapshotEngine() : FLink(std::make_shared<Link>(Link{this})) {}

TSnapshotEngine::~TSnapshotEngine()
{
    {
        std::lock_guard lock(FLock);
        FStop = true;
        DropLocked();
    }
    if (FThread.joinable())
        FThread.join();
    FLink->Engine = nullptr;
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
        FJobs.push_back(Job{true, std::move(Settings), {}, true, std::move(Done)});
    }
    StartThread();
}

void TSnapshotEngine::Cycle(TScanSettings Settings, std::vector<TDirtyPart> Parts, bool Whole, TDone Done)
{
    {
        std::lock_guard lock(FLock);
        FJobs.push_back(Job{false, std::move(Settings), std::move(Parts), Whole, std::move(Done)});
    }
    StartThread();
}

// The thread lives while there is work and leaves when there is none, so
// that it starts with the rights its owner's thread has at the time.
void TSnapshotEngine::StartThread()
{
    std::unique_lock lock(FLock);
    if (FThreadAlive)
        return;
    FThreadAlive = true;
    lock.unlock();
    if (FThread.joinable())
        FThread.join();  // it has left, or is about to
    FThread = std::thread([this] { Run(); });
}

void TSnapshotEngine::Cancel()
{
    std::lock_guard lock(FLock);
    DropLocked();
}

bool TSnapshotEngine::Idle() const
{
    std::lock_guard lock(FLock);
    return !FRunning && FJobs.empty();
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
            std::lock_guard lock(FLock);
            if (FStop || FJobs.empty()) {
                FThreadAlive = false;
                return;
            }
            job = std::move(FJobs.front());
            FJobs.pop_front();
            FRunning = true;
            FCancel = false;
            epoch = FEpoch;
        }
        TCycleOutcome out;
        const bool finished = job.Load ? RunLoad(job, out) : RunCycle(job, out);
        std::lock_guard lock(FLock);
        FRunning = false;
        // Leaving before the result is out: the owner's next work, made in
        // answer to it, starts a thread afresh.
        const bool leaving = FStop || FJobs.empty();
        if (leaving)
            FThreadAlive = false;
        if (finished && epoch == FEpoch && job.Done) {
            FOutbox.emplace_back(std::move(job.Done), std::move(out));
            std::lock_guard post(gPostLock);
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [link = FLink] {
                    { std::lock_guard handedOver(gPostLock); }
                    if (link->Engine)
                        link->Engine->DeliverOne();
                },
                Qt::QueuedConnection);
        }
        FIdle.notify_all();
        if (leaving)
            return;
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
    if (job.Settings.PathToSpy.empty())
        return true;
    const std::string root = WithTrailingSlash(job.Settings.PathToSpy);
    TDirMap fresh;
    if (!WalkDirs(job.Settings, TWalkRequest{root, root.size(), true, true, WalkThreads(), &FCancel}, fresh,
                  &out.Unreadable))
        return false;
    FStore.Replace({}, {}, std::move(fresh));
    out.FreshCount = FStore.FileCount();
    out.Looked.push_back(TDirtyPart{root, true});
    qCDebug(lcEngine) << "loaded" << out.FreshCount << "files of" << root.c_str();
    return true;
}

bool TSnapshotEngine::RunCycle(const Job& job, TCycleOutcome& out)
{
    out.StoredCount = out.FreshCount = FStore.FileCount();
    // An empty root watches nothing, not even "/".
    if (job.Settings.PathToSpy.empty())
        return true;
    const std::string root = WithTrailingSlash(job.Settings.PathToSpy);
    std::vector<TDirtyPart> parts = job.Whole ? std::vector<TDirtyPart>{TDirtyPart{root, true}} : job.Parts;
    std::vector<TChangeRecord> changed, added;
    const TDirMap& stored = FStore.Dirs();
    for (const TDirtyPart& part : parts) {
        if (!part.Prefix.starts_with(root))
            continue;
        const std::string key = part.Prefix.substr(root.size());
        // A directory's own entry, or the sub-tree: every key that begins
        // with the directory's.
        const std::string from = key;
        const std::string to = part.Tree ? (key.empty() ? std::string() : PastPrefix(key)) : key + '\0';
        auto first = stored.lower_bound(from);
        auto last = to.empty() ? stored.end() : stored.lower_bound(to);

        TDirMap fresh;
        std::vector<TUnreadableDir> unreadable;
        const int threads = job.Whole ? WalkThreads() : 1;
        // Below the root nothing is followed: the top is opened as an entry
        // of its parent, as the whole tree's walk reaches it.
        if (!WalkDirs(job.Settings, TWalkRequest{part.Prefix, root.size(), part.Tree, false, threads, &FCancel},
                      fresh, &unreadable))
            return false;
        // What cannot be read says nothing of its files: they stay as they were.
        for (const TUnreadableDir& dir : unreadable) {
            const std::string dirKey = dir.Path.substr(std::min(root.size(), dir.Path.size()));
            const auto below = part.Tree ? stored.lower_bound(PastPrefix(dirKey)) : stored.upper_bound(dirKey);
            for (auto it = stored.lower_bound(dirKey); it != below && it != last; ++it)
                fresh.insert_or_assign(it->first, it->second);
        }
        out.Unreadable.insert(out.Unreadable.end(), unreadable.begin(), unreadable.end());
        CompareDirs(first, last, fresh, root, changed, added);
        FStore.Replace(from, to, std::move(fresh));
    }
    const auto byPath = [](const TChangeRecord& a, const TChangeRecord& b) { return a.Path < b.Path; };
    std::sort(changed.begin(), changed.end(), byPath);
    std::sort(added.begin(), added.end(), byPath);
    out.Changes = std::move(changed);
    out.Changes.insert(out.Changes.end(), std::make_move_iterator(added.begin()),
                       std::make_move_iterator(added.end()));
    out.FreshCount = FStore.FileCount();
    out.Looked = std::move(parts);
    return true;
}
