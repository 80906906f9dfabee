#pragma once

// The snapshots of watched trees kept in one file between runs (see
// statefile.h). The file is held (locked) from the start to the end; it is
// rewritten in a thread of its own, never by the event loop, at most once
// an interval.

#include "platform/files/heldfile.h"
#include "watcher/treestore.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
    bool WriteState(const std::vector<std::string>& Trees, int& Error);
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
};
