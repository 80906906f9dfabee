#include "platform/runtime/thread.h"

#include <QLoggingCategory>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

Q_LOGGING_CATEGORY(lcThread, "sentrel.platform.thread")

namespace {

std::atomic<uint64_t> gThreadsStarted{0};

}  // namespace

TThread::TThread(bool CreateSuspended)
{
    if (!CreateSuspended)
        Resume();
}

TThread::~TThread()
{
    if (FHandle.get_id() == std::this_thread::get_id()) {
        FHandle.detach();  // FreeOnTerminate: the thread frees itself on its way out
        return;
    }
    if (FHandle.joinable()) {
        Terminate();
        FHandle.join();
    }
}

void TThread::Resume()
{
    std::lock_guard lock(FLock);
    if (FStarted)
        return;
    // ThreadProc takes FLock first, so it cannot end (and free the object)
    // before FHandle is assigned.
    FHandle = std::thread(&TThread::ThreadProc, this);
    FStarted = true;
    ++gThreadsStarted;
}

uint64_t TThread::ThreadsStarted()
{
    return gThreadsStarted;
}

void TThread::Terminate()
{
    FTerminated.store(true, std::memory_order_release);
    FSync.Cancel();
}

bool TThread::FreeOnTerminate() const
{
    std::lock_guard lock(FLock);
    return FFreeOnTerminate;
}

void TThread::setFreeOnTerminate(bool Value)
{
    std::lock_guard lock(FLock);
    FFreeOnTerminate = Value;
}

TThreadPriority TThread::Priority() const
{
    std::lock_guard lock(FLock);
    return FPriority;
}

void TThread::setPriority(TThreadPriority Value)
{
    std::lock_guard lock(FLock);
    FPriority = Value;
    ApplyPriority();
}

int TThread::NiceFor(TThreadPriority Priority)
{
    static constexpr int nice[] = {19, 10, 5, 0, -5, -10, -20};
    return Priority <= tpTimeCritical ? nice[Priority] : 0;
}

void TThread::ApplyPriority()
{
    if (FTid == 0)
        return;
    // On Linux a thread id names the thread alone, so this leaves the rest of
    // the process as it is.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(FTid), NiceFor(FPriority)) != 0)
        qCDebug(lcThread) << "priority" << FPriority << "not taken:" << std::strerror(errno);
}

int TThread::NiceValue() const
{
    std::lock_guard lock(FLock);
    if (FTid == 0)
        return 0;
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(FTid));
    return errno == 0 ? nice : 0;
}

void TThread::WaitFor()
{
    std::unique_lock lock(FLock);
    FFinishedSignal.wait(lock, [this] { return FFinished || !FStarted; });
}

void TThread::StopAndWait()
{
    Terminate();
    WaitFor();
}

bool TThread::Finished() const
{
    std::lock_guard lock(FLock);
    return FFinished;
}

bool TThread::Synchronize(const std::function<void()>& Method)
{
    return FSync.Run(Method);
}

void TThread::ThreadProc()
{
    {
        std::lock_guard lock(FLock);
        FTid = static_cast<int>(gettid());
        ApplyPriority();
    }
    // An Execute reports its own failures; what still escapes would end the
    // process.
    try {
        Execute();
    } catch (...) {
    }
    bool freeSelf;
    {
        std::lock_guard lock(FLock);
        FTid = 0;
        FFinished = true;
        freeSelf = FFreeOnTerminate;
    }
    FFinishedSignal.notify_all();
    if (freeSelf)
        delete this;
}
