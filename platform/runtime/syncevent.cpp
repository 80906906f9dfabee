/*
 * Passes wake-ups between threads through a flag and a stamp guarded by one mutex; the wait that
 * takes a signal clears the flag before it returns.
 */
#include "platform/runtime/syncevent.h"

namespace platform {

std::shared_ptr<TAutoResetEvent> TAutoResetEvent::Create()
{
    return std::make_shared<TAutoResetEvent>();
}

bool TAutoResetEvent::Set(uint64_t Stamp)
{
    bool fresh;
    {
        std::lock_guard lock(FLock);
        fresh = !FSignalled;
        // A merged Set leaves the stamp alone: after Set(5) and Set(9), the next Wait returns 5.
        if (fresh)
            FStamp = Stamp;
        FSignalled = true;
    }
    FSignal.notify_one();
    return fresh;
}

uint64_t TAutoResetEvent::Wait()
{
    std::unique_lock lock(FLock);
    FSignal.wait(lock, [this] { return FSignalled; });
    FSignalled = false;
    return FStamp;
}

bool TAutoResetEvent::WaitFor(std::chrono::milliseconds Timeout)
{
    std::unique_lock lock(FLock);
    // The deadline is computed once, so spurious wake-ups do not lengthen the wait.
    if (!FSignal.wait_until(lock, std::chrono::steady_clock::now() + Timeout, [this] { return FSignalled; }))
        return false;
    FSignalled = false;
    return true;
}

}  // namespace platform
