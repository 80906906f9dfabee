/*
 * Shows the demonstration window, puts it into its states and saves the grabbed image as a PNG,
 * after waiting for the focus so that its look is in the picture.
 */
#include "controls/demo/demowindow.h"
#include "controls/vocolorbutton.h"
#include "painting.h"
#include "testutil.h"

#include <QDir>
#include <QTest>

#include <gtest/gtest.h>

// Saves the demonstration window, every look at once, for a person to check.
TEST(DemoWindow, SavesScreenshotOfEveryState)
{
    TDemoWindow Window;
    Window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Window));
    Window.ShowStates();
    ASSERT_TRUE(testutil::WaitUntil([&] { return Window.FocusedButton->hasFocus(); }));
    EXPECT_EQ(Window.PressedButton->DrawState(), TVoColorButton::bdDown);

    const QImage Shot = painting::Grab(Window);
    // The environment variable wins over the directory fixed at build time, which serves only when
    // the variable is unset.
    const QString Dir = qEnvironmentVariable("SENTREL_BUILD_DIR", QStringLiteral(CONTROLS_BUILD_DIR));
    const QString Path = Dir + QStringLiteral("/controls-demo.png");
    ASSERT_TRUE(Shot.save(Path)) << Path.toStdString();
    EXPECT_EQ(Shot.size(), QSize(720, 340));
}
