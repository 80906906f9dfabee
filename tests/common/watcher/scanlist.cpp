/*
 * Runs the watcher's walk into a temporary directory map, then flattens that into the caller's
 * list as whole paths in byte order.
 */
#include "tests/common/watcher/scanlist.h"

#include "watcher/paths.h"
#include "watcher/records.h"

void ScanTree(TRecordList& List, const TScanSettings& Settings, std::string_view Dir,
              std::vector<TUnreadableDir>* Unreadable, int Threads)
{
    if (Dir.empty())
        return;
    const int held = List.Count();
    const std::string top = WithTrailingSlash(Dir);
    TDirMap dirs;
    WalkDirs(Settings, TWalkRequest{top, top.size(), true, true, Threads, nullptr}, dirs, Unreadable);
    FlattenDirs(dirs, top, List);
    // Flattening into an empty list leaves it sorted; with records already held, the new ones must
    // be merged in and repeats dropped.
    if (held > 0)
        List.Settle(held);
}

void ScanPart(TRecordList& List, const TScanSettings& Settings, std::string_view Dir, bool Tree,
              std::vector<TUnreadableDir>* Unreadable)
{
    const std::string top = WithTrailingSlash(Dir);
    TDirMap dirs;
    WalkDirs(Settings, TWalkRequest{top, top.size(), Tree, false, 1, nullptr}, dirs, Unreadable);
    FlattenDirs(dirs, top, List);
}
