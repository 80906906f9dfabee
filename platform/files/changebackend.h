#pragma once

// The operating system's change notification behind a small interface. A
// backend watches a directory (and, if asked, every directory below it) from
// a thread of its own and hands each batch of changes to its handler.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Bits of TChangeRequest::Filters.
inline constexpr uint32_t kWatchFileNames = 1;  // files created, deleted, renamed
inline constexpr uint32_t kWatchDirNames = 2;   // the same of directories
inline constexpr uint32_t kWatchWrites = 4;     // content, times, attributes

struct TChangeRequest {
    std::string Root;
    bool SubTree = false;
    uint32_t Filters = kWatchFileNames | kWatchDirNames;
    // Directories inotify cannot serve are looked at this often instead.
    int PollInterval = 2000;
    // Every directory is polled; none is watched.
    bool PollAll = false;
    // Entries left out: directories neither watched nor polled, and no
    // change of theirs or of a file left out counts. Given the path relative
    // to the root, a directory's with a trailing '/'.
    std::function<bool(const std::string& Relative)> Skip;
    // The directories below the root may be watched by the caller's own
    // walk of the tree, through TakeSetUpWalk: the backend's thread waits
    // for it rather than walking the tree too. Taken by no one (declined),
    // or left unfinished, the thread walks the tree itself.
    bool OfferSetUpWalk = false;
};

// The watches' set-up done by a walk the caller makes anyway (the first
// scan), so the tree is read once. Its calls come from any thread of that
// walk, each directory's before it is listed: what is made in it after
// that is told by its watch, what came before is in the listing. Paths are
// relative to the root, with no trailing '/'. Let go without Finished, the
// backend's thread makes the set-up itself; after the backend went, each
// call does nothing.
class TSetUpWalk {
public:
    virtual ~TSetUpWalk() = default;
    // The directory is about to be listed: it is watched, or polled with
    // what is below it.
    virtual void Reached(const std::string& Relative) = 0;
    // A directory the walk leaves out: watched with what is below it all
    // the same unless the backend leaves it out too.
    virtual void PassedOver(const std::string& Relative) = 0;
    // Every directory was reached or passed over: the set-up is over.
    virtual void Finished() = 0;
};

struct TChangeBatch {
    bool Changed = false;  // something the filters ask for happened
    std::string Warning;   // a limit was met; for the user, said once
    // Waiting for changes failed: the call, the root and the cause, for the
    // user. Such a batch is the last; the backend's thread has ended.
    std::string Failure;
    // The root was deleted or moved away; nothing more comes of its watches.
    bool RootLost = false;
    // Where, relative to the root ("" for the root itself): directories
    // whose own entries changed, and directories that appeared, went or had
    // their rights changed, whose whole sub-tree may differ. A name may come
    // more than once.
    std::vector<std::string> Dirs;
    std::vector<std::string> Trees;
    // Entries other than directories that events named, by their directory
    // (as in Dirs) and name: where a directory has only these, they alone
    // need a look. Past kMostEntries they go to Dirs instead, so a burst
    // costs memory by the directories it touched, not by its events.
    struct TEntry {
        std::string Dir;
        std::string Name;
        friend bool operator==(const TEntry&, const TEntry&) = default;
    };
    std::vector<TEntry> Entries;
    static constexpr size_t kMostEntries = 1024;
    // Changes may have gone unseen (events were lost, a polled directory
    // differs, a directory could not be watched): only a look at the whole
    // tree tells what they were. `Why` says which, for a trace.
    bool Untrusted = false;
    const char* Why = nullptr;
    // The batch that answers Flush(Ticket): every event queued before that
    // call is in it or in a batch before it.
    uint64_t Flushed = 0;
    // The first batch: every directory below the root is watched (or
    // polled) from now on. A flush asked before it is answered after it.
    bool SetUp = false;
    // When its changes were read (or a poll found them): a quiet period
    // counts from here, not from when the batch was handed over.
    std::chrono::steady_clock::time_point SeenAt{};

    void Distrust(const char* Reason)
    {
        Untrusted = true;
        if (!Why)
            Why = Reason;
    }

    // Takes in a later batch, as if both had come as one. A name repeated
    // right after itself (events of one directory come in runs) is kept once.
    void Absorb(TChangeBatch&& Later)
    {
        Changed |= Later.Changed;
        RootLost |= Later.RootLost;
        SetUp |= Later.SetUp;
        if (Later.Untrusted)
            Distrust(Later.Why);
        if (Warning.empty())
            Warning = std::move(Later.Warning);
        if (Failure.empty())
            Failure = std::move(Later.Failure);
        Flushed = std::max(Flushed, Later.Flushed);
        SeenAt = std::max(SeenAt, Later.SeenAt);
        AppendRuns(Dirs, std::move(Later.Dirs));
        AppendRuns(Trees, std::move(Later.Trees));
        for (TEntry& entry : Later.Entries)
            AddEntry(std::move(entry.Dir), std::move(entry.Name));
    }

    void AddEntry(std::string Dir, std::string Name)
    {
        if (Entries.size() < kMostEntries) {
            TEntry entry{std::move(Dir), std::move(Name)};
            if (Entries.empty() || !(Entries.back() == entry))
                Entries.push_back(std::move(entry));
            return;
        }
        for (TEntry& entry : Entries)
            AppendRuns(Dirs, {std::move(entry.Dir)});
        Entries.clear();
        Entries.shrink_to_fit();
        AppendRuns(Dirs, {std::move(Dir)});
    }

private:
    static void AppendRuns(std::vector<std::string>& To, std::vector<std::string>&& From)
    {
        for (std::string& name : From) {
            if (To.empty() || To.back() != name)
                To.push_back(std::move(name));
        }
    }
};

class TChangeBackend {
public:
    // Runs in the backend's thread; the next batch is read after it returns.
    using TBatchHandler = std::function<void(const TChangeBatch&)>;

    virtual ~TChangeBackend() = default;  // stops the thread at once and joins it

    // Directories watched right now.
    virtual int WatchCount() const = 0;

    // Directories looked at every PollInterval instead of watched, and why
    // (the first reason met; empty while none is).
    struct TPolling {
        int Dirs = 0;
        std::string Why;
    };
    virtual TPolling Polling() const = 0;

    // Asks the thread to hand over every change the system has queued by
    // now, at once, in a batch marked with `Ticket` (not 0).
    virtual void Flush(uint64_t Ticket) = 0;

    // Every change the system has queued by now has been handed over, the
    // handler has returned for it, and the set-up is over: a flush would
    // bring nothing. Cheap, from any thread; false when unsure.
    virtual bool NothingPending() const = 0;

    // Blocks until every directory below the root is watched, for a caller
    // that cannot wait for the SetUp batch from its event loop. A set-up
    // walk offered and not taken is declined first.
    virtual void WaitSetUp() = 0;

    // The set-up walk offered (TChangeRequest::OfferSetUpWalk), once; null
    // when none is, or it was taken or declined.
    virtual std::shared_ptr<TSetUpWalk> TakeSetUpWalk() { return nullptr; }
    // The offer is not taken: the backend's thread walks the tree itself.
    virtual void DeclineSetUpWalk() {}
    // Whether an offer stands, not yet taken nor declined.
    virtual bool SetUpWalkOffered() const { return false; }
};

// Watches `Request.Root` at once; the directories below it are watched from
// the backend's thread, whose first batch (SetUp) tells when they all are.
// Null when the root cannot be watched at all; `Error` then says why. A
// watch limit met leaves a backend that watches what it could and polls the
// rest, and says so in a batch's Warning. A tree polled as asked, or whose
// root inotify cannot serve, gets the backend that polls it instead.
std::unique_ptr<TChangeBackend> CreateChangeBackend(const TChangeRequest& Request, TChangeBackend::TBatchHandler Handler,
                                                    std::string& Error);

}  // namespace platform
