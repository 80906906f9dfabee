#include "watcher/ignorerules.h"

#include "platform/runtime/uniquefd.h"
#include "watcher/treestore.h"

#include <QLoggingCategory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

Q_LOGGING_CATEGORY(lcIgnore, "sentrel.watcher.ignore", QtWarningMsg)

namespace {

// Told apart by every thread's cache of its last directory, across objects.
std::atomic<uint64_t> gGenerations{0};

// One counter for all objects, starting at 1: a new object at the address of a destroyed one still
// gets another number, and the 0 of an unused thread cache fits none.
uint64_t NewGeneration()
{
    return ++gGenerations;
}

std::string_view NameOf(std::string_view path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The key of the directory an entry lies in: its path up to the last '/'.
std::string_view ParentKey(std::string_view path)
{
    // "a/b" gives "a/", and "a" gives "", the topmost directory.
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

// Where an ignore file is looked at: `Name` in the directory open as `Dir`,
// or, with Dir AT_FDCWD, its whole path.
struct TPlace {
    int Dir = AT_FDCWD;
    std::string Name;
};

// A whole ignore file's bytes; 0, an errno or a TIgnoreRules::TUnread.
// Opened without waiting, so that a FIFO or a device holds nothing up.
int ReadIgnoreFile(const TPlace& at, bool follow, std::string& out)
{
    out.clear();
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    const platform::UniqueFd fd(at.Dir == AT_FDCWD ? platform::OpenAnyLength(at.Name, flags)
                                                   : ::openat(at.Dir, at.Name.c_str(), flags));
    if (!fd.Valid()) {
        // A socket cannot be opened at all.
        if (errno == ENXIO)
            return TIgnoreRules::uNotFile;
        return !follow && errno == ELOOP ? TIgnoreRules::uLink : errno;
    }
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0)
        return errno;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if (!S_ISREG(st.st_mode))
        return TIgnoreRules::uNotFile;
    if (uint64_t(st.st_size) > TIgnoreRules::kMaxFileSize)
        return TIgnoreRules::uTooLarge;
    // A byte past its size tells a file that grew meanwhile.
    out.resize(size_t(st.st_size) + 1);
    size_t held = 0;
    for (;;) {
        if (held == out.size()) {
            if (held > TIgnoreRules::kMaxFileSize) {
                out.clear();
                return TIgnoreRules::uTooLarge;
            }
            out.resize(std::min(held * 2, TIgnoreRules::kMaxFileSize + 1));
        }
        const ssize_t n = ::read(fd.Get(), out.data() + held, out.size() - held);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            out.clear();
            return error;
        }
        if (n == 0)
            break;
        held += size_t(n);
    }
    out.resize(held);
    return 0;
}

platform::FileIdentity StampOf(const TPlace& at, bool follow)
{
    platform::FileInfo info;
    bool found;
    if (at.Dir == AT_FDCWD)
        found = follow ? platform::StatTarget(at.Name, info) : platform::StatEntry(at.Name, info);
    else
        found = follow ? platform::StatTargetAt(at.Dir, at.Name, info) : platform::StatEntryAt(at.Dir, at.Name, info);
    return found ? info.Identity : platform::FileIdentity{};
}

}  // namespace

// One directory's rules, built by DirLocked. Parent is a shared pointer, so a thread still
// deciding keeps the whole chain alive after the map has dropped it.
struct TIgnoreRules::TDir {
    TDirPtr Parent;
    // This directory or one above it is ignored: so is all below.
    bool Excluded = false;
    // Its files' patterns, the most important last.
    TIgnoreList Own;
    // Files that were missing or unreadable are listed too, so that StampsChanged notices when one
    // is created.
    std::vector<TSource> Sources;
    // The root's: the files outside the tree, as they were read.
    std::shared_ptr<const std::vector<TIgnoreList>> Outside;
};

// The directories of the ignore files in the tree, opened as a walk opens
// them: from the root one name at a time, so that a directory replaced by a
// link is never entered. The files of one directory come one after another
// and share its opening.
class TIgnoreRules::TOpener {
public:
    explicit TOpener(const std::string& Root) : FRoot(Root) {}

    // Where the source is looked at; false, with `Error` (ENOENT for a
    // directory gone or a link now), when its directory cannot be reached.
    bool Place(const TSource& Source, TPlace& At, int& Error)
    {
        if (!Source.Below) {
            At = TPlace{AT_FDCWD, Source.Path};
            return true;
        }
        if (FBelow != Source.Below) {
            FBelow = Source.Below;
            FDir = platform::UniqueFd(platform::OpenBelow(FRoot, *FBelow, O_PATH));
            FError = FDir.Valid() ? 0 : platform::IsGoneError(errno) ? ENOENT : errno;
        }
        Error = FError;
        At = TPlace{FDir.Get(), std::string(NameOf(Source.Path))};
        return FError == 0;
    }

private:
    const std::string& FRoot;
    std::optional<std::string> FBelow;
    platform::UniqueFd FDir;
    int FError = 0;
};

// An empty root stays empty, since a '/' added to it would name the root of the file system. FTop
// is the watched root until ReadGitFiles finds a repository above.
TIgnoreRules::TIgnoreRules(std::string Root)
    : FRoot(Root.empty() || Root.ends_with('/') ? Root : Root + '/'), FTop(FRoot), FGeneration(NewGeneration())
{
}

TIgnoreRules::~TIgnoreRules() = default;

// The text is kept beside the parsed pattern because ReadGitFiles may change FPrefix and must then
// parse it anew.
void TIgnoreRules::AddPattern(std::string_view Pattern)
{
    FPatterns.emplace_back(Pattern);
    FCommandLine.AddLine(Pattern, FPrefix);
}

std::string TIgnoreRules::Cause(int Error)
{
    switch (Error) {
    case uLink:
        return "a symbolic link, which is not followed";
    case uNotFile:
        return "not a regular file";
    case uTooLarge:
        return "larger than " + std::to_string(kMaxFileSize >> 20) + " MiB, the most an ignore file may hold";
    default:
        return std::strerror(Error);
    }
}

int TIgnoreRules::Unreadable(const std::string& Path)
{
    std::string text;
    return ReadIgnoreFile(TPlace{AT_FDCWD, Path}, true, text);
}

int TIgnoreRules::AddFile(const std::string& Path)
{
    if (const int error = Unreadable(Path); error != 0)
        return error;
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path dir = fs::canonical(fs::absolute(fs::path(Path), ec).parent_path(), ec);
    const fs::path root = ec ? fs::path() : fs::canonical(fs::path(FRoot), ec);
    if (!ec) {
        // Inside the tree when the root is the directory or one above it.
        const std::string d = dir.string() + '/', r = root.string() == "/" ? "/" : root.string() + '/';
        if (d.starts_with(r)) {
            const std::string key = d.substr(r.size());
            FInside.emplace(key, Path);
            FInsideFiles.push_back(key + fs::path(Path).filename().string());
            return 0;
        }
    }
    FOutside.push_back(TSource{Path, true, {}, std::nullopt});
    return 0;
}

void TIgnoreRules::ReadGitFiles()
{
    FGit = true;
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path root = fs::canonical(fs::path(FRoot), ec);
    if (ec)
        return;
    for (fs::path dir = root;; dir = dir.parent_path()) {
        // Goes up from the root to the first directory with a ".git" of any kind, be it a
        // directory or a file. If that is the root itself, or there is none, FTop and FPrefix stay
        // as they are.
        if (fs::exists(dir / ".git", ec)) {
            if (dir == root)
                return;
            FTop = dir.string() == "/" ? "/" : dir.string() + '/';
            // For root "/w/proj/src" with the ".git" in "/w/proj", FTop is "/w/proj/" and FPrefix
            // "src/".
            FPrefix = root.string().substr(FTop.size()) + '/';
            break;
        }
        if (dir == dir.parent_path())
            return;
    }
    FCommandLine = TIgnoreList();
    for (const std::string& p : FPatterns)
        FCommandLine.AddLine(p, FPrefix);
}

void TIgnoreRules::ReadOutsideLocked() const
{
    std::vector<TSource> sources = FOutside;
    if (FGit)
        sources.push_back(TSource{FTop + ".git/info/exclude", false, {},
                                  FPrefix.empty() ? std::optional<std::string>(".git/info/") : std::nullopt});
    auto lists = std::make_shared<std::vector<TIgnoreList>>();
    std::string text;
    TOpener opener(FRoot);
    for (TSource& s : sources) {
        lists->emplace_back();
        if (ReadLocked(s, opener, text))
            lists->back().AddText(text, lists->size() <= FOutside.size() ? std::string_view(FPrefix) : "");
    }
    FOutsideSources = std::move(sources);
    FOutsideLists = std::move(lists);
}

// The file's text and its stamp, taken before it is read; false when it is
// missing or cannot be read, which is told once for each cause.
bool TIgnoreRules::ReadLocked(TSource& Source, TOpener& Opener, std::string& Text) const
{
    TPlace at;
    int error = 0;
    Text.clear();
    Source.Stamp = {};
    if (Opener.Place(Source, at, error)) {
        Source.Stamp = StampOf(at, Source.Named);
        error = ReadIgnoreFile(at, Source.Named, Text);
    }
    // A file that is itself a link was told apart as uLink: ELOOP here is a
    // directory on its way now a link, which is gone as a scan sees it.
    if (error == 0 || platform::IsGoneError(error)) {
        FTold.erase(Source.Path);
        return error == 0;
    }
    if (const auto [it, added] = FTold.try_emplace(Source.Path, error); added || it->second != error) {
        it->second = error;
        qCWarning(lcIgnore, "cannot read %s: %s", Source.Path.c_str(), Cause(error).c_str());
    }
    return false;
}

TIgnoreRules::TDirPtr TIgnoreRules::DirLocked(std::string_view Key) const
{
    if (auto it = FDirs.find(Key); it != FDirs.end())
        return it->second;
    auto dir = std::make_shared<TDir>();
    if (Key.empty()) {
        if (!FOutsideLists)
            ReadOutsideLocked();
        dir->Outside = FOutsideLists;
    } else {
        const std::string_view path = Key.substr(0, Key.size() - 1);
        dir->Parent = DirLocked(ParentKey(path));
        dir->Excluded = dir->Parent->Excluded || (FGit && NameOf(path) == ".git") ||
                        Decide(dir->Parent.get(), path, true);
    }
    // git reads no file below an ignored directory.
    if (!dir->Excluded) {
        // Those of the directories above the root are reached by their paths.
        const std::optional<std::string> below =
            Key.starts_with(FPrefix) ? std::optional<std::string>(Key.substr(FPrefix.size())) : std::nullopt;
        if (FGit) {
            dir->Sources.push_back(TSource{FTop + std::string(Key) + ".gitignore", false, {}, below});
            dir->Sources.push_back(TSource{FTop + std::string(Key) + ".ignore", false, {}, below});
        }
        if (below)
            for (auto [it, end] = FInside.equal_range(*below); it != end; ++it)
                dir->Sources.push_back(TSource{it->second, true, {}, below});
        std::string text;
        TOpener opener(FRoot);
        for (TSource& source : dir->Sources)
            if (ReadLocked(source, opener, text))
                dir->Own.AddText(text, Key);
    }
    TDirPtr made = std::move(dir);
    FDirs.emplace(std::string(Key), made);
    return made;
}

TIgnoreRules::TDirPtr TIgnoreRules::DirOf(std::string_view Key) const
{
    // A walk asks about a directory's entries one after another.
    struct TLast {
        const TIgnoreRules* Owner = nullptr;
        uint64_t Generation = 0;
        std::string Key;
        TDirPtr Dir;
    };
    thread_local TLast last;
    // Read before the lookup: if Changed runs in between, the directory is kept under the old
    // number and is not used for the next question.
    const uint64_t generation = FGeneration.load(std::memory_order_acquire);
    if (last.Owner == this && last.Generation == generation && last.Key == Key)
        return last.Dir;
    TDirPtr dir;
    {
        std::lock_guard lock(FLock);
        dir = DirLocked(Key);
    }
    last.Owner = this;
    last.Generation = generation;
    last.Key = Key;
    last.Dir = dir;
    return dir;
}

// Whether Path (below FTop) lies in the watched tree, the root aside.
bool TIgnoreRules::InTree(std::string_view Path) const
{
    return Path.size() > FPrefix.size() && Path.starts_with(FPrefix);
}

bool TIgnoreRules::Decide(const TDir* Parent, std::string_view Path, bool IsDir) const
{
    // What the command line names is in the tree: an --ignore pattern never
    // leaves out a directory above the root.
    const bool inTree = InTree(Path);
    // The first source with a verdict ends the search, and a "!" pattern's verdict counts as much
    // as an ignoring one. Hence the order: command line, directories from the nearest up, outside
    // files.
    if (inTree)
        if (const auto v = FCommandLine.Decide(Path, IsDir); v != TIgnoreList::vNone)
            return v == TIgnoreList::vIgnored;
    const TDir* root = Parent;
    for (const TDir* d = Parent; d; d = d->Parent.get()) {
        if (const auto v = d->Own.Decide(Path, IsDir); v != TIgnoreList::vNone)
            return v == TIgnoreList::vIgnored;
        // Ends as the topmost directory, the one that holds the Outside lists.
        root = d;
    }
    if (root && root->Outside)
        for (size_t i = root->Outside->size(); i-- > 0;)
            if (inTree || i >= FOutside.size())
                if (const auto v = (*root->Outside)[i].Decide(Path, IsDir); v != TIgnoreList::vNone)
                    return v == TIgnoreList::vIgnored;
    return false;
}

bool TIgnoreRules::Ignored(std::string_view Path, bool IsDir) const
{
    if (FGit && NameOf(Path) == ".git")
        return true;
    thread_local std::string full;
    // Path now points into `full`, whose memory is reused from call to call; it holds until this
    // thread's next call, and nothing called below writes to it.
    if (!FPrefix.empty())
        Path = full.assign(FPrefix).append(Path);
    const TDirPtr dir = DirOf(ParentKey(Path));
    return dir->Excluded || Decide(dir.get(), Path, IsDir);
}

bool TIgnoreRules::CommandLineIgnores(std::string_view Relative, bool IsDir) const
{
    thread_local std::string full;
    return FCommandLine.Decide(FPrefix.empty() ? Relative : full.assign(FPrefix).append(Relative), IsDir) ==
           TIgnoreList::vIgnored;
}

// Answers from the command line and the ".git" name alone, without reading an ignore file, so no
// edit of one can change the answer.
bool TIgnoreRules::AlwaysIgnored(std::string_view Relative) const
{
    const bool isDir = Relative.ends_with('/');
    if (isDir)
        Relative.remove_suffix(1);
    // The ignore files themselves get false whatever the patterns say, even below an ignored
    // directory.
    if (!isDir) {
        const std::string_view name = NameOf(Relative);
        if (FGit && (name == ".gitignore" || name == ".ignore"))
            return false;
        for (const std::string& file : FInsideFiles)
            if (file == Relative)
                return false;
    }
    const auto ignoredDir = [&](std::string_view dir) {
        return (FGit && NameOf(dir) == ".git") || CommandLineIgnores(dir, true);
    };
    return (isDir && ignoredDir(Relative)) || (FGit && NameOf(Relative) == ".git") ||
           SomeDirectoryAbove(Relative, ignoredDir) || CommandLineIgnores(Relative, isDir);
}

bool TIgnoreRules::StampsChanged(const std::vector<TSource>& Sources) const
{
    TOpener opener(FRoot);
    for (const TSource& s : Sources) {
        TPlace at;
        int error = 0;
        const platform::FileIdentity now = opener.Place(s, at, error) ? StampOf(at, s.Named) : platform::FileIdentity{};
        if (!(now == s.Stamp))
            return true;
    }
    return false;
}

void TIgnoreRules::DropLocked(std::string_view Key)
{
    if (Key.empty()) {
        FDirs.clear();
        return;
    }
    // The directories below share the key as prefix and lie together in the sorted map. They must
    // go too: their Parent and Excluded come from the dropped one.
    const std::string past = PastPrefix(Key);
    FDirs.erase(FDirs.lower_bound(Key), FDirs.lower_bound(past));
}

// Drops everything without comparing stamps; the next question reads the files again.
void TIgnoreRules::Forget()
{
    std::lock_guard lock(FLock);
    FOutsideLists.reset();
    FDirs.clear();
    FGeneration = NewGeneration();
}

std::vector<std::string> TIgnoreRules::Changed(const std::vector<std::string>& Dirs,
                                               const std::vector<std::string>& Trees)
{
    std::lock_guard lock(FLock);
    const size_t held = FDirs.size();
    std::vector<std::string> changed;
    // Files no cycle looks at: those outside the tree, and those of the
    // directories above the root.
    bool outside = FOutsideLists && StampsChanged(FOutsideSources);
    // For FPrefix "a/b/" this visits "" and "a/", then stops at 4, the prefix's length. The
    // watched root itself is left to Dirs.
    for (size_t slash = 0; !outside && slash < FPrefix.size(); slash = FPrefix.find('/', slash) + 1) {
        const auto it = FDirs.find(std::string_view(FPrefix).substr(0, slash));
        outside = it != FDirs.end() && StampsChanged(it->second->Sources);
    }
    if (outside) {
        FOutsideLists.reset();
        FDirs.clear();
        // The empty key stands for the root: with an outside file changed, any answer in the tree
        // may differ.
        changed.emplace_back();
    } else {
        // Trees are dropped unchecked and not reported. As they go first, a directory of Dirs
        // inside one is no longer held and is not reported either.
        for (const std::string& key : Trees)
            DropLocked(FPrefix + key);
        for (const std::string& key : Dirs) {
            const auto it = FDirs.find(FPrefix + key);
            if (it != FDirs.end() && StampsChanged(it->second->Sources)) {
                changed.push_back(key);
                DropLocked(FPrefix + key);
            }
        }
    }
    // The number changes only if something was dropped; otherwise the threads' cached directories
    // stay in use.
    if (FDirs.size() != held || !changed.empty())
        FGeneration = NewGeneration();
    return changed;
}
