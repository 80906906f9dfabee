#include "platform/runtime/mmtimer.h"

#include "platform/runtime/exceptionreport.h"

#include <QLoggingCategory>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

Q_LOGGING_CATEGORY(lcMmTimer, "sentrel.platform.mmtimer")

namespace platform {

namespace {

constexpr uint32_t kPeriodMin = 1;
constexpr uint32_t kPeriodMax = 1000000;

struct TimerSlot {
    uint32_t Id = 0;
    std::chrono::milliseconds Period{0};
    LPTIMECALLBACK Callback = nullptr;
    uintptr_t User = 0;

    std::mutex Lock;
    std::condition_variable Wake;
    bool Stop = false;
    std::atomic<uint64_t> Skipped{0};
    std::thread Thread;  // joined by the killer, or detached when killed from its own callback
};

std::mutex gLock;  // guards the three below
std::map<uint32_t, std::shared_ptr<TimerSlot>> gTimers;
uint32_t gLastId = 0;
int gPeriodRequests = 0;

std::atomic<int> gThreads{0};
std::atomic<uint64_t> gSkipped{0};
thread_local uint32_t tCallbackOf = 0;  // the timer whose callback this thread runs

void RunTimer(const std::shared_ptr<TimerSlot>& slot)
{
    using Clock = std::chrono::steady_clock;
    tCallbackOf = slot->Id;
    auto next = Clock::now() + slot->Period;
    uint64_t period = 1;
    std::unique_lock lock(slot->Lock);
    while (!slot->Wake.wait_until(lock, next, [&] { return slot->Stop; })) {
        lock.unlock();
        try {
            slot->Callback(slot->Id, 0, slot->User, static_cast<uintptr_t>(period), 0);
        } catch (...) {
            // A callback must not raise; if one does, it must not end the process.
            HandleException(nullptr);
        }
        lock.lock();
        next += slot->Period;
        ++period;
        const auto now = Clock::now();
        if (next <= now) {
            const auto skipped = (now - next) / slot->Period + 1;
            next += slot->Period * skipped;
            period += static_cast<uint64_t>(skipped);
            gSkipped += static_cast<uint64_t>(skipped);
            slot->Skipped += static_cast<uint64_t>(skipped);
        }
    }
    --gThreads;
}

}  // namespace

MMRESULT timeGetDevCaps(TIMECAPS* Caps, uint32_t Size)
{
    if (!Caps || Size < sizeof(TIMECAPS))
        return TIMERR_NOCANDO;
    Caps->wPeriodMin = kPeriodMin;
    Caps->wPeriodMax = kPeriodMax;
    return TIMERR_NOERROR;
}

MMRESULT timeBeginPeriod(uint32_t Period)
{
    if (Period < kPeriodMin || Period > kPeriodMax)
        return TIMERR_NOCANDO;
    std::lock_guard lock(gLock);
    ++gPeriodRequests;
    return TIMERR_NOERROR;
}

MMRESULT timeEndPeriod(uint32_t Period)
{
    if (Period < kPeriodMin || Period > kPeriodMax)
        return TIMERR_NOCANDO;
    std::lock_guard lock(gLock);
    if (gPeriodRequests == 0)
        return TIMERR_NOCANDO;
    --gPeriodRequests;
    return TIMERR_NOERROR;
}

int TimerPeriodRequests()
{
    std::lock_guard lock(gLock);
    return gPeriodRequests;
}

uint32_t timeSetEvent(uint32_t Delay, uint32_t /*Resolution*/, LPTIMECALLBACK Callback, uintptr_t User, uint32_t Kind)
{
    if (Delay < kPeriodMin || Delay > kPeriodMax || !Callback || Kind != TIME_PERIODIC)
        return 0;
    auto slot = std::make_shared<TimerSlot>();
    slot->Period = std::chrono::milliseconds(Delay);
    slot->Callback = Callback;
    slot->User = User;

    // Registered before its thread starts, and the thread stored before the
    // lock goes, so that a callback may kill its own timer from the first tick.
    std::lock_guard lock(gLock);
    do
        slot->Id = ++gLastId;
    while (slot->Id == 0);
    try {
        ++gThreads;
        slot->Thread = std::thread(RunTimer, slot);
    } catch (const std::system_error& e) {
        --gThreads;
        qCWarning(lcMmTimer) << "cannot start a timer thread:" << e.what();
        return 0;
    }
    gTimers.emplace(slot->Id, slot);
    return slot->Id;
}

MMRESULT timeKillEvent(uint32_t TimerID)
{
    std::shared_ptr<TimerSlot> slot;
    {
        std::lock_guard lock(gLock);
        auto it = gTimers.find(TimerID);
        if (it == gTimers.end())
            return TIMERR_NOCANDO;
        slot = std::move(it->second);
        gTimers.erase(it);
    }
    {
        std::lock_guard lock(slot->Lock);
        slot->Stop = true;
    }
    slot->Wake.notify_all();
    if (tCallbackOf == TimerID)
        slot->Thread.detach();  // ends as soon as this callback returns
    else
        slot->Thread.join();
    return TIMERR_NOERROR;
}

int TimerThreadCount()
{
    return gThreads;
}

uint64_t TimerSkippedPeriods()
{
    return gSkipped;
}

uint64_t timeGetSkippedPeriods(uint32_t TimerID)
{
    std::lock_guard lock(gLock);
    auto it = gTimers.find(TimerID);
    return it == gTimers.end() ? 0 : it->second->Skipped.load();
}

}  // namespace platform
