#include "platform/files/treewalk.h"

#include <QLoggingCategory>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

Q_LOGGING_CATEGORY(lcTreeWalk, "sentrel.platform.treewalk", QtWarningMsg)

namespace platform {

bool TTreeVisitor::Opened(const TWalkDir&) { return true; }
void TTreeVisitor::Listed(const TWalkDir&) {}
void TTreeVisitor::Failed(const std::string&, int) {}

namespace {

using TReader = std::shared_ptr<DirectoryReader>;

// A directory to list: an entry of `Parent` (kept open until its
// sub-directories are opened), or with no parent a path of its own.
struct Task {
    TReader Parent;
    std::string Path;  // whole, with its trailing '/'
    bool Top = false;
};

// Where a directory's last name begins in its path (with its trailing '/');
// npos for "/", which is no entry of a parent.
size_t LastNameAt(const std::string& path)
{
    if (path.size() < 2)
        return std::string::npos;
    const size_t slash = path.rfind('/', path.size() - 2);
    return slash == std::string::npos ? 0 : slash + 1;
}

// Work shared by the threads of one walk. Each thread goes depth first on
// a stack of its own, so that few directories are held open at once, and
// hands the shallowest half of it over when another thread has none.
class Walk {
public:
    Walk(const TWalkOptions& options, TTreeVisitor& visitor)
        : FOptions(options), FVisitor(visitor),
          FRelativeFrom(options.RelativeFrom == std::string::npos ? options.Top.size() : options.RelativeFrom),
          FThreads(std::max(1, options.Threads))
    {
    }

    void Run(Task top)
    {
        FQueue.push_back(std::move(top));
        std::vector<std::thread> helpers;
        for (int i = 1; i < FThreads; ++i)
            helpers.emplace_back([this, i] { Work(i); });
        Work(0);
        for (std::thread& t : helpers)
            t.join();
    }

    bool Cancelled() const { return FOptions.Cancel && FOptions.Cancel->load(std::memory_order_relaxed); }
    bool TopFailed() const { return FTopFailed; }

    void Report(const std::string& path, int error)
    {
        qCDebug(lcTreeWalk) << "cannot list" << path.c_str() << std::strerror(error);
        if (!IsGoneError(error))
            FVisitor.Failed(path, error);
    }

private:
    void Work(int thread)
    {
        std::vector<Task> stack;
        std::string relative;
        for (;;) {
            if (stack.empty() && !Take(stack))
                return;
            Task task = std::move(stack.back());
            stack.pop_back();
            if (!Cancelled())
                List(task, thread, stack, relative);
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

    bool Skipped(const std::string& dir, std::string_view name, bool isDir, std::string& relative) const
    {
        if (!FOptions.Skip)
            return false;
        relative.assign(dir, std::min(FRelativeFrom, dir.size()));
        relative += name;
        if (isDir)
            relative += '/';
        return FOptions.Skip(relative);
    }

    // The next entry, with its facts when the walk reads them.
    ListStep Next(DirectoryReader& reader, TWalkEntry& entry, FileInfo& info) const
    {
        if (!FOptions.Facts)
            return reader.NextName(entry.Name, entry.IsDir);
        const ListStep step = reader.Next(entry.Name, info);
        entry.IsDir = IsDirectoryAttr(info.Attr);
        entry.Info = &info;
        return step;
    }

    void List(const Task& task, int thread, std::vector<Task>& stack, std::string& relative)
    {
        TReader reader = Open(task);
        if (!reader)
            return;
        const TWalkDir dir{task.Path, thread};
        if (!FVisitor.Opened(dir))
            return;
        // Its sub-directories, pushed above this mark, are opened only once
        // the listing is whole.
        const size_t below = stack.size();
        TWalkEntry entry;
        FileInfo info;
        uint32_t seen = 0;
        ListStep step;
        while ((step = Next(*reader, entry, info)) == ListStep::Entry) {
            if (++seen % 256 == 0 && Cancelled())
                return;
            if (Skipped(task.Path, entry.Name, entry.IsDir, relative))
                continue;
            FVisitor.Entry(dir, entry);
            if (entry.IsDir && FOptions.Descend) {
                std::string path = task.Path;
                path += entry.Name;
                path += '/';
                stack.push_back(Task{reader, std::move(path)});
            }
        }
        if (step == ListStep::Failed) {
            stack.erase(stack.begin() + static_cast<ptrdiff_t>(below), stack.end());
            Report(task.Path, reader->Error());
            return;
        }
        FVisitor.Listed(dir);
    }

    TReader Open(const Task& task)
    {
        int error = 0;
        std::unique_ptr<DirectoryReader> reader;
        if (task.Parent) {
            const size_t at = LastNameAt(task.Path);
            reader = DirectoryReader::Open(task.Parent.get(), task.Path.substr(at, task.Path.size() - at - 1), &error);
        } else {
            reader = DirectoryReader::Open(nullptr, task.Path, &error);
        }
        if (!reader) {
            // Read once the threads are joined.
            if (task.Top)
                FTopFailed = true;
            Report(task.Path, error);
        }
        return reader;
    }

    const TWalkOptions& FOptions;
    TTreeVisitor& FVisitor;
    const size_t FRelativeFrom;
    const int FThreads;

    std::mutex FLock;
    std::condition_variable FChanged;
    std::deque<Task> FQueue;
    int FIdleCount = 0;
    bool FDone = false;
    bool FTopFailed = false;
    // FIdleCount for a look without the lock: a busy thread only shares
    // when someone waits.
    std::atomic<int> FIdle{0};
};

}  // namespace

TWalkEnd WalkTree(const TWalkOptions& Options, TTreeVisitor& Visitor)
{
    Walk walk(Options, Visitor);
    const std::string& top = Options.Top;
    const size_t at = LastNameAt(top);
    TReader parent;
    if (!Options.FollowTop && at != std::string::npos) {
        // Opened as an entry of its parent: a top replaced by a link is not
        // entered.
        int error = 0;
        parent = DirectoryReader::Open(nullptr, at == 0 ? std::string(".") : top.substr(0, at), &error);
        if (!parent) {
            walk.Report(top, error);
            return walk.Cancelled() ? TWalkEnd::Cancelled : TWalkEnd::TopNotListed;
        }
    }
    walk.Run(Task{std::move(parent), top, true});
    if (walk.Cancelled())
        return TWalkEnd::Cancelled;
    return walk.TopFailed() ? TWalkEnd::TopNotListed : TWalkEnd::Done;
}

}  // namespace platform
