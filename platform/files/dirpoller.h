#pragma once

// Where inotify is blind (network and user-space file systems, directories
// past the watch limit), a directory tree is looked at every so often: a
// hash of every entry's name and facts, compared with the last one.

#include "platform/files/treewalk.h"

#include <cstdint>
#include <map>
#include <string>

namespace platform {

// Whether a file system of this statfs type must be polled: its changes made
// elsewhere (another client, the server, a FUSE daemon) never reach inotify.
bool IsPolledFileSystemType(int64_t Type);

// Whether the directory sits on such a file system.
bool NeedsPolling(const std::string& Dir);

class TDirPoller {
public:
    // Polls `Dir`, and with `Tree` every directory below it, less the
    // entries `Skip` leaves out (asked with their path relative to `Dir`).
    // Adding one that is polled already does nothing.
    void Add(const std::string& Dir, bool Tree, TSkipRule Skip = {});
    bool Empty() const { return FRoots.empty(); }
    int RootCount() const { return static_cast<int>(FRoots.size()); }
    // Directories looked at by the last pass.
    int DirectoryCount() const { return FDirectories; }
    // Looks at every polled directory; true when any differs from the last
    // look. A polled directory that is gone is a difference, then dropped;
    // one that could not be looked at for want of descriptors or memory is
    // none, and looked at again next time.
    bool Check();

private:
    struct TRoot {
        bool Tree = false;
        uint64_t Hash = 0;
        TSkipRule Skip;
    };
    // Hashes what a poll of `Dir` looks at, adding the directories listed to
    // `Directories`. Done unless `Dir` cannot be opened (TopNotListed) or the
    // look was given up for a shortage (Short).
    static TWalkEnd HashTree(const std::string& Dir, const TRoot& Root, uint64_t& Hash, int& Directories);

    std::map<std::string, TRoot> FRoots;
    int FDirectories = 0;
};

}  // namespace platform
