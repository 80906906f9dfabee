#pragma once

// Whole-tree and part scans into one flat record list, over the watcher's
// walk (watcher/scan.h), for tests and benches.

#include "tests/common/watcher/recordlist.h"
#include "watcher/scan.h"

#include <string_view>
#include <vector>

// Adds a record for each file in Dir, and below it when the sub-tree is
// watched, to List. An empty Dir scans nothing.
void ScanTree(TRecordList& List, const TScanSettings& Settings, std::string_view Dir,
              std::vector<TUnreadableDir>* Unreadable = nullptr, int Threads = 1);

// Adds, in order, a record for each file directly in Dir (a directory of
// the watched tree, with or without its trailing '/'), or with `Tree` for
// each file below it too when the sub-tree is watched: what ScanTree of the
// root records there. Below the root, Dir is never followed.
void ScanPart(TRecordList& List, const TScanSettings& Settings, std::string_view Dir, bool Tree,
              std::vector<TUnreadableDir>* Unreadable = nullptr);
