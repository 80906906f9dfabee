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

Q_LOGGING_CATEGORY(lcHiTimer, "sentrel.timer")

namespace {

const char* const kThreadError = "VoTimer:\n\rThread Error !";
const char* const kNoTimers = "No more timers available !";

}  // namespace

// What one cmThread start shares between the component and its worker. The
// worker keeps it after the component has let go, so a late worker only ever
// touches its own events and flags, never those of a later start.
struct TVoTimerLink {
    std::mutex Lock;
    std::condition_variable TickDone;

    TVoHiTimer* FTimer = nullptr;       // cleared when the worker is detached
    TVoTimerThread* FThread = nullptr;  // cleared as the worker object goes, however it ends
    bool FStop = false;
    bool FInSynchronize = false;
    bool InTick = false;          // the worker is inside the component's code
    bool Left = false;            // the worker has left its loop
    bool DetachedItself = false;  // ... and detached itself, signalling its end
    std::thread::id Worker;

    // Created before the worker and the timer, never replaced.
    platform::TEventHandle FTickEvent;
    platform::TEventHandle FThreadEvent;
};

// ---------------------------------------------------------------- worker

TVoTimerThread::TVoTimerThread(std::shared_ptr<TVoTimerLink> Link) : TThread(true), FLink(std::move(Link)) {}

TVoTimerThread::~TVoTimerThread()
{
    std::lock_guard lock(FLink->Lock);
    FLink->FThread = nullptr;
}

void TVoTimerThread::Execute()
{
    TVoTimerLink& link = *FLink;
    const auto mayRun = [&] { return !Terminated() && !link.FStop && link.FTimer; };
    try {
        {
            std::lock_guard lock(link.Lock);
            if (!link.FTimer)
                return;
            link.Worker = std::this_thread::get_id();
        }
        // Its priority was given before it was resumed and is in force already.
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
                timer->DispatchTick(this, period);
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
    std::shared_ptr<TVoTimerLink> link;
    {
        std::lock_guard lock(FLock);
        FPriority = Value;
        link = FThreadActive ? FLink : nullptr;
    }
    if (!link)
        return;
    std::lock_guard lock(link->Lock);
    if (link->FThread)
        link->FThread->setPriority(Value);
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
    std::shared_ptr<TVoTimerLink> link;
    {
        std::lock_guard lock(FLock);
        link = FThreadActive ? FLink : nullptr;
    }
    if (!link)
        return 0;
    std::lock_guard lock(link->Lock);
    return link->FThread ? link->FThread->NiceValue() : 0;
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

void TVoHiTimer::UpdateTimer()
{
    if (Designing())
        return;

    StopWorker();
    StopTimer();

    TVoCBMode mode;
    int32_t interval;
    {
        std::lock_guard lock(FLock);
        if (FInterval == 0 || !FEnabled || !FOnTimer)
            return;
        mode = FCallBackMode;
        interval = FInterval;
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
    FTimerID = platform::timeSetEvent(static_cast<uint32_t>(interval), 0, &TimerCallback,
                                      reinterpret_cast<uintptr_t>(this), platform::TIME_PERIODIC);
    if (FTimerID == 0) {
        // A later stop releases only what a running timer holds, so what this
        // start took goes now.
        platform::timeEndPeriod(caps.wPeriodMin);
        ReleaseWindow();
        StopWorker();
        throw EOutOfResources(kNoTimers);
    }
}

void TVoHiTimer::StartWorker()
{
    auto link = std::make_shared<TVoTimerLink>();
    link->FThreadEvent = platform::TAutoResetEvent::Create();
    link->FTickEvent = platform::TAutoResetEvent::Create();
    auto* worker = new TVoTimerThread(link);
    link->FThread = worker;
    link->FTimer = this;
    worker->setFreeOnTerminate(true);
    worker->setPriority(FPriority);
    {
        std::lock_guard lock(FLock);
        FLink = link;
        FThreadActive = true;
    }
    try {
        worker->Resume();
    } catch (const std::system_error& e) {
        qCWarning(lcHiTimer) << "cannot start the timer's worker:" << e.what();
        {
            std::lock_guard lock(FLock);
            FLink.reset();
            FThreadActive = false;
        }
        delete worker;  // never ran, so it cannot free itself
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
    TStopReport report;
    {
        std::unique_lock lock(link->Lock);
        link->FStop = true;
        // A stop from inside this worker's own tick (the handler disabling its
        // timer) can wait neither for the tick nor for the worker's end.
        const bool fromTick = link->Worker == std::this_thread::get_id() ||
                              (link->FThread && link->FThread->SynchronizingInThisThread());
        if (link->FThread)
            link->FThread->Terminate();  // also withdraws a tick handed to the main thread and not yet run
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
    FLink.reset();  // the worker keeps its own reference to its events
    FThreadActive = false;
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

void TVoHiTimer::DispatchTick(TVoTimerThread* Worker, uint64_t Period)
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
    if (synchronised && Worker)
        SynchronizedTick(Worker, tick);
    else
        tick();
}

void TVoHiTimer::SynchronizedTick(TVoTimerThread* Worker, const std::function<void()>& Method)
{
    // Only the worker's own start counts: a worker let go must not act for a later one.
    TVoTimerLink& link = *Worker->FLink;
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
    Worker->Synchronize(Method);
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
