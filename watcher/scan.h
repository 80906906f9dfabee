#pragma once

#include "watcher/recordlist.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class TEventPump;

// Which entries a scan takes, by their path relative to the watched root. A
// directory's path ends in '/'; rejecting it leaves out its whole sub-tree, so
// it may be rejected only when no file below it would be taken.
using TFileFilter = std::function<bool(std::string_view RelativePath)>;

struct TScanSettings {
    std::string_view PathToSpy;        // the watched root, as given
    std::string_view ExcludeSubPaths;  // ';'-separated sub-directories of the root
    bool WatchSubTree = false;
    TFileFilter FileFilter = {};       // empty: every entry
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

// Adds, in order, a record for each file directly in Dir (a directory of
// the watched tree, with or without its trailing '/'), or with `Tree` for
// each file below it too when the sub-tree is watched: what ScanTree of the
// root records there. Unreadable directories as for ScanTree.
// Directories whose own size is at least `Bytes` are read in a thread of
// their own while the event loop is served (1 MiB unless changed). For tests.
void SetLargeListingForTesting(uint64_t Bytes);

void ScanPart(TRecordList& List, const TScanSettings& Settings, std::string_view Dir, bool Tree, TEventPump* Pump,
              std::vector<TUnreadableDir>* Unreadable = nullptr);
