#include "platform/files/inotifybackend.h"

#include "platform/files/changebackend.h"

#include "platform/files/filerecord.h"
#include "platform/runtime/uniquefd.h"

#include <QLoggingCategory>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

Q_LOGGING_CATEGORY(lcInotify, "sentrel.platform.inotify", QtWarningMsg)

namespace platform {

namespace {

std::atomic<int> gWatchLimitForTesting{-1};
std::atomic<int> gWatchesMadeForTesting{0};

constexpr uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr uint32_t kWriteEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;
constexpr uint32_t kWatchMask =
    kNameEvents | kWriteEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

bool IsDirEvent(uint32_t mask) { return (mask & IN_ISDIR) != 0; }
bool IsNameEvent(uint32_t mask) { return (mask & kNameEvents) != 0; }
bool IsWriteEvent(uint32_t mask) { return (mask & kWriteEvents) != 0; }
bool IsDirAppearing(uint32_t mask) { return IsDirEvent(mask) && (mask & (IN_CREATE | IN_MOVED_TO)); }
bool IsDirLeaving(uint32_t mask) { return IsDirEvent(mask) && (mask & IN_MOVED_FROM); }

}  // namespace

// Whether one event is a change the filters ask for. Exposed for tests.
bool EventPassesFilters(uint32_t mask, uint32_t filters)
{
    if (mask & IN_Q_OVERFLOW)
        return true;
    if (IsNameEvent(mask))
        return (filters & (IsDirEvent(mask) ? kWatchDirNames : kWatchFileNames)) != 0;
    if (IsWriteEvent(mask))
        return (filters & kWatchWrites) != 0;
    return false;
}

namespace {

class TInotifyBackend final : public TChangeBackend {
public:
    TInotifyBackend(const TChangeRequest& request, TBatchHandler handler)
        : FRequest(request), FHandler(std::move(handler))
    {
        while (FRequest.Root.size() > 1 && FRequest.Root.back() == '/')
            FRequest.Root.pop_back();
    }

    ~TInotifyBackend() override
    {
        if (FThread.joinable()) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(FWake.Get(), &one, sizeof one);
            FThread.join();
        }
    }

    bool Start(std::string& error, std::string& warning)
    {
        FFd = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!FFd.Valid()) {
            error = FRequest.Root + ": inotify_init1: " + std::strerror(errno);
            return false;
        }
        FWake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!FWake.Valid()) {
            error = FRequest.Root + ": eventfd: " + std::strerror(errno);
            return false;
        }
        int err = 0;
        if (!AddWatch(FRequest.Root, err)) {
            error = FRequest.Root + ": " + std::strerror(err);
            if (err == ENOSPC)
                warning = LimitText();
            return false;
        }
        if (FRequest.SubTree)
            WatchBelow(FRequest.Root);
        if (FLimitMet)
            warning = LimitText();
        FLimitSaid = FLimitMet;
        FThread = std::thread([this] { Run(); });
        return true;
    }

    int WatchCount() const override
    {
        std::lock_guard lock(FMutex);
        return static_cast<int>(FPathOf.size());
    }

private:
    std::string LimitText() const
    {
        return "Not every directory under " + FRequest.Root +
               " can be watched: the system's limit of inotify watches is reached (see "
               "/proc/sys/fs/inotify/max_user_watches). Changes in the directories left out are missed.";
    }

    bool AddWatch(const std::string& path, int& err)
    {
        const int limit = gWatchLimitForTesting.load();
        if (limit >= 0 && gWatchesMadeForTesting.load() >= limit) {
            err = ENOSPC;
            FLimitMet = true;
            return false;
        }
        const int wd = ::inotify_add_watch(FFd.Get(), path.c_str(), kWatchMask);
        if (wd < 0) {
            err = errno;
            if (err == ENOSPC)
                FLimitMet = true;
            return false;
        }
        std::lock_guard lock(FMutex);
        auto old = FPathOf.find(wd);
        if (old != FPathOf.end()) {
            FWdOf.erase(old->second);  // the same directory, seen under a new name
        } else if (limit >= 0) {
            ++gWatchesMadeForTesting;
        }
        FPathOf[wd] = path;
        FWdOf[path] = wd;
        return true;
    }

    // Watches every directory below `dir`; true when a file was found, which
    // may have been made before its directory was watched.
    bool WatchBelow(const std::string& dir)
    {
        bool filesFound = false;
        auto reader = DirectoryReader::Open(nullptr, dir);
        if (!reader)
            return false;
        std::vector<std::string> subdirs;
        std::string_view name;
        bool isDir = false;
        while (reader->NextName(name, isDir)) {
            if (isDir)
                subdirs.emplace_back(name);
            else
                filesFound = true;
        }
        reader.reset();
        for (const auto& sub : subdirs) {
            const std::string path = dir == "/" ? "/" + sub : dir + "/" + sub;
            int err = 0;
            if (AddWatch(path, err))
                filesFound |= WatchBelow(path);
            else if (err != ENOENT && err != ENOTDIR)
                qCDebug(lcInotify) << "cannot watch" << path.c_str() << std::strerror(err);
        }
        return filesFound;
    }

    void ForgetBelow(const std::string& path)
    {
        std::vector<int> gone;
        {
            std::lock_guard lock(FMutex);
            const std::string prefix = path + "/";
            auto it = FWdOf.find(path);
            if (it != FWdOf.end())
                gone.push_back(it->second);
            for (it = FWdOf.lower_bound(prefix); it != FWdOf.end() && it->first.compare(0, prefix.size(), prefix) == 0;
                 ++it)
                gone.push_back(it->second);
        }
        for (int wd : gone) {
            ::inotify_rm_watch(FFd.Get(), wd);  // IN_IGNORED follows and drops it from the maps
            Forget(wd);
        }
    }

    void Forget(int wd)
    {
        std::lock_guard lock(FMutex);
        auto it = FPathOf.find(wd);
        if (it == FPathOf.end())
            return;
        auto back = FWdOf.find(it->second);
        if (back != FWdOf.end() && back->second == wd)
            FWdOf.erase(back);
        FPathOf.erase(it);
    }

    std::string PathOf(int wd) const
    {
        std::lock_guard lock(FMutex);
        auto it = FPathOf.find(wd);
        return it == FPathOf.end() ? std::string() : it->second;
    }

    void Run()
    {
        alignas(inotify_event) char buffer[64 * 1024];
        pollfd fds[2] = {{FFd.Get(), POLLIN, 0}, {FWake.Get(), POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                qCWarning(lcInotify) << "waiting for changes failed:" << std::strerror(errno);
                return;
            }
            if (fds[1].revents)
                return;
            const ssize_t n = ::read(FFd.Get(), buffer, sizeof buffer);
            if (n <= 0) {
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                return;
            }
            TChangeBatch batch = Digest(buffer, static_cast<size_t>(n));
            if (FLimitMet && !FLimitSaid) {
                batch.Warning = LimitText();
                FLimitSaid = true;
            }
            if (batch.Changed || !batch.Warning.empty())
                FHandler(batch);
        }
    }

    TChangeBatch Digest(const char* buffer, size_t size)
    {
        TChangeBatch batch;
        for (size_t at = 0; at < size;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            at += sizeof(inotify_event) + e->len;
            const uint32_t mask = e->mask;
            if (EventPassesFilters(mask, FRequest.Filters))
                batch.Changed = true;
            if (mask & IN_Q_OVERFLOW) {
                // Directories may have come unseen: look again for them.
                if (FRequest.SubTree)
                    WatchBelow(FRequest.Root);
                continue;
            }
            if (mask & IN_IGNORED) {
                Forget(e->wd);
                continue;
            }
            const std::string dir = PathOf(e->wd);
            if (dir.empty())
                continue;
            if (mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                if (dir == FRequest.Root)
                    batch.Changed = true;  // the root itself is gone
                continue;
            }
            if (!FRequest.SubTree || e->len == 0)
                continue;
            const std::string path = (dir == "/" ? "/" : dir + "/") + e->name;
            if (IsDirLeaving(mask)) {
                ForgetBelow(path);
            } else if (IsDirAppearing(mask)) {
                int err = 0;
                if (AddWatch(path, err) && WatchBelow(path) && (FRequest.Filters & kWatchFileNames))
                    batch.Changed = true;
            }
        }
        return batch;
    }

    TChangeRequest FRequest;
    TBatchHandler FHandler;
    UniqueFd FFd;    // the inotify instance
    UniqueFd FWake;  // an eventfd: written to stop the thread
    std::thread FThread;
    mutable std::mutex FMutex;  // the maps: read by WatchCount from other threads
    std::unordered_map<int, std::string> FPathOf;
    std::map<std::string, int> FWdOf;
    bool FLimitMet = false;
    bool FLimitSaid = false;
};

}  // namespace

std::unique_ptr<TChangeBackend> CreateChangeBackend(const TChangeRequest& Request, TChangeBackend::TBatchHandler Handler,
                                                    std::string& Error, std::string& Warning)
{
    auto backend = std::make_unique<TInotifyBackend>(Request, std::move(Handler));
    if (!backend->Start(Error, Warning))
        return nullptr;
    return backend;
}

void SetWatchLimitForTesting(int Count)
{
    gWatchesMadeForTesting = 0;
    gWatchLimitForTesting = Count;
}

}  // namespace platform
