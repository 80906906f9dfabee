#pragma once

// Where inotify is blind (network and user-space file systems, directories
// past the watch limit), a directory tree is looked at every so often: a
// digest of every entry's name and facts, compared with the last one.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace platform {

// Whether a file system of this statfs type must be polled: its changes made
// elsewhere (another client, the server, a FUSE daemon) never reach inotify.
bool IsPolledFileSystemType(int64_t Type);

// Whether the directory sits on such a file system.
bool NeedsPolling(const std::string& Dir);

// Makes NeedsPolling answer as if every directory at or below `Prefix` were
// on a file system of `Type`; an empty prefix withdraws it. For tests.
void SetFileSystemTypeForTesting(const std::string& Prefix, int64_t Type);

class TDirPoller {
public:
    // Polls `Dir`, and with `Tree` every directory below it but those
    // `Skip` names (by their full path). Adding one that is polled already
    // does nothing.
    void Add(const std::string& Dir, bool Tree, std::function<bool(const std::string&)> Skip = {});
    bool Empty() const { return FRoots.empty(); }
    int RootCount() const { return static_cast<int>(FRoots.size()); }
    // Directories looked at by the last pass.
    int DirectoryCount() const { return FDirectories; }
    // Looks at every polled directory; true when any differs from the last
    // look. A polled directory that is gone is a difference, then dropped.
    bool Check();

private:
    struct TRoot {
        bool Tree = false;
        uint64_t Digest = 0;
        std::function<bool(const std::string&)> Skip;
    };
    // False when the directory cannot be opened.
    static bool DigestOf(const std::string& Dir, const TRoot& Root, uint64_t& Digest, int& Directories);

    std::map<std::string, TRoot> FRoots;
    int FDirectories = 0;
};

}  // namespace platform
