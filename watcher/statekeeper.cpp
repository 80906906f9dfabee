#include "watcher/statekeeper.h"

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
#include <pwd.h>
#include <unistd.h>

struct TStateKeeper::TRound {
    std::vector<std::string> Trees;  // each made in its engine's thread
    size_t Left = 0;
    bool Dropped = false;  // a reload came before a tree's visit
};

namespace {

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
    else if (!DecodeState(bytes, saved, why))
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
    for (size_t i = 0; i < FTrees.size(); ++i)
        FStored[i] = std::move(saved.Trees[i].Dirs);
    return true;
}

std::optional<TDirMap> TStateKeeper::TakeStored(size_t i)
{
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
    if (Idle())
        StartRound();
}

void TStateKeeper::StartRound()
{
    FDirty = false;
    FInFlight = true;
    auto round = std::make_shared<TRound>();
    round->Trees.resize(FTrees.size());
    round->Left = FTrees.size();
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
        if (!WriteState(round->Trees, error) && error == 0)
            error = EIO;
        {
            std::lock_guard lock(FLock);
            FWriteError = error;
        }
        QMetaObject::invokeMethod(this, [this] { Written(); }, Qt::QueuedConnection);
    });
}

// The trees' blocks are the bulk of the file: written where they lie.
bool TStateKeeper::WriteState(const std::vector<std::string>& Trees, int& Error)
{
    const std::string head = StateHead(FSettings, Trees.size());
    const std::string end = StateEnd(Trees.size());
    std::vector<std::string_view> pieces{head};
    pieces.insert(pieces.end(), Trees.begin(), Trees.end());
    pieces.push_back(end);
    return FFile.Replace(pieces, Error);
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
    std::vector<std::string> trees;
    for (const TTree& tree : FTrees)
        trees.push_back(EncodeStateTree(tree.Root, tree.FileSystem, tree.Notifier->SnapshotDirs(), WalkThreads()));
    int error = 0;
    if (!WriteState(trees, error)) {
        FSay(FPath + ": cannot write it: " + std::strerror(error));
        return;
    }
    FDirty = false;
}
