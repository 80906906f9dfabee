
/*
 * Holds the test pump to its contract: whoever waits through it still lets Qt events run, and is
 * not held up once the time is over. The tests schedule a callback that sets a flag or counter,
 * then look at whether the pump ran it.
 */
#include "tests/common/watcher/pump.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

TEST(Pump, WaitWithMessagesDispatchesWhileItWaits)
{
    bool ran = false;
    // The 5 ms timer falls due well inside the 40 ms wait, and its callback can run only if that
    // wait dispatches events.
    QTimer::singleShot(5, [&] { ran = true; });
    QElapsedTimer clock;
    clock.start();
    WaitWithMessages(40);
    EXPECT_GE(clock.elapsed(), 40);
    EXPECT_TRUE(ran) << "an event that came during the wait was dispatched";

    clock.restart();
    WaitWithMessages(0);
    WaitWithMessages(-5);
    EXPECT_LT(clock.elapsed(), 20) << "nothing to wait for";
}

TEST(Pump, PumpMessagesWithoutWaitDispatchesWhatIsPending)
{
    int ran = 0;
    // Queued, so the call is posted even from the same thread and the count stays 0 until events
    // are pumped.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { ++ran; }, Qt::QueuedConnection);
    PumpMessages(false);
    EXPECT_EQ(ran, 1);
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { ++ran; }, Qt::QueuedConnection);
    PumpMessages(true);
    EXPECT_EQ(ran, 2);
}

// A wait whose deadline is over before it starts (a loaded machine) still
// dispatches what is pending, and does not block.
TEST(Pump, WaitWhoseDeadlineIsOverStillDispatchesWhatIsPending)
{
    for (const auto deadline : {std::chrono::steady_clock::now() - std::chrono::seconds(1),
                                std::chrono::steady_clock::now()}) {
        int ran = 0;
        QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { ++ran; }, Qt::QueuedConnection);
        QElapsedTimer clock;
        clock.start();
        WaitWithMessagesUntil(deadline);
        EXPECT_EQ(ran, 1);
        EXPECT_LT(clock.elapsed(), 1000) << "nothing to wait for";
    }
    int ran = 0;
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { ++ran; }, Qt::QueuedConnection);
    WaitWithMessages(0);
    EXPECT_EQ(ran, 1) << "a wait of zero still dispatches";
}
