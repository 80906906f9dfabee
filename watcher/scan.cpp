#include "watcher/scan.h"

#include "platform/files/treewalk.h"
#include "watcher/paths.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sched.h>
#include <thread>
#include <time.h>

namespace {

platform::FileTime JustBefore(const timespec& t)
{
    if (t.tv_nsec > 0)
        return {static_cast<int64_t>(t.tv_sec), static_cast<uint32_t>(t.tv_nsec - 1)};
    return {static_cast<int64_t>(t.tv_sec) - 1, 999'999'999u};
}

// A walk's visitor: each directory's files into a TDirFiles of its own.
// Each thread lists one directory at a time and keeps what it made apart
// from the others'.
class DirCollector final : public platform::TTreeVisitor {
public:
    DirCollector(size_t keyFrom, int threads, platform::TSetUpWalk* setUp, size_t rootLength)
        : FKeyFrom(keyFrom), FThreads(std::max(1, threads)), FSetUp(setUp), FRootLength(rootLength)
    {
    }

    bool Opened(const platform::TWalkDir& dir) override
    {
        // Watched before it is listed: what changes in it from now on is
        // told, what changed before is in the listing.
        if (FSetUp && dir.Path.size() >= FRootLength) {
            PerThread& mine = FThreads[dir.Thread];
            mine.Relative.assign(dir.Path, FRootLength, dir.Path.size() - FRootLength);
            if (!mine.Relative.empty())
                mine.Relative.pop_back();
            FSetUp->Reached(mine.Relative);
        }
        FThreads[dir.Thread].Files = TDirFiles();
        // The kernel dates a birth by its coarse clock or later: one born
        // before this instant of it was there before the listing, one born
        // at or after it may have come after.
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        FThreads[dir.Thread].Files.SetSeen(JustBefore(now));
        return true;
    }

    void Entry(const platform::TWalkDir& dir, const platform::TWalkEntry& entry) override
    {
        if (!entry.IsDir)
            FThreads[dir.Thread].Files.Append(entry.Name, *entry.Info);
        else if (entry.Info && entry.Info->Identity.Inode != 0)
            FThreads[dir.Thread].Inodes.emplace_back(
                std::string(dir.Path.substr(std::min(FKeyFrom, dir.Path.size()))).append(entry.Name).append(1, '/'),
                entry.Info->Identity.Inode);
    }

    void Listed(const platform::TWalkDir& dir) override
    {
        PerThread& mine = FThreads[dir.Thread];
        mine.Files.Sort();
        mine.Files.Shrink();
        mine.Dirs.emplace_back(dir.Path.substr(std::min(FKeyFrom, dir.Path.size())), std::move(mine.Files));
    }

    void Failed(const std::string& path, int error) override
    {
        std::lock_guard lock(FLock);
        Unreadable.push_back(TUnreadableDir{path, error});
    }

    // Every directory listed, in the order of their keys.
    void MoveTo(TDirMap& out)
    {
        std::vector<std::pair<std::string, TDirFiles>> all;
        for (PerThread& t : FThreads)
            std::move(t.Dirs.begin(), t.Dirs.end(), std::back_inserter(all));
        std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [key, files] : all)
            out.emplace_hint(out.end(), std::move(key), std::move(files));
        // Each directory's inode, as its parent's listing gave it.
        for (PerThread& t : FThreads)
            for (const auto& [key, inode] : t.Inodes)
                if (const auto it = out.find(key); it != out.end())
                    it->second.SetInode(inode);
    }

    std::vector<TUnreadableDir> Unreadable;

private:
    // A cache line each: every entry a thread lists writes its own.
    struct alignas(64) PerThread {
        TDirFiles Files;  // the directory being listed
        std::vector<std::pair<std::string, TDirFiles>> Dirs;
        std::vector<std::pair<std::string, uint64_t>> Inodes;
        std::string Relative;
    };
    const size_t FKeyFrom;
    std::vector<PerThread> FThreads;
    platform::TSetUpWalk* const FSetUp;
    const size_t FRootLength;
    std::mutex FLock;
};

// What the file filter leaves out, and excluded directories, by the path
// relative to the watched root. Without the sub-tree, directories are no
// entries of the snapshot and the filter is not asked about them. A
// directory left out is told to the set-up walk, whose watches may reach
// further than the snapshot.
platform::TSkipRule SkipRuleOf(const TScanSettings& settings, bool recurse, platform::TSetUpWalk* setUp)
{
    if (settings.ExcludeSubPaths.empty() && !settings.FileFilter)
        return {};
    return [&settings, recurse, setUp, root = WithTrailingSlash(settings.PathToSpy)](std::string_view relative) {
        const bool isDir = relative.ends_with('/');
        if (isDir && !recurse)
            return false;
        const bool skipped =
            (settings.FileFilter && !settings.FileFilter(relative)) ||
            (isDir && !settings.ExcludeSubPaths.empty() &&
             IsExcludedPath(settings.PathToSpy, settings.ExcludeSubPaths, root + std::string(relative)));
        if (skipped && isDir && setUp)
            setUp->PassedOver(std::string(relative.substr(0, relative.size() - 1)));
        return skipped;
    };
}

}  // namespace

std::optional<double> CpuMaxCpus(std::string_view CpuMax)
{
    auto number = [](std::string_view text, long long& value) {
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        return ec == std::errc() && end == text.data() + text.size() && value > 0;
    };
    while (!CpuMax.empty() && (CpuMax.back() == '\n' || CpuMax.back() == ' '))
        CpuMax.remove_suffix(1);
    const size_t space = CpuMax.find(' ');
    const std::string_view quota = CpuMax.substr(0, space);
    // The period may be left out: the kernel's default is 100 ms.
    const std::string_view period = space == std::string_view::npos ? "100000" : CpuMax.substr(space + 1);
    long long q = 0, p = 0;
    if (quota == "max" || !number(quota, q) || !number(period, p))
        return std::nullopt;
    return static_cast<double>(q) / static_cast<double>(p);
}

namespace {

// The CPUs the cgroup v2 quota of this process and of every cgroup above it
// allows; none when there is no quota (or no cgroup v2).
std::optional<double> CgroupCpus()
{
    std::ifstream self("/proc/self/cgroup");
    std::string line, path;
    while (std::getline(self, line))
        if (line.starts_with("0::")) {
            path = line.substr(3);
            break;
        }
    if (path.empty() || path.find("/..") != std::string::npos)
        return std::nullopt;
    std::optional<double> most;
    for (;;) {
        std::ifstream file("/sys/fs/cgroup" + path + (path.ends_with('/') ? "" : "/") + "cpu.max");
        std::string text;
        if (file && std::getline(file, text))
            if (const std::optional<double> cpus = CpuMaxCpus(text); cpus && (!most || *cpus < *most))
                most = cpus;
        const size_t slash = path.find_last_of('/');
        if (path.size() <= 1 || slash == std::string::npos)
            return most;
        path.resize(std::max<size_t>(1, slash));
    }
}

}  // namespace

int WalkThreads(int Most)
{
    return std::clamp(UsableCpus(), 1, std::max(1, Most));
}

int UsableCpus()
{
    // What this process may run on, not what the machine has: taskset,
    // a container's CPU set or quota.
    cpu_set_t set;
    CPU_ZERO(&set);
    int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                           : static_cast<int>(std::thread::hardware_concurrency());
    if (const std::optional<double> quota = CgroupCpus())
        cpus = std::min(cpus, static_cast<int>(std::ceil(*quota)));
    return std::max(cpus, 1);
}

bool WalkDirs(const TScanSettings& Settings, const TWalkRequest& Request, TDirMap& Out,
              std::vector<TUnreadableDir>* Unreadable)
{
    if (IsExcludedPath(Settings.PathToSpy, Settings.ExcludeSubPaths, Request.Top))
        return !(Request.Cancel && Request.Cancel->load());
    const std::string root = WithTrailingSlash(Settings.PathToSpy);
    const bool recurse = Request.Tree && Settings.WatchSubTree;
    platform::TWalkOptions options;
    options.Top = Request.Top;
    options.Descend = recurse;
    // Nothing below the root is followed.
    options.FollowTop = Request.FollowTop || Request.Top == root;
    // Only a walk of the whole tree sets the watches.
    platform::TSetUpWalk* const setUp = recurse && Request.Top == root ? Settings.SetUp.get() : nullptr;
    options.Skip = SkipRuleOf(Settings, recurse, setUp);
    options.RelativeFrom = root.size();
    options.Threads = std::max(1, Request.Threads);
    options.Cancel = Request.Cancel;
    DirCollector collector(Request.KeyFrom, options.Threads, setUp, root.size());
    const platform::TWalkEnd end = platform::WalkTree(options, collector);
    if (setUp && (end == platform::TWalkEnd::Done || end == platform::TWalkEnd::TopNotListed))
        setUp->Finished();
    collector.MoveTo(Out);
    if (Unreadable)
        Unreadable->insert(Unreadable->end(), collector.Unreadable.begin(), collector.Unreadable.end());
    return end != platform::TWalkEnd::Cancelled;
}
