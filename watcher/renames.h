#pragma once

// Renames told from a cycle's records: a file that went from one path and
// appeared at another is the same file when its device and inode are, so
// the snapshots pair it even when no event of the move was seen.

#include "watcher/records.h"

#include <vector>

// The same records with each deleted file paired with a new one of the same
// device and inode: the pair becomes one renamed record (the new path, From
// the old one) where the new record stood, and the deletion goes. When the
// whole size or the modification time differ too, a changed record of the
// new path follows the renamed one. Several deleted or new names of one
// inode (hard links) pair in the order of their paths, each at most once.
// Records whose inode is unknown (0), and changed records, stay as they
// are; so does the order of the others. Pure: no file is looked at.
std::vector<TChangeRecord> PairRenames(std::vector<TChangeRecord> Changes);
