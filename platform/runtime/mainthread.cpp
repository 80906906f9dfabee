#include "platform/runtime/mainthread.h"

#include "platform/runtime/exception.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace platform {

// Shared with the queued call, which may outlive the object when it is
// withdrawn or never delivered.
struct TMainThreadCall::TState {
    enum TPhase { Idle, Pending, Running, Done };

    std::mutex Lock;
    std::condition_variable Changed;
    TPhase Phase = Idle;
    bool Cancelled = false;
    uint64_t Call = 0;                            // number of the call in progress
    const std::function<void()>* Fn = nullptr;    // the caller's, alive while it waits
    std::thread::id Runner;
    std::exception_ptr Error;
};

namespace {

void RunQueued(const std::shared_ptr<TMainThreadCall::TState>& state, uint64_t call)
{
    using TState = TMainThreadCall::TState;
    const std::function<void()>* fn;
    {
        std::lock_guard lock(state->Lock);
        if (state->Call != call || state->Phase != TState::Pending)
            return;  // withdrawn
        state->Phase = TState::Running;
        state->Runner = std::this_thread::get_id();
        fn = state->Fn;
    }
    std::exception_ptr error;
    try {
        (*fn)();
    } catch (...) {
        error = std::current_exception();
    }
    {
        std::lock_guard lock(state->Lock);
        state->Error = std::move(error);  // the main thread keeps no reference to it
        state->Runner = {};
        state->Phase = TState::Done;
    }
    state->Changed.notify_all();
}

// Calls and wake-ups waiting for the main thread, in posting order. They
// travel here and not inside the posted functor, so that what the worker
// wrote is handed over under a lock that ThreadSanitizer sees (Qt's queue
// lock it cannot).
std::mutex gQueueLock;
std::deque<std::function<void()>> gQueue;

// Runs every queued call, so that no call is stranded when a posted functor
// is lost (an application that ended with events still queued).
void RunQueuedCalls()
{
    for (;;) {
        std::function<void()> run;
        {
            std::lock_guard lock(gQueueLock);
            if (gQueue.empty())
                return;
            run = std::move(gQueue.front());
            gQueue.pop_front();
        }
        run();
    }
}

void Enqueue(QCoreApplication* app, std::function<void()> run)
{
    std::lock_guard queueLock(gQueueLock);
    gQueue.push_back(std::move(run));
    QMetaObject::invokeMethod(app, [] { RunQueuedCalls(); }, Qt::QueuedConnection);  // carries no data
}

}  // namespace

bool IsMainThread()
{
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

TMainThreadCall::TMainThreadCall() : FState(std::make_shared<TState>()) {}

TMainThreadCall::~TMainThreadCall()
{
    Cancel();
}

bool TMainThreadCall::Run(const std::function<void()>& Fn)
{
    std::unique_lock lock(FState->Lock);
    // A withdrawn call answers so even once the application is gone: a
    // notifier's thread let go during a delivery may still be asking then.
    if (FState->Cancelled)
        return false;
    auto* app = QCoreApplication::instance();
    if (!app)
        throw Exception("no application to hand a call to");
    if (FState->Phase != TState::Idle)
        throw std::logic_error("TMainThreadCall: one call at a time");
    FState->Fn = &Fn;
    FState->Phase = TState::Pending;
    const uint64_t call = ++FState->Call;

    if (IsMainThread()) {
        lock.unlock();
        RunQueued(FState, call);
        lock.lock();
    } else {
        lock.unlock();
        // Posted under the queue's lock: the event is made here and
        // destroyed in the main thread, whose RunQueuedCalls takes this lock
        // first. Qt's own hand-over is invisible to the thread sanitizer,
        // which took the two for a race.
        Enqueue(app, [state = FState, call] { RunQueued(state, call); });
        lock.lock();
        FState->Changed.wait(lock, [this] { return FState->Phase == TState::Done || FState->Phase == TState::Idle; });
    }
    FState->Fn = nullptr;
    if (FState->Phase != TState::Done)
        return false;  // withdrawn by Cancel
    FState->Phase = TState::Idle;
    std::exception_ptr error = std::exchange(FState->Error, nullptr);
    lock.unlock();
    if (error)
        std::rethrow_exception(error);
    return true;
}

bool TMainThreadCall::Cancel()
{
    bool idle;
    {
        std::lock_guard lock(FState->Lock);
        FState->Cancelled = true;
        if (FState->Phase == TState::Pending)
            FState->Phase = TState::Idle;
        idle = FState->Phase != TState::Running;
    }
    FState->Changed.notify_all();
    return idle;
}

void TMainThreadCall::Reset()
{
    std::lock_guard lock(FState->Lock);
    FState->Cancelled = false;
}

bool TMainThreadCall::Cancelled() const
{
    std::lock_guard lock(FState->Lock);
    return FState->Cancelled;
}

bool TMainThreadCall::RunningInThisThread() const
{
    std::lock_guard lock(FState->Lock);
    return FState->Phase == TState::Running && FState->Runner == std::this_thread::get_id();
}

struct TMainThreadWake::TState {
    std::mutex Lock;
    std::function<void()> Fn;
    bool Posted = false;     // a wake-up is on its way
    bool Cancelled = false;  // read and written in the main thread only
};

TMainThreadWake::TMainThreadWake(std::function<void()> Fn) : FState(std::make_shared<TState>())
{
    FState->Fn = std::move(Fn);
}

TMainThreadWake::~TMainThreadWake()
{
    Cancel();
}

void TMainThreadWake::Post()
{
    {
        std::lock_guard lock(FState->Lock);
        if (FState->Posted)
            return;  // the one on its way serves this one too
        FState->Posted = true;
    }
    auto* app = QCoreApplication::instance();
    if (!app)
        return;
    Enqueue(app, [state = FState] {
        std::function<void()> fn;
        {
            std::lock_guard lock(state->Lock);
            // Taken before the call: whatever is posted from now on needs a
            // wake-up of its own.
            state->Posted = false;
            if (state->Cancelled)
                return;
            fn = state->Fn;
        }
        fn();
    });
}

void TMainThreadWake::Cancel()
{
    std::lock_guard lock(FState->Lock);
    FState->Cancelled = true;
}

}  // namespace platform
