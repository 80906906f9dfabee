#include "watcher/scan.h"

#include "platform/files/filerecord.h"

#include <QLoggingCategory>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

Q_LOGGING_CATEGORY(lcScan, "sentrel.watcher.scan", QtWarningMsg)

namespace {

// Gone between its listing and its opening, or replaced by a file or a link.
bool IsGoneError(int error)
{
    return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

using TReader = std::shared_ptr<platform::DirectoryReader>;

// A directory to list: an entry of `Parent` (kept open until its
// sub-directories are opened), or with no parent a path of its own.
struct Task {
    TReader Parent;
    std::string Path;  // whole, with its trailing '/'
    bool Top = false;
};

// Work shared by the threads of one walk. Each thread goes depth first on
// a stack of its own, so that few directories are held open at once, and
// hands the shallowest half of it over when another thread has none.
class Walk {
public:
    Walk(const TScanSettings& settings, const TWalkRequest& request, std::vector<TUnreadableDir>* unreadable)
        : FSettings(settings), FRequest(request), FUnreadable(unreadable),
          FRootLength(WithTrailingSlash(settings.PathToSpy).size()),
          FRecurse(request.Tree && settings.WatchSubTree), FThreads(std::max(1, request.Threads))
    {
    }

    bool Run(Task top, TDirMap& out)
    {
        FQueue.push_back(std::move(top));
        std::vector<std::vector<std::pair<std::string, TDirFiles>>> results(FThreads);
        std::vector<std::thread> helpers;
        for (int i = 1; i < FThreads; ++i)
            helpers.emplace_back([this, &results, i] { Work(results[i]); });
        Work(results[0]);
        for (std::thread& t : helpers)
            t.join();

        std::vector<std::pair<std::string, TDirFiles>> all;
        for (auto& r : results)
            std::move(r.begin(), r.end(), std::back_inserter(all));
        std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [key, files] : all)
            out.emplace_hint(out.end(), std::move(key), std::move(files));
        std::lock_guard lock(FLock);
        if (FUnreadable)
            FUnreadable->insert(FUnreadable->end(), FSeenUnreadable.begin(), FSeenUnreadable.end());
        return !Cancelled();
    }

private:
    bool Cancelled() const { return FRequest.Cancel && FRequest.Cancel->load(std::memory_order_relaxed); }

    void Work(std::vector<std::pair<std::string, TDirFiles>>& out)
    {
        std::vector<Task> stack;
        std::string relative;
        for (;;) {
            if (stack.empty() && !Take(stack))
                return;
            Task task = std::move(stack.back());
            stack.pop_back();
            if (!Cancelled())
                List(task, stack, out, relative);
            if (stack.size() > 1 && FIdle.load(std::memory_order_relaxed) > 0)
                Share(stack);
        }
    }

    // Waits for work; false once every thread is out of it.
    bool Take(std::vector<Task>& stack)
    {
        std::unique_lock lock(FLock);
        ++FIdleCount;
        FIdle.store(FIdleCount, std::memory_order_relaxed);
        while (FQueue.empty() && !FDone) {
            if (FIdleCount == FThreads) {
                FDone = true;
                FChanged.notify_all();
                break;
            }
            FChanged.wait(lock);
        }
        if (FQueue.empty())
            return false;
        --FIdleCount;
        FIdle.store(FIdleCount, std::memory_order_relaxed);
        stack.push_back(std::move(FQueue.front()));
        FQueue.pop_front();
        return true;
    }

    void Share(std::vector<Task>& stack)
    {
        {
            std::lock_guard lock(FLock);
            const size_t half = stack.size() / 2;
            std::move(stack.begin(), stack.begin() + half, std::back_inserter(FQueue));
            stack.erase(stack.begin(), stack.begin() + half);
        }
        FChanged.notify_all();
    }

    void List(const Task& task, std::vector<Task>& stack, std::vector<std::pair<std::string, TDirFiles>>& out,
              std::string& relative)
    {
        if (IsExcludedPath(FSettings.PathToSpy, FSettings.ExcludeSubPaths, task.Path))
            return;
        TReader reader = Open(task);
        if (!reader)
            return;
        TDirFiles files;
        std::string_view name;
        platform::FileInfo info;
        uint32_t seen = 0;
        while (reader->Next(name, info)) {
            if (++seen % 256 == 0 && Cancelled())
                return;
            const bool isDir = platform::IsDirectoryAttr(info.Attr);
            if (isDir && !FRecurse)
                continue;
            if (FSettings.FileFilter) {
                relative.assign(task.Path, std::min(FRootLength, task.Path.size()));
                relative += name;
                if (isDir)
                    relative += '/';
                if (!FSettings.FileFilter(relative))
                    continue;
            }
            if (isDir) {
                std::string path = task.Path;
                path += name;
                path += '/';
                stack.push_back(Task{reader, std::move(path)});
            } else {
                files.Append(name, info);
            }
        }
        files.Sort();
        files.Shrink();
        out.emplace_back(task.Path.substr(std::min(FRequest.KeyFrom, task.Path.size())), std::move(files));
    }

    TReader Open(const Task& task)
    {
        int error = 0;
        std::unique_ptr<platform::DirectoryReader> reader;
        if (task.Parent) {
            const size_t slash = task.Path.rfind('/', task.Path.size() - 2);
            reader = platform::DirectoryReader::Open(task.Parent.get(),
                                                     task.Path.substr(slash + 1, task.Path.size() - slash - 2), &error);
        } else {
            reader = platform::DirectoryReader::Open(nullptr, task.Path, &error);
        }
        if (!reader) {
            qCDebug(lcScan) << "not listed:" << task.Path.c_str() << strerror(error);
            if (!IsGoneError(error)) {
                std::lock_guard lock(FLock);
                FSeenUnreadable.push_back(TUnreadableDir{task.Path, error});
            }
        }
        return reader;
    }

private:
    const TScanSettings& FSettings;
    const TWalkRequest& FRequest;
    std::vector<TUnreadableDir>* FUnreadable;
    const size_t FRootLength;
    const bool FRecurse;
    const int FThreads;

    std::mutex FLock;
    std::condition_variable FChanged;
    std::deque<Task> FQueue;
    int FIdleCount = 0;
    bool FDone = false;
    std::vector<TUnreadableDir> FSeenUnreadable;
    // FIdleCount for a look without the lock: a busy thread only shares
    // when someone waits.
    std::atomic<int> FIdle{0};
};

}  // namespace

int WalkThreads()
{
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
}

bool WalkDirs(const TScanSettings& Settings, const TWalkRequest& Request, TDirMap& Out,
              std::vector<TUnreadableDir>* Unreadable)
{
    Walk walk(Settings, Request, Unreadable);
    if (Request.FollowTop || Request.Top == WithTrailingSlash(Settings.PathToSpy))
        return walk.Run(Task{nullptr, Request.Top, true}, Out);
    // Opened as an entry of its parent: nothing below the root is followed.
    const size_t slash = Request.Top.rfind('/', Request.Top.size() - 2);
    int error = 0;
    TReader parent = platform::DirectoryReader::Open(nullptr, Request.Top.substr(0, slash + 1), &error);
    if (!parent) {
        if (Unreadable && !IsGoneError(error))
            Unreadable->push_back(TUnreadableDir{Request.Top, error});
        return !(Request.Cancel && Request.Cancel->load());
    }
    return walk.Run(Task{std::move(parent), Request.Top, true}, Out);
}

void ScanTree(TRecordList& List, const TScanSettings& Settings, std::string_view Dir,
              std::vector<TUnreadableDir>* Unreadable, int Threads)
{
    if (Dir.empty())
        return;
    const int held = List.Count();
    const std::string top = WithTrailingSlash(Dir);
    TDirMap dirs;
    WalkDirs(Settings, TWalkRequest{top, top.size(), true, true, Threads, nullptr}, dirs, Unreadable);
    FlattenDirs(dirs, top, List);
    if (held > 0)
        List.Settle(held);
}

void ScanPart(TRecordList& List, const TScanSettings& Settings, std::string_view Dir, bool Tree,
              std::vector<TUnreadableDir>* Unreadable)
{
    const std::string top = WithTrailingSlash(Dir);
    TDirMap dirs;
    WalkDirs(Settings, TWalkRequest{top, top.size(), Tree, false, 1, nullptr}, dirs, Unreadable);
    FlattenDirs(dirs, top, List);
}
