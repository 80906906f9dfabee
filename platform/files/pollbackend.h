#pragma once

// The backend that looks at its directories every PollInterval, from a
// thread of its own: a tree polled as asked, or one inotify cannot serve at
// all. A backend that reads a queue of events as well (inotify) derives
// from it, so that what it cannot watch is polled by the same thread, which
// waits on the queue and for the next look at once.

#include "platform/files/changebackend.h"
#include "platform/files/dirpoller.h"
#include "platform/runtime/uniquefd.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

// Why a directory is polled rather than watched.
enum class TPollCause : uint8_t {
    Asked,       // every directory, as asked
    Shortage,    // inotify ran short of watches, instances or memory
    FileSystem,  // its file system does not tell inotify of changes
};

class TPollBackend : public TChangeBackend {
public:
    // `InotifyThere`: whether an inotify instance could be had, which the
    // user is told when polling stands in for it. `Shortage`: the errno of
    // what inotify ran short of; 0 while nothing did.
    TPollBackend(const TChangeRequest& Request, TBatchHandler Handler, bool InotifyThere, int Shortage);
    ~TPollBackend() override;

    // Polls the root (and below it with SubTree) for `Cause` and starts
    // the thread. False, with Error, when the root cannot be read.
    bool Start(TPollCause Cause, std::string& Error);

    void Flush(uint64_t Ticket) override;
    bool NothingPending() const override;
    void WaitSetUp() override;
    int WatchCount() const override { return 0; }
    TPolling Polling() const override;

protected:
    // The descriptor that wakes the thread; false with Error.
    bool MakeWake(std::string& Error);
    void StartThread();
    // Stops the thread at once and joins it. A derived backend's destructor
    // calls it first: the thread uses what it holds.
    void StopThread();
    void Wake();

    // The thread's steps a queue of events adds. Before the set-up's batch:
    // the watches are made.
    virtual void SetUpWatches() {}
    // The queue to wait on this time, -1 for none; QueueWaited follows
    // the wait for any other.
    virtual int QueueFd() { return -1; }
    virtual void QueueWaited(bool /*Readable*/) {}
    // Takes what the queue holds into `Batch`: what could be read when
    // `Readable`, all of it when `Flush`. False, with `Err`, when reading
    // failed; the thread ends then.
    virtual bool ReadQueue(bool /*Readable*/, bool /*Flush*/, TChangeBatch& /*Batch*/, int& /*Err*/) { return true; }
    // Nothing queued nor taken but not yet handed over.
    virtual bool QueueEmpty() const { return true; }

    // Polls `Path`, with what is below it when the sub-tree is watched.
    void Poll(const std::string& Path, TPollCause Cause);
    int PolledRoots() const { return FDirPoller.RootCount(); }

    // `Path` relative to the root, as batches name directories.
    std::string Relative(const std::string& Path) const;
    // A directory, by its full path.
    bool Skipped(const std::string& Path) const
    {
        return FRequest.Skip && FRequest.Skip(Relative(Path) + "/");
    }
    // The skip rule for a walk from the directory `Dir`, which asks with
    // paths relative to it.
    TSkipRule SkipRuleBelow(const std::string& Dir) const;
    // A whole path with its trailing '/', as walks take directories.

    TChangeRequest FRequest;
    TBatchHandler FHandler;
    std::atomic<bool> FStopping{false};
    // The errno of the first resource inotify ran short of; 0 while none.
    int FShortage = 0;

private:
    bool SetUp();
    void Run();
    // The last batch: the thread ends after it.
    void Fail(const char* Call, int Err);
    // Milliseconds until the next look at the polled directories, -1 when
    // none is polled.
    int PollTimeout(std::chrono::steady_clock::time_point Due) const;
    std::string PollingText();
    std::string PollWhy(TPollCause Cause) const;
    std::string FailureText(const char* Call, int Err) const;

    const bool FInotifyThere;
    UniqueFd FWake;  // an eventfd: written to stop the thread or to ask for a flush
    std::atomic<uint64_t> FFlushAsked{0};
    // From a read of the queue or a look (and from the start) until the
    // handler has returned for what it found.
    std::atomic<bool> FInFlight{true};
    std::thread FThread;
    mutable std::mutex FMutex;  // FWalked and the polling's, read from other threads
    int FPolledDirs = 0;
    std::string FPollWhy;
    bool FWalked = false;  // the set-up is over
    std::condition_variable FWalkedChanged;
    bool FLimitSaid = false;
    bool FPollToSay = false;  // polling began for a cause the user did not ask for
    TDirPoller FDirPoller;  // the thread's only, once it runs
};

// Polls the whole tree of `Request` for `Cause`; null, with Error, when its
// root cannot be read.
std::unique_ptr<TChangeBackend> CreatePollBackend(const TChangeRequest& Request, TChangeBackend::TBatchHandler Handler,
                                                  TPollCause Cause, bool InotifyThere, int Shortage,
                                                  std::string& Error);

}  // namespace platform
