#pragma once

// The ignore rules of one watched tree, in git's order of precedence, the
// highest first:
//   --ignore patterns, in the order given;
//   per directory, deepest first: ignore files named with --ignore-file
//   that lie there, then (with --gitignore) its .ignore and its .gitignore;
//   ignore files named with --ignore-file that lie outside the tree, their
//   anchored patterns relative to the root, as git's core.excludesFile;
//   below them (with --gitignore) the repository's .git/info/exclude.
// With --gitignore, when the root lies below the top of a repository (the
// nearest directory above that holds a .git), the .gitignore and .ignore
// files of the directories between apply too, as in git: what they leave
// out of the root's own path leaves out all of it.
// Within one source the last pattern that matches decides. Nothing below an
// ignored directory can be re-included, and with --gitignore an entry named
// ".git" is always left out. The rules of a directory are read when an entry
// of it is first asked about, and kept until its files change.
// Whoever can write in the tree can make its files, so an ignore file is
// read only when it is a regular file of kMaxFileSize bytes at the most;
// one the watcher finds for itself (.gitignore, .ignore, .git/info/exclude)
// also only when it is no symbolic link. Any other counts as unreadable:
// its patterns are left out, and the user told once. One that lies in the
// tree is reached from the root a directory at a time, as the walk reaches
// it, never through a directory replaced by a link.

#include "platform/files/filerecord.h"
#include "watcher/pathfilter.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TIgnoreRules {
public:
    // Root: the watched directory.
    explicit TIgnoreRules(std::string Root);
    ~TIgnoreRules();
    TIgnoreRules(const TIgnoreRules&) = delete;
    TIgnoreRules& operator=(const TIgnoreRules&) = delete;

    // Why a file is not read, besides the errno values.
    enum TUnread : int { uLink = -1, uNotFile = -2, uTooLarge = -3 };
    static constexpr size_t kMaxFileSize = size_t(1) << 20;
    // What an error of AddFile or Unreadable says, for a message.
    static std::string Cause(int Error);

    // Set up before the rules are first asked.
    void AddPattern(std::string_view Pattern);
    // 0, or why a file named by the user cannot be read: an errno or a
    // TUnread. A link to it is followed.
    int AddFile(const std::string& Path);
    static int Unreadable(const std::string& Path);
    void ReadGitFiles();

    // Whether the entry at Path (relative to the root, without a trailing
    // '/') is left out. From any thread.
    bool Ignored(std::string_view Path, bool IsDir) const;

    // For the watches, which cannot follow rules that change: whether an
    // entry (a directory's path ends in '/') is left out whatever the ignore
    // files say. The ignore files themselves never are.
    bool AlwaysIgnored(std::string_view Relative) const;

    // Before a look at the whole tree: every file is read anew when asked.
    void Forget();
    // Before a look at `Dirs` (their own files) and `Trees` (all below
    // them), relative to the root, "" the root itself, each ending in '/'
    // but "": the directories among them whose ignore files changed since
    // they were read, or "" when the files of the whole tree did. What is
    // below those must be looked at again.
    std::vector<std::string> Changed(const std::vector<std::string>& Dirs, const std::vector<std::string>& Trees);

private:
    struct TSource {
        std::string Path;  // whole; how a file outside the tree is reached
        bool Named = false;  // by the user: a link is followed
        platform::FileIdentity Stamp;  // zero: missing or unreadable
        // A file in the tree: its directory's key relative to the root,
        // through which it is reached from there.
        std::optional<std::string> Below;
    };
    struct TDir;
    class TOpener;
    using TDirPtr = std::shared_ptr<const TDir>;

    TDirPtr DirLocked(std::string_view Key) const;
    TDirPtr DirOf(std::string_view Key) const;
    bool Decide(const TDir* Parent, std::string_view Path, bool IsDir) const;
    bool InTree(std::string_view Path) const;
    bool CommandLineIgnores(std::string_view Relative, bool IsDir) const;
    void ReadOutsideLocked() const;
    bool ReadLocked(TSource& Source, TOpener& Opener, std::string& Text) const;
    bool StampsChanged(const std::vector<TSource>& Sources) const;
    void DropLocked(std::string_view Key);

    const std::string FRoot;  // with its trailing '/'
    // Keys and the paths matched are relative to FTop: the repository's
    // top, or the root. FPrefix is the root's path below FTop, "" or ending
    // in '/'.
    std::string FTop, FPrefix;
    std::vector<std::string> FPatterns;
    TIgnoreList FCommandLine;  // FPatterns, relative to the root
    bool FGit = false;
    // Named files outside the tree, then .git/info/exclude: the last wins.
    // The named ones speak of the tree alone.
    std::vector<TSource> FOutside;
    // Named files inside the tree, by their directory's key, and their
    // paths relative to the root.
    std::multimap<std::string, std::string, std::less<>> FInside;
    std::vector<std::string> FInsideFiles;

    mutable std::mutex FLock;
    // What the files outside the tree said when read; null: read when next
    // asked.
    mutable std::vector<TSource> FOutsideSources;
    mutable std::shared_ptr<const std::vector<TIgnoreList>> FOutsideLists;
    mutable std::map<std::string, TDirPtr, std::less<>> FDirs;
    // The files found unreadable, and why: told once until that changes.
    mutable std::map<std::string, int, std::less<>> FTold;
    // Changes whenever what is kept is dropped: a thread's last directory
    // is its own until then.
    std::atomic<uint64_t> FGeneration;
};
