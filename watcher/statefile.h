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
//     END.  the number of trees and files: the file is whole
// A file record: the bytes its name shares with the one before in its
// directory and the rest; whole size, modification seconds (as the
// difference to the file before), nanoseconds, inode (difference),
// attributes and the record's packed time (difference), as variable-length
// integers (7 bits a byte, signed ones zigzagged).

#include "watcher/treestore.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr uint32_t kStateFormatVersion = 1;

struct TStateTree {
    std::string Root;         // as the records begin, with its trailing '/'
    uint64_t FileSystem = 0;  // the id of the file system it lies on
    TDirMap Dirs;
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

// Reads a whole file. On failure `Why` says what is wrong with it, and
// `Out` is left empty: nothing of a bad file is used.
bool DecodeState(std::string_view Bytes, TSavedState& Out, std::string& Why);

// CRC-32 (the polynomial of zip and PNG).
uint32_t StateCrc32(std::string_view Bytes, uint32_t Crc = 0);
