#pragma once

#include <cstdint>

namespace platform {

// Whether one inotify event (its mask) is a change that the filters
// (kWatchFileNames, kWatchDirNames, kWatchWrites) ask for.
bool EventPassesFilters(uint32_t Mask, uint32_t Filters);

}  // namespace platform
