#pragma once

#include "watcher/recordlist.h"

#include <string_view>

class TEventPump;

struct TScanSettings {
    std::string_view PathToSpy;        // the watched root, as given
    std::string_view ExcludeSubPaths;  // ';'-separated sub-directories of the root
    bool WatchSubTree = false;
};

// Adds a record for each file in Dir, and below it when the sub-tree is
// watched, to List. Directories that cannot be read (gone, no access, too
// deep) contribute nothing; the scan reports no error. An empty Dir scans
// nothing.
void ScanTree(TRecordList& List, const TScanSettings& Settings, std::string_view Dir, TEventPump* Pump);
