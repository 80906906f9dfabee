#pragma once

// The comparison of a stored snapshot with a fresh scan: pure functions of
// two lists sorted by path, giving change records in the watcher's order
// (deleted and changed in the stored order, then new in the fresh order).

#include "watcher/treestore.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

// The comparison by directory: the stored directories in
// [StoredFirst, StoredLast) against `Fresh`, whose keys lie in the same
// range. Records are reported under `Prefix` + key + name; deletions and
// changes go to `Changed`, new files to `Added`, each in the order of
// their keys and then names (sort them by path for the order of paths).
// With `Dirs`, a directory that appeared or went (the root's entry aside)
// is a record too: its path without the trailing '/', attributes
// faDirectory, its inode, no device (see DirectoryRecord).
void CompareDirs(TDirMap::const_iterator StoredFirst, TDirMap::const_iterator StoredLast, const TDirMap& Fresh,
                 std::string_view Prefix, std::vector<TChangeRecord>& Changed, std::vector<TChangeRecord>& Added,
                 bool Dirs = false);
// The same with the fresh directories [FreshFirst, FreshLast) only, so
// that ranges of one map can be compared apart.
void CompareDirs(TDirMap::const_iterator StoredFirst, TDirMap::const_iterator StoredLast,
                 TDirMap::const_iterator FreshFirst, TDirMap::const_iterator FreshLast, std::string_view Prefix,
                 std::vector<TChangeRecord>& Changed, std::vector<TChangeRecord>& Added, bool Dirs = false);

// The record of a directory: `Path` has no trailing '/'. Its device is
// left 0 on both sides, for the listing that gives its inode does not give
// its device; within one tree the inode pairs a move.
// A deletion's identity holds, as its time, when the directory was last
// seen: a new one in its inode born after that is no move of it.
TChangeRecord DirectoryRecord(TVoNotifierExplain Reason, std::string Path, uint64_t Inode,
                              platform::FileTime Seen = {});
inline bool IsDirectoryRecord(const TChangeRecord& Record) { return platform::IsDirectoryAttr(Record.Values.Attr); }

// One directory's files, stored and fresh (either null: none), compared as
// CompareDirs compares one key, reported under `Path` (the directory's
// whole path and '/'). Reads nothing of a map, so it may run while the
// map holding `Stored` is edited elsewhere.
void CompareDir(const TDirFiles* Stored, const TDirFiles* Fresh, std::string_view Path,
                std::vector<TChangeRecord>& Changed, std::vector<TChangeRecord>& Added);

// One directory of which only the entries `Names` (sorted, unique) were
// looked at again; `Looked` holds those of them that are files now, sorted.
// Returns the directory as it is now, and reports what changed as
// CompareDirs would, under `Path` (the directory's whole path and '/').
TDirFiles CompareNames(const TDirFiles& Stored, const std::vector<std::string>& Names, const TDirFiles& Looked,
                       std::string_view Path, std::vector<TChangeRecord>& Changed, std::vector<TChangeRecord>& Added);

// The changes of `Paths` (relative to `Prefix`) told as new files instead,
// the order kept: deleted and changed, then new, each by path.
void ReportAsNew(std::vector<TChangeRecord>& Changes, std::string_view Prefix, const std::set<std::string>& Paths);
