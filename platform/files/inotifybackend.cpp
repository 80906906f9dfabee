#include "platform/files/inotifybackend.h"

#include "platform/files/changebackend.h"

#include "platform/files/dirpoller.h"
#include "platform/files/filerecord.h"
#include "platform/files/treewalk.h"
#include "platform/runtime/uniquefd.h"

#include <QLoggingCategory>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

Q_LOGGING_CATEGORY(lcInotify, "sentrel.platform.inotify", QtWarningMsg)

namespace platform {

namespace {

std::atomic<int> gWatchLimitForTesting{-1};
std::atomic<int> gWatchFailureForTesting{ENOSPC};
std::atomic<int> gInitFailureForTesting{0};
std::atomic<int> gWatchesMadeForTesting{0};
std::atomic<int> gReadFailureForTesting{0};
// Events still kept before a simulated overflow; negative when none is armed.
std::atomic<int> gOverflowAfterForTesting{-1};

// Whether the event just read falls past a simulated queue's end (the first
// such one disarms it).
bool OverflowsForTesting()
{
    int left = gOverflowAfterForTesting.load();
    while (left >= 0) {
        if (gOverflowAfterForTesting.compare_exchange_weak(left, left - 1))
            return left == 0;
    }
    return false;
}

constexpr uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr uint32_t kWriteEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;
// The root is taken as given, a link to a directory included; below it a
// link is never followed.
constexpr uint32_t kRootMask = kNameEvents | kWriteEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr uint32_t kWatchMask = kRootMask | IN_DONT_FOLLOW;

bool HasAny(uint32_t mask, uint32_t bits) { return (mask & bits) != 0; }
bool IsOverflow(uint32_t mask) { return HasAny(mask, IN_Q_OVERFLOW); }
bool IsDirEvent(uint32_t mask) { return HasAny(mask, IN_ISDIR); }
bool IsNameEvent(uint32_t mask) { return HasAny(mask, kNameEvents); }
bool IsWriteEvent(uint32_t mask) { return HasAny(mask, kWriteEvents); }
bool IsWatchDropped(uint32_t mask) { return HasAny(mask, IN_IGNORED); }
bool IsWatchedGone(uint32_t mask) { return HasAny(mask, IN_DELETE_SELF | IN_MOVE_SELF); }
bool IsDirAppearing(uint32_t mask) { return IsDirEvent(mask) && HasAny(mask, IN_CREATE | IN_MOVED_TO); }
bool IsDirLeaving(uint32_t mask) { return IsDirEvent(mask) && HasAny(mask, IN_MOVED_FROM); }
bool IsDirAttrib(uint32_t mask) { return IsDirEvent(mask) && HasAny(mask, IN_ATTRIB); }
bool IsDirRemoval(uint32_t mask) { return IsDirEvent(mask) && HasAny(mask, IN_DELETE | IN_MOVED_FROM); }
bool FiltersAsk(uint32_t filters, uint32_t filter) { return HasAny(filters, filter); }

}  // namespace

bool IsShortage(int err)
{
    return err == ENOSPC || err == ENOMEM || err == EMFILE || err == ENFILE;
}

bool EventPassesFilters(uint32_t mask, uint32_t filters)
{
    if (IsOverflow(mask))
        return true;
    // The files a directory held leave with it, whatever the filters say of
    // directories.
    if (IsDirRemoval(mask) && FiltersAsk(filters, kWatchFileNames))
        return true;
    if (IsNameEvent(mask))
        return FiltersAsk(filters, IsDirEvent(mask) ? kWatchDirNames : kWatchFileNames);
    if (IsWriteEvent(mask))
        return FiltersAsk(filters, kWatchWrites);
    return false;
}

TWatchEffect WatchEffectOf(uint32_t mask)
{
    if (IsOverflow(mask))
        return TWatchEffect::Overflow;
    if (IsWatchDropped(mask))
        return TWatchEffect::WatchDropped;
    if (IsWatchedGone(mask))
        return TWatchEffect::WatchedGone;
    if (IsDirAppearing(mask))
        return TWatchEffect::DirAppeared;
    if (IsDirLeaving(mask))
        return TWatchEffect::DirLeft;
    if (IsDirAttrib(mask))
        return TWatchEffect::DirAttrib;
    return TWatchEffect::None;
}

namespace {

// Told when events were filed for it by another thread's read.
class TInotifyClient {
public:
    virtual void EventsFiled() = 0;

protected:
    ~TInotifyClient() = default;
};

// One inotify instance serves every backend of the process: the user's
// instances (128 by default) are shared by all of their programs. One
// client's thread at a time waits on the queue (the poller), so that an
// event wakes one thread, not all; the thread that finds the queue readable
// reads it and files each event with the clients that watch its directory,
// waking them. A client alone reads for itself with no hand-over. A
// directory watched by two clients is one watch, removed when the last lets
// it go.
class TInotifyInstance {
public:
    // The process's instance, made on first use; null with `err` when none
    // can be made.
    static std::shared_ptr<TInotifyInstance> Get(int& err)
    {
        static std::mutex lock;
        static std::weak_ptr<TInotifyInstance> shared;
        std::lock_guard guard(lock);
        if (auto instance = shared.lock())
            return instance;
        if (const int failure = gInitFailureForTesting.exchange(0); failure != 0) {
            err = failure;
            return nullptr;
        }
        UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!fd.Valid()) {
            err = errno;
            return nullptr;
        }
        auto instance = std::make_shared<TInotifyInstance>(std::move(fd));
        shared = instance;
        return instance;
    }

    explicit TInotifyInstance(UniqueFd fd) : FFd(std::move(fd)) {}

    int Fd() const { return FFd.Get(); }

    void Join(TInotifyClient* client)
    {
        std::lock_guard lock(FLock);
        FClients.insert(client);
    }

    // Whether the client is to wait on the queue now: none else does.
    bool TakePolling(TInotifyClient* client)
    {
        TInotifyClient* none = nullptr;
        return FPoller.compare_exchange_strong(none, client) || none == client;
    }

    // The poller stops waiting on the queue. When it goes off to handle
    // what it read, another client is woken to wait on it meanwhile.
    void ReleasePolling(TInotifyClient* client, bool busy)
    {
        TInotifyClient* self = client;
        if (!FPoller.compare_exchange_strong(self, nullptr) || !busy)
            return;
        std::lock_guard lock(FLock);
        auto other = FClients.upper_bound(client);
        if (other == FClients.end())
            other = FClients.begin();
        if (other != FClients.end() && *other != client)
            (*other)->EventsFiled();
    }

    // The watch's descriptor, or -1 with errno. A path longer than the
    // system takes is watched through a descriptor of the directory itself.
    int AddWatch(TInotifyClient* client, const std::string& path, uint32_t mask)
    {
        UniqueFd dir;
        std::string target = path;
        if (path.size() >= PATH_MAX) {
            const int follow = (mask & IN_DONT_FOLLOW) != 0 ? O_NOFOLLOW : 0;
            dir = UniqueFd(OpenAnyLength(path, O_PATH | O_DIRECTORY | follow | O_CLOEXEC));
            if (!dir.Valid())
                return -1;
            // The descriptor is the directory: nothing is left to follow.
            target = "/proc/self/fd/" + std::to_string(dir.Get());
            mask &= ~IN_DONT_FOLLOW;
        }
        std::lock_guard lock(FLock);
        const int wd = ::inotify_add_watch(FFd.Get(), target.c_str(), mask);
        if (wd < 0) {
            const int err = errno;
            dir = UniqueFd();
            errno = err;
            return wd;
        }
        FClientsOf[wd].insert(client);
        return wd;
    }

    void RemoveWatch(TInotifyClient* client, int wd)
    {
        std::lock_guard lock(FLock);
        Unsubscribe(client, wd);
    }

    // Every watch of the client goes; nothing is filed for it any more.
    void Leave(TInotifyClient* client)
    {
        std::lock_guard lock(FLock);
        FClients.erase(client);
        TInotifyClient* self = client;
        FPoller.compare_exchange_strong(self, nullptr);
        // Its thread, gone, may have been the last to wait on the queue:
        // another takes over.
        if (FPoller.load() == nullptr && !FClients.empty())
            (*FClients.begin())->EventsFiled();
        for (auto it = FClientsOf.begin(); it != FClientsOf.end();) {
            const int wd = it->first;
            ++it;
            Unsubscribe(client, wd);
        }
        FFiled.erase(client);
    }

    // Reads the queue once, or until it is empty, and files what was read.
    // False when reading failed, with `err` (0 when the descriptor ran dry).
    bool Read(TInotifyClient* reader, bool untilEmpty, int& err)
    {
        std::lock_guard lock(FLock);
        for (;;) {
            ssize_t n;
            if (const int failure = gReadFailureForTesting.exchange(0); failure != 0) {
                err = failure;
                n = -1;
            } else {
                n = ::read(FFd.Get(), FBuffer, sizeof FBuffer);
                err = n < 0 ? errno : 0;
            }
            if (n < 0)
                return err == EAGAIN || err == EINTR;
            if (n == 0)
                return false;
            File(reader, static_cast<size_t>(n));
            if (!untilEmpty)
                return true;
        }
    }

    // The events filed for the client, in the order they were read.
    std::vector<char> Take(TInotifyClient* client)
    {
        std::lock_guard lock(FLock);
        auto it = FFiled.find(client);
        if (it == FFiled.end())
            return {};
        std::vector<char> events = std::move(it->second.Events);
        FFiled.erase(it);
        return events;
    }

    // Nothing is queued in the kernel nor filed for the client. The queue
    // is looked at first: what another thread reads meanwhile is filed
    // under the lock taken after.
    bool NothingQueued(const TInotifyClient* client) const
    {
        int queued = 0;
        if (::ioctl(FFd.Get(), FIONREAD, &queued) != 0 || queued != 0)
            return false;
        std::lock_guard lock(FLock);
        return !FFiled.contains(client);
    }

private:
    // What a client has not taken yet: bounded as the kernel's queue is,
    // past which an overflow stands for the rest.
    struct TFiled {
        std::vector<char> Events;
        bool Overflowed = false;
    };
    static constexpr size_t kFiledLimit = 4u << 20;

    void Unsubscribe(TInotifyClient* client, int wd)
    {
        auto it = FClientsOf.find(wd);
        if (it == FClientsOf.end() || it->second.erase(client) == 0 || !it->second.empty())
            return;
        FClientsOf.erase(it);
        ::inotify_rm_watch(FFd.Get(), wd);  // its IN_IGNORED finds no client
    }

    void File(TInotifyClient* reader, size_t size)
    {
        std::set<TInotifyClient*> woken;
        for (size_t at = 0; at < size;) {
            const auto* e = reinterpret_cast<const inotify_event*>(FBuffer + at);
            const size_t length = sizeof(inotify_event) + e->len;
            at += length;
            if (IsOverflow(e->mask)) {
                for (auto& [wd, clients] : FClientsOf)
                    woken.insert(clients.begin(), clients.end());
                for (TInotifyClient* client : woken)
                    Append(FFiled[client], *e, sizeof(inotify_event));
                continue;
            }
            auto it = FClientsOf.find(e->wd);
            if (it == FClientsOf.end())
                continue;  // a watch let go: no one asks for it
            for (TInotifyClient* client : it->second) {
                Append(FFiled[client], *e, length);
                woken.insert(client);
            }
            if (IsWatchDropped(e->mask))
                FClientsOf.erase(it);
        }
        for (TInotifyClient* client : woken) {
            if (client != reader)
                client->EventsFiled();
        }
    }

    static void Append(TFiled& filed, const inotify_event& e, size_t length)
    {
        if (filed.Overflowed)
            return;
        if (filed.Events.size() + length > kFiledLimit) {
            inotify_event overflow{};
            overflow.wd = -1;
            overflow.mask = IN_Q_OVERFLOW;
            const auto* bytes = reinterpret_cast<const char*>(&overflow);
            filed.Events.insert(filed.Events.end(), bytes, bytes + sizeof overflow);
            filed.Overflowed = true;
            return;
        }
        const auto* bytes = reinterpret_cast<const char*>(&e);
        filed.Events.insert(filed.Events.end(), bytes, bytes + length);
    }

    UniqueFd FFd;
    mutable std::mutex FLock;  // the maps, and the descriptor's reading
    std::unordered_map<int, std::set<TInotifyClient*>> FClientsOf;
    std::map<const TInotifyClient*, TFiled> FFiled;
    std::set<TInotifyClient*> FClients;
    std::atomic<TInotifyClient*> FPoller{nullptr};  // the client waiting on the queue
    alignas(inotify_event) char FBuffer[64 * 1024];
};

class TInotifyBackend final : public TChangeBackend, private TInotifyClient {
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
            FStopping = true;
            Wake();
            FThread.join();
        }
        if (FInotify)
            FInotify->Leave(this);
    }

    // Watches the root; the directories below it are watched from the
    // thread, which tells when they all are.
    bool Start(std::string& error)
    {
        int initFailure = 0;
        FInotify = TInotifyInstance::Get(initFailure);
        if (FInotify)
            FInotify->Join(this);
        if (!FInotify) {
            const int err = initFailure;
            if (!IsShortage(err)) {
                error = FRequest.Root + ": inotify_init1: " + std::strerror(err);
                return false;
            }
            FShortage = err;  // nothing can be watched: all is polled
        }
        FWake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!FWake.Valid()) {
            error = FRequest.Root + ": eventfd: " + std::strerror(errno);
            return false;
        }
        int err = 0;
        bool descend = false;
        if (FRequest.PollAll || !FInotify || NeedsPolling(FRequest.Root)) {
            // Short of descriptors or memory, nothing is known of the root:
            // the poll waits that out, as its walks do.
            if (!DirectoryReader::Open(nullptr, FRequest.Root, &err) && !IsResourceShortage(err)) {
                error = FRequest.Root + ": " + std::strerror(err);
                return false;
            }
            Poll(FRequest.Root, FRequest.PollAll ? TPollCause::Asked
                                : !FInotify       ? TPollCause::Shortage
                                                  : TPollCause::FileSystem);
        } else if (AddWatch(FRequest.Root, err)) {
            descend = FRequest.SubTree;
        } else if (IsShortage(err)) {
            Poll(FRequest.Root, TPollCause::Shortage);
        } else {
            error = FRequest.Root + ": " + std::strerror(err);
            return false;
        }
        FThread = std::thread([this, descend] {
            if (SetUp(descend))
                Run();
        });
        return true;
    }

    void Flush(uint64_t ticket) override
    {
        FFlushAsked = ticket;
        Wake();
    }

    // The queue is looked at before the flag: an event read meanwhile was
    // read after the flag was set, and it stays set until the handler has
    // returned for that event.
    bool NothingPending() const override
    {
        if (FInFlight)
            return false;
        if (!FInotify)
            return true;  // all is polled: nothing is queued
        return FInotify->NothingQueued(this) && !FInFlight;
    }

    void WaitSetUp() override
    {
        std::unique_lock lock(FMutex);
        FWalkedChanged.wait(lock, [this] { return FWalked; });
    }

    int WatchCount() const override
    {
        std::lock_guard lock(FMutex);
        return static_cast<int>(FPathOf.size());
    }

    TPolling Polling() const override
    {
        std::lock_guard lock(FMutex);
        return {FPolledDirs, FPollWhy};
    }

private:
    void EventsFiled() override { Wake(); }

    void Wake()
    {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(FWake.Get(), &one, sizeof one);
    }

    // What ran short, for the user, with where to look.
    static std::string ShortageCause(int err)
    {
        switch (err) {
        case ENOSPC:
            return "the system's limit of inotify watches is reached (see /proc/sys/fs/inotify/max_user_watches)";
        case EMFILE:
            return "no inotify instance is left to this user (see /proc/sys/fs/inotify/max_user_instances)";
        default:
            return std::string("inotify ran short: ") + std::strerror(err);
        }
    }

    // The fall-back to polling, for the user, once; empty when there is
    // nothing (more) to say.
    std::string PollingText()
    {
        if (FLimitSaid || !FPollToSay)
            return {};
        FLimitSaid = true;
        const std::string what = FInotify ? "Not every directory under " + FRequest.Root + " can be watched: "
                                          : "Changes under " + FRequest.Root + " cannot be watched: ";
        const std::string why = FShortage != 0 ? ShortageCause(FShortage) : PollWhy(TPollCause::FileSystem);
        return what + why + ". " + std::to_string(FPoller.DirectoryCount()) + " directories are polled every " +
               std::to_string(FRequest.PollInterval) + " ms instead.";
    }

    // Watches `path`, or when inotify cannot serve it polls it with what is
    // below. False when it is neither (gone, no rights).
    bool WatchOrPoll(const std::string& path, int& err)
    {
        if (NeedsPolling(path)) {
            Poll(path, TPollCause::FileSystem);
            return false;
        }
        if (AddWatch(path, err))
            return true;
        if (IsShortage(err))
            Poll(path, TPollCause::Shortage);
        return false;
    }

    enum class TPollCause : uint8_t { Asked, Shortage, FileSystem };

    std::string PollWhy(TPollCause cause) const
    {
        switch (cause) {
        case TPollCause::Asked:
            return "every directory is polled, as asked";
        case TPollCause::Shortage:
            return ShortageCause(FShortage);
        case TPollCause::FileSystem:
            break;
        }
        return "a file system there does not tell inotify of changes (network, FUSE)";
    }

    void Poll(const std::string& path, TPollCause cause)
    {
        FPoller.Add(path, FRequest.SubTree, SkipRuleBelow(path));
        FPollToSay |= cause != TPollCause::Asked;
        std::lock_guard lock(FMutex);
        FPolledDirs = FPoller.DirectoryCount();
        if (FPollWhy.empty())
            FPollWhy = PollWhy(cause);
    }

    // `path` relative to the root, as batches name directories.
    std::string Relative(const std::string& path) const
    {
        if (path == FRequest.Root)
            return {};
        return path.substr(FRequest.Root == "/" ? 1 : FRequest.Root.size() + 1);
    }

    // A directory, by its full path.
    bool Skipped(const std::string& path) const { return FRequest.Skip && FRequest.Skip(Relative(path) + "/"); }

    // Whether the event names an entry left out.
    bool NamesSkipped(const inotify_event& e) const
    {
        if (!FRequest.Skip)
            return false;
        const std::string path = EntryPath(e);
        if (path.empty())
            return false;
        std::string relative = Relative(path);
        if (IsDirEvent(e.mask))
            relative += '/';
        return FRequest.Skip(relative);
    }

    // The skip rule for a walk from the directory `dir`, which asks with
    // paths relative to it.
    TSkipRule SkipRuleBelow(const std::string& dir) const
    {
        if (!FRequest.Skip)
            return {};
        std::string base = Relative(dir);
        if (!base.empty())
            base += '/';
        return [this, base = std::move(base)](std::string_view relative) {
            return FRequest.Skip(base + std::string(relative));
        };
    }

    // A whole path with its trailing '/', as walks take directories.
    static std::string WithSlash(const std::string& dir) { return dir.ends_with('/') ? dir : dir + '/'; }

    // The end of watching, for the user; `err` 0 when the descriptor ran dry.
    std::string FailureText(const char* call, int err) const
    {
        return "Changes under " + FRequest.Root + " are no longer watched: " + call + " on the inotify descriptor: " +
               (err != 0 ? std::strerror(err) : "no more data");
    }

    bool AddWatch(const std::string& path, int& err)
    {
        const int limit = gWatchLimitForTesting.load();
        if (limit >= 0 && gWatchesMadeForTesting.load() >= limit) {
            err = gWatchFailureForTesting.load();
            FShortage = err;
            return false;
        }
        const int wd = FInotify->AddWatch(this, path, path == FRequest.Root ? kRootMask : kWatchMask);
        if (wd < 0) {
            err = errno;
            if (IsShortage(err) && FShortage == 0)
                FShortage = err;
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

    // The set-up walk's visitor: watches (or polls) each directory before
    // it is listed, so that nothing made in it meanwhile goes unseen.
    class TWatchSetUp final : public TTreeVisitor {
    public:
        TWatchSetUp(TInotifyBackend& backend, const std::string& top) : FBackend(backend), FTop(top) {}

        bool Opened(const TWalkDir& dir) override
        {
            if (dir.Path == FTop)
                return true;  // watched by the caller
            const std::string path = dir.Path.substr(0, dir.Path.size() - 1);
            int err = 0;
            if (FBackend.WatchOrPoll(path, err))
                return true;
            if (err != 0 && !IsGoneError(err))
                qCDebug(lcInotify) << "cannot watch" << path.c_str() << std::strerror(err);
            return false;
        }

        void Entry(const TWalkDir&, const TWalkEntry& entry) override { FilesFound |= !entry.IsDir; }

        void Failed(const std::string& path, int err) override
        {
            qCDebug(lcInotify) << "cannot list" << path.c_str() << std::strerror(err);
        }

        bool FilesFound = false;

    private:
        TInotifyBackend& FBackend;
        const std::string& FTop;
    };

    // Watches every directory below `dir`, itself watched already; true when
    // a file was found, which may have been made before its directory was
    // watched. Below the root nothing is followed.
    bool WatchBelow(const std::string& dir)
    {
        const std::string top = WithSlash(dir);
        TWatchSetUp setUp(*this, top);
        TWalkOptions options;
        options.Top = top;
        options.FollowTop = dir == FRequest.Root;
        options.Facts = false;
        if (TSkipRule rule = SkipRuleBelow(FRequest.Root)) {
            // Once a file was found, the others change nothing: the rule need
            // not be asked about them.
            options.Skip = [&setUp, rule = std::move(rule)](std::string_view relative) {
                return (setUp.FilesFound && !relative.ends_with('/')) || rule(relative);
            };
        }
        options.RelativeFrom = WithSlash(FRequest.Root).size();
        options.Cancel = &FStopping;
        WalkTree(options, setUp);
        return setUp.FilesFound;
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
            FInotify->RemoveWatch(this, wd);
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

    bool IsWatched(const std::string& path) const
    {
        std::lock_guard lock(FMutex);
        return FWdOf.contains(path);
    }

    std::string PathOf(int wd) const
    {
        std::lock_guard lock(FMutex);
        auto it = FPathOf.find(wd);
        return it == FPathOf.end() ? std::string() : it->second;
    }

    // The last batch: the thread ends after it.
    void Fail(const char* call, int err)
    {
        TChangeBatch batch;
        batch.Changed = true;  // what was still queued is lost: look once more
        batch.Distrust("watching failed");
        batch.Failure = FailureText(call, err);
        qCDebug(lcInotify) << batch.Failure.c_str();
        FHandler(batch);
    }

    // Milliseconds until the next look at the polled directories, -1 when
    // none is polled.
    int PollTimeout(std::chrono::steady_clock::time_point due) const
    {
        if (FPoller.Empty())
            return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<int64_t>(0, left.count()));
    }

    // Watches what is below the root, then hands over the batch that says
    // so; false when stopped meanwhile. What changes during the walk is
    // queued by then, and read after.
    bool SetUp(bool descend)
    {
        if (descend)
            WatchBelow(FRequest.Root);
        {
            std::lock_guard lock(FMutex);
            FWalked = true;
        }
        FWalkedChanged.notify_all();
        if (FStopping)
            return false;
        TChangeBatch ready;
        ready.SetUp = true;
        ready.Warning = PollingText();
        FHandler(ready);
        FInFlight = false;
        return true;
    }

    void Run()
    {
        pollfd fds[2] = {{-1, POLLIN, 0}, {FWake.Get(), POLLIN, 0}};
        const auto interval = std::chrono::milliseconds(std::max(1, FRequest.PollInterval));
        auto due = std::chrono::steady_clock::now() + interval;
        for (;;) {
            // A descriptor of -1 is passed over: this thread waits on the
            // queue only while no other client's does.
            const bool polling = FInotify && FInotify->TakePolling(this);
            fds[0].fd = polling ? FInotify->Fd() : -1;
            fds[0].revents = 0;
            const int ready = ::poll(fds, 2, PollTimeout(due));
            if (polling)
                FInotify->ReleasePolling(this, ready > 0 && fds[0].revents != 0);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                return Fail("poll", errno);
            }
            uint64_t flush = 0;
            if (fds[1].revents != 0) {
                uint64_t count = 0;
                [[maybe_unused]] const ssize_t n = ::read(FWake.Get(), &count, sizeof count);
                if (FStopping)
                    return;
                flush = FFlushAsked.exchange(0);
            }
            // Before the read: what it takes from the queue is on its way
            // until the handler returns.
            FInFlight = true;
            TChangeBatch batch;
            if (FInotify) {
                // A flush reads until the queue is empty; otherwise one read.
                // Another client's read may have filed events for this one.
                int err = 0;
                if ((fds[0].revents != 0 || flush != 0) && !FInotify->Read(this, flush != 0, err))
                    return Fail("read", err);
                const std::vector<char> events = FInotify->Take(this);
                if (!events.empty())
                    batch.Absorb(DecodeEvents(events.data(), events.size()));
            }
            batch.Flushed = flush;
            if (!FPoller.Empty() && std::chrono::steady_clock::now() >= due) {
                if (FPoller.Check()) {
                    // A poll tells that, not where.
                    batch.Changed = true;
                    batch.Distrust("a polled directory differs");
                }
                due = std::chrono::steady_clock::now() + interval;
            }
            if (std::string said = PollingText(); !said.empty())
                batch.Warning = std::move(said);
            if (batch.Changed || !batch.Warning.empty() || batch.Flushed != 0) {
                batch.SeenAt = std::chrono::steady_clock::now();
                FHandler(batch);
            }
            FInFlight = false;
        }
    }

    // The batch one read of events makes: the changes the filters ask for
    // and where they happened; watches follow the directories that came or
    // went.
    TChangeBatch DecodeEvents(const char* buffer, size_t size)
    {
        TChangeBatch batch;
        const int polled = FPoller.RootCount();
        for (size_t at = 0; at < size;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            at += sizeof(inotify_event) + e->len;
            if (OverflowsForTesting()) {
                // The rest of this read is lost, as past a full queue.
                Overflowed(batch);
                break;
            }
            if (NamesSkipped(*e))
                continue;
            if (EventPassesFilters(e->mask, FRequest.Filters)) {
                batch.Changed = true;
                NoteWhere(*e, batch);
            }
            switch (WatchEffectOf(e->mask)) {
            case TWatchEffect::Overflow:
                Overflowed(batch);
                break;
            case TWatchEffect::WatchDropped:
                WatchDropped(e->wd, batch);
                break;
            case TWatchEffect::WatchedGone:
                if (PathOf(e->wd) == FRequest.Root) {
                    // Deleted or moved away: what the watches see is no
                    // longer that path.
                    batch.Changed = true;
                    batch.RootLost = true;
                    batch.Distrust("the watched directory went");
                }
                break;
            case TWatchEffect::DirLeft:
                if (const std::string path = SubDirPath(*e); !path.empty())
                    ForgetBelow(path);
                break;
            case TWatchEffect::DirAppeared:
                if (const std::string path = SubDirPath(*e); !path.empty() && !Skipped(path)) {
                    int err = 0;
                    if (WatchOrPoll(path, err) && WatchBelow(path) && FiltersAsk(FRequest.Filters, kWatchFileNames)) {
                        batch.Changed = true;
                        batch.Trees.push_back(Relative(path));
                    }
                }
                break;
            case TWatchEffect::DirAttrib:
                // One that could not be watched (no right to read it) may be
                // now; what it holds was not seen until then.
                if (const std::string path = SubDirPath(*e); !path.empty() && !Skipped(path) && !IsWatched(path)) {
                    int err = 0;
                    if (WatchOrPoll(path, err)) {
                        WatchBelow(path);
                        batch.Changed = true;
                        batch.Trees.push_back(Relative(path));
                    }
                }
                break;
            case TWatchEffect::None:
                break;
            }
        }
        if (FPoller.RootCount() != polled) {
            // What a newly polled directory holds is in its first hash, so
            // no later look tells of it.
            batch.Changed = true;
            batch.Distrust("a directory is polled from now on");
        }
        return batch;
    }

    // The kernel let a watch go. A directory that went, or one this backend
    // stopped watching, explains it; when the path is still a directory
    // (a file system unmounted from it, uncovering the one below) what is
    // there now is unwatched and unknown: it is watched and looked at anew.
    void WatchDropped(int wd, TChangeBatch& batch)
    {
        const std::string path = PathOf(wd);
        Forget(wd);
        if (path.empty() || (path != FRequest.Root && Skipped(path)) || !StillADirectory(path))
            return;
        if (path != FRequest.Root && !FRequest.SubTree)
            return;
        int err = 0;
        if (WatchOrPoll(path, err) && FRequest.SubTree)
            WatchBelow(path);
        batch.Changed = true;
        batch.Trees.push_back(Relative(path));
        if (path == FRequest.Root)
            batch.Distrust("the watch of the watched directory was dropped");
    }

    // Whether `path` is a directory that can be read. A shortage of
    // descriptors or memory says nothing of that: it is waited out, as the
    // walk waits, until the backend stops.
    bool StillADirectory(const std::string& path)
    {
        TShortWait wait(&FStopping, std::chrono::milliseconds::max());
        for (int err = 0;;) {
            if (DirectoryReader::Open(nullptr, path, &err))
                return true;
            if (!IsResourceShortage(err) || !wait.Wait(path, err))
                return false;
        }
    }

    void Overflowed(TChangeBatch& batch)
    {
        batch.Changed = true;
        batch.Distrust("events were lost (the kernel's queue overflowed)");
        if (FRequest.SubTree)
            WatchBelow(FRequest.Root);
    }

    // The directory whose entries an event changed; for a sub-directory
    // named by the event, its whole tree: made, gone, or its rights changed.
    void NoteWhere(const inotify_event& e, TChangeBatch& batch) const
    {
        if (e.len == 0)
            return;  // the watched directory itself: it is no file's record
        const std::string dir = PathOf(e.wd);
        if (dir.empty())
            return;  // a watch already dropped: its directory went, and that says so
        if (!IsDirEvent(e.mask)) {
            batch.AddEntry(Relative(dir), e.name);
            return;
        }
        if (const std::string path = SubDirPath(e); !path.empty())
            batch.Trees.push_back(Relative(path));
    }

    // The entry an event names, when its directory is known; empty otherwise.
    std::string EntryPath(const inotify_event& e) const
    {
        if (e.len == 0)
            return {};
        const std::string dir = PathOf(e.wd);
        if (dir.empty())
            return {};
        return (dir == "/" ? "/" : dir + "/") + e.name;
    }

    // The sub-directory an event names, when the sub-tree is watched.
    std::string SubDirPath(const inotify_event& e) const { return FRequest.SubTree ? EntryPath(e) : std::string(); }

    TChangeRequest FRequest;
    TBatchHandler FHandler;
    std::shared_ptr<TInotifyInstance> FInotify;  // null when none could be had: all is polled
    UniqueFd FWake;  // an eventfd: written to stop the thread or to ask for a flush
    std::atomic<bool> FStopping{false};
    std::atomic<uint64_t> FFlushAsked{0};
    // From a read of the queue (and from the start) until the handler has
    // returned for what it read.
    std::atomic<bool> FInFlight{true};
    std::thread FThread;
    mutable std::mutex FMutex;  // the maps, read by WatchCount from other threads, FWalked and the polling's
    int FPolledDirs = 0;
    std::string FPollWhy;
    bool FWalked = false;       // the set-up's walk is over
    std::condition_variable FWalkedChanged;
    std::unordered_map<int, std::string> FPathOf;
    std::map<std::string, int> FWdOf;
    // The errno of the first resource inotify ran short of; 0 while none.
    int FShortage = 0;
    bool FLimitSaid = false;
    bool FPollToSay = false;  // polling began for a cause the user did not ask for
    TDirPoller FPoller;  // the backend's thread only, once it runs
};

}  // namespace

std::unique_ptr<TChangeBackend> CreateChangeBackend(const TChangeRequest& Request, TChangeBackend::TBatchHandler Handler,
                                                    std::string& Error)
{
    auto backend = std::make_unique<TInotifyBackend>(Request, std::move(Handler));
    if (!backend->Start(Error))
        return nullptr;
    return backend;
}

void SetWatchLimitForTesting(int Count, int Errno)
{
    gWatchesMadeForTesting = 0;
    gWatchFailureForTesting = Errno;
    gWatchLimitForTesting = Count;
}

void FailInotifyInitForTesting(int Errno)
{
    gInitFailureForTesting = Errno;
}

void OverflowAfterForTesting(int Events)
{
    gOverflowAfterForTesting = Events > 0 ? Events : -1;
}

void FailNextReadForTesting(int Errno)
{
    gReadFailureForTesting = Errno;
}

}  // namespace platform
