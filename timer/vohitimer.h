#pragma once

// A periodic timer of millisecond resolution. Each tick reaches OnTimer in one
// of three ways, chosen by CallBackMode:
//   cmWindow   posted to a hidden receiver in the thread that started the timer;
//   cmThread   handed by the timer to a worker thread of the component's own,
//              which runs the tick itself or, with Synchronize, in the main thread;
//   cmCallback run directly in the timer thread, which every timer of the
//              process shares: a slow handler there delays the others' ticks.
// A change of Enabled, Interval, CallBackMode or OnTimer stops everything and
// starts again, so a period always begins anew.
//
// A restart makes no thread: the timer thread serves every timer, and a
// cmThread component keeps its worker from its first start until it is
// destroyed or started in another mode (a stopped timer's worker waits,
// costing no CPU). Each start still has its own wake-ups and hand-over, so
// nothing of a start that was let go reaches a later one.
//
// The setters belong to one thread at a time (normally the main thread); a
// tick handler may call them from inside its tick.

#include "platform/runtime/component.h"
#include "platform/runtime/exception.h"
#include "platform/runtime/hiddenwindow.h"
#include "platform/runtime/thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class EVoHiTimerError : public Exception {
public:
    using Exception::Exception;
};

class EOutOfResources : public Exception {
public:
    using Exception::Exception;
};

enum TVoCBMode : uint8_t { cmWindow, cmThread, cmCallback };

class TVoHiTimer;
struct TVoTimerLink;

// The worker of a cmThread component. It serves one start at a time: waits
// for that start's wake-ups and dispatches a tick for each, until the start
// is stopped; then it waits for the next start. The component owns it and
// its destructor ends and joins it, except when the component lets it go
// from inside one of its ticks: then it frees itself once that tick is over.
class TVoTimerThread : public TThread {
public:
    TVoTimerThread();
    ~TVoTimerThread() override;

protected:
    void Execute() override;

private:
    friend class TVoHiTimer;
    // Gives the worker its next start; one it has not taken up yet is dropped.
    void Serve(std::shared_ptr<TVoTimerLink> Link);
    void Quit();
    // The calling thread is the worker, or runs a tick it handed over: the
    // worker cannot get on until the caller returns, so it must not be waited for.
    bool WaitsForThisThread() const;
    void ServeStart(TVoTimerLink& Link);

    mutable std::mutex FLock;
    std::condition_variable FWake;
    std::shared_ptr<TVoTimerLink> FNext;     // a start not taken up yet
    std::shared_ptr<TVoTimerLink> FServing;  // the start it serves now
    bool FQuit = false;
    std::thread::id FId;
};

class TVoHiTimer : public TComponent {
    Q_OBJECT
    Q_PROPERTY(TVoCBMode CallBackMode READ CallBackMode WRITE setCallBackMode)
    Q_PROPERTY(bool Enabled READ Enabled WRITE setEnabled)
    Q_PROPERTY(int32_t Interval READ Interval WRITE setInterval)
    Q_PROPERTY(TNotifyEvent OnTimer READ OnTimer WRITE setOnTimer)
    Q_PROPERTY(TThreadPriority Priority READ Priority WRITE setPriority)
    Q_PROPERTY(bool Synchronize READ Synchronize WRITE setSynchronize)
    Q_PROPERTY(bool WaitForTerminate READ WaitForTerminate WRITE setWaitForTerminate)

public:
    static constexpr uint32_t TickMessage = 0x800A;
    static constexpr int32_t MaxPendingMessages = 10;
    static constexpr int ThreadWaitMs = 5000;

    explicit TVoHiTimer(QObject* AOwner = nullptr);
    ~TVoHiTimer() override;

    TVoCBMode CallBackMode() const { return FCallBackMode; }
    void setCallBackMode(TVoCBMode Value);
    bool Enabled() const { return FEnabled; }
    void setEnabled(bool Value);
    int32_t Interval() const { return FInterval; }
    void setInterval(int32_t Value);
    TNotifyEvent OnTimer() const;
    void setOnTimer(TNotifyEvent Value);
    TThreadPriority Priority() const { return FPriority; }
    void setPriority(TThreadPriority Value);
    bool Synchronize() const;
    void setSynchronize(bool Value);
    bool WaitForTerminate() const { return FWaitForTerminate; }
    void setWaitForTerminate(bool Value) { FWaitForTerminate = Value; }
    // Starts the timer anew, as Enabled false then true would, its first
    // period counted from `Origin`, a moment already past: a wait that began
    // when its cause was seen, not when the start could be made.
    void RestartFrom(std::chrono::steady_clock::time_point Origin);

    // What the timer holds right now, for diagnostics and tests.
    uint32_t TimerID() const { return FTimerID; }
    platform::HWND WindowHandle() const { return FWindowHandle; }
    bool ThreadActive() const { return FThreadActive; }
    int32_t PendingMessages() const;
    // Ticks never delivered on their own since the component was made: merged
    // into a tick still waiting for the worker (cmThread), or refused with
    // MaxPendingMessages waiting (cmWindow).
    uint64_t MergedTicks() const { return FMergedTicks; }
    // The period the tick being delivered stands for, counted from the start
    // of the timer (1 for the first): read from OnTimer, it tells how late the
    // tick came.
    uint64_t TickPeriod() const { return FTickPeriod; }
    // The worker waits for the main thread to run a tick it handed over.
    bool InSynchronize() const;
    // The worker's nice value while it serves a start; 0 otherwise.
    int WorkerNiceValue() const;
    // How the last stop of a cmThread start went: whether it waited for the
    // worker's end signal, and whether the worker had left that start and
    // detached itself from it by the time the stop let it go.
    struct TStopReport {
        bool Waited = false;
        bool WorkerDetachedItself = false;
    };
    TStopReport LastStop() const { return FLastStop; }

protected:
    // Every delivery path ends here: calls OnTimer with this component as
    // sender while Enabled and OnTimer is assigned.
    virtual void DoTimer();

private:
    friend class TVoTimerThread;

    // The setters of the values whose change restarts the timer.
    template <class T>
    void StoreAndRestart(T& Field, T Value);
    void UpdateTimer();
    void StopWorker();
    void StartWorker();
    void ReleaseWorker();
    void StopTimer();
    void ReleaseWindow();
    void TimerWndProc(platform::TMessage& Message);
    void DispatchTick(TVoTimerLink* Link, uint64_t Period);
    void SynchronizedTick(TVoTimerLink& Link, const std::function<void()>& Method);
    static void TimerCallback(uint32_t TimerID, uint32_t Msg, uintptr_t User, uintptr_t Dw1, uintptr_t Dw2);

    // Guards what the timer's and the worker's threads read: the property
    // values, FLink, FThreadActive, FWindowHandle and FPendingMessages.
    mutable std::mutex FLock;

    TThreadPriority FPriority = tpNormal;
    // The worker, kept across starts; only the setters' thread touches it.
    TVoTimerThread* FWorker = nullptr;
    // The current start: its two events, its hand-over and its FInSynchronize.
    std::shared_ptr<TVoTimerLink> FLink;
    bool FSynchronize = true;
    bool FThreadActive = false;
    bool FWaitForTerminate = false;
    bool FEnabled = true;
    int32_t FInterval = 1000;
    int32_t FPendingMessages = 0;
    platform::HWND FWindowHandle = nullptr;
    uint32_t FTimerID = 0;
    std::atomic<uint64_t> FMergedTicks{0};
    std::atomic<uint64_t> FTickPeriod{0};
    TVoCBMode FCallBackMode = cmWindow;
    TNotifyEvent FOnTimer;
    TStopReport FLastStop;
    // Set while UpdateTimer starts a timer: a first tick that comes before
    // the start has finished waits, so that its handler never sees (or
    // restarts) a half-started timer.
    bool FStarting = false;
    // The next start's first period begins here rather than at the start.
    std::optional<std::chrono::steady_clock::time_point> FOrigin;
    std::condition_variable FStartDone;
};
