#pragma once

// Renames told from a cycle's records: a file that went from one path and
// appeared at another is the same file when its device and inode are, so
// the snapshots pair it even when no event of the move was seen.

#include "watcher/records.h"

#include <functional>
#include <string>
#include <vector>

// The same records with each deleted file paired with a new one of the same
// device and inode: the pair becomes one renamed record (the new path, From
// the old one) where the new record stood, and the deletion goes. When the
// whole size or the modification time differ too, a changed record of the
// new path follows the renamed one. Several deleted or new names of one
// inode (hard links) pair in the order of their paths, each at most once.
// Records whose inode is unknown (0), and changed records, stay as they
// are; so does the order of the others. A directory pairs with a directory
// alone, never with a change after it, and only where `Existed` says so:
// its deletion's time is when it was last seen.
//
// A deleted file's inode may be given to a file made after it; only
// `Existed(deleted, added)` then tells the two apart, and the records pair
// when the content differs only where it says the new file existed when the
// deleted one was last seen. Without it, such records do not pair.
using TExistedThen = std::function<bool(const TChangeRecord& Deleted, const TChangeRecord& Added)>;
std::vector<TChangeRecord> PairRenames(std::vector<TChangeRecord> Changes, const TExistedThen& Existed = {});

// Whether the file at Added's path, in the tree watched at Root, was born
// by the time Deleted's record was last written (its modification time): a
// renamed file was, a file made after the deletion in a reused inode was
// not. False where the file system keeps no birth time, and where the path
// now leads through a link or out of the tree.
bool BornBy(const std::string& Root, const TChangeRecord& Deleted, const TChangeRecord& Added);
