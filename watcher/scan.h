#pragma once

#include "watcher/recordlist.h"

#include <string>
#include <string_view>
#include <vector>

class TEventPump;

struct TScanSettings {
    std::string_view PathToSpy;        // the watched root, as given
    std::string_view ExcludeSubPaths;  // ';'-separated sub-directories of the root
    bool WatchSubTree = false;
};

// A directory that exists but could not be listed.
struct TUnreadableDir {
    std::string Path;  // with its trailing '/'
    int Error = 0;     // errno
};

// Adds a record for each file in Dir, and below it when the sub-tree is
// watched, to List. Directories that cannot be read contribute nothing: those
// gone meanwhile say nothing (that is normal while files change), the others
// go to `Unreadable` when given. An empty Dir scans nothing.
void ScanTree(TRecordList& List, const TScanSettings& Settings, std::string_view Dir, TEventPump* Pump,
              std::vector<TUnreadableDir>* Unreadable = nullptr);
