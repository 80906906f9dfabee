#include "watcher/changetracker.h"

#include "platform/files/filerecord.h"
#include "platform/files/shellnotifier.h"

#include <QLoggingCategory>
#include <QTimer>

Q_LOGGING_CATEGORY(lcTracker, "sentrel.watcher.tracker", QtWarningMsg)

namespace {

// Past this many a rescan of everything costs about the same, and memory
// stays bounded however long the burst.
constexpr size_t kMostDirs = 50'000;
// Past this many names in one directory, kept only to bound the memory of a
// long burst, the directory is listed whole: whether a look at each name
// costs less than a listing is the engine's to tell, which knows its size.
constexpr size_t kMostNames = 100'000;
// Names noted between two offers to look ahead: enough that a look costs
// more than waking the engine's thread (about 1 ms of status calls).
constexpr size_t kAheadNames = 1024;

// The closest directory above `Path` that exists: the one whose entries
// tell when `Path` comes (or a step towards it).
std::string NearestExistingParent(std::string Path)
{
    while (Path.size() > 1 && Path.back() == '/')
        Path.pop_back();
    for (;;) {
        const size_t slash = Path.rfind('/');
        if (slash == std::string::npos)
            return platform::IsDirectory(".") ? "." : std::string();
        Path.resize(slash == 0 ? 1 : slash);
        if (platform::IsDirectory(Path))
            return Path;
        if (slash == 0)
            return {};
    }
}

}  // namespace

TChangeTracker::TChangeTracker(TShellChangeNotifier* Shell) : QObject(Shell), FShell(Shell)
{
    FRootCheck = new QTimer(this);
    FRootCheck->setInterval(1000);
    connect(FRootCheck, &QTimer::timeout, this, [this] { LookForRoot(); });
    FShell->setOnBatch([this](const platform::TChangeBatch& batch) { Note(batch); });
    FShell->setOnRootMissing([this](bool lost) { RootMissing(lost); });
    if (FShell->RootMissing())
        RootMissing(false);
}

TChangeTracker::~TChangeTracker()
{
    // Null when the notifier is going and takes this with it.
    if (FShell) {
        FShell->setOnBatch({});
        FShell->setOnRootMissing({});
    }
}

TDirtySet TChangeTracker::Take()
{
    TDirtySet taken = std::move(FDirty);
    FDirty = TDirtySet{};
    // While the root is missing nothing of it is known.
    FDirty.RescanAll = FWaiting;
    FDirty.Why = "the watched directory was missing";
    return taken;
}

void TChangeTracker::Note(const platform::TChangeBatch& Batch)
{
    if (Batch.Untrusted || Batch.RootLost) {
        RescanAll(Batch.Why ? Batch.Why : "the watched directory went");
        return;
    }
    if (FDirty.RescanAll)
        return;
    for (const std::string& dir : Batch.Dirs) {
        FDirty.Dirs.insert(dir);
        FDirty.Names.erase(dir);
    }
    for (const platform::TChangeBatch::TEntry& entry : Batch.Entries) {
        if (FDirty.Dirs.contains(entry.Dir))
            continue;
        std::set<std::string>& names = FDirty.Names[entry.Dir];
        FNamesSinceOffer += names.insert(entry.Name).second;
        if (names.size() > kMostNames) {
            FDirty.Names.erase(entry.Dir);
            FDirty.Dirs.insert(entry.Dir);
        }
    }
    FDirty.Trees.insert(Batch.Trees.begin(), Batch.Trees.end());
    if (FDirty.Dirs.size() + FDirty.Trees.size() + FDirty.Names.size() > kMostDirs) {
        RescanAll("changes were seen in too many places to list");
        return;
    }
    // While the burst goes on, the engine looks at its names so far; the
    // cycle then looks again only at those noted since.
    if (FNamesSinceOffer >= kAheadNames && FOnAhead && !FDirty.Names.empty())
        OfferAhead();
}

// The names of directories no tree covers: a tree is walked whole anyway.
void TChangeTracker::OfferAhead()
{
    FNamesSinceOffer = 0;
    const auto covered = [this](const std::string& dir) {
        for (size_t slash = 0;; ++slash) {
            slash = dir.find('/', slash);
            if (FDirty.Trees.contains(dir.substr(0, slash)))
                return true;
            if (slash == std::string::npos)
                return false;
        }
    };
    TAheadNames offered;
    for (auto it = FDirty.Names.begin(); it != FDirty.Names.end();) {
        const auto next = std::next(it);
        if (!covered(it->first))
            offered.insert(FDirty.Names.extract(it));
        it = next;
    }
    const auto handler = FOnAhead;
    if (offered.empty() || handler(offered))
        return;
    FDirty.Names.merge(offered);  // not taken: the cycle looks at them
}

// A reason already kept is the first thing that went unseen: it stays.
void TChangeTracker::RescanAll(const char* Why)
{
    if (!FDirty.RescanAll)
        FDirty.Why = Why;
    FDirty.RescanAll = true;
    FDirty.Dirs.clear();
    FDirty.Trees.clear();
    FDirty.Names.clear();
}

void TChangeTracker::RootMissing(bool Lost)
{
    RescanAll("the watched directory was missing");
    if (Lost) {
        const std::string said = "The watched directory " + FShell->Root() +
                                 " is gone. Sentrel waits for it and reports its files when it comes back.";
        qCDebug(lcTracker) << said.c_str();
        FShell->Notify({TNotice::nkRootGone, FShell->Root(), ENOENT, said});
    }
    FWaiting = true;
    // Not from inside the shell notifier's own call.
    QTimer::singleShot(0, this, [this] { LookForRoot(); });
}

// Watches the nearest existing parent for the root to come, else looks every
// second; once the root is there, the notifier watches it again.
void TChangeTracker::LookForRoot()
{
    if (!FWaiting)
        return;
    const std::string& root = FShell->Root();
    for (;;) {
        if (root.empty() || !FShell->RootMissing()) {
            FWaiting = false;
        } else if (platform::IsDirectory(root)) {
            FWaiting = false;
            FRootCheck->stop();
            delete FParentWatch;
            FParentWatch = nullptr;
            // Missing again at once calls RootMissing, which waits anew.
            FShell->Rewatch();
            return;
        }
        if (!FWaiting) {
            FRootCheck->stop();
            delete FParentWatch;
            FParentWatch = nullptr;
            return;
        }
        const std::string parent = NearestExistingParent(root);
        if (FParentWatch && FParentWatch->Watching() && FParentWatch->Root() == parent)
            return;  // still watching the right place
        delete FParentWatch;
        FParentWatch = nullptr;
        FRootCheck->stop();
        if (!parent.empty()) {
            // What, in the parent, may mean the root has come: a directory
            // made or moved in, or one whose rights now let it be read.
            FParentWatch = new TShellChangeNotifier(this);
            FParentWatch->setNotifyFilters(NotifyFilterBit(nfDirNameChange) | NotifyFilterBit(nfAttributeChange));
            FParentWatch->setWatchSubTree(false);
            FParentWatch->setPollInterval(FShell->PollInterval());
            FParentWatch->setPollAll(FShell->PollAll());
            FParentWatch->setRoot(parent);
            FParentWatch->setOnRootMissing([this](bool) { QTimer::singleShot(0, this, [this] { LookForRoot(); }); });
            FParentWatch->setOnChange([this](TObject*) { QTimer::singleShot(0, this, [this] { LookForRoot(); }); });
            FParentWatch->setOnNotice([this](QObject*, const TNotice& Notice) { FShell->Notify(Notice); });
        }
        if (!FParentWatch || !FParentWatch->Watching()) {
            FRootCheck->start();
            return;
        }
        // The root may have come while the parent's watch was being made.
        if (!platform::IsDirectory(root))
            return;
    }
}
