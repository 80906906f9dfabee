// Many start/stop cycles per mode, with 1 ms ticks and restarts from inside
// ticks: nothing may crash, leak, deadlock or leave a thread behind.

#include "timertestutil.h"

#include "platform/runtime/mmtimer.h"
#include "testutil.h"
#include "timer/vohitimer.h"

#include <gtest/gtest.h>

#include <atomic>

using testutil::WaitUntil;

namespace {

// Restarts make no thread, so even ThreadSanitizer runs all of them quickly.
constexpr int kCycles = 10000;

struct TStressCase {
    const char* Name;
    TVoCBMode Mode;
    bool Synchronize;
};

class VoHiTimerStress : public ::testing::TestWithParam<TStressCase> {};

INSTANTIATE_TEST_SUITE_P(AllModes, VoHiTimerStress,
                         ::testing::Values(TStressCase{"Window", cmWindow, true},
                                           TStressCase{"ThreadSynchronised", cmThread, true},
                                           TStressCase{"ThreadInWorker", cmThread, false},
                                           TStressCase{"Callback", cmCallback, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace

TEST_P(VoHiTimerStress, StartStopCyclesWithRestartsFromInsideTicks)
{
    const int threads = timertest::ProcessThreadCount();
    const int periods = platform::TimerPeriodRequests();
    std::atomic<bool> restartWanted{false}, restarted{false};
    std::atomic<int> ticks{0};
    {
        TVoHiTimer t;
        t.setEnabled(false);
        t.setCallBackMode(GetParam().Mode);
        t.setSynchronize(GetParam().Synchronize);
        t.setInterval(1);
        t.setOnTimer([&](TObject*) {
            ++ticks;
            // Outside a restart cycle nobody else touches the timer's setters
            // while this handler may run in another thread.
            if (restartWanted.exchange(false)) {
                t.setEnabled(false);
                t.setEnabled(true);
                restarted = true;
            }
        });
        for (int i = 0; i < kCycles; ++i) {
            switch (i % 8) {
            case 0:  // restarted by its own tick, then stopped from outside
                restarted = false;
                restartWanted = true;
                t.setEnabled(true);
                ASSERT_TRUE(WaitUntil([&] { return restarted.load(); })) << "cycle " << i;
                break;
            case 4: {  // stopped from outside while ticks flow
                const int before = ticks;
                t.setEnabled(true);
                ASSERT_TRUE(WaitUntil([&] { return ticks > before; })) << "cycle " << i;
                break;
            }
            default:  // stopped at once, racing with the first tick
                t.setEnabled(true);
                break;
            }
            t.setEnabled(false);
            ASSERT_EQ(t.TimerID(), 0u) << "cycle " << i;
            ASSERT_EQ(t.WindowHandle(), nullptr) << "cycle " << i;
            ASSERT_FALSE(t.ThreadActive()) << "cycle " << i;
        }
        EXPECT_EQ(t.PendingMessages(), 0);
    }
    EXPECT_EQ(platform::TimerPeriodRequests(), periods);
    EXPECT_TRUE(WaitUntil([&] { return timertest::ProcessThreadCount() <= threads; }))
        << timertest::ProcessThreadCount() << " threads, expected " << threads;
    EXPECT_TRUE(timertest::DrainPostedEvents());
}
