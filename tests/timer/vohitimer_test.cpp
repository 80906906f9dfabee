// TVoHiTimer: properties, the three delivery modes, stopping and failures.

#include "timertestutil.h"

#include "platform/runtime/mmtimer.h"
#include "testutil.h"
#include "timer/vohitimer.h"

#include <gtest/gtest.h>

#include <QMetaProperty>
#include <QThread>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testutil::WaitUntil;
using timertest::ProcessThreadCount;

namespace {

struct TModeCase {
    const char* Name;
    TVoCBMode Mode;
    bool Synchronize;
};

const TModeCase kModes[] = {
    {"Window", cmWindow, true},
    {"ThreadSynchronised", cmThread, true},
    {"ThreadInWorker", cmThread, false},
    {"Callback", cmCallback, true},
};

std::string ModeName(const testing::TestParamInfo<TModeCase>& info)
{
    return info.param.Name;
}

// Counts ticks and remembers where they ran. Shared with handlers that may run
// in other threads.
struct TTicks {
    std::atomic<int> Count{0};
    std::mutex Lock;
    std::vector<Qt::HANDLE> Threads;
    std::vector<std::chrono::steady_clock::time_point> Starts;

    TNotifyEvent Handler(std::function<void(int)> extra = {})
    {
        return [this, extra](TObject*) {
            {
                std::lock_guard lock(Lock);
                Threads.push_back(QThread::currentThreadId());
                Starts.push_back(std::chrono::steady_clock::now());
            }
            const int n = ++Count;
            if (extra)
                extra(n);
        };
    }
};

// What a stopped or destroyed timer must leave behind: no timer, receiver,
// thread or resolution request; a stopped thread-mode timer keeps only its
// worker, waiting for the next start.
struct TBaseline {
    int Threads = ProcessThreadCount();
    int Periods = platform::TimerPeriodRequests();
    int TimerThreads = platform::TimerThreadCount();

    // A thread that an earlier test let go may still have been ending when
    // the baseline was taken, hence "no more than".
    ::testing::AssertionResult Restored(int keptWorkers = 0) const
    {
        if (!WaitUntil([&] {
                return ProcessThreadCount() <= Threads + keptWorkers && platform::TimerThreadCount() <= TimerThreads;
            }))
            return ::testing::AssertionFailure() << "threads " << ProcessThreadCount() << ", expected "
                                                 << Threads + keptWorkers << "; timer threads "
                                                 << platform::TimerThreadCount();
        if (platform::TimerPeriodRequests() != Periods)
            return ::testing::AssertionFailure() << "resolution requests " << platform::TimerPeriodRequests();
        return ::testing::AssertionSuccess();
    }
};

void ExpectStopped(const TVoHiTimer& t)
{
    EXPECT_EQ(t.TimerID(), 0u);
    EXPECT_EQ(t.WindowHandle(), nullptr);
    EXPECT_FALSE(t.ThreadActive());
}

std::unique_ptr<TVoHiTimer> MakeTimer(const TModeCase& c, int32_t interval)
{
    auto t = std::make_unique<TVoHiTimer>();
    t->setEnabled(false);
    t->setCallBackMode(c.Mode);
    t->setSynchronize(c.Synchronize);
    t->setInterval(interval);
    return t;
}

}  // namespace

// ---------------------------------------------------------------- the thread count

// The tests count threads right after the component has joined one. The
// kernel lists a joined thread for a moment longer, longer on a busy
// machine: the count must not.
TEST(ProcessThreadCount, LeavesOutAThreadJustJoined)
{
    const int before = ProcessThreadCount();
    for (int i = 0; i < 2000; ++i) {
        std::thread([] {}).join();
        ASSERT_EQ(ProcessThreadCount(), before) << "join " << i;
    }
}

// ---------------------------------------------------------------- properties

TEST(VoHiTimer, ConstructorValuesAndPublishedProperties)
{
    TBaseline base;
    TVoHiTimer t;
    EXPECT_EQ(t.CallBackMode(), cmWindow);
    EXPECT_TRUE(t.Enabled());
    EXPECT_EQ(t.Interval(), 1000);
    EXPECT_FALSE(t.OnTimer());
    EXPECT_EQ(t.Priority(), tpNormal);
    EXPECT_TRUE(t.Synchronize());
    EXPECT_FALSE(t.WaitForTerminate());
    ExpectStopped(t);
    EXPECT_EQ(t.PendingMessages(), 0);

    for (const char* name :
         {"CallBackMode", "Enabled", "Interval", "OnTimer", "Priority", "Synchronize", "WaitForTerminate"}) {
        const int index = t.metaObject()->indexOfProperty(name);
        ASSERT_GE(index, 0) << name;
        EXPECT_TRUE(t.metaObject()->property(index).isWritable()) << name;
    }
    EXPECT_TRUE(t.setProperty("Interval", 250));
    EXPECT_EQ(t.Interval(), 250);
    EXPECT_TRUE(base.Restored());
}

TEST(VoHiTimer, ExceptionMessagesAreExact)
{
    EXPECT_STREQ(EVoHiTimerError("VoTimer:\n\rThread Error !").what(), "VoTimer:\n\rThread Error !");
    EXPECT_TRUE((std::is_base_of_v<Exception, EVoHiTimerError>));
    EXPECT_TRUE((std::is_base_of_v<Exception, EOutOfResources>));
}

// ---------------------------------------------------------------- start conditions, per mode

class VoHiTimerModes : public ::testing::TestWithParam<TModeCase> {};
INSTANTIATE_TEST_SUITE_P(AllModes, VoHiTimerModes, ::testing::ValuesIn(kModes), ModeName);

TEST_P(VoHiTimerModes, NothingStartsWithoutAllFourConditions)
{
    TBaseline base;
    TTicks ticks;
    struct TCase {
        const char* What;
        int32_t Interval;
        bool Enabled;
        bool Handler;
    };
    for (const TCase& c : {TCase{"interval 0", 0, true, true}, TCase{"disabled", 5, false, true},
                           TCase{"no handler", 5, true, false}}) {
        SCOPED_TRACE(c.What);
        auto t = MakeTimer(GetParam(), c.Interval);
        if (c.Handler)
            t->setOnTimer(ticks.Handler());
        t->setEnabled(c.Enabled);
        ExpectStopped(*t);
        EXPECT_EQ(platform::TimerPeriodRequests(), base.Periods);
        EXPECT_EQ(ProcessThreadCount(), base.Threads);
    }
    EXPECT_TRUE(base.Restored());
}

TEST_P(VoHiTimerModes, TicksRunWhereTheModeSays)
{
    TBaseline base;
    TTicks ticks;
    const Qt::HANDLE mainThread = QThread::currentThreadId();
    {
        auto t = MakeTimer(GetParam(), 2);
        t->setOnTimer(ticks.Handler());
        t->setEnabled(true);
        EXPECT_NE(t->TimerID(), 0u);
        EXPECT_EQ(t->WindowHandle() != nullptr, GetParam().Mode == cmWindow);
        EXPECT_EQ(t->ThreadActive(), GetParam().Mode == cmThread);
        EXPECT_EQ(platform::TimerPeriodRequests(), base.Periods + 1);
        ASSERT_TRUE(WaitUntil([&] { return ticks.Count >= 3; }));
        t->setEnabled(false);
        ExpectStopped(*t);
    }
    const bool inMain = GetParam().Mode == cmWindow || (GetParam().Mode == cmThread && GetParam().Synchronize);
    std::lock_guard lock(ticks.Lock);
    for (Qt::HANDLE thread : ticks.Threads)
        EXPECT_EQ(thread == mainThread, inMain);
    EXPECT_TRUE(base.Restored());
}

// A start from a moment already past counts its first period from there:
// with most of a long period behind it, the first tick comes soon, never
// before its boundary; a period already over ticks at once.
TEST_P(VoHiTimerModes, ARestartFromAPastMomentCountsItsPeriodFromThere)
{
    for (const auto behind : {9500ms, 60000ms}) {
        TTicks ticks;
        auto t = MakeTimer(GetParam(), 10000);
        t->setOnTimer(ticks.Handler());
        const auto origin = std::chrono::steady_clock::now() - behind;
        t->RestartFrom(origin);
        ASSERT_TRUE(WaitUntil([&] { return ticks.Count >= 1; }, 5s)) << "a plain start would tick after 10 s";
        std::lock_guard lock(ticks.Lock);
        EXPECT_GE(ticks.Starts.front(), origin + 10000ms);
        EXPECT_TRUE(t->Enabled());
    }
}

// A tick names the period it stands for, so its lateness can be told: a tick
// that waited behind a slow one still names its own boundary, and in callback
// mode, where nothing waits, the periods the slow tick overran are skipped.
TEST_P(VoHiTimerModes, TickPeriodNamesTheBoundaryEachTickStandsFor)
{
    using Clock = std::chrono::steady_clock;
    std::vector<uint64_t> periods;
    std::vector<Clock::time_point> starts;
    // Boundaries that never became a tick of their own: the multimedia timer
    // skips those its thread woke too late for, and a tick is merged into a
    // waiting one (or refused with ten queued). Both happen on a loaded
    // machine whenever a thread is not scheduled within a period.
    uint64_t mergedBeforeSlow = 0, skippedBeforeNext = 0;
    std::mutex lock;
    auto t = MakeTimer(GetParam(), 5);
    t->setOnTimer([&](TObject*) {
        size_t n;
        {
            std::lock_guard guard(lock);
            periods.push_back(t->TickPeriod());
            starts.push_back(Clock::now());
            n = periods.size();
            if (n == 3)
                mergedBeforeSlow = t->MergedTicks();
            if (n == 4)
                skippedBeforeNext = platform::TimerSkippedPeriods();
        }
        if (n == 3)
            std::this_thread::sleep_for(23ms);
    });
    const uint64_t skippedBefore = platform::TimerSkippedPeriods();
    const auto begin = Clock::now();
    t->setEnabled(true);
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard guard(lock);
        return periods.size() >= 8;
    }));
    t->setEnabled(false);
    std::lock_guard guard(lock);
    for (size_t i = 0; i < periods.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LE(begin + 5ms * periods[i], starts[i]);  // never a boundary still to come
        if (i > 0) {
            EXPECT_GT(periods[i], periods[i - 1]);
        }
    }
    if (GetParam().Mode == cmCallback) {
        EXPECT_GE(periods[3] - periods[2], 5u);
    } else {
        // The first boundary after the slow tick, not one that came while it
        // ran; the boundaries lost before it (an upper bound) explain a wider gap.
        const uint64_t lost = mergedBeforeSlow + (skippedBeforeNext - skippedBefore);
        EXPECT_LE(periods[3] - periods[2], 2u + lost) << "merged " << mergedBeforeSlow << ", skipped "
                                                      << skippedBeforeNext - skippedBefore;
        if (lost == 0) {
            EXPECT_GE(starts[3] - (begin + 5ms * periods[3]), 15ms);
        }
    }
}

TEST_P(VoHiTimerModes, OnlyChangedValuesRestartButEveryHandlerAssignmentDoes)
{
    TTicks ticks;
    auto t = MakeTimer(GetParam(), 1000);
    t->setOnTimer(ticks.Handler());
    t->setEnabled(true);
    const uint32_t first = t->TimerID();
    t->setEnabled(true);
    t->setInterval(1000);
    t->setCallBackMode(GetParam().Mode);
    t->setSynchronize(!GetParam().Synchronize);
    t->setWaitForTerminate(true);
    EXPECT_EQ(t->TimerID(), first);

    t->setOnTimer(t->OnTimer());  // the same handler again: a new period
    EXPECT_NE(t->TimerID(), first);
    const uint32_t second = t->TimerID();
    t->setInterval(999);
    EXPECT_NE(t->TimerID(), second);
}

TEST_P(VoHiTimerModes, AfterDisablingNoTickRuns)
{
    for (bool fromInside : {false, true}) {
        SCOPED_TRACE(fromInside ? "disabled by its own tick" : "disabled from outside");
        TBaseline base;
        TTicks ticks;
        auto t = MakeTimer(GetParam(), 1);
        std::atomic<int> stopAt{fromInside ? 3 : 0};
        std::atomic<bool> stopped{false};
        auto* raw = t.get();
        t->setOnTimer(ticks.Handler([&](int n) {
            // Slow enough that ticks queue up behind this one.
            std::this_thread::sleep_for(3ms);
            if (n == stopAt) {
                raw->setEnabled(false);
                stopped = true;
            }
        }));
        t->setEnabled(true);
        if (fromInside) {
            ASSERT_TRUE(WaitUntil([&] { return stopped.load(); }));
        } else {
            ASSERT_TRUE(WaitUntil([&] { return ticks.Count >= 3; }));
            t->setEnabled(false);
        }
        const int count = ticks.Count;
        ExpectStopped(*t);
        EXPECT_EQ(t->PendingMessages(), 0);
        ASSERT_TRUE(timertest::DrainPostedEvents());
        EXPECT_EQ(ticks.Count, count);
        if (fromInside) {
            EXPECT_EQ(count, 3);
        }
        t.reset();
        EXPECT_TRUE(base.Restored());
    }
}

TEST_P(VoHiTimerModes, RaisingHandlerIsReportedAndTheModeCarriesOnOrStops)
{
    TBaseline base;
    timertest::TReportCollector reports;
    TTicks ticks;
    auto t = MakeTimer(GetParam(), 2);
    t->setWaitForTerminate(true);
    t->setOnTimer(ticks.Handler([](int n) {
        if (n == 1)
            throw std::runtime_error("tick failed");
    }));
    t->setEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return reports.Count() >= 1; }));
    EXPECT_EQ(reports.Reports()[0].Message, "tick failed");
    EXPECT_EQ(reports.Reports()[0].Sender, GetParam().Mode == cmWindow ? t.get() : nullptr);

    if (GetParam().Mode == cmThread) {
        // The exception ended the worker's service of this start; the worker
        // itself stays for the next one.
        EXPECT_LE(ProcessThreadCount(), base.Threads + 1);
        EXPECT_TRUE(t->ThreadActive());
        ASSERT_TRUE(timertest::DrainPostedEvents());
        EXPECT_EQ(ticks.Count, 1);
        const auto before = std::chrono::steady_clock::now();
        t->setEnabled(false);  // must not wait for an end signal the ended start never gives
        EXPECT_FALSE(t->LastStop().Waited);
        EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
        t->setEnabled(true);  // a restart ticks again
        ASSERT_TRUE(WaitUntil([&] { return ticks.Count >= 3; }));
        t->setEnabled(false);
    } else {
        ASSERT_TRUE(WaitUntil([&] { return ticks.Count >= 4; }));
        t->setEnabled(false);
    }
    EXPECT_EQ(reports.Count(), 1u);
    ExpectStopped(*t);
    t.reset();
    EXPECT_TRUE(base.Restored());
}

TEST_P(VoHiTimerModes, DestructionWhileRunningStopsEverything)
{
    TBaseline base;
    TTicks ticks;
    auto handlerAlive = std::make_shared<int>(0);
    std::weak_ptr<int> handlerProbe = handlerAlive;
    auto t = MakeTimer(GetParam(), 1);
    t->setOnTimer(ticks.Handler([keep = handlerAlive](int) { std::this_thread::sleep_for(2ms); }));
    handlerAlive.reset();
    t->setEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return ticks.Count >= 2; }));
    t.reset();
    EXPECT_TRUE(handlerProbe.expired());  // the handler went with the component
    const int count = ticks.Count;
    ASSERT_TRUE(timertest::DrainPostedEvents());
    EXPECT_EQ(ticks.Count, count);
    EXPECT_TRUE(base.Restored());
}

TEST_P(VoHiTimerModes, FailedStartRaisesAndLeavesNothingBehind)
{
    TBaseline base;
    TTicks ticks;
    auto t = MakeTimer(GetParam(), -5);  // a delay no timer accepts
    t->setOnTimer(ticks.Handler());
    try {
        t->setEnabled(true);
        FAIL() << "no exception";
    } catch (const EOutOfResources& e) {
        EXPECT_STREQ(e.what(), "No more timers available !");
    }
    EXPECT_TRUE(t->Enabled());  // stored before the failure
    ExpectStopped(*t);
    EXPECT_TRUE(base.Restored());
    t->setInterval(1);  // and the next start works
    ASSERT_TRUE(WaitUntil([&] { return ticks.Count >= 1; }));
    t.reset();
    EXPECT_TRUE(base.Restored());
}

// ---------------------------------------------------------------- design mode

TEST(VoHiTimer, DesignModeOnlyStoresValues)
{
    TBaseline base;
    TTicks ticks;
    {
        TVoHiTimer t;
        t.SetDesigning(true);
        t.setInterval(5);
        t.setCallBackMode(cmThread);
        t.setOnTimer(ticks.Handler());
        t.setPriority(tpLower);
        t.setEnabled(false);
        t.setEnabled(true);
        EXPECT_EQ(t.Interval(), 5);
        EXPECT_EQ(t.CallBackMode(), cmThread);
        EXPECT_EQ(t.Priority(), tpLower);
        ExpectStopped(t);
    }
    EXPECT_EQ(ticks.Count, 0);
    EXPECT_TRUE(base.Restored());
}

// ---------------------------------------------------------------- window mode

TEST(VoHiTimerWindow, SlowHandlerQueuesAtMostTenAndTheCountDrainsToZero)
{
    TBaseline base;
    TTicks ticks;
    int maxPending = 0, minPending = 1000;
    TVoHiTimer t;
    t.setEnabled(false);
    t.setInterval(2);
    t.setOnTimer(ticks.Handler([&](int n) {
        minPending = std::min(minPending, t.PendingMessages());
        if (n <= 5)
            std::this_thread::sleep_for(40ms);  // 20 periods each
        maxPending = std::max(maxPending, t.PendingMessages());
    }));
    t.setEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return ticks.Count >= 5; }));
    EXPECT_EQ(maxPending, TVoHiTimer::MaxPendingMessages);
    ASSERT_TRUE(WaitUntil([&] { return t.PendingMessages() == 0 && ticks.Count > 20; }));
    EXPECT_GE(minPending, 1);  // counted before the handler's own message was taken off
    t.setEnabled(false);
    EXPECT_LE(maxPending, TVoHiTimer::MaxPendingMessages);
    EXPECT_GT(t.MergedTicks(), 0u);  // the ticks refused while ten were queued
    EXPECT_TRUE(base.Restored());
}

TEST(VoHiTimerWindow, RestartFromInsideATickKeepsTheCountRight)
{
    TTicks ticks;
    TVoHiTimer t;
    t.setEnabled(false);
    t.setInterval(1);
    t.setOnTimer(ticks.Handler([&](int n) {
        std::this_thread::sleep_for(5ms);
        if (n % 3 == 0) {
            t.setEnabled(false);
            t.setEnabled(true);
        }
    }));
    t.setEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return ticks.Count >= 12; }));
    t.setInterval(1000);  // let the queue drain with no new ticks
    ASSERT_TRUE(WaitUntil([&] { return t.PendingMessages() == 0; }));
    ASSERT_TRUE(timertest::DrainPostedEvents());
    EXPECT_EQ(t.PendingMessages(), 0);
}

// ---------------------------------------------------------------- thread mode

TEST(VoHiTimerThread, PriorityChangesTheRunningWorkerWithoutRestart)
{
    TTicks ticks;
    TVoHiTimer t;
    t.setEnabled(false);
    t.setCallBackMode(cmThread);
    t.setPriority(tpLower);
    t.setOnTimer(ticks.Handler());
    t.setEnabled(true);
    EXPECT_EQ(t.WorkerNiceValue(), TThread::NiceFor(tpLower));  // taken before the first tick
    const uint32_t id = t.TimerID();
    t.setPriority(tpIdle);
    EXPECT_EQ(t.WorkerNiceValue(), TThread::NiceFor(tpIdle));
    EXPECT_EQ(t.TimerID(), id);
    EXPECT_TRUE(t.ThreadActive());
}

TEST(VoHiTimerThread, SynchronizeTakesEffectWithTheNextTick)
{
    TTicks ticks;
    const Qt::HANDLE mainThread = QThread::currentThreadId();
    TVoHiTimer t;
    t.setEnabled(false);
    t.setCallBackMode(cmThread);
    t.setInterval(2);
    std::atomic<int> switchedAt{0};
    t.setOnTimer(ticks.Handler([&](int n) {
        if (n == 2) {
            t.setSynchronize(false);
            switchedAt = n;
        }
    }));
    t.setEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return ticks.Count >= 5; }));
    t.setEnabled(false);
    std::lock_guard lock(ticks.Lock);
    EXPECT_EQ(ticks.Threads[0], mainThread);
    EXPECT_EQ(ticks.Threads[1], mainThread);
    for (size_t i = 2; i < ticks.Threads.size(); ++i)
        EXPECT_NE(ticks.Threads[i], mainThread) << i;
}

TEST(VoHiTimerThread, DisablingFromInsideASynchronisedTickReturnsAtOnce)
{
    TBaseline base;
    TTicks ticks;
    auto t = std::make_unique<TVoHiTimer>();
    t->setEnabled(false);
    t->setCallBackMode(cmThread);
    t->setWaitForTerminate(true);
    t->setInterval(1);
    std::chrono::steady_clock::duration stopTook{};
    t->setOnTimer(ticks.Handler([&](int n) {
        if (n == 1) {
            const auto before = std::chrono::steady_clock::now();
            t->setEnabled(false);
            stopTook = std::chrono::steady_clock::now() - before;
        }
    }));
    t->setEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return ticks.Count >= 1; }));
    EXPECT_FALSE(t->LastStop().Waited);
    EXPECT_LT(stopTook, 2s);  // far from the 5 s a wait for itself would take
    ExpectStopped(*t);
    ASSERT_TRUE(timertest::DrainPostedEvents());
    EXPECT_EQ(ticks.Count, 1);
    EXPECT_TRUE(base.Restored(1));
    t.reset();
    EXPECT_TRUE(base.Restored());
}

TEST(VoHiTimerThread, DisablingFromInsideAWorkerTickReturnsAtOnce)
{
    TBaseline base;
    TTicks ticks;
    auto t = std::make_unique<TVoHiTimer>();
    t->setEnabled(false);
    t->setCallBackMode(cmThread);
    t->setSynchronize(false);
    t->setWaitForTerminate(true);
    t->setInterval(1);
    std::atomic<bool> stopped{false};
    t->setOnTimer(ticks.Handler([&](int n) {
        if (n == 1) {
            t->setEnabled(false);
            stopped = true;
        }
    }));
    t->setEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return stopped.load(); }));
    EXPECT_FALSE(t->LastStop().Waited);
    EXPECT_EQ(ticks.Count, 1);
    EXPECT_TRUE(base.Restored(1));
    t.reset();
    EXPECT_TRUE(base.Restored());
}

TEST(VoHiTimerThread, DisablingFromOutsideWaitsAndFindsTheWorkerDetached)
{
    struct TCase {
        const char* What;
        bool Synchronize;
        int32_t Interval;
        bool WaitForTerminate;
    };
    for (const TCase& c : {TCase{"ticking in the worker", false, 1, true},
                           TCase{"before the first synchronised tick", true, 1000, true},
                           TCase{"without WaitForTerminate", false, 1, false}}) {
        SCOPED_TRACE(c.What);
        TBaseline base;
        TTicks ticks;
        auto t = std::make_unique<TVoHiTimer>();
        t->setEnabled(false);
        t->setCallBackMode(cmThread);
        t->setSynchronize(c.Synchronize);
        t->setWaitForTerminate(c.WaitForTerminate);
        t->setInterval(c.Interval);
        t->setOnTimer(ticks.Handler());
        t->setEnabled(true);
        if (c.Interval == 1) {
            ASSERT_TRUE(WaitUntil([&] { return ticks.Count >= 2; }));
        }
        t->setEnabled(false);
        EXPECT_EQ(t->LastStop().Waited, c.WaitForTerminate);
        if (c.WaitForTerminate) {
            EXPECT_TRUE(t->LastStop().WorkerDetachedItself);
        }
        ExpectStopped(*t);
        EXPECT_TRUE(base.Restored(1));
        t.reset();
        EXPECT_TRUE(base.Restored());
    }
}

// Told by the periods the ticks stand for, not by how soon they come, which
// a loaded machine can change.
TEST(VoHiTimerThread, SlowHandlerYieldsAtMostOneFurtherTick)
{
    using Clock = std::chrono::steady_clock;
    constexpr auto kInterval = 20ms;
    TTicks ticks;
    TVoHiTimer t;
    t.setEnabled(false);
    t.setCallBackMode(cmThread);
    t.setSynchronize(false);
    t.setInterval(kInterval.count());
    std::vector<uint64_t> periods;
    Clock::time_point slowEnd;
    uint64_t mergedInSlow = 0;
    t.setOnTimer(ticks.Handler([&](int n) {
        if (n == 1) {
            // Slow until two more ticks have fired: one waits for the worker,
            // the other has merged into it.
            EXPECT_TRUE(timertest::SpinUntil([&] { return t.MergedTicks() >= 1; }));
        }
        std::lock_guard lock(ticks.Lock);
        periods.push_back(t.TickPeriod());
        if (n == 1) {
            slowEnd = Clock::now();
            mergedInSlow = t.MergedTicks();
        }
    }));
    const auto begin = Clock::now();
    t.setEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return ticks.Count >= 3; }));
    t.setEnabled(false);
    std::lock_guard lock(ticks.Lock);
    ASSERT_GE(periods.size(), 3u);
    ASSERT_GE(mergedInSlow, 1u);
    // The next tick is the wake-up a boundary of the slow one's time left
    // waiting, not a boundary still to come ...
    EXPECT_LE(begin + kInterval * periods[1], slowEnd);
    // ... and the boundaries merged into it were never ticks of their own.
    EXPECT_GE(periods[2] - periods[1], 1 + mergedInSlow);
}

TEST(VoHiTimerThread, DestructionWithATickHandedToTheMainThreadNeverRunsIt)
{
    TBaseline base;
    TTicks ticks;
    auto t = std::make_unique<TVoHiTimer>();
    t->setEnabled(false);
    t->setCallBackMode(cmThread);
    t->setWaitForTerminate(true);
    t->setInterval(1);
    t->setOnTimer(ticks.Handler());
    t->setEnabled(true);
    // No event is served here, so the worker's first tick stays queued.
    ASSERT_TRUE(timertest::SpinUntil([&] { return t->InSynchronize(); }));
    t.reset();
    ASSERT_TRUE(timertest::DrainPostedEvents());
    EXPECT_EQ(ticks.Count, 0);
    EXPECT_TRUE(base.Restored());
}

// The watcher restarts its quiet period at every notification, and its tick
// handler may restart it again: neither may cost a thread per restart.
TEST(VoHiTimerThread, RestartsMakeNoThreads)
{
    constexpr int kRestarts = 300;
    struct TCase {
        const char* What;
        bool Synchronize;
        bool FromTick;
    };
    for (const TCase& c : {TCase{"from outside, synchronised", true, false},
                           TCase{"from outside, ticking in the worker", false, false},
                           TCase{"by its own synchronised tick", true, true},
                           TCase{"by its own tick in the worker", false, true}}) {
        SCOPED_TRACE(c.What);
        TBaseline base;
        const uint64_t startedBefore = TThread::ThreadsStarted();
        {
            TTicks ticks;
            TVoHiTimer t;
            t.setEnabled(false);
            t.setCallBackMode(cmThread);
            t.setSynchronize(c.Synchronize);
            t.setPriority(tpLower);
            t.setInterval(c.FromTick ? 1 : 60000);  // a quiet period that never passes here
            t.setOnTimer(ticks.Handler([&](int n) {
                if (c.FromTick && n < kRestarts) {
                    t.setEnabled(false);
                    t.setEnabled(true);
                }
            }));
            t.setEnabled(true);
            if (c.FromTick) {
                ASSERT_TRUE(WaitUntil([&] { return ticks.Count >= kRestarts; }));
            } else {
                for (int i = 0; i < kRestarts; ++i) {
                    t.setEnabled(false);
                    t.setEnabled(true);
                }
            }
            EXPECT_LE(TThread::ThreadsStarted() - startedBefore, 2u)
                << "at most the worker, and the timer thread if this was the first timer";
            EXPECT_LE(ProcessThreadCount(), base.Threads + 2);
            EXPECT_TRUE(t.ThreadActive());
            EXPECT_EQ(t.WorkerNiceValue(), TThread::NiceFor(tpLower));

            // The timer still ticks after all that.
            const int before = ticks.Count;
            t.setInterval(1);
            ASSERT_TRUE(WaitUntil([&] { return ticks.Count > before; }));
            t.setEnabled(false);
        }
        EXPECT_TRUE(base.Restored());
    }
}

TEST(VoHiTimerThread, AStartInAnotherModeLetsTheWorkerGo)
{
    TBaseline base;
    TTicks ticks;
    TVoHiTimer t;
    t.setEnabled(false);
    t.setCallBackMode(cmThread);
    t.setInterval(60000);
    t.setOnTimer(ticks.Handler());
    t.setEnabled(true);
    t.setEnabled(false);
    EXPECT_LE(ProcessThreadCount(), base.Threads + 1);  // the worker waits for the next start
    t.setCallBackMode(cmWindow);
    t.setEnabled(true);
    EXPECT_LE(ProcessThreadCount(), base.Threads);
    t.setEnabled(false);
    EXPECT_TRUE(base.Restored());
}
