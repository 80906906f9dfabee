#pragma once

// Blocking hand-over to the main thread: a worker asks the main (GUI) thread
// to run a callable and waits until it has returned.
//
//   platform::TMainThreadCall call;      // one per worker, shared with its stopper
//   // worker:
//   if (!call.Run([&] { HandleBatch(batch); }))
//       return;                          // cancelled: the batch was not handled
//   // main thread, stopping the worker:
//   call.Cancel();                       // the worker's Run returns at once
//   wakeWorker(); join();
//
// Run, called from a worker:
//   - queues `Fn` behind the events already posted to the main thread and
//     blocks until `Fn` has returned there;
//   - raises again, in the worker, whatever `Fn` raised (carried with
//     std::exception_ptr; nothing unwinds through Qt's event loop);
//   - returns true when `Fn` ran, false when Cancel came first: `Fn` then
//     never runs, not even later.
// Run, called from the main thread itself, runs `Fn` directly.
// One Run at a time per object. A QCoreApplication must exist.
//
// Cancel, from any thread, never waits:
//   - a call that has not started is withdrawn, and its Run returns false;
//   - a call already running in the main thread is left to finish (a main
//     thread that cancels from inside that very call must not wait for it);
//   - every later Run returns false at once, until Reset.
//   It returns true when no `Fn` of this object is running or will start.
//
// A main thread that stops a worker blocked in Run therefore never deadlocks:
// it cancels first, then waits for the worker.

#include <functional>
#include <memory>

namespace platform {

class TMainThreadCall {
public:
    TMainThreadCall();
    ~TMainThreadCall();  // cancels
    TMainThreadCall(const TMainThreadCall&) = delete;
    TMainThreadCall& operator=(const TMainThreadCall&) = delete;

    bool Run(const std::function<void()>& Fn);
    bool Cancel();
    void Reset();  // opens a cancelled object for new calls
    bool Cancelled() const;
    // True while a `Fn` of this object runs in the calling thread.
    bool RunningInThisThread() const;

    struct TState;

private:
    std::shared_ptr<TState> FState;
};

// Non-blocking hand-over: a worker asks the main thread to run `Fn` soon and
// goes on at once. A post made while an earlier one has not started yet is
// served by that one, so a busy main thread gets one wake-up, not a queue
// of them; what the worker has to hand over waits in a store of its own.
//
// Cancel, from the main thread: no `Fn` starts after it (one running now,
// which may have called Cancel itself, runs to its end). The destructor
// cancels.
class TMainThreadWake {
public:
    explicit TMainThreadWake(std::function<void()> Fn);
    ~TMainThreadWake();
    TMainThreadWake(const TMainThreadWake&) = delete;
    TMainThreadWake& operator=(const TMainThreadWake&) = delete;

    void Post();
    void Cancel();

    struct TState;

private:
    std::shared_ptr<TState> FState;
};

// True in the thread that owns the QCoreApplication.
bool IsMainThread();

}  // namespace platform
