#include "platform/files/treewalk.h"

#include <QLoggingCategory>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

Q_LOGGING_CATEGORY(lcTreeWalk, "sentrel.platform.treewalk", QtWarningMsg)

namespace platform {

bool TTreeVisitor::Opened(const TWalkDir&) { return true; }
void TTreeVisitor::Listed(const TWalkDir&) {}
void TTreeVisitor::Failed(const std::string&, int) {}

namespace {

using TReader = std::shared_ptr<DirectoryReader>;
using namespace std::chrono_literals;

// A directory to list: an entry of `Parent` (kept open until its
// sub-directories are opened), or with no parent opened from the walk's
// base one name at a time.
struct Task {
    TReader Parent;
    std::string Path;  // whole, with its trailing '/'
    bool Top = false;
};

// Said once a shortage has held a walk up this long, and not again until
// it passes.
constexpr auto kSayShortAfter = 2s;
std::atomic<bool> gShortSaid{false};

// Where a directory's last name begins in its path (with its trailing '/');
// npos for "/", which is no entry of a parent.
size_t LastNameAt(const std::string& path)
{
    if (path.size() < 2)
        return std::string::npos;
    const size_t slash = path.rfind('/', path.size() - 2);
    return slash == std::string::npos ? 0 : slash + 1;
}

// Where the part of Top opened one name at a time begins: all of Top is
// opened as given when it is followed ("/" always is); otherwise its own
// name and those from the skip rule's base on are entries, never followed.
size_t BaseLength(const TWalkOptions& options, size_t relativeFrom)
{
    const size_t at = LastNameAt(options.Top);
    if (options.FollowTop || at == std::string::npos)
        return options.Top.size();
    return std::min(at, relativeFrom);
}

// Work shared by the threads of one walk. Each thread goes depth first on
// a stack of its own, so that few directories are held open at once, and
// hands the shallowest half of it over when another thread has none.
class Walk {
public:
    Walk(const TWalkOptions& options, TTreeVisitor& visitor)
        : FOptions(options), FVisitor(visitor),
          FRelativeFrom(options.RelativeFrom == std::string::npos ? options.Top.size() : options.RelativeFrom),
          FBase(options.Top.substr(0, BaseLength(options, FRelativeFrom))), FThreads(std::max(1, options.Threads))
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
    bool GaveUp() const { return FGaveUp.load(std::memory_order_relaxed); }
    bool TopFailed() const { return FTopFailed; }

    void Report(const std::string& path, int error)
    {
        qCDebug(lcTreeWalk) << "cannot list" << path.c_str() << std::strerror(error);
        if (!IsGoneError(error))
            FVisitor.Failed(path, error);
    }

private:
    bool Ending() const { return Cancelled() || GaveUp(); }

    void Work(int thread)
    {
        std::vector<Task> stack;
        std::string relative;
        TShortWait wait(FOptions.Cancel, FOptions.MostShortWait, thread);
        for (;;) {
            if (stack.empty() && !Take(stack))
                return;
            Task task = std::move(stack.back());
            stack.pop_back();
            if (!Ending())
                List(task, thread, stack, relative, wait);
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

    // Threads all short of descriptors must not hold each other up with
    // those they keep for directories yet to be opened: this one's and
    // those of the shared queue are let go, and their directories opened
    // from the base instead.
    void LetGo(Task& task, std::vector<Task>& stack)
    {
        task.Parent.reset();
        for (Task& t : stack)
            t.Parent.reset();
        std::lock_guard lock(FLock);
        for (Task& t : FQueue)
            t.Parent.reset();
    }

    // Waits out a shortage before another try; false when there is to be
    // none, the walk ending.
    bool WaitOut(TShortWait& wait, const std::string& path, int error)
    {
        if (wait.Wait(path, error))
            return true;
        if (!Cancelled())
            FGaveUp = true;
        return false;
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

    void List(Task& task, int thread, std::vector<Task>& stack, std::string& relative, TShortWait& wait)
    {
        TReader reader = Open(task, stack, wait);
        if (!reader)
            return;
        const TWalkDir dir{task.Path, thread};
        if (!FVisitor.Opened(dir))
            return;
        // Its sub-directories, pushed above this mark, are opened only once
        // the listing is whole.
        const size_t below = stack.size();
        // A leaf is not read. Counted after Opened: one made later is told
        // to the visitor's watch. The count cannot end a listing early: one
        // made meanwhile may take the place of one counted but not yet read.
        if (FOptions.DirsOnly && reader->SubDirectoryCount() == 0) {
            FVisitor.Listed(dir);
            return;
        }
        TWalkEntry entry;
        FileInfo info;
        uint32_t seen = 0;
        ListStep step;
        for (;;) {
            step = Next(*reader, entry, info);
            if (step == ListStep::Failed && IsResourceShortage(reader->Error())) {
                if (!WaitOut(wait, task.Path, reader->Error())) {
                    stack.erase(stack.begin() + static_cast<ptrdiff_t>(below), stack.end());
                    return;
                }
                reader->Resume();
                continue;
            }
            if (step != ListStep::Entry)
                break;
            wait.Over();
            if (++seen % 256 == 0 && Ending())
                return;
            if (FOptions.DirsOnly && !entry.IsDir)
                continue;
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

    // The task's directory, or null when it is not there or cannot be read
    // (told), or the walk ends meanwhile. A shortage is waited out.
    TReader Open(Task& task, std::vector<Task>& stack, TShortWait& wait)
    {
        for (;;) {
            int error = 0;
            std::unique_ptr<DirectoryReader> reader;
            if (task.Parent) {
                const size_t at = LastNameAt(task.Path);
                reader =
                    DirectoryReader::Open(task.Parent.get(), task.Path.substr(at, task.Path.size() - at - 1), &error);
            } else {
                reader = DirectoryReader::OpenBelow(FBase, std::string_view(task.Path).substr(FBase.size()), &error);
            }
            if (reader) {
                wait.Over();
                return reader;
            }
            if (!IsResourceShortage(error)) {
                // Read once the threads are joined.
                if (task.Top)
                    FTopFailed = true;
                Report(task.Path, error);
                return nullptr;
            }
            LetGo(task, stack);
            if (!WaitOut(wait, task.Path, error))
                return nullptr;
        }
    }

    const TWalkOptions& FOptions;
    TTreeVisitor& FVisitor;
    const size_t FRelativeFrom;
    // Opened as given; below it nothing is followed.
    const std::string FBase;
    const int FThreads;

    std::mutex FLock;
    std::condition_variable FChanged;
    std::deque<Task> FQueue;
    int FIdleCount = 0;
    bool FDone = false;
    bool FTopFailed = false;
    std::atomic<bool> FGaveUp{false};
    // FIdleCount for a look without the lock: a busy thread only shares
    // when someone waits.
    std::atomic<int> FIdle{0};
};

}  // namespace

TShortWait::TShortWait(const std::atomic<bool>* Cancel, std::chrono::milliseconds Most, int Thread)
    : FCancel(Cancel), FMost(Most), FScatter(static_cast<unsigned>(Thread) * 7919u + 1u)
{
}

TShortWait::~TShortWait()
{
    Over();
}

bool TShortWait::Wait(const std::string& Path, int Error)
{
    const auto now = std::chrono::steady_clock::now();
    if (FSince == std::chrono::steady_clock::time_point())
        FSince = now;
    if (FMost != std::chrono::milliseconds::max() && now - FSince >= FMost)
        return false;
    if (!FSaid && now - FSince >= kSayShortAfter && !gShortSaid.exchange(true)) {
        FSaid = true;
        qCWarning(lcTreeWalk, "%s: %s; trying again until it can be read", Path.c_str(), std::strerror(Error));
    }
    FStep = std::min<std::chrono::microseconds>(FStep == 0us ? 1000us : FStep * 2, 100ms);
    const auto deadline = now + std::uniform_int_distribution<int64_t>(FStep.count() / 2, FStep.count())(FScatter) * 1us;
    // Slices short enough that a cancellation is seen soon.
    for (auto at = now; at < deadline; at = std::chrono::steady_clock::now()) {
        if (FCancel && FCancel->load(std::memory_order_relaxed))
            return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - at, 10ms));
    }
    return !(FCancel && FCancel->load(std::memory_order_relaxed));
}

void TShortWait::Over()
{
    if (FStep == 0us)
        return;
    FStep = 0us;
    FSince = {};
    if (std::exchange(FSaid, false))
        gShortSaid = false;
}

TWalkEnd WalkTree(const TWalkOptions& Options, TTreeVisitor& Visitor)
{
    Walk walk(Options, Visitor);
    walk.Run(Task{nullptr, Options.Top, true});
    if (walk.Cancelled())
        return TWalkEnd::Cancelled;
    if (walk.GaveUp())
        return TWalkEnd::Short;
    return walk.TopFailed() ? TWalkEnd::TopNotListed : TWalkEnd::Done;
}

}  // namespace platform
