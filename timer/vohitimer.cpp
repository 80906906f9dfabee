#include "timer/vohitimer.h"

#include "platform/runtime/exceptionreport.h"
#include "platform/runtime/mmtimer.h"
#include "platform/runtime/syncevent.h"

#include <QLoggingCategory>
#include <QScopeGuard>

#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <utility>

Q_LOGGING_CATEGORY(lcHiTimer, "sentrel.timer")

namespace {

const char* const kThreadError = "VoTimer:\n\rThread Error !";
const char* const kNoTimers = "No more timers available !";

}  // namespace

// What one cmThread start shares between the component and the worker. The
// worker keeps it after the component has let go, so a tick of a start that
// was stopped only ever touches that start's events and flags, never those
// of a later one.
struct TVoTimerLink {
    std::mutex Lock;
    std::condition_variable TickDone;

    TVoHiTimer* FTimer = nullptr;  // cleared when the start is let go (detached)
    bool FStop = false;
    bool FInSynchronize = false;
    bool InTick = false;          // the worker is inside the component's code for this start
    bool Left = false;            // the worker has left this start
    bool DetachedItself = false;  // ... and detached itself, signalling its end
    bool SignalStart = false;     // a new worker's first start, which its starter waits for

    // Created with the start, never replaced.
    platform::TEventHandle FTickEvent;
    platform::TEventHandle FThreadEvent;
    // Ticks handed to the main thread; cancelled by this start's stop alone.
    platform::TMainThreadCall Sync;
};

// ---------------------------------------------------------------- worker

TVoTimerThread::TVoTimerThread() : TThread(true) {}

TVoTimerThread::~TVoTimerThread()
{
    Quit();
    if (!FreeOnTerminate())
        WaitFor();  // Execute uses this object's members to the end
}

void TVoTimerThread::Serve(std::shared_ptr<TVoTimerLink> Link)
{
    {
        std::lock_guard lock(FLock);
        FNext = std::move(Link);
    }
    FWake.notify_all();
}

void TVoTimerThread::Quit()
{
    {
        std::lock_guard lock(FLock);
        FQuit = true;
    }
    FWake.notify_all();
}

bool TVoTimerThread::WaitsForThisThread() const
{
    std::shared_ptr<TVoTimerLink> serving;
    {
        std::lock_guard lock(FLock);
        if (FId == std::this_thread::get_id())
            return true;
        serving = FServing;
    }
    // A tick running in this thread holds the worker in that start, so the
    // answer cannot go stale while the caller acts on it.
    return serving && serving->Sync.RunningInThisThread();
}

void TVoTimerThread::Execute()
{
    {
        std::lock_guard lock(FLock);
        FId = std::this_thread::get_id();
    }
    for (;;) {
        std::shared_ptr<TVoTimerLink> link;
        {
            std::unique_lock lock(FLock);
            FWake.wait(lock, [this] { return FQuit || FNext; });
            if (FQuit)
                return;
            link = std::move(FNext);
            FServing = link;
        }
        ServeStart(*link);
        std::lock_guard lock(FLock);
        FServing.reset();
    }
}

void TVoTimerThread::ServeStart(TVoTimerLink& link)
{
    const auto mayRun = [&] { return !link.FStop && link.FTimer; };
    try {
        bool signalStart;
        {
            std::lock_guard lock(link.Lock);
            signalStart = link.SignalStart && link.FTimer;
        }
        // Its priority was given before it was resumed and is in force already.
        if (signalStart)
            link.FThreadEvent->Set();

        for (;;) {
            {
                std::lock_guard lock(link.Lock);
                if (!mayRun())
                    break;
            }
            const uint64_t period = link.FTickEvent->Wait();
            TVoHiTimer* timer;
            {
                std::lock_guard lock(link.Lock);
                if (!mayRun())
                    break;
                link.InTick = true;
                timer = link.FTimer;
            }
            try {
                timer->DispatchTick(&link, period);
            } catch (...) {
                {
                    std::lock_guard lock(link.Lock);
                    link.InTick = false;
                    link.Left = true;  // a stop must not wait for an end signal that will not come
                }
                link.TickDone.notify_all();
                throw;
            }
            {
                std::lock_guard lock(link.Lock);
                link.InTick = false;
            }
            link.TickDone.notify_all();
        }

        std::lock_guard lock(link.Lock);
        link.Left = true;
        if (link.FTimer) {
            link.FTimer = nullptr;
            link.DetachedItself = true;
            link.FThreadEvent->Set();
        }
    } catch (...) {
        // The start ends here, with no end signal; the worker waits for the next.
        {
            std::lock_guard lock(link.Lock);
            link.Left = true;
        }
        platform::HandleException(nullptr);
    }
}

// ---------------------------------------------------------------- component

TVoHiTimer::TVoHiTimer(QObject* AOwner) : TComponent(AOwner) {}

TVoHiTimer::~TVoHiTimer()
{
    {
        std::lock_guard lock(FLock);
        FOnTimer = nullptr;
        FEnabled = false;
    }
    UpdateTimer();
    ReleaseWorker();
}

template <class T>
void TVoHiTimer::StoreAndRestart(T& Field, T Value)
{
    if (Value == Field)
        return;
    {
        std::lock_guard lock(FLock);
        Field = Value;
    }
    UpdateTimer();
}

void TVoHiTimer::setCallBackMode(TVoCBMode Value)
{
    StoreAndRestart(FCallBackMode, Value);
}

void TVoHiTimer::setEnabled(bool Value)
{
    StoreAndRestart(FEnabled, Value);
}

void TVoHiTimer::setInterval(int32_t Value)
{
    StoreAndRestart(FInterval, Value);
}

TNotifyEvent TVoHiTimer::OnTimer() const
{
    std::lock_guard lock(FLock);
    return FOnTimer;
}

void TVoHiTimer::setOnTimer(TNotifyEvent Value)
{
    {
        std::lock_guard lock(FLock);
        FOnTimer = std::move(Value);
    }
    UpdateTimer();  // on every assignment: a new period begins
}

void TVoHiTimer::setPriority(TThreadPriority Value)
{
    if (Value == FPriority)
        return;
    bool active;
    {
        std::lock_guard lock(FLock);
        FPriority = Value;
        active = FThreadActive;
    }
    // A stopped timer's waiting worker takes it at the next start.
    if (active && FWorker)
        FWorker->setPriority(Value);
}

bool TVoHiTimer::Synchronize() const
{
    std::lock_guard lock(FLock);
    return FSynchronize;
}

void TVoHiTimer::setSynchronize(bool Value)
{
    std::lock_guard lock(FLock);
    FSynchronize = Value;
}

int32_t TVoHiTimer::PendingMessages() const
{
    std::lock_guard lock(FLock);
    return FPendingMessages;
}

bool TVoHiTimer::InSynchronize() const
{
    std::shared_ptr<TVoTimerLink> link;
    {
        std::lock_guard lock(FLock);
        link = FLink;
    }
    if (!link)
        return false;
    std::lock_guard lock(link->Lock);
    return link->FInSynchronize;
}

int TVoHiTimer::WorkerNiceValue() const
{
    bool active;
    {
        std::lock_guard lock(FLock);
        active = FThreadActive;
    }
    return active && FWorker ? FWorker->NiceValue() : 0;
}

void TVoHiTimer::DoTimer()
{
    TNotifyEvent handler;
    {
        std::lock_guard lock(FLock);
        if (!FOnTimer || !FEnabled)
            return;
        handler = FOnTimer;
    }
    handler(this);
}

void TVoHiTimer::RestartFrom(std::chrono::steady_clock::time_point Origin)
{
    FOrigin = Origin;
    {
        std::lock_guard lock(FLock);
        FEnabled = true;
    }
    UpdateTimer();
}

void TVoHiTimer::UpdateTimer()
{
    if (Designing())
        return;

    StopWorker();
    StopTimer();

    TVoCBMode mode;
    int32_t interval;
    const std::optional<std::chrono::steady_clock::time_point> origin = std::exchange(FOrigin, std::nullopt);
    {
        std::lock_guard lock(FLock);
        if (FInterval == 0 || !FEnabled || !FOnTimer)
            return;
        mode = FCallBackMode;
        interval = FInterval;
    }
    if (mode != cmThread)
        ReleaseWorker();  // kept for restarts in thread mode, of no use in another
    {
        std::lock_guard lock(FLock);
        FStarting = true;
    }
    const auto openGate = qScopeGuard([this] {
        {
            std::lock_guard lock(FLock);
            FStarting = false;
        }
        FStartDone.notify_all();
    });

    if (mode == cmWindow) {
        platform::HWND window = platform::AllocateHWnd([this](platform::TMessage& m) { TimerWndProc(m); });
        std::lock_guard lock(FLock);
        FWindowHandle = window;
    } else if (mode == cmThread) {
        StartWorker();
    }

    platform::TIMECAPS caps{};
    platform::timeGetDevCaps(&caps, sizeof caps);
    platform::timeBeginPeriod(caps.wPeriodMin);
    FTimerID = platform::timeSetEventFrom(origin.value_or(std::chrono::steady_clock::now()),
                                          static_cast<uint32_t>(interval), 0, &TimerCallback,
                                          reinterpret_cast<uintptr_t>(this), platform::TIME_PERIODIC);
    if (FTimerID == 0) {
        // A later stop releases only what a running timer holds, so what this
        // start took goes now.
        platform::timeEndPeriod(caps.wPeriodMin);
        ReleaseWindow();
        StopWorker();
        ReleaseWorker();
        throw EOutOfResources(kNoTimers);
    }
}

void TVoHiTimer::StartWorker()
{
    auto link = std::make_shared<TVoTimerLink>();
    link->FThreadEvent = platform::TAutoResetEvent::Create();
    link->FTickEvent = platform::TAutoResetEvent::Create();
    link->FTimer = this;
    const bool fresh = !FWorker;
    link->SignalStart = fresh;
    if (fresh) {
        FWorker = new TVoTimerThread;
        FWorker->setPriority(FPriority);  // taken as it starts, before any tick
    } else {
        // Applied at once. The worker is not waited for: it may still be in a
        // tick of the start before, the very tick that makes this start.
        FWorker->setPriority(FPriority);
    }
    FWorker->Serve(link);
    {
        std::lock_guard lock(FLock);
        FLink = link;
        FThreadActive = true;
    }
    if (!fresh)
        return;
    try {
        FWorker->Resume();
    } catch (const std::system_error& e) {
        qCWarning(lcHiTimer) << "cannot start the timer's worker:" << e.what();
        {
            std::lock_guard lock(FLock);
            FLink.reset();
            FThreadActive = false;
        }
        delete std::exchange(FWorker, nullptr);  // never ran
        throw EVoHiTimerError(kThreadError);
    }
    if (!link->FThreadEvent->WaitFor(std::chrono::milliseconds(ThreadWaitMs)))
        throw EVoHiTimerError(kThreadError);
}

void TVoHiTimer::StopWorker()
{
    if (!FThreadActive)
        return;
    std::shared_ptr<TVoTimerLink> link;
    {
        std::lock_guard lock(FLock);
        link = FLink;
    }
    // A stop from inside one of the worker's ticks (the handler disabling its
    // timer) can wait neither for the tick nor for the worker to leave.
    const bool fromTick = FWorker && FWorker->WaitsForThisThread();
    TStopReport report;
    {
        std::unique_lock lock(link->Lock);
        link->FStop = true;
        link->Sync.Cancel();  // withdraws a tick handed to the main thread and not yet run
        link->FTickEvent->Set();
        // A tick under way elsewhere still uses this component: it must end first.
        if (!fromTick)
            link->TickDone.wait(lock, [&] { return !link->InTick; });
        report.Waited = FWaitForTerminate && !link->FInSynchronize && !fromTick && !link->Left;
    }
    if (report.Waited)
        link->FThreadEvent->WaitFor(std::chrono::milliseconds(ThreadWaitMs));
    {
        std::lock_guard lock(link->Lock);
        report.WorkerDetachedItself = link->DetachedItself;
        link->FTimer = nullptr;
    }
    FLastStop = report;
    std::lock_guard lock(FLock);
    FLink.reset();  // the worker keeps its own reference while it still serves it
    FThreadActive = false;
}

void TVoHiTimer::ReleaseWorker()
{
    TVoTimerThread* worker = std::exchange(FWorker, nullptr);
    if (!worker)
        return;
    if (worker->WaitsForThisThread()) {
        // Let go from inside its own tick: it ends, and frees itself, once
        // that tick has returned.
        worker->setFreeOnTerminate(true);
        worker->Quit();
        return;
    }
    delete worker;
}

void TVoHiTimer::StopTimer()
{
    if (FTimerID == 0)
        return;
    platform::timeKillEvent(FTimerID);
    FTimerID = 0;
    ReleaseWindow();
    platform::TIMECAPS caps{};
    platform::timeGetDevCaps(&caps, sizeof caps);
    platform::timeEndPeriod(caps.wPeriodMin);
}

void TVoHiTimer::ReleaseWindow()
{
    platform::HWND window;
    {
        std::lock_guard lock(FLock);
        window = FWindowHandle;
        FWindowHandle = nullptr;
        FPendingMessages = 0;
    }
    platform::DeallocateHWnd(window);  // drops the tick messages still queued
}

void TVoHiTimer::TimerWndProc(platform::TMessage& Message)
{
    if (Message.Msg != TickMessage || Message.WParam != FTimerID) {
        Message.Result = platform::THiddenWindow::DefWindowProc(Message);
        return;
    }
    const uint32_t id = FTimerID;
    std::exception_ptr error;
    try {
        FTickPeriod = static_cast<uint64_t>(Message.LParam);
        DoTimer();
    } catch (...) {
        error = std::current_exception();
    }
    // A handler that stopped or restarted the timer has set the count afresh.
    if (FTimerID == id) {
        std::lock_guard lock(FLock);
        --FPendingMessages;
    }
    if (error)
        platform::HandleException(this, error);
}

void TVoHiTimer::DispatchTick(TVoTimerLink* Link, uint64_t Period)
{
    bool synchronised;
    {
        std::unique_lock lock(FLock);
        FStartDone.wait(lock, [this] { return !FStarting; });
        synchronised = FCallBackMode == cmThread && FSynchronize;
    }
    const auto tick = [this, Period] {
        FTickPeriod = Period;
        DoTimer();
    };
    if (synchronised && Link)
        SynchronizedTick(*Link, tick);
    else
        tick();
}

void TVoHiTimer::SynchronizedTick(TVoTimerLink& link, const std::function<void()>& Method)
{
    // Only the current start counts: a tick of one let go must not act for a later one.
    {
        std::lock_guard lock(FLock);
        if (FCallBackMode != cmThread || !FThreadActive || FLink.get() != &link)
            return;
    }
    {
        std::lock_guard lock(link.Lock);
        if (link.FStop || !link.FTimer)
            return;
        link.FInSynchronize = true;
    }
    const auto clear = qScopeGuard([&link] {
        std::lock_guard lock(link.Lock);
        link.FInSynchronize = false;
    });
    link.Sync.Run(Method);  // false, without running it, once the start is stopped
}

void TVoHiTimer::TimerCallback(uint32_t TimerID, uint32_t, uintptr_t User, uintptr_t Dw1, uintptr_t)
{
    auto* timer = reinterpret_cast<TVoHiTimer*>(User);
    if (!timer)
        return;
    try {
        TVoCBMode mode;
        platform::HWND window = nullptr;
        platform::TEventHandle tick;
        {
            std::lock_guard lock(timer->FLock);
            mode = timer->FCallBackMode;
            if (mode == cmWindow && timer->FWindowHandle) {
                if (timer->FPendingMessages < MaxPendingMessages) {
                    ++timer->FPendingMessages;
                    window = timer->FWindowHandle;
                } else {
                    ++timer->FMergedTicks;
                }
            } else if (mode == cmThread && timer->FLink) {
                tick = timer->FLink->FTickEvent;
            }
        }
        // The timer is killed before its window goes, so the window outlives this post.
        if (window) {
            window->PostMessage(TickMessage, TimerID, static_cast<intptr_t>(Dw1));
        } else if (tick) {
            if (!tick->Set(Dw1))
                ++timer->FMergedTicks;
        } else if (mode == cmCallback) {
            timer->DispatchTick(nullptr, Dw1);
        }
    } catch (...) {
        platform::HandleException(nullptr);
    }
}
