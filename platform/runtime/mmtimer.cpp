#include "platform/runtime/mmtimer.h"

#include "platform/runtime/exceptionreport.h"
#include "platform/runtime/thread.h"

#include <QLoggingCategory>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <sys/prctl.h>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

Q_LOGGING_CATEGORY(lcMmTimer, "sentrel.platform.mmtimer")

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kPeriodMin = 1;
constexpr uint32_t kPeriodMax = 1000000;

struct TTimerEntry {
    std::chrono::milliseconds Period{0};
    LPTIMECALLBACK Callback = nullptr;
    uintptr_t User = 0;
    Clock::time_point Due;  // the boundary of period Number
    uint64_t Number = 1;
    uint64_t Skipped = 0;
};

// Every timer of the process, and the one thread that runs their callbacks.
class TTimerService {
public:
    uint32_t Add(Clock::time_point Origin, uint32_t Delay, LPTIMECALLBACK Callback, uintptr_t User);
    MMRESULT Kill(uint32_t TimerID);
    uint64_t SkippedOf(uint32_t TimerID);
    int Threads();
    // Stops the thread for good (at exit) and joins it, unless called from
    // one of its callbacks. Later timers cannot start.
    void Shutdown();

private:
    class TTimerThread final : public TThread {
    public:
        explicit TTimerThread(TTimerService& Service) : TThread(true), FService(Service) {}
        ~TTimerThread() override
        {
            if (!FreeOnTerminate())
                WaitFor();  // its owner has stopped it
        }

    protected:
        void Execute() override { FService.Run(); }

    private:
        TTimerService& FService;
    };

    void Run();
    void Reschedule(uint32_t TimerID, TTimerEntry& Timer);  // FLock held

    std::mutex FLock;
    std::condition_variable FWake;      // an earlier deadline, or stop
    std::condition_variable FCallDone;  // a callback has returned
    std::map<uint32_t, TTimerEntry> FTimers;
    // Each timer's next deadline, earliest first. A timer whose callback runs
    // is not in it until that callback has returned.
    std::set<std::pair<Clock::time_point, uint32_t>> FQueue;
    uint32_t FLastId = 0;
    uint32_t FCalling = 0;  // the timer whose callback runs now
    TTimerThread* FThread = nullptr;  // started by the first timer
    bool FStop = false;
    std::thread::id FThreadId;
};

std::atomic<uint64_t> gSkipped{0};

std::mutex gPeriodLock;
int gPeriodRequests = 0;

TTimerService& Service()
{
    // Never destroyed, so that a timer killed while the program's statics go
    // still finds it; its thread is stopped and joined at exit all the same.
    static auto* const service = new TTimerService;
    static const struct TStopAtExit {
        ~TStopAtExit() { service->Shutdown(); }
    } stopAtExit;
    return *service;
}

uint32_t TTimerService::Add(Clock::time_point Origin, uint32_t Delay, LPTIMECALLBACK Callback, uintptr_t User)
{
    std::lock_guard lock(FLock);
    if (FStop)
        return 0;
    if (!FThread) {
        auto* thread = new TTimerThread(*this);
        try {
            thread->Resume();
        } catch (const std::system_error& e) {
            qCWarning(lcMmTimer) << "cannot start the timer thread:" << e.what();
            delete thread;
            return 0;
        }
        FThread = thread;
    }
    uint32_t id;
    do
        id = ++FLastId;
    while (id == 0);
    TTimerEntry& timer = FTimers[id];
    timer.Period = std::chrono::milliseconds(Delay);
    timer.Callback = Callback;
    timer.User = User;
    timer.Due = std::min(Origin, Clock::now()) + timer.Period;
    const bool earliest = FQueue.empty() || timer.Due < FQueue.begin()->first;
    FQueue.emplace(timer.Due, id);
    if (earliest)
        FWake.notify_one();
    return id;
}

MMRESULT TTimerService::Kill(uint32_t TimerID)
{
    std::unique_lock lock(FLock);
    auto it = FTimers.find(TimerID);
    if (it == FTimers.end())
        return TIMERR_NOCANDO;
    // Not woken: a thread waiting for this deadline finds it gone when it comes.
    FQueue.erase({it->second.Due, TimerID});
    FTimers.erase(it);
    // In the timer thread a callback of this id is the caller's own, or none runs.
    if (std::this_thread::get_id() != FThreadId)
        FCallDone.wait(lock, [&] { return FCalling != TimerID; });
    return TIMERR_NOERROR;
}

uint64_t TTimerService::SkippedOf(uint32_t TimerID)
{
    std::lock_guard lock(FLock);
    auto it = FTimers.find(TimerID);
    return it == FTimers.end() ? 0 : it->second.Skipped;
}

int TTimerService::Threads()
{
    std::lock_guard lock(FLock);
    return FThread && !FThread->Finished() ? 1 : 0;
}

void TTimerService::Shutdown()
{
    TTimerThread* thread;
    {
        std::lock_guard lock(FLock);
        FStop = true;
        thread = std::exchange(FThread, nullptr);
        if (std::this_thread::get_id() == FThreadId)
            thread = nullptr;  // exit() from inside a callback: a thread cannot join itself
    }
    FWake.notify_all();
    delete thread;
}

void TTimerService::Run()
{
    // The kernel may otherwise let a timed wait run 50 us past its deadline
    // to batch wake-ups; a tick is meant to come on time.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::unique_lock lock(FLock);
    FThreadId = std::this_thread::get_id();
    while (!FStop) {
        if (FQueue.empty()) {
            FWake.wait(lock);
            continue;
        }
        const auto [due, id] = *FQueue.begin();
        if (Clock::now() < due) {
            FWake.wait_until(lock, due);
            continue;
        }
        FQueue.erase(FQueue.begin());
        const TTimerEntry& timer = FTimers.at(id);
        const auto callback = timer.Callback;
        const uintptr_t user = timer.User;
        const uint64_t number = timer.Number;
        FCalling = id;
        lock.unlock();
        try {
            callback(id, 0, user, static_cast<uintptr_t>(number), 0);
        } catch (...) {
            // A callback must not raise; if one does, it must not end the process.
            HandleException(nullptr);
        }
        lock.lock();
        FCalling = 0;
        FCallDone.notify_all();
        if (auto it = FTimers.find(id); it != FTimers.end())  // else killed while it ran
            Reschedule(id, it->second);
    }
}

void TTimerService::Reschedule(uint32_t TimerID, TTimerEntry& Timer)
{
    Timer.Due += Timer.Period;
    ++Timer.Number;
    const auto now = Clock::now();
    if (Timer.Due <= now) {
        const auto skipped = static_cast<uint64_t>((now - Timer.Due) / Timer.Period + 1);
        Timer.Due += Timer.Period * skipped;
        Timer.Number += skipped;
        Timer.Skipped += skipped;
        gSkipped += skipped;
    }
    FQueue.emplace(Timer.Due, TimerID);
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
    std::lock_guard lock(gPeriodLock);
    ++gPeriodRequests;
    return TIMERR_NOERROR;
}

MMRESULT timeEndPeriod(uint32_t Period)
{
    if (Period < kPeriodMin || Period > kPeriodMax)
        return TIMERR_NOCANDO;
    std::lock_guard lock(gPeriodLock);
    if (gPeriodRequests == 0)
        return TIMERR_NOCANDO;
    --gPeriodRequests;
    return TIMERR_NOERROR;
}

int TimerPeriodRequests()
{
    std::lock_guard lock(gPeriodLock);
    return gPeriodRequests;
}

uint32_t timeSetEvent(uint32_t Delay, uint32_t Resolution, LPTIMECALLBACK Callback, uintptr_t User, uint32_t Kind)
{
    return timeSetEventFrom(Clock::now(), Delay, Resolution, Callback, User, Kind);
}

uint32_t timeSetEventFrom(Clock::time_point Origin, uint32_t Delay, uint32_t /*Resolution*/, LPTIMECALLBACK Callback,
                          uintptr_t User, uint32_t Kind)
{
    if (Delay < kPeriodMin || Delay > kPeriodMax || !Callback || Kind != TIME_PERIODIC)
        return 0;
    return Service().Add(Origin, Delay, Callback, User);
}

MMRESULT timeKillEvent(uint32_t TimerID)
{
    return Service().Kill(TimerID);
}

int TimerThreadCount()
{
    return Service().Threads();
}

uint64_t TimerSkippedPeriods()
{
    return gSkipped;
}

uint64_t timeGetSkippedPeriods(uint32_t TimerID)
{
    return Service().SkippedOf(TimerID);
}

}  // namespace platform
