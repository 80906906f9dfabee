#pragma once

// The inotify backend: watches every directory of the tree through the
// process's inotify instance, and polls those it cannot serve.

#include "platform/files/changebackend.h"

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// Watches `Request.Root`, or polls the whole tree when inotify cannot serve
// the root (no instance left, a file system it is blind to, no watch left).
// Null, with Error, when the root can be neither.
std::unique_ptr<TChangeBackend> CreateInotifyBackend(const TChangeRequest& Request,
                                                     TChangeBackend::TBatchHandler Handler, std::string& Error);

// Whether a failure to make an inotify instance or watch means inotify ran
// out of something (watches, instances, memory, open files): what it cannot
// serve is polled then, not left unseen.
bool IsShortage(int Errno);

// Whether one inotify event (its mask) is a change that the filters
// (kWatchFileNames, kWatchDirNames, kWatchWrites) ask for.
bool EventPassesFilters(uint32_t Mask, uint32_t Filters);

// What one inotify event (its mask) does to the set of watches.
enum class TWatchEffect : uint8_t {
    None,
    Overflow,      // events were lost: directories may have come unseen
    WatchDropped,  // the kernel removed the watch (IN_IGNORED)
    WatchedGone,   // the watched directory itself was deleted or moved
    DirAppeared,   // a sub-directory was created or moved in
    DirLeft,       // a sub-directory was moved out
    DirAttrib,     // a sub-directory's rights may have changed: it may be watchable now
};
TWatchEffect WatchEffectOf(uint32_t Mask);

}  // namespace platform
