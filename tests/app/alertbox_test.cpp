// The alert window: how it looks, and that only OK ends it.

#include "appfixture.h"

#include "controls/vocolorbutton.h"

#include <QTest>

namespace {

// Opens the box, runs `Act` once it is up, and gives back whether the box
// was still up afterwards (it is then closed so the test goes on).
bool StillUpAfter(TAlertBox& Box, const std::function<void()>& Act)
{
    Box.Open();
    EXPECT_TRUE(testutil::WaitUntil([&] { return QApplication::activeWindow() == &Box; }));
    Act();
    QCoreApplication::processEvents();
    const bool Up = Box.isVisible();
    if (Up)
        Box.done(TAlertBox::mrOk);
    EXPECT_EQ(Box.result(), TAlertBox::mrOk);
    return Up;
}

}  // namespace

struct KeyCase {
    Qt::Key Key;
    bool Closes;
};

inline void PrintTo(const KeyCase& C, std::ostream* Out)
{
    *Out << "key " << int(C.Key);
}

class AlertKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(AlertKey, OnlyEnterAndSpaceCloseIt)
{
    TAlertBox Box;
    // A failed ASSERT leaves only this lambda; StillUpAfter still closes the box, so the test
    // cannot hang.
    const bool Up = StillUpAfter(Box, [&] {
        ASSERT_NE(Box.focusWidget(), nullptr);
        EXPECT_EQ(Box.focusWidget()->objectName(), "VoColorButton1");
        QTest::keyClick(Box.focusWidget(), GetParam().Key);
    });
    // Escape has Closes false, so the box must still be up; Return has it true, so it must be
    // gone.
    EXPECT_EQ(Up, !GetParam().Closes);
}

// Test names may hold only letters, digits and underscores, hence the key's number: Space becomes
// "Key32".
INSTANTIATE_TEST_SUITE_P(Keys, AlertKey,
                         ::testing::Values(KeyCase{Qt::Key_Return, true}, KeyCase{Qt::Key_Enter, true},
                                           KeyCase{Qt::Key_Space, true}, KeyCase{Qt::Key_Escape, false},
                                           KeyCase{Qt::Key_O, false}),
                         [](const auto& Info) { return "Key" + std::to_string(int(Info.param.Key)); });

TEST(AlertBox, CloseRequestsDoNotEndIt)
{
    // One box serves both requests, since StillUpAfter closes it after the first and it can be
    // shown again.
    TAlertBox Box;
    EXPECT_TRUE(StillUpAfter(Box, [&] { Box.close(); }));
    EXPECT_TRUE(StillUpAfter(Box, [&] { Box.reject(); }));
}

TEST(AlertBox, ClickingOkEndsItAndTheTextStays)
{
    TAlertBox Box;
    Box.Texte()->setText("Three new files");
    EXPECT_FALSE(StillUpAfter(Box, [&] {
        auto* Ok = Box.findChild<TVoColorButton*>("VoColorButton1");
        ASSERT_NE(Ok, nullptr);
        QTest::mouseClick(Ok, Qt::LeftButton, {}, QPoint(30, 12));
    }));
    EXPECT_EQ(Box.Texte()->text(), "Three new files");
}

TEST(AlertBox, IsABorderlessFixedWindowAboveTheOthers)
{
    TAlertBox Box;
    EXPECT_TRUE(Box.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(Box.windowFlags() & Qt::WindowStaysOnTopHint);
    // One step of 1/255 is about 0.0039, so the tolerance accepts 220 whether the opacity was
    // rounded or cut.
    EXPECT_NEAR(Box.windowOpacity(), 220 / 255.0, 0.005);
    EXPECT_EQ(Box.minimumSize(), QSize(351, 132));
    EXPECT_EQ(Box.maximumSize(), QSize(351, 132));
    EXPECT_FALSE(Box.isVisible());
    EXPECT_TRUE(Box.Texte()->wordWrap());
}
