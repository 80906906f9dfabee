#pragma once

// The saved form of snapshots, so that a later start can tell what changed
// while nothing watched. Bytes in, bytes out: where they are kept, and how
// they are written safely, is the caller's.
//
// Layout, every number little-endian:
//   magic "SNTRLSTA", u32 format version
//   blocks: u32 kind, u32 payload length, payload, u32 CRC-32 of kind,
//   length and payload
//     HEAD  the settings' text, the number of trees
//     TREE  a tree's root and file system id, then its DIRS blocks
//     DIRS  directories, each once: its key (relative to the root, ending
//           in '/', "" for the root) and its files, sorted by name
//     END.  the number of trees: the snapshots are whole
//   then, appended one cycle at a time (version 2):
//     CYCL  a cycle's edits of one tree, synced before its records go out:
//           the tree's index, the cycle's number, then each edit: kind (0
//           deleted, 1 changed, 2 new), directory key, name and, but for a
//           deletion, the file record's numbers as below (version 3: mode,
//           uid and gid whole)
//     TOLD  a cycle's number: its records, and those of every cycle before
//           it, have reached whoever reads them
// A cycle not told when the file was last read may or may not have been
// reported: its files are reported again. An append a crash cut short is
// the file's last bytes, and what is whole before it holds.
// A file record: the bytes its name shares with the one before in its
// directory and the rest; whole size, modification seconds (as the
// difference to the file before), nanoseconds, inode (difference),
// attributes and the record's packed time (difference), as variable-length
// integers (7 bits a byte, signed ones zigzagged); from version 3 then the
// mode, uid and gid (differences) and the content hash (0, or 1 and its 8
// bytes). Versions 1 and 2 are read, their files' rights unknown.

#include "watcher/treestore.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr uint32_t kStateFormatVersion = 3;

// One file's change in a cycle; Info unset for a deletion.
struct TStateEdit {
    enum TKind : uint8_t { ekDeleted, ekChanged, ekNew };
    TKind Kind = ekDeleted;
    std::string Key;   // its directory's, as TDirMap keys
    std::string Name;
    platform::FileInfo Info = {};
};

struct TStateTree {
    std::string Root;         // as the records begin, with its trailing '/'
    uint64_t FileSystem = 0;  // the id of the file system it lies on
    TDirMap Dirs;  // the snapshot with every cycle appended after it applied
    // The edits of the cycles not told, in their order.
    std::vector<TStateEdit> Unreported = {};
};

struct TSavedState {
    std::string Settings;  // what must match for the trees to be compared
    std::vector<TStateTree> Trees;
};

// A tree's blocks, made where its snapshot lives (its engine's thread); a
// large one on `Threads` threads.
std::string EncodeStateTree(std::string_view Root, uint64_t FileSystem, const TDirMap& Dirs, int Threads = 1);

// The whole file: header, the trees' blocks as EncodeStateTree made them,
// and the end.
std::string EncodeState(std::string_view Settings, const std::vector<std::string>& Trees);
// The same file's first and last bytes, to be written around the trees'
// without copying them.
std::string StateHead(std::string_view Settings, size_t Trees);
std::string StateEnd(size_t Trees);

// A CYCL block of tree `Tree` (an index into the file's trees) for cycle
// `Cycle`; several when the edits are many.
std::string EncodeStateCycle(size_t Tree, uint64_t Cycle, const std::vector<TStateEdit>& Edits);
// A TOLD block.
std::string EncodeStateTold(uint64_t Cycle);

// The edits applied to a snapshot: each touched directory is rebuilt once.
void ApplyStateEdits(TDirMap& Dirs, const std::vector<TStateEdit>& Edits);

// The files of `Edits` made to differ from whatever they are now, so that
// a comparison reports each again: a change where a file of that name is
// there, a deletion where none is.
void MarkUnreported(TDirMap& Dirs, const std::vector<TStateEdit>& Edits);

// Reads a whole file. On failure `Why` says what is wrong with it, and
// `Out` is left empty: nothing of a bad file is used.
// `LastCycle` and `Told`, where given, get the highest cycle number the
// file holds and the last told.
bool DecodeState(std::string_view Bytes, TSavedState& Out, std::string& Why, uint64_t* LastCycle = nullptr,
                 uint64_t* Told = nullptr);

// CRC-32 (the polynomial of zip and PNG).
uint32_t StateCrc32(std::string_view Bytes, uint32_t Crc = 0);
