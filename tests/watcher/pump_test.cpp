#include "watcher/pump.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

TEST(Pump, WaitWithMessagesDispatchesWhileItWaits)
{
    bool ran = false;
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
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { ++ran; }, Qt::QueuedConnection);
    PumpMessages(false);
    EXPECT_EQ(ran, 1);
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { ++ran; }, Qt::QueuedConnection);
    PumpMessages(true);
    EXPECT_EQ(ran, 2);
}
