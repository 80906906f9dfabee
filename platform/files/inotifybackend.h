#pragma once

#include <cstdint>

namespace platform {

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
