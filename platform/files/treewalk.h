#pragma once

// The one walk of a directory tree, for the snapshot's scan, the watches'
// set-up and the poller's hash: one rule for what is left out, one for
// failures. Below the top, directories are opened relative to their parent
// and never through a link, so depth is not limited by PATH_MAX.

#include "platform/files/filerecord.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>

namespace platform {

// Whether an entry is left out: a directory neither opened nor visited, a
// file not visited. Given the entry's path relative to the walk's base (see
// RelativeFrom), a directory's with a trailing '/'. Asked from every thread
// of the walk.
using TSkipRule = std::function<bool(std::string_view Relative)>;

struct TWalkOptions {
    // The directory to list, a whole path with its trailing '/'.
    std::string Top;
    // Below Top too; otherwise Top's sub-directories are visited as entries
    // but not opened.
    bool Descend = true;
    // Top is opened as given, a link included; otherwise as an entry of its
    // parent, never followed, and so is each directory between Top and the
    // base the skip rule's paths are relative to (see RelativeFrom), which
    // is opened as given: a directory on the way replaced by a link is not
    // entered.
    bool FollowTop = true;
    // Each entry's facts (a status call for all but directories); otherwise
    // only its name and whether it is a directory.
    bool Facts = true;
    // Only directories are asked for (Facts false): Entry is called for them
    // alone, and a directory whose link count says it holds none
    // (DirectoryReader::SubDirectoryCount) is not read. Where the count is
    // not known, every directory is read.
    bool DirsOnly = false;
    TSkipRule Skip;  // empty: nothing left out
    // The skip rule's paths are the whole paths less this many leading
    // bytes; npos: Top's length.
    size_t RelativeFrom = std::string::npos;
    int Threads = 1;
    // Set from another thread: the walk stops soon, leaving the directory
    // it was listing unfinished.
    const std::atomic<bool>* Cancel = nullptr;
    // A call that fails for want of descriptors or memory (IsResourceShortage) is
    // tried again, after a wait that grows to a tenth of a second, and is
    // never taken for what the directory holds. This long at most without
    // one going through, the walk gives up (TWalkEnd::Short); by default
    // it waits until cancelled, saying on the log once what holds it up.
    std::chrono::milliseconds MostShortWait = std::chrono::milliseconds::max();
};

// One directory being listed. A thread lists one at a time, from Opened to
// Listed, so per-thread state indexed by Thread needs no lock.
struct TWalkDir {
    const std::string& Path;  // whole, with its trailing '/'
    int Thread;               // 0 .. Threads - 1
};

struct TWalkEntry {
    std::string_view Name;
    bool IsDir = false;
    const FileInfo* Info = nullptr;  // null unless the walk reads facts
};

class TTreeVisitor {
public:
    virtual ~TTreeVisitor() = default;
    // The directory is open and about to be listed; false passes over it
    // and what is below it.
    virtual bool Opened(const TWalkDir& Dir);
    // Each entry the skip rule keeps, in the file system's order.
    virtual void Entry(const TWalkDir& Dir, const TWalkEntry& Entry) = 0;
    // After its last entry, once the listing is whole; not called for one
    // cut short by Cancel, nor for one that failed.
    virtual void Listed(const TWalkDir& Dir);
    // A directory that exists but could not be listed, or not wholly (an
    // entry's status or the listing failed): once per directory, with errno,
    // in place of Listed. Nothing below it is opened, since its listing
    // cannot say what is there. Entries and directories that went meanwhile
    // are never reported. Called from any thread of the walk.
    virtual void Failed(const std::string& Path, int Error);
};

enum class TWalkEnd : uint8_t {
    Done,
    TopNotListed,  // Top could not be opened (reported to Failed unless gone)
    Cancelled,
    Short,  // gave up waiting for descriptors or memory: what was seen is partial
};

// The waits of one thread between tries of a call that failed for a
// shortage (IsResourceShortage), as the walk makes them: from a
// millisecond, doubling to a tenth of a second, scattered by `Thread` so
// that threads short together do not come back together. Each wait ends
// early once `Cancel` is set. A shortage that holds things up for long is
// said on the log once.
class TShortWait {
public:
    TShortWait(const std::atomic<bool>* Cancel, std::chrono::milliseconds Most, int Thread = 0);
    ~TShortWait();
    TShortWait(const TShortWait&) = delete;
    TShortWait& operator=(const TShortWait&) = delete;

    // False, with no more tries to make, once cancelled or after waiting
    // `Most` in all since the last call that went through.
    bool Wait(const std::string& Path, int Error);
    // The call went through: a later shortage starts afresh.
    void Over();

private:
    const std::atomic<bool>* FCancel;
    const std::chrono::milliseconds FMost;
    std::minstd_rand FScatter;
    std::chrono::microseconds FStep{0};
    std::chrono::steady_clock::time_point FSince;
    bool FSaid = false;
};

// Lists Top, and what is below it when asked, on Options.Threads threads
// (the calling thread one of them), telling Visitor of each directory and
// entry. Returns once every thread is done.
TWalkEnd WalkTree(const TWalkOptions& Options, TTreeVisitor& Visitor);

}  // namespace platform
