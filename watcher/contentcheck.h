#pragma once

// --verify-content: the hashes of the files' bytes kept in the snapshot, so
// that a file touched, or rewritten with the same bytes, is no change.

#include "watcher/treestore.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

enum class TVerifyMode : uint8_t {
    Off,
    Changed,  // read what the snapshot cannot tell is the same
    All,      // at a start with a kept snapshot, read every file again
};

// Files hashed so far and to hash, and their bytes.
struct THashProgress {
    uint64_t Files = 0, FilesAll = 0;
    uint64_t Bytes = 0, BytesAll = 0;
};

struct TContentCheck {
    TVerifyMode Mode = TVerifyMode::Off;
    uint64_t MaxSize = 64ull << 20;  // larger files are never read
    // Told every few seconds of a long hashing, from the engine's thread.
    std::function<void(const THashProgress&)> Progress = {};
};

inline constexpr uint64_t kDefaultVerifyMaxSize = 64ull << 20;

// Gives the files of `Fresh` (directories of the tree at `Root`, keys as in
// the snapshot) their hashes: taken over from `Stored` for a file whose
// record and identity did not change (unless Mode is All), read otherwise,
// on `Threads` threads. A file that cannot be read, is too large, or changed
// while it was read has none, and so counts as changed. False when cancelled.
bool HashContents(const TContentCheck& Check, const std::string& Root, TDirMap& Fresh, const TDirMap& Stored,
                  int Threads, const std::atomic<bool>* Cancel);

// The same for one directory of which only some files were looked at.
void HashDirContents(const TContentCheck& Check, const std::string& Root, const std::string& Key, TDirFiles& Fresh,
                     const TDirFiles* Stored);
