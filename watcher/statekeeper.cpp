#include "watcher/statekeeper.h"

#include "watcher/paths.h"
#include "watcher/scan.h"
#include "watcher/statefile.h"
#include "watcher/vofilesnotifier.h"

#include <QMetaObject>
#include <QPointer>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <pwd.h>
#include <unistd.h>

struct TStateKeeper::TRound {
    std::vector<std::string> Trees;  // each made in its engine's thread
    size_t Left = 0;
    bool Dropped = false;  // a reload came before a tree's visit
    // The first cycle its trees may lack: asked for before they were
    // encoded.
    uint64_t From = 0;
};

namespace {

// A cycle's records as edits of the snapshot, relative to its root.
std::vector<TStateEdit> EditsOf(const std::vector<TChangeRecord>& Changes, std::string_view Prefix)
{
    std::vector<TStateEdit> edits;
    auto add = [&](TStateEdit::TKind kind, std::string_view path, const TChangeRecord& record) {
        if (!path.starts_with(Prefix))
            return;
        path.remove_prefix(Prefix.size());
        const size_t slash = path.rfind('/');
        TStateEdit edit;
        edit.Kind = kind;
        edit.Key = slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
        edit.Name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
        if (kind != TStateEdit::ekDeleted)
            edit.Info = {record.Values.Size, record.Values.Attr, record.Values.Time, record.Identity, 0, record.Content};
        edits.push_back(std::move(edit));
    };
    for (const TChangeRecord& record : Changes) {
        // A directory is a key of the snapshot, no entry: the next whole
        // write keeps it.
        if (platform::IsDirectoryAttr(record.Values.Attr))
            continue;
        switch (record.Reason) {
        case neDeleted:
            add(TStateEdit::ekDeleted, record.Path, record);
            break;
        case neRenamed:
            add(TStateEdit::ekDeleted, record.From, record);
            add(TStateEdit::ekNew, record.Path, record);
            break;
        case neNew:
            add(TStateEdit::ekNew, record.Path, record);
            break;
        case neChanged:
            add(TStateEdit::ekChanged, record.Path, record);
            break;
        case neDebug:
            break;
        }
    }
    return edits;
}

// "alice, uid 1000", or the number alone for a user without a name.
std::string UserText(uid_t Uid)
{
    passwd entry {}, *found = nullptr;
    char buffer[4096];
    const std::string id = "uid " + std::to_string(Uid);
    if (::getpwuid_r(Uid, &entry, buffer, sizeof buffer, &found) != 0 || !found)
        return id;
    return std::string(found->pw_name) + ", " + id;
}

// Why a file Hold refused is not used, with its owner and mode.
std::string RefusalText(const platform::HeldFile::TWhose& Whose)
{
    const char* why = S_ISLNK(Whose.Mode)        ? "it is a symbolic link"
                      : Whose.Uid != ::geteuid() ? "it belongs to another user"
                      : !S_ISREG(Whose.Mode)     ? "it is not a regular file"
                                                 : "users other than you may write it";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(Whose.Mode & 07777));
    return std::string("refused: ") + why + " (owner " + UserText(Whose.Uid) + ", mode " + mode +
           "); a state file must be yours alone, written by no one else; left as it is";
}

}  // namespace

TStateKeeper::TStateKeeper(std::string Path, std::string Settings, std::chrono::milliseconds Interval, TSay Say,
                           QObject* Parent)
    : QObject(Parent), FPath(std::move(Path)), FSettings(std::move(Settings)), FInterval(Interval),
      FSay(std::move(Say))
{
    FTimer.setSingleShot(true);
    connect(&FTimer, &QTimer::timeout, this, [this] { Schedule(); });
}

TStateKeeper::~TStateKeeper()
{
    // The writer uses FFile, FSettings and FLock through `this`, and destroying a std::thread that
    // is still joinable ends the program.
    if (FWriter.joinable())
        FWriter.join();
}

void TStateKeeper::Bad(const std::string& Why)
{
    FSay(FPath + ": " + Why + "; moved to " + FFile.MovedTo() + ", starting afresh");
}

bool TStateKeeper::Open(std::vector<TTree> Trees, bool Afresh)
{
    FTrees = std::move(Trees);
    FStored.assign(FTrees.size(), std::nullopt);
    FUnreportedNew.assign(FTrees.size(), {});
    FCycles.clear();
    FLastCycle = FTold = 0;
    FBased = false;
    FWholeBytes = FAppendedBytes = 0;
    for (const TTree& tree : FTrees)
        tree.Notifier->setBeforeReport([self = QPointer<TStateKeeper>(this)](
                                           TVoFilesNotifier* notifier, const std::vector<TChangeRecord>& changes) {
            if (self)
                self->Journal(notifier, changes);
        });
    int error = 0;
    auto failed = [&](const char* what) {
        FSay(FPath + ": " + what + ": " + std::strerror(error));
        return false;
    };
    auto busy = [&] {
        FSay(FPath + ": in use by another process; one process at a time keeps a state file");
        return false;
    };
    platform::HeldFile::Outcome held = FFile.Hold(FPath, error);
    if (held == platform::HeldFile::Outcome::Busy)
        return busy();
    if (held == platform::HeldFile::Outcome::Refused) {
        FSay(FPath + ": " + RefusalText(FFile.Whose()));
        return false;
    }
    if (held == platform::HeldFile::Outcome::TakenOver)
        FSay(FPath + ": locked by process " + std::to_string(FFile.Whose().Pid) + " of another user (" +
             UserText(FFile.Whose().Uid) + "), which cannot keep you out; taken over as a new file of the same content");
    std::string why;
    if (held == platform::HeldFile::Outcome::Failed) {
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(FPath, ec)))
            return failed("cannot make it");
        // One that is there but cannot be opened is set aside as one that
        // does not fit.
        why = std::string("cannot open it: ") + std::strerror(error);
        if (!FFile.MoveAside(error))
            return failed("cannot move it aside");
        Bad(why);
        return true;
    }
    if (Afresh) {
        // Emptied now, not at the first write: a close before it would
        // leave the old tree's state to be taken for a bad one.
        if (!FFile.Replace(std::string_view(), error))
            return failed("cannot empty it");
        return true;
    }
    std::string bytes;
    TSavedState saved;
    if (!FFile.Read(bytes, error))
        why = std::string("cannot read it: ") + std::strerror(error);
    else if (bytes.empty())
        return true;  // made now, or by a start that wrote nothing yet
    else if (!DecodeState(bytes, saved, why, &FLastCycle, &FTold))
        why = "unusable, " + why;
    else if (saved.Settings != FSettings || saved.Trees.size() != FTrees.size())
        why = "written for other PATHs or settings";
    for (size_t i = 0; why.empty() && i < FTrees.size(); ++i) {
        if (saved.Trees[i].Root != FTrees[i].Root)
            why = "written for other PATHs or settings";
        else if (saved.Trees[i].FileSystem != FTrees[i].FileSystem)
            why = "written when " + std::string(FTrees[i].Root, 0, std::max<size_t>(1, FTrees[i].Root.size() - 1)) +
                  " was on another file system";
    }
    if (!why.empty()) {
        if (!FFile.MoveAside(error))
            return failed("cannot move it aside");
        Bad(why);
        return true;
    }
    FBased = true;
    FWholeBytes = bytes.size();
    for (size_t i = 0; i < FTrees.size(); ++i) {
        TStateTree& tree = saved.Trees[i];
        MarkUnreported(tree.Dirs, tree.Unreported);
        for (const TStateEdit& edit : tree.Unreported)
            if (edit.Kind != TStateEdit::ekChanged)
                FUnreportedNew[i].insert(edit.Key + edit.Name);
        FStored[i] = std::move(tree.Dirs);
    }
    return true;
}

std::set<std::string> TStateKeeper::TakeUnreportedNew(size_t i)
{
    return std::exchange(FUnreportedNew[i], {});
}

void TStateKeeper::Journal(TVoFilesNotifier* Notifier, const std::vector<TChangeRecord>& Changes)
{
    const auto tree = std::find_if(FTrees.begin(), FTrees.end(), [&](const TTree& t) { return t.Notifier == Notifier; });
    if (tree == FTrees.end())
        return;
    const std::vector<TStateEdit> edits = EditsOf(Changes, WithTrailingSlash(Notifier->PathToSpy()));
    if (edits.empty())
        return;
    FDirty = true;
    std::unique_lock lock(FJournalLock);
    const uint64_t cycle = ++FLastCycle;
    // Kept either way: a failed append is made good by the next whole write.
    FCycles.push_back({cycle, EncodeStateCycle(static_cast<size_t>(tree - FTrees.begin()), cycle, edits)});
    int error = 0;
    bool written;
    if (FBased) {
        written = FFile.Append(FCycles.back().Bytes, true, error);
        FAppendedBytes += written ? FCycles.back().Bytes.size() : 0;
    } else {
        // Nothing to append to yet (a fresh start whose first write is not
        // done): the whole file now, this cycle kept after the trees as not
        // told.
        lock.unlock();
        written = WriteWhole(error);
        lock.lock();
    }
    if (!written) {
        FBased = false;
        SayWriteError(error);
    }
}

void TStateKeeper::Told()
{
    std::lock_guard lock(FJournalLock);
    if (FTold == FLastCycle)
        return;
    FTold = FLastCycle;
    // Not synced: lost in a crash, it costs a repeat, never a loss.
    int error = 0;
    const std::string block = EncodeStateTold(FTold);
    if (FBased && FFile.Append(block, false, error))
        FAppendedBytes += block.size();
}

// Every tree encoded where its snapshot lives, now: for a write that cannot
// wait for the engines' turns.
bool TStateKeeper::WriteWhole(int& Error)
{
    uint64_t from;
    {
        std::lock_guard lock(FJournalLock);
        from = FLastCycle + 1;
    }
    std::vector<std::string> trees;
    for (const TTree& tree : FTrees)
        trees.push_back(EncodeStateTree(tree.Root, tree.FileSystem, tree.Notifier->SnapshotDirs(), WalkThreads()));
    return WriteState(trees, from, Error);
}

std::optional<TDirMap> TStateKeeper::TakeStored(size_t i)
{
    // Leaves nullopt behind, so a second call for the same tree gets nothing.
    return std::exchange(FStored[i], std::nullopt);
}

bool TStateKeeper::Idle() const
{
    return std::none_of(FTrees.begin(), FTrees.end(),
                        [](const TTree& t) { return t.Notifier->Busy() || t.Notifier->Working(); });
}

void TStateKeeper::Schedule()
{
    if (!FDirty || FInFlight)
        return;
    const auto since = std::chrono::steady_clock::now() - FLastWrite;
    if (since < FInterval) {
        if (!FTimer.isActive())
            FTimer.start(std::chrono::ceil<std::chrono::milliseconds>(FInterval - since));
        return;
    }
    if (Idle() && Due())
        StartRound();
}

// A whole write pays once the appended cycles have grown to a good part of
// the file: what a cycle costs is then what it changed, not the tree.
bool TStateKeeper::Due() const
{
    std::lock_guard lock(FJournalLock);
    return !FBased || FAppendedBytes >= std::max<size_t>(64 * 1024, FWholeBytes / 4);
}

void TStateKeeper::StartRound()
{
    FDirty = false;
    FInFlight = true;
    auto round = std::make_shared<TRound>();
    round->Trees.resize(FTrees.size());
    round->Left = FTrees.size();
    {
        std::lock_guard lock(FJournalLock);
        round->From = FLastCycle + 1;
    }
    for (size_t i = 0; i < FTrees.size(); ++i) {
        const TTree& tree = FTrees[i];
        // The work holds the round too: a dropped visit may still be running
        // when its Done is told.
        tree.Notifier->VisitSnapshot(
            [round, i, root = tree.Root, fs = tree.FileSystem](const TTreeStore& store) {
                round->Trees[i] = EncodeStateTree(root, fs, store.Dirs(), WalkThreads());
            },
            [self = QPointer<TStateKeeper>(this), round](bool ran) {
                if (!self)
                    return;
                round->Dropped = round->Dropped || !ran;
                if (--round->Left != 0)
                    return;
                if (!round->Dropped) {
                    self->Write(round);
                    return;
                }
                // Taken again once the reload is over (a scan ends with a
                // call to Changed or Schedule).
                self->FInFlight = false;
                self->FDirty = true;
                self->Schedule();
            });
    }
}

void TStateKeeper::Write(std::shared_ptr<TRound> Round)
{
    if (FWriter.joinable())
        FWriter.join();
    FWriter = std::thread([this, round = std::move(Round)] {
        int error = 0;
        if (!WriteState(round->Trees, round->From, error) && error == 0)
            error = EIO;
        {
            std::lock_guard lock(FLock);
            FWriteError = error;
        }
        QMetaObject::invokeMethod(this, [this] { Written(); }, Qt::QueuedConnection);
    });
}

// The trees' blocks are the bulk of the file: written where they lie. The
// cycles from `From` on may be missing from them, and those not told must
// stay so: both follow the trees, added while no cycle can be appended to
// the file being replaced.
bool TStateKeeper::WriteState(const std::vector<std::string>& Trees, uint64_t From, int& Error)
{
    const std::string head = StateHead(FSettings, Trees.size());
    const std::string end = StateEnd(Trees.size());
    std::vector<std::string_view> pieces{head};
    pieces.insert(pieces.end(), Trees.begin(), Trees.end());
    pieces.push_back(end);
    platform::HeldFile::Replacement made;
    if (!FFile.Prepare(pieces, made, Error))
        return false;
    std::lock_guard lock(FJournalLock);
    std::string after;
    std::erase_if(FCycles, [&](const TCycleBlock& c) { return c.Cycle < From && c.Cycle <= FTold; });
    for (const TCycleBlock& c : FCycles)
        after += c.Bytes;
    if (!FCycles.empty() && FCycles.front().Cycle <= FTold)
        after += EncodeStateTold(FTold);
    if (!FFile.Commit(made, after, Error))
        return false;
    FBased = true;
    FAppendedBytes = after.size();
    FWholeBytes = std::accumulate(Trees.begin(), Trees.end(), head.size() + end.size(),
                                  [](size_t n, const std::string& tree) { return n + tree.size(); });
    return true;
}

void TStateKeeper::Written()
{
    if (FWriter.joinable())
        FWriter.join();
    int error;
    {
        std::lock_guard lock(FLock);
        error = FWriteError;
    }
    FInFlight = false;
    // Set after a failed write too, which spaces the retries by the same interval.
    FLastWrite = std::chrono::steady_clock::now();
    SayWriteError(error);
    if (error != 0)
        FDirty = true;  // tried again after the interval
    Schedule();
}

void TStateKeeper::SayWriteError(int Error)
{
    // Once for each new cause, not at every try.
    if (Error != 0 && Error != FErrorSaid)
        FSay(FPath + ": cannot write it: " + std::strerror(Error) + "; tried again later");
    // A success resets this to 0, so a cause that returns after a good write is told again.
    FErrorSaid = Error;
}

void TStateKeeper::Finish()
{
    FTimer.stop();
    if (FWriter.joinable()) {
        FWriter.join();
        std::lock_guard lock(FLock);
        if (FWriteError != 0)
            FDirty = true;
    }
    // A round whose encoding was under way never reached its write.
    if (FInFlight)
        FDirty = true;
    FInFlight = false;
    if (!FDirty || !Idle())
        return;
    int error = 0;
    if (!WriteWhole(error)) {
        FSay(FPath + ": cannot write it: " + std::strerror(error));
        return;
    }
    FDirty = false;
}
