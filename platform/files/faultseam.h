#pragma once

// Where tests put faults in the way of the file system and of inotify, and
// see what the poll backends did. This library only asks and counts;
// nothing but the tests' own library (tests/common/faults) arms the seam,
// so in a program it is one null pointer, looked at.
// Not for use outside platform/files and that library.

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace platform {

// Faults of listings and status calls. A reader looks them up as it opens,
// under a lock, and keeps what applies to it: a listing costs no more than
// a test of a member.
struct ReadFaults {
    struct Listing {
        dev_t Device;
        ino_t Inode;
        int Nth;
        int Errno;
    };
    std::vector<Listing> Listings;
    std::vector<std::pair<std::string, int>> Stats;  // name, errno
    std::vector<std::pair<std::string, std::function<void()>>> BeforeStats;

    // Runs what is to run before the status call of `name`; its fault.
    int StatFault(std::string_view name) const
    {
        for (const auto& [named, then] : BeforeStats)
            if (named == name)
                then();
        for (const auto& [faulty, error] : Stats)
            if (faulty == name)
                return error;
        return 0;
    }
};

namespace faults {

struct TFaults {
    // Watches made after the first WatchLimit (negative: no limit) fail
    // with WatchFailure, as if the system's limit were reached.
    std::atomic<int> WatchLimit{-1};
    std::atomic<int> WatchFailure{ENOSPC};
    std::atomic<int> WatchesMade{0};
    // Each fails the next call once with its errno; 0 when none is armed.
    std::atomic<int> InitFailure{0};  // making an inotify instance
    std::atomic<int> ReadFailure{0};  // reading the queue of events
    // Events still kept before a simulated overflow; negative when none is armed.
    std::atomic<int> OverflowAfter{-1};
    // Looks the poll backends have made and handed over, for a test to wait
    // on: a poll tells of a change only at its next look.
    std::atomic<uint64_t> PollLooks{0};

    std::mutex Lock;  // what follows
    // Directories at or below the prefix (none while empty) are taken for
    // ones on a file system of that statfs type.
    std::string FileSystemPrefix;
    int64_t FileSystemType = 0;
    // ReadsSet spares a reader the lock while no read fault is armed.
    std::atomic<bool> ReadsSet{false};
    std::shared_ptr<const ReadFaults> Reads;
    // Runs once a file's bytes are read for its hash, before its status is
    // looked at again (HashEntryAt); set while nothing hashes.
    std::function<void(const std::string& Name)> AfterHash;
};

// Null in a program: the tests' library points it at its faults before it
// arms the first.
inline std::atomic<TFaults*> gArmed{nullptr};

inline TFaults* Armed() { return gArmed.load(std::memory_order_acquire); }

inline void NotePollLook()
{
    if (TFaults* armed = Armed())
        ++armed->PollLooks;
}

}  // namespace faults

}  // namespace platform
