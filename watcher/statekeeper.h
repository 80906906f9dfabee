#pragma once

// The snapshots of watched trees kept in one file between runs (see
// statefile.h). The file is held (locked) from the start to the end. Each
// cycle's edits are appended and synced before its records go out, so that
// what anyone was told outlives a crash; the whole file is rewritten in a
// thread of its own, never by the event loop, once the appended part has
// grown, at most once an interval.

#include "platform/files/heldfile.h"
#include "watcher/records.h"
#include "watcher/treestore.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

class TVoFilesNotifier;

class TStateKeeper : public QObject {
public:
    struct TTree {
        TVoFilesNotifier* Notifier = nullptr;
        std::string Root;  // absolute, with its trailing '/'
        uint64_t FileSystem = 0;
    };

    // What the user is told: the file's name and what is wrong, a line.
    using TSay = std::function<void(const std::string&)>;

    // `Settings`: all that must match for a kept snapshot to be compared.
    TStateKeeper(std::string Path, std::string Settings, std::chrono::milliseconds Interval, TSay Say,
                 QObject* Parent);
    ~TStateKeeper() override;

    // Takes the file and reads it. False (said) when another process holds
    // it or it cannot be taken; a file that does not fit is told,
    // moved aside, and the start is a fresh one. `Afresh`: what the file
    // holds is not read but emptied (the user chose another tree to
    // watch).
    bool Open(std::vector<TTree> Trees, bool Afresh = false);
    // The kept snapshot of tree i when the file fitted.
    std::optional<TDirMap> TakeStored(size_t i);
    // The files of tree i whose last report may not have reached anyone,
    // relative to its root, that were new or deleted then: reported again
    // as new when they are there.
    std::set<std::string> TakeUnreportedNew(size_t i);

    // A cycle's records are about to go out: what they imply is made
    // durable first (the notifiers call it).
    void Journal(TVoFilesNotifier* Notifier, const std::vector<TChangeRecord>& Changes);
    // Every record journaled so far has reached whoever reads them.
    void Told();

    // A cycle reported something: the file is to be rewritten.
    void Changed() { FDirty = true; }
    // Writes when something changed, the interval has passed and no cycle
    // is under way (its changes are in the snapshot before they are
    // reported); otherwise later, from a timer or the next call.
    void Schedule();
    // At a clean exit: waits for the write under way and writes what is
    // left, unless a cycle's changes are in the snapshot unreported.
    void Finish();

private:
    struct TRound;
    void Bad(const std::string& Why);
    bool Idle() const;
    void StartRound();
    void Write(std::shared_ptr<TRound> Round);
    bool WriteState(const std::vector<std::string>& Trees, uint64_t From, int& Error);
    bool WriteWhole(int& Error);
    bool Due() const;
    void Written();
    void SayWriteError(int Error);

    std::string FPath;
    std::string FSettings;
    std::chrono::milliseconds FInterval;
    TSay FSay;
    std::vector<TTree> FTrees;
    std::vector<std::optional<TDirMap>> FStored;
    platform::HeldFile FFile;  // the writer's while a write is under way
    bool FDirty = false;
    bool FInFlight = false;
    std::chrono::steady_clock::time_point FLastWrite;
    QTimer FTimer;
    std::thread FWriter;
    // The writer's result, handed over under the lock.
    std::mutex FLock;
    int FWriteError = 0;
    int FErrorSaid = 0;
    std::vector<std::set<std::string>> FUnreportedNew;

    // The cycles appended since the file was last written whole, kept for
    // the next whole write: one whose tree was encoded before it, or that
    // was not told yet, goes on after the trees. Guards the file, too, from
    // the writer's commit to its end.
    struct TCycleBlock {
        uint64_t Cycle;
        std::string Bytes;
    };
    mutable std::mutex FJournalLock;
    std::vector<TCycleBlock> FCycles;
    uint64_t FLastCycle = 0;
    uint64_t FTold = 0;
    // The file holds every tree whole, so that cycles may be appended.
    bool FBased = false;
    size_t FWholeBytes = 0;
    size_t FAppendedBytes = 0;
};
