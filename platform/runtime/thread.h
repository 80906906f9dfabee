#pragma once

// Our worker thread class. A thread is created suspended or running; its body
// is Execute. With FreeOnTerminate the object frees itself when Execute
// returns (nothing else may free it, nor touch it once it may have ended);
// otherwise its destructor stops and joins it. Execute is virtual, so a
// derived class that may be destroyed while its thread runs calls
// StopAndWait in its own destructor.

#include "platform/runtime/mainthread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

// Mapped to nice values of the thread: 19, 10, 5, 0, -5, -10, -20.
enum TThreadPriority : uint8_t { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

class TThread {
public:
    explicit TThread(bool CreateSuspended);
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Starts a suspended thread; does nothing to one already started. Throws
    // std::system_error when no thread can be created.
    void Resume();

    // Asks Execute to end (it polls Terminated); also withdraws a pending
    // Synchronize call and refuses later ones, so that a thread being stopped
    // never waits for the main thread.
    void Terminate();
    bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }

    bool FreeOnTerminate() const;
    void setFreeOnTerminate(bool Value);

    // Applied at once to a running thread, else when it starts. A priority the
    // process may not take (raising it needs privileges) is not an error: the
    // thread keeps the one it has.
    TThreadPriority Priority() const;
    void setPriority(TThreadPriority Value);
    // The nice value the kernel gives the running thread; 0 when not running.
    int NiceValue() const;

    // Waits until Execute has returned. Not for FreeOnTerminate threads.
    void WaitFor();
    // Terminate, then WaitFor.
    void StopAndWait();
    bool Finished() const;

    // True while a Synchronize call of this thread runs in the calling thread.
    bool SynchronizingInThisThread() const { return FSync.RunningInThisThread(); }

    static int NiceFor(TThreadPriority Priority);

    // Threads started through this class since the process began: lets tests
    // check that a piece of work runs without making threads.
    static uint64_t ThreadsStarted();

protected:
    virtual void Execute() = 0;

    // Runs `Method` in the main thread and waits for it; raises again here
    // what it raised. False, without running it, when the thread was
    // terminated before the call could start.
    bool Synchronize(const std::function<void()>& Method);

private:
    void ThreadProc();
    void ApplyPriority();  // FLock held

    mutable std::mutex FLock;
    std::thread FHandle;
    bool FStarted = false;
    bool FFinished = false;
    bool FFreeOnTerminate = false;
    TThreadPriority FPriority = tpNormal;
    int FTid = 0;  // kernel id while Execute may run, else 0
    std::atomic<bool> FTerminated{false};
    std::condition_variable FFinishedSignal;
    platform::TMainThreadCall FSync;
};
