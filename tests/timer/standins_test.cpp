// The platform stand-ins the timer is built on.

#include "timertestutil.h"

#include "platform/runtime/exceptionreport.h"
#include "platform/runtime/hiddenwindow.h"
#include "platform/runtime/mainthread.h"
#include "platform/runtime/mmtimer.h"
#include "platform/runtime/syncevent.h"
#include "platform/runtime/thread.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <QPointer>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

using namespace std::chrono_literals;
using testutil::WaitUntil;

// ---------------------------------------------------------------- multimedia timer

namespace {

// Filled in by the timer's thread while the test's thread polls it, so the fields are atomic. A
// probe must outlive its timer, which holds a bare pointer to it.
struct TickProbe {
    std::atomic<int> Ticks{0};
    std::atomic<uint32_t> KillAt{0};  // kill the timer from inside this tick
    // Zero means the callback's own timer. It is read by the callback in
    // KillFromInsideACallbackStopsThatTimerOnly, not by ProbeCallback.
    std::atomic<uint32_t> Id{0};
    std::atomic<bool> InCallback{false};
    std::atomic<bool> AfterKill{false};  // a callback began after the kill returned
    // Set by whoever killed the timer, once the kill has returned. A callback that finds it set on
    // entry has started too late.
    std::atomic<bool> Killed{false};
    std::atomic<int> SlowMs{0};
};

void ProbeCallback(uint32_t id, uint32_t, uintptr_t user, uintptr_t, uintptr_t)
{
    auto* p = reinterpret_cast<TickProbe*>(user);
    // This check comes before anything else: a kill made further down in the same call sets Killed
    // too, and that must not count as a late start.
    if (p->Killed)
        p->AfterKill = true;
    // Stays set during the sleep and the kill below, so a test can see whether a callback is still
    // running.
    p->InCallback = true;
    const int n = ++p->Ticks;
    if (p->SlowMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(p->SlowMs.load()));
    if (p->KillAt && static_cast<uint32_t>(n) == p->KillAt) {
        EXPECT_EQ(platform::timeKillEvent(id), platform::TIMERR_NOERROR);
        p->Killed = true;
    }
    p->InCallback = false;
}

}  // namespace

TEST(MultimediaTimer, RejectsWhatTheDeviceCannotDo)
{
    TickProbe probe;
    const auto user = reinterpret_cast<uintptr_t>(&probe);
    EXPECT_EQ(platform::timeSetEvent(0, 0, ProbeCallback, user, platform::TIME_PERIODIC), 0u);
    // As an unsigned number -5 is 4294967291, a delay far too long to be accepted.
    EXPECT_EQ(platform::timeSetEvent(static_cast<uint32_t>(-5), 0, ProbeCallback, user, platform::TIME_PERIODIC), 0u);
    EXPECT_EQ(platform::timeSetEvent(10, 0, nullptr, user, platform::TIME_PERIODIC), 0u);
    // Zero is what timeSetEvent returns on failure, so it must not name a timer.
    EXPECT_EQ(platform::timeKillEvent(0), platform::TIMERR_NOCANDO);

    platform::TIMECAPS caps{};
    // Four bytes cannot hold the structure, whose size is checked as 8 below, so the call is
    // refused.
    EXPECT_EQ(platform::timeGetDevCaps(&caps, 4), platform::TIMERR_NOCANDO);
    ASSERT_EQ(platform::timeGetDevCaps(&caps, sizeof caps), platform::TIMERR_NOERROR);
    EXPECT_EQ(caps.wPeriodMin, 1u);
    EXPECT_EQ(sizeof caps, 8u);
}

TEST(MultimediaTimer, ResolutionRequestsAreCountedAndBalanced)
{
    // Requests may already be open when the test starts, so the counts are compared with this
    // value and not with zero.
    const int before = platform::TimerPeriodRequests();
    EXPECT_EQ(platform::timeBeginPeriod(1), platform::TIMERR_NOERROR);
    EXPECT_EQ(platform::timeBeginPeriod(1), platform::TIMERR_NOERROR);
    EXPECT_EQ(platform::TimerPeriodRequests(), before + 2);
    EXPECT_EQ(platform::timeEndPeriod(1), platform::TIMERR_NOERROR);
    EXPECT_EQ(platform::timeEndPeriod(1), platform::TIMERR_NOERROR);
    EXPECT_EQ(platform::TimerPeriodRequests(), before);
    // An end without a matching begin can be tried just when nothing else is open; otherwise it
    // would close someone else's request.
    if (before == 0) {
        EXPECT_EQ(platform::timeEndPeriod(1), platform::TIMERR_NOCANDO);
    }
    EXPECT_EQ(platform::timeBeginPeriod(0), platform::TIMERR_NOCANDO);
}

TEST(MultimediaTimer, TicksPeriodicallyWithItsIdUntilKilled)
{
    TickProbe probe;
    const uint32_t id =
        platform::timeSetEvent(1, 0, ProbeCallback, reinterpret_cast<uintptr_t>(&probe), platform::TIME_PERIODIC);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(WaitUntil([&] { return probe.Ticks >= 5; }));
    EXPECT_EQ(platform::timeKillEvent(id), platform::TIMERR_NOERROR);
    // Setting this after the kill has returned turns any further callback into a recorded failure.
    probe.Killed = true;
    EXPECT_FALSE(probe.InCallback);  // a kill from outside waits for a running callback
    // The id is gone after the first kill, so a second one must be refused.
    EXPECT_EQ(platform::timeKillEvent(id), platform::TIMERR_NOCANDO);
    EXPECT_FALSE(probe.AfterKill);
}

TEST(MultimediaTimer, KillFromOutsideWaitsForTheRunningCallback)
{
    TickProbe probe;
    // Long enough that the kill below arrives while the callback is asleep, which makes the wait
    // observable.
    probe.SlowMs = 50;
    const uint32_t id =
        platform::timeSetEvent(1, 0, ProbeCallback, reinterpret_cast<uintptr_t>(&probe), platform::TIME_PERIODIC);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(timertest::SpinUntil([&] { return probe.InCallback.load(); }));
    platform::timeKillEvent(id);
    probe.Killed = true;
    // Were the kill to return at once, the callback would still be sleeping and this flag still
    // set.
    EXPECT_FALSE(probe.InCallback);
    EXPECT_FALSE(probe.AfterKill);
}

// Callbacks share one thread, so a kill from inside one, of its own timer or
// another, can wait for nothing: the killed timer's callback is the caller's
// own or not running. Either way none starts after the kill, and the thread
// goes on serving the timers left.
TEST(MultimediaTimer, KillFromInsideACallbackStopsThatTimerOnly)
{
    for (const bool own : {true, false}) {
        SCOPED_TRACE(own ? "its own callback" : "another timer's callback");
        TickProbe killer, victim;
        killer.KillAt = 3;
        const auto user = [](TickProbe& p) { return reinterpret_cast<uintptr_t>(&p); };
        // In the round where the killer ends itself there is no victim, and the id stays 0. The
        // callback takes that 0 as a request to kill its own timer.
        const uint32_t victimId =
            own ? 0 : platform::timeSetEvent(1, 0, ProbeCallback, user(victim), platform::TIME_PERIODIC);
        // The killer kills the id it finds in its probe: its own, or the victim's.
        const auto callback = [](uint32_t id, uint32_t, uintptr_t u, uintptr_t, uintptr_t) {
            auto* p = reinterpret_cast<TickProbe*>(u);
            if (p->Killed)
                p->AfterKill = true;
            // Comparing for equality makes the kill happen once, on the third tick, though the
            // killer may go on ticking in the other round.
            if (++p->Ticks == static_cast<int>(p->KillAt.load())) {
                EXPECT_EQ(platform::timeKillEvent(p->Id ? p->Id.load() : id), platform::TIMERR_NOERROR);
                p->Killed = true;
            }
        };
        // This must be set before the killer starts, or its callback could find 0 and kill its own
        // timer in the wrong round.
        killer.Id = victimId;
        const uint32_t killerId = platform::timeSetEvent(1, 0, callback, user(killer), platform::TIME_PERIODIC);
        ASSERT_NE(killerId, 0u);
        ASSERT_TRUE(WaitUntil([&] { return killer.Killed.load(); }));
        if (!own) {
            victim.Killed = true;  // set after the kill returned: the victim may tick no more
        }

        // Another timer ticks three times: had the killed one stayed queued on
        // the shared thread, it would have been called meanwhile.
        TickProbe witness;
        const uint32_t witnessId = platform::timeSetEvent(1, 0, ProbeCallback, user(witness), platform::TIME_PERIODIC);
        ASSERT_TRUE(WaitUntil([&] { return witness.Ticks >= 3; }));
        platform::timeKillEvent(witnessId);

        const uint32_t killed = own ? killerId : victimId;
        // The kill inside the callback has already removed this id, so killing it again finds
        // nothing.
        EXPECT_EQ(platform::timeKillEvent(killed), platform::TIMERR_NOCANDO);
        // In the other round the killer ticks on with its Killed flag set, which sets its
        // AfterKill as well. That flag is therefore checked just here, and the victim's in the
        // other branch.
        if (own) {
            EXPECT_EQ(killer.Ticks, 3);
            EXPECT_FALSE(killer.AfterKill);
        } else {
            EXPECT_FALSE(victim.AfterKill);
            EXPECT_GT(killer.Ticks, 3);  // still running, killed from outside now
            EXPECT_EQ(platform::timeKillEvent(killerId), platform::TIMERR_NOERROR);
        }
        EXPECT_EQ(platform::TimerThreadCount(), 1);
    }
}

// Timers of every period, started latest deadline first so that each new one
// must wake the thread from a longer wait: all run on the one thread, each
// call at or after its own boundary.
TEST(MultimediaTimer, OneThreadServesEveryTimer)
{
    constexpr int kTimers = 12;
    struct TCall {
        // The period number the timer passes to the callback, used below to work out the earliest
        // time the call may come.
        uint64_t Period;
        std::chrono::steady_clock::time_point At;
        std::thread::id Thread;
    };
    struct TOne {
        std::mutex Lock;
        std::vector<TCall> Calls;
        std::chrono::steady_clock::time_point Begin;
        uint32_t Delay = 0;
        uint32_t Id = 0;
    };
    // The vector gets its full size at once: a mutex cannot be moved, and the timers keep pointers
    // to the elements.
    std::vector<TOne> timers(kTimers + 1);
    const auto callback = [](uint32_t, uint32_t, uintptr_t user, uintptr_t dw1, uintptr_t) {
        auto* one = reinterpret_cast<TOne*>(user);
        std::lock_guard lock(one->Lock);
        one->Calls.push_back({dw1, std::chrono::steady_clock::now(), std::this_thread::get_id()});
    };
    // Both counts are taken before the timers are started; thirteen new timers must not raise
    // either of them.
    const int processThreads = timertest::ProcessThreadCount();
    const uint64_t started = TThread::ThreadsStarted();
    // The first never ticks here: the thread waits a thousand seconds for it.
    for (int i = 0; i <= kTimers; ++i) {
        TOne& one = timers[i];
        // After the long first delay the others run from 12 ms for i = 1 down to 1 ms for i = 12,
        // so each timer is due sooner than the one started before it.
        one.Delay = i == 0 ? 1000000 : kTimers + 1 - i;
        // Read before the timer is started, so it can be too early but not too late. The check for
        // calls that come too soon then cannot fail by mistake.
        one.Begin = std::chrono::steady_clock::now();
        one.Id = platform::timeSetEvent(one.Delay, 0, callback, reinterpret_cast<uintptr_t>(&one),
                                        platform::TIME_PERIODIC);
        ASSERT_NE(one.Id, 0u);
    }
    ASSERT_TRUE(WaitUntil([&] {
        for (int i = 1; i <= kTimers; ++i) {
            std::lock_guard lock(timers[i].Lock);
            if (timers[i].Calls.size() < 3)
                return false;
        }
        return true;
    }));
    EXPECT_EQ(platform::TimerThreadCount(), 1);
    EXPECT_EQ(TThread::ThreadsStarted(), started);
    EXPECT_EQ(timertest::ProcessThreadCount(), processThreads);
    for (TOne& one : timers)
        EXPECT_EQ(platform::timeKillEvent(one.Id), platform::TIMERR_NOERROR);

    // A default-constructed id belongs to no thread and marks that no call has been seen yet. The
    // first call found sets the id that the rest must match.
    std::thread::id thread;
    for (TOne& one : timers) {
        SCOPED_TRACE(one.Delay);
        std::lock_guard lock(one.Lock);
        for (const TCall& call : one.Calls) {
            if (thread == std::thread::id())
                thread = call.Thread;
            EXPECT_EQ(call.Thread, thread);
            // With a delay of 12 ms the call for period 3 may not come before 36 ms. There is no
            // upper limit, as a busy machine can delay any call.
            EXPECT_LE(one.Begin + std::chrono::milliseconds(one.Delay) * call.Period, call.At);
        }
    }
    // Callbacks must not run in the thread that started the timers.
    EXPECT_NE(thread, std::this_thread::get_id());
}

// Each call carries the number of the period it stands for; a slow call makes
// its timer skip the periods it overran, and the numbering counts them. The
// slow call holds up the other timer too, since they share the thread, and
// that timer is not paid back with a burst either: a call that came a whole
// period late is followed by one that skipped the periods overrun.
TEST(MultimediaTimer, NumbersItsPeriodsCountingSkippedOnes)
{
    using Clock = std::chrono::steady_clock;
    struct TOne {
        std::mutex Lock;
        // Two lists filled in step: the period number of a call, and how many periods its timer
        // had skipped in total by then.
        std::vector<uint64_t> Periods, SkippedSoFar;
        std::vector<Clock::time_point> Calls;
        // The timer's real start lies between the two. The earlier reading is used to show that a
        // call was not too soon, the later one that it was late beyond doubt.
        Clock::time_point BeginBefore, BeginAfter;  // around its timeSetEvent
        bool Slow = false;
    };
    TOne slow, other;
    slow.Slow = true;
    const auto callback = [](uint32_t id, uint32_t, uintptr_t user, uintptr_t dw1, uintptr_t) {
        auto* p = reinterpret_cast<TOne*>(user);
        // Taken before the lock, so time spent waiting for the lock does not make the call look
        // late.
        const auto now = Clock::now();
        size_t n;
        {
            std::lock_guard lock(p->Lock);
            p->Periods.push_back(dw1);
            p->SkippedSoFar.push_back(platform::timeGetSkippedPeriods(id));
            p->Calls.push_back(now);
            n = p->Periods.size();
        }
        // The sleep is outside the lock, so the test's thread can go on checking the lists
        // meanwhile.
        if (p->Slow && n == 3)
            std::this_thread::sleep_for(23ms);  // four periods of 5 ms, for both timers
    };
    uint32_t ids[2];
    TOne* ones[2] = {&slow, &other};
    for (int i = 0; i < 2; ++i) {
        ones[i]->BeginBefore = Clock::now();
        ids[i] = platform::timeSetEvent(5, 0, callback, reinterpret_cast<uintptr_t>(ones[i]), platform::TIME_PERIODIC);
        ones[i]->BeginAfter = Clock::now();
        ASSERT_NE(ids[i], 0u);
    }
    ASSERT_TRUE(WaitUntil([&] {
        // Taking both locks together cannot deadlock, as a callback takes no more than its own.
        std::lock_guard a(slow.Lock), b(other.Lock);
        return slow.Periods.size() >= 8 && other.Periods.size() >= 8;
    }));
    // Both timers are stopped before the lists are judged, so nothing is added in between.
    for (uint32_t id : ids)
        platform::timeKillEvent(id);

    for (TOne* one : ones) {
        SCOPED_TRACE(one->Slow ? "the slow timer" : "the other timer");
        std::lock_guard lock(one->Lock);
        int wholePeriodLate = 0;
        for (size_t i = 0; i < one->Periods.size(); ++i) {
            // The first call has i = 0 and stands for period 1. If four periods have been skipped
            // by the fourth call, its number is 3 + 1 + 4 = 8.
            SCOPED_TRACE(i);
            // Every call is its own period or a later one; skipped ones are not calls.
            EXPECT_EQ(one->Periods[i], i + 1 + one->SkippedSoFar[i]);
            EXPECT_LE(one->BeginBefore + 5ms * one->Periods[i], one->Calls[i]);  // never before its boundary
            // True when the next boundary had already passed as the call came. For period 4 that
            // means 25 ms or more after the start, although it was due at 20 ms.
            if (one->Calls[i] >= one->BeginAfter + 5ms * (one->Periods[i] + 1)) {
                ++wholePeriodLate;
                if (i + 1 < one->Periods.size()) {
                    // A gap of 1 would mean the overrun period was made up for by an extra call.
                    EXPECT_GE(one->Periods[i + 1] - one->Periods[i], 2u);
                }
            }
        }
        if (one->Slow) {
            // If the third call is period 3, it starts at 15 ms or later and sleeps until at least
            // 38 ms. The boundaries at 20, 25, 30 and 35 ms have passed by then, so the next call
            // is period 8 or later, a gap of at least 5.
            EXPECT_GE(one->Periods[3] - one->Periods[2], 5u);
        } else {
            EXPECT_GE(wholePeriodLate, 1);  // held up by the other's slow call
        }
    }
}

TEST(MultimediaTimer, IdsAreNeverReused)
{
    TickProbe probe;
    const auto user = reinterpret_cast<uintptr_t>(&probe);
    // The delay of a second keeps the timer from ticking before it is killed. Killing it before
    // the next one starts gives a reused id its chance to appear.
    const uint32_t a = platform::timeSetEvent(1000, 0, ProbeCallback, user, platform::TIME_PERIODIC);
    platform::timeKillEvent(a);
    const uint32_t b = platform::timeSetEvent(1000, 0, ProbeCallback, user, platform::TIME_PERIODIC);
    platform::timeKillEvent(b);
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    EXPECT_NE(a, b);
}

// ---------------------------------------------------------------- event

TEST(AutoResetEvent, OneSetReleasesOneWaitAndSetsCollapse)
{
    auto event = platform::TAutoResetEvent::Create();
    // A new event is not set, and a zero timeout asks for its state without blocking.
    EXPECT_FALSE(event->WaitFor(0ms));
    EXPECT_TRUE(event->Set(7));
    EXPECT_FALSE(event->Set(8));  // merged into the first, whose stamp stays
    EXPECT_EQ(event->Wait(), 7u);
    // The wait before this used up the event, and the merged second Set left nothing behind for
    // another wait.
    EXPECT_FALSE(event->WaitFor(1ms));
    EXPECT_TRUE(event->Set(9));
    EXPECT_EQ(event->Wait(), 9u);
}

TEST(AutoResetEvent, WakesAWaiterInAnotherThreadAndOutlivesItsCreator)
{
    auto event = platform::TAutoResetEvent::Create();
    std::atomic<bool> woke{false};
    // The lambda holds a copy of the reference, which is what allows the test to drop its own
    // below.
    std::thread waiter([held = event, &woke] {
        held->Wait();
        woke = true;
    });
    // The waiter may not have reached its wait yet. The event stays set until a wait takes it, so
    // the order does not matter.
    event->Set();
    event.reset();  // the waiter's reference keeps it alive
    waiter.join();
    EXPECT_TRUE(woke);
}

// ---------------------------------------------------------------- hidden window

TEST(HiddenWindow, DeliversPostedMessagesInItsThreadInOrder)
{
    // Filled by the window's method in this thread, not by the poster, so it needs no lock.
    std::vector<uintptr_t> got;
    Qt::HANDLE deliveredIn = nullptr;
    platform::HWND window = platform::AllocateHWnd([&](platform::TMessage& m) {
        got.push_back(m.WParam);
        deliveredIn = QThread::currentThreadId();
        m.Result = platform::THiddenWindow::DefWindowProc(m);
    });
    std::thread poster([&] {
        for (uintptr_t i = 1; i <= 3; ++i)
            window->PostMessage(0x800A, i, 0);
    });
    poster.join();
    // The messages arrive while this waits: delivery happens in the window's own thread, which is
    // the one running the test.
    ASSERT_TRUE(WaitUntil([&] { return got.size() == 3; }));
    EXPECT_EQ(got, (std::vector<uintptr_t>{1, 2, 3}));
    EXPECT_EQ(deliveredIn, QThread::currentThreadId());
    platform::DeallocateHWnd(window);
}

TEST(HiddenWindow, RemovedAndDeallocatedMessagesAreNeverDelivered)
{
    int delivered = 0;
    platform::HWND window = platform::AllocateHWnd([&](platform::TMessage&) { ++delivered; });
    window->PostMessage(1, 0, 0);
    // Takes away the first message while the window lives on; the second is still queued when the
    // window is deallocated.
    window->RemovePostedMessages();
    window->PostMessage(2, 0, 0);
    platform::DeallocateHWnd(window);
    // Gives anything wrongly left in the queue a chance to be delivered before the count is
    // checked.
    ASSERT_TRUE(timertest::DrainPostedEvents());
    EXPECT_EQ(delivered, 0);
}

TEST(HiddenWindow, MayBeDeallocatedFromInsideItsOwnMethod)
{
    int delivered = 0;
    // Declared ahead of the call so that the method can capture it by reference and find the
    // finished handle when the first message comes.
    platform::HWND window = nullptr;
    window = platform::AllocateHWnd([&](platform::TMessage&) {
        ++delivered;
        platform::DeallocateHWnd(window);
    });
    // A QPointer turns null when its object is destroyed, which shows that the window is really
    // freed and not just silent.
    QPointer<QObject> alive(window);
    window->PostMessage(1, 0, 0);
    window->PostMessage(2, 0, 0);
    ASSERT_TRUE(WaitUntil([&] { return alive.isNull(); }));
    // The second message was queued before the window went away and must be dropped with it.
    EXPECT_EQ(delivered, 1);
}

// ---------------------------------------------------------------- hand-over to the main thread

TEST(MainThreadCall, RunsInTheMainThreadAndWaits)
{
    platform::TMainThreadCall call;
    Qt::HANDLE ranIn = nullptr;
    std::atomic<bool> returned{false};
    bool result = false;
    std::thread worker([&] {
        result = call.Run([&] { ranIn = QThread::currentThreadId(); });
        returned = true;
    });
    // Joining first would block: the worker waits for its call, and the call runs in this thread
    // while it waits here.
    ASSERT_TRUE(WaitUntil([&] { return returned.load(); }));
    worker.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(ranIn, QThread::currentThreadId());
}

TEST(MainThreadCall, RaisesTheCallsExceptionInTheWorker)
{
    platform::TMainThreadCall call;
    std::string caught;
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        try {
            // The exception is thrown in the main thread and has to be carried over to the catch
            // around Run in the worker.
            call.Run([] { throw std::runtime_error("handler failed"); });
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
        returned = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return returned.load(); }));
    worker.join();
    EXPECT_EQ(caught, "handler failed");
}

TEST(MainThreadCall, FromTheMainThreadRunsDirectly)
{
    platform::TMainThreadCall call;
    bool ran = false;
    EXPECT_TRUE(call.Run([&] {
        ran = true;
        EXPECT_TRUE(call.RunningInThisThread());
        EXPECT_FALSE(call.Cancel());  // cancelling the running call cannot stop it
    }));
    EXPECT_TRUE(ran);
    EXPECT_FALSE(call.Run([] {}));  // cancelled for good
    // The cancel made inside the running call could not stop that one, but it still refuses later
    // ones until it is reset here.
    call.Reset();
    EXPECT_TRUE(call.Run([] {}));
}

TEST(MainThreadCall, CancelFromTheBlockedMainThreadReleasesTheWorker)
{
    platform::TMainThreadCall call;
    std::atomic<bool> ran{false};
    // -1 means Run has not returned yet, 0 that the call was withdrawn and 1 that it ran.
    std::atomic<int> result{-1};
    std::thread worker([&] { result = call.Run([&] { ran = true; }) ? 1 : 0; });
    // The main thread serves no events here, as when it is stopping the worker.
    ASSERT_TRUE(timertest::SpinUntil([&] {
        call.Cancel();
        return result.load() != -1;
    }));
    worker.join();
    // A call still in the queue would run now and set ran, so the checks below also cover a call
    // that was left behind.
    ASSERT_TRUE(timertest::DrainPostedEvents());
    EXPECT_EQ(result, ran ? 1 : 0);
    EXPECT_FALSE(ran);
}

// ---------------------------------------------------------------- thread class

namespace {

class TProbeThread : public TThread {
public:
    // The thread is created suspended, so a test can set its priority or its way of ending before
    // Resume lets the body run.
    explicit TProbeThread(std::function<void(TProbeThread&)> body, std::atomic<bool>* freed = nullptr)
        : TThread(true), FBody(std::move(body)), FFreed(freed)
    {
    }
    // A thread given a freed flag is expected to delete itself, so its destructor must not wait
    // for it. Otherwise the thread is stopped and joined here, while FBody, which Execute is
    // using, still exists.
    ~TProbeThread() override
    {
        if (FFreed)
            *FFreed = true;
        else
            StopAndWait();
    }
    using TThread::Synchronize;

protected:
    void Execute() override { FBody(*this); }

private:
    std::function<void(TProbeThread&)> FBody;
    std::atomic<bool>* FFreed;
};

}  // namespace

TEST(Thread, RunsOnceResumedAndFreesItselfWithFreeOnTerminate)
{
    std::atomic<bool> ran{false}, freed{false};
    auto* t = new TProbeThread([&](TProbeThread&) { ran = true; }, &freed);
    // Set before Resume, because the object may be gone at any time after that. The test then
    // watches the flag and does not touch the pointer again.
    t->setFreeOnTerminate(true);
    t->Resume();
    ASSERT_TRUE(WaitUntil([&] { return freed.load(); }));
    EXPECT_TRUE(ran);
}

TEST(Thread, DestructorTerminatesAndJoins)
{
    // Declared outside the block so that it outlives the thread that writes it.
    std::atomic<bool> left{false};
    {
        // The loop ends on nothing but Terminated, so leaving the block shows that the destructor
        // asks the thread to stop. The flag checked afterwards shows that it also waited.
        TProbeThread t([&](TProbeThread& self) {
            while (!self.Terminated())
                std::this_thread::sleep_for(1ms);
            left = true;
        });
        t.Resume();
    }
    EXPECT_TRUE(left);
}

TEST(Thread, PriorityMapsToTheThreadsNiceValueAtOnce)
{
    std::mutex lock;
    std::condition_variable cv;
    bool release = false;
    // The body blocks until released, which keeps the thread alive while its priority is changed
    // from outside.
    TProbeThread t([&](TProbeThread&) {
        std::unique_lock l(lock);
        cv.wait(l, [&] { return release; });
    });
    t.setPriority(tpLower);
    t.Resume();
    // The priority was set before the thread ran, so the nice value appears some time after
    // Resume. The later change to tpIdle acts on a running thread and is checked without waiting.
    ASSERT_TRUE(WaitUntil([&] { return t.NiceValue() == 5; }));
    t.setPriority(tpIdle);
    EXPECT_EQ(t.NiceValue(), 19);
    t.setPriority(tpTimeCritical);  // may be refused without privileges; never an error
    // The priority reads back as requested, whatever nice value the system granted.
    EXPECT_EQ(t.Priority(), tpTimeCritical);
    {
        std::lock_guard l(lock);
        release = true;
    }
    cv.notify_all();
    t.WaitFor();
}

TEST(Thread, SynchronizeRunsInTheMainThreadAndRaisesAgainInTheWorker)
{
    std::string caught;
    Qt::HANDLE ranIn = nullptr;
    TProbeThread t([&](TProbeThread& self) {
        self.Synchronize([&] { ranIn = QThread::currentThreadId(); });
        try {
            self.Synchronize([] { throw std::runtime_error("in main"); });
        } catch (const std::exception& e) {
            caught = e.what();
        }
    });
    t.Resume();
    // Synchronize needs the main thread to serve its calls, so this waits with WaitUntil and not
    // with WaitFor.
    ASSERT_TRUE(WaitUntil([&] { return t.Finished(); }));
    EXPECT_EQ(ranIn, QThread::currentThreadId());
    EXPECT_EQ(caught, "in main");
}

TEST(Thread, TerminateWithdrawsAPendingSynchronize)
{
    std::atomic<bool> ran{false};
    std::atomic<int> result{-1};
    // The same codes as in the cancel test above: -1 while Synchronize has not returned, 0 when it
    // was withdrawn, 1 when it ran.
    TProbeThread t([&](TProbeThread& self) { result = self.Synchronize([&] { ran = true; }) ? 1 : 0; });
    t.Resume();
    // Destroying a thread blocked in Synchronize from the main thread must not deadlock.
    ASSERT_TRUE(timertest::SpinUntil([&] {
        t.Terminate();
        return result.load() != -1;
    }));
    t.WaitFor();
    ASSERT_TRUE(timertest::DrainPostedEvents());
    // What Synchronize reported must agree with what happened, also after leftover events have
    // been served.
    EXPECT_EQ(result, ran ? 1 : 0);
}

// ---------------------------------------------------------------- exception reporter

TEST(ExceptionReporter, DefaultWritesOneLineToStderr)
{
    testing::internal::CaptureStderr();
    try {
        throw std::runtime_error("disk on fire");
    } catch (...) {
        // No exception is passed, so the one being handled is reported. The call therefore has to
        // stand inside the catch block.
        platform::HandleException(nullptr);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "disk on fire\n");
}

TEST(ExceptionReporter, InstalledReporterGetsSenderAndErrorAndCanBeRemoved)
{
    QObject sender;
    {
        // The collector is the installed reporter for as long as it lives; the block ends its life
        // before the check below.
        timertest::TReportCollector reports;
        platform::HandleException(&sender, std::make_exception_ptr(std::runtime_error("x")));
        ASSERT_EQ(reports.Count(), 1u);
        EXPECT_EQ(reports.Reports()[0].Sender, &sender);
        EXPECT_EQ(reports.Reports()[0].Message, "x");
    }
    // Returns the reporter installed until now. An empty one stands for the default, and passing
    // an empty one leaves the default in place for later tests.
    auto previous = platform::SetExceptionReporter({});
    EXPECT_FALSE(previous);  // the collector restored the default
}
