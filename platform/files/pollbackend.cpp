#include "platform/files/pollbackend.h"

#include "platform/files/faultseam.h"
#include "platform/files/filerecord.h"

#include <QLoggingCategory>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcBackend, "sentrel.platform.backend", QtWarningMsg)

namespace platform {

namespace {

// What ran short, for the user, with where to look.
std::string ShortageCause(int err)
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

}  // namespace

TPollBackend::TPollBackend(const TChangeRequest& request, TBatchHandler handler, bool inotifyThere, int shortage)
    : FRequest(request), FHandler(std::move(handler)), FShortage(shortage), FInotifyThere(inotifyThere)
{
}

TPollBackend::~TPollBackend()
{
    StopThread();
}

bool TPollBackend::Start(TPollCause cause, std::string& error)
{
    if (!MakeWake(error))
        return false;
    // Short of descriptors or memory, nothing is known of the root: the
    // poll waits that out, as its walks do.
    int err = 0;
    if (!DirectoryReader::Open(nullptr, FRequest.Root, &err) && !IsResourceShortage(err)) {
        error = FRequest.Root + ": " + std::strerror(err);
        return false;
    }
    Poll(FRequest.Root, cause);
    StartThread();
    return true;
}

bool TPollBackend::MakeWake(std::string& error)
{
    FWake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!FWake.Valid()) {
        error = FRequest.Root + ": eventfd: " + std::strerror(errno);
        return false;
    }
    return true;
}

void TPollBackend::StartThread()
{
    FThread = std::thread([this] {
        if (SetUp())
            Run();
    });
}

void TPollBackend::StopThread()
{
    if (!FThread.joinable())
        return;
    FStopping = true;
    Wake();
    FThread.join();
}

void TPollBackend::Wake()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(FWake.Get(), &one, sizeof one);
}

void TPollBackend::Flush(uint64_t ticket)
{
    FFlushAsked = ticket;
    Wake();
}

// The queue is looked at before the flag: an event read meanwhile was read
// after the flag was set, and it stays set until the handler has returned
// for that event.
bool TPollBackend::NothingPending() const
{
    if (FInFlight)
        return false;
    return QueueEmpty() && !FInFlight;
}

void TPollBackend::WaitSetUp()
{
    std::unique_lock lock(FMutex);
    FWalkedChanged.wait(lock, [this] { return FWalked; });
}

TChangeBackend::TPolling TPollBackend::Polling() const
{
    std::lock_guard lock(FMutex);
    return {FPolledDirs, FPollWhy};
}

std::string TPollBackend::PollWhy(TPollCause cause) const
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

void TPollBackend::Poll(const std::string& path, TPollCause cause)
{
    FDirPoller.Add(path, FRequest.SubTree, SkipRuleBelow(path));
    FPollToSay |= cause != TPollCause::Asked;
    std::lock_guard lock(FMutex);
    FPolledDirs = FDirPoller.DirectoryCount();
    if (FPollWhy.empty())
        FPollWhy = PollWhy(cause);
}

// The fall-back to polling, for the user, once; empty when there is
// nothing (more) to say.
std::string TPollBackend::PollingText()
{
    if (FLimitSaid || !FPollToSay)
        return {};
    FLimitSaid = true;
    const std::string what = FInotifyThere ? "Not every directory under " + FRequest.Root + " can be watched: "
                                           : "Changes under " + FRequest.Root + " cannot be watched: ";
    const std::string why = FShortage != 0 ? ShortageCause(FShortage) : PollWhy(TPollCause::FileSystem);
    return what + why + ". " + std::to_string(FDirPoller.DirectoryCount()) + " directories are polled every " +
           std::to_string(FRequest.PollInterval) + " ms instead.";
}

std::string TPollBackend::Relative(const std::string& path) const
{
    if (path == FRequest.Root)
        return {};
    return path.substr(FRequest.Root == "/" ? 1 : FRequest.Root.size() + 1);
}

TSkipRule TPollBackend::SkipRuleBelow(const std::string& dir) const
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

// The end of watching, for the user; `err` 0 when the descriptor ran dry.
std::string TPollBackend::FailureText(const char* call, int err) const
{
    return "Changes under " + FRequest.Root + " are no longer watched: " + call + " on the inotify descriptor: " +
           (err != 0 ? std::strerror(err) : "no more data");
}

void TPollBackend::Fail(const char* call, int err)
{
    TChangeBatch batch;
    batch.Changed = true;  // what was still queued is lost: look once more
    batch.Distrust("watching failed");
    batch.Failure = FailureText(call, err);
    qCDebug(lcBackend) << batch.Failure.c_str();
    FHandler(batch);
}

int TPollBackend::PollTimeout(std::chrono::steady_clock::time_point due) const
{
    if (FDirPoller.Empty())
        return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// Makes the watches, then hands over the batch that says the set-up is
// over; false when stopped meanwhile. What changes during the walk is
// queued by then, and read after.
bool TPollBackend::SetUp()
{
    SetUpWatches();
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

void TPollBackend::Run()
{
    pollfd fds[2] = {{-1, POLLIN, 0}, {FWake.Get(), POLLIN, 0}};
    const auto interval = std::chrono::milliseconds(std::max(1, FRequest.PollInterval));
    auto due = std::chrono::steady_clock::now() + interval;
    for (;;) {
        // A descriptor of -1 is passed over.
        fds[0].fd = QueueFd();
        fds[0].revents = 0;
        const int ready = ::poll(fds, 2, PollTimeout(due));
        if (fds[0].fd >= 0)
            QueueWaited(ready > 0 && fds[0].revents != 0);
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
        if (int err = 0; !ReadQueue(fds[0].revents != 0, flush != 0, batch, err))
            return Fail("read", err);
        batch.Flushed = flush;
        const bool look = !FDirPoller.Empty() && std::chrono::steady_clock::now() >= due;
        if (look) {
            if (FDirPoller.Check()) {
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
        if (look)
            faults::NotePollLook();
    }
}

std::unique_ptr<TChangeBackend> CreatePollBackend(const TChangeRequest& Request, TChangeBackend::TBatchHandler Handler,
                                                  TPollCause Cause, bool InotifyThere, int Shortage,
                                                  std::string& Error)
{
    auto backend = std::make_unique<TPollBackend>(Request, std::move(Handler), InotifyThere, Shortage);
    if (!backend->Start(Cause, Error))
        return nullptr;
    return backend;
}

}  // namespace platform
