#pragma once

// The snapshot's walk of the watched tree, over platform::WalkTree: lists
// directories into a directory map (see TTreeStore), on one thread or
// several, leaving out excluded directories and the entries the file filter
// rejects. A directory gone meanwhile says nothing; one that cannot be
// listed, or not wholly, is named with errno and contributes nothing, nor
// does what is below it. A shortage of descriptors or memory is waited out
// until the walk is cancelled: it never makes a directory unreadable.

#include "platform/files/changebackend.h"
#include "watcher/contentcheck.h"
#include "watcher/treestore.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Which entries a scan takes, by their path relative to the watched root. A
// directory's path ends in '/'; rejecting it leaves out its whole sub-tree, so
// it may be rejected only when no file below it would be taken. A parallel
// walk asks from several threads at once.
using TFileFilter = std::function<bool(std::string_view RelativePath)>;

class TIgnoreRules;

// What decides which entries the snapshot holds. The walk keeps its own
// copy: nothing the main thread changes meanwhile can reach it.
struct TScanSettings {
    std::string PathToSpy;        // the watched root, as given
    std::string ExcludeSubPaths;  // ';'-separated sub-directories of the root
    bool WatchSubTree = false;
    TFileFilter FileFilter = {};  // empty: every entry
    // The rules of FileFilter that are read from files in the tree: told
    // before each look, so that below a directory whose ignore files changed
    // everything is looked at again. Null: none.
    std::shared_ptr<TIgnoreRules> IgnoreRules = {};
    // Whether files' contents are hashed and compared (--verify-content).
    TContentCheck Content = {};
    // Directories that appear or go are records too (see CompareDirs).
    bool ReportDirs = false;
    // The notifier's watches, set by the walk of the whole tree as it
    // reaches each directory, and told Finished once that walk is whole.
    // Null: the notifier sets them itself.
    std::shared_ptr<platform::TSetUpWalk> SetUp = {};
};

// A directory that exists but could not be listed, or not wholly.
struct TUnreadableDir {
    std::string Path;  // with its trailing '/'
    int Error = 0;     // errno
};

struct TWalkRequest {
    // The directory to list, a whole path with its trailing '/'.
    std::string Top;
    // The map's keys are the directories' paths less this many leading bytes.
    size_t KeyFrom = 0;
    // Everything below Top too, when the settings watch the sub-tree.
    bool Tree = true;
    // Top is opened as given, a link included; otherwise as an entry of its
    // parent, never followed (a directory replaced by a link is not entered).
    bool FollowTop = true;
    int Threads = 1;
    // Set from another thread: the walk stops soon and its result is partial.
    const std::atomic<bool>* Cancel = nullptr;
};

// Lists what `Request` names into `Out`, one entry per directory listed
// whole (empty ones included), each directory's files sorted. Directories
// that cannot be listed, or not wholly, have no entry, and nothing below
// them is listed; they go to `Unreadable` when given. False when cancelled.
bool WalkDirs(const TScanSettings& Settings, const TWalkRequest& Request, TDirMap& Out,
              std::vector<TUnreadableDir>* Unreadable = nullptr);

// The CPUs this process may use (its affinity and its cgroup's quota).
int UsableCpus();

// As many threads as help a walk of a whole tree on the CPUs this process
// may use, at most `Most`.
int WalkThreads(int Most = 4);
// The first scan, which lists everything and sets the watches, still gains
// from eight threads where a cycle gains little past four
// (bench/start_vs_find.py: 0.41 s at 1M files with four, 0.21 with eight).
inline constexpr int kLoadThreads = 8;

// The CPUs a cgroup v2 cpu.max ("QUOTA PERIOD" in microseconds) allows;
// none for "max" (no limit) or what cannot be read as one.
std::optional<double> CpuMaxCpus(std::string_view CpuMax);
