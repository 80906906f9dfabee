// The painted controls from the keyboard and from assistive tools: the
// up-down as a tab stop moved by keys and the wheel, focus marks, and the
// roles, names, values and actions Qt's accessibility hands to AT-SPI.

#include "controls/loglist.h"
#include "controls/vocolorbutton.h"
#include "controls/voupdown.h"
#include "painting.h"
#include "testutil.h"

#include <QAccessible>
#include <QLineEdit>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

namespace {

// A shown, active window: a line edit, the up-down and a button, in that
// tab order.
class Access : public ::testing::Test {
protected:
    // The window owns the three controls as their Qt parent, so the fixture deletes none of them.
    Access()
    {
        FWindow.resize(300, 200);
        FEdit = new QLineEdit(&FWindow);
        FEdit->move(10, 10);
        FUpDown = new TVoUpDown(&FWindow);
        FUpDown->setGeometry(150, 10, 17, 17);
        FUpDown->setMin(1);
        FUpDown->setMax(120);
        FUpDown->setPosition(20);
        FButton = new TVoColorButton(&FWindow);
        FButton->move(10, 100);
        // Each proposal is recorded whether or not it is allowed, so a test can tell a refused
        // step from one that was never proposed. It is connected after the range and position are
        // set, which keeps the set-up out of FProposals.
        QObject::connect(FUpDown, &TVoUpDown::OnChangingEx, [this](bool& Allow, int16_t Value, TUpDownDirection) {
            Allow = !FRefuse;
            FProposals.push_back(Value);
        });
        FWindow.show();
        FWindow.activateWindow();
        // Key focus needs an active window. This is an EXPECT because the ASSERT macros cannot be
        // used in a constructor.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&FWindow));
    }

    // Waits until the focus has really arrived. A failed ASSERT here leaves only this helper: the
    // failure is recorded and the calling test goes on.
    void Focus(QWidget* Widget)
    {
        Widget->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(testutil::WaitUntil([Widget] { return Widget->hasFocus(); }));
    }

    QWidget FWindow;
    QLineEdit* FEdit;
    TVoUpDown* FUpDown;
    TVoColorButton* FButton;
    // The values proposed since the last clear, in order, refused ones included.
    std::vector<int> FProposals;
    bool FRefuse = false;
};

// To is the position after an accepted proposal; it equals From where the key has no room to move.
struct KeyCase {
    Qt::Key Key;
    int From;
    int To;
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe a failing case, so it
// has to stay in the namespace of KeyCase.
inline void PrintTo(const KeyCase& C, std::ostream* Out)
{
    *Out << QKeySequence(C.Key).toString().toStdString() << " from " << C.From;
}

class UpDownKeys : public Access, public ::testing::WithParamInterface<KeyCase> {};

}  // namespace

TEST_F(Access, TheUpDownIsATabStopWithAFocusMark)
{
    // Starting in the edit gives a picture without the mark, and lets the Tab below prove that the
    // up-down comes next in the tab order.
    Focus(FEdit);
    const QImage Unfocused = painting::Grab(*FUpDown);
    QTest::keyClick(FEdit, Qt::Key_Tab);
    ASSERT_TRUE(testutil::WaitUntil([this] { return FUpDown->hasFocus(); }));
    const QImage Focused = painting::Grab(*FUpDown);
    EXPECT_NE(Focused, Unfocused);
    // The mark is a dotted ring one pixel in: the corners and the middle
    // of the face keep their colours.
    EXPECT_EQ(painting::At(Focused, 8, 4), painting::At(Unfocused, 8, 4));
    int Changed = 0;
    // Counts the changed pixels along row 1, where the ring's top edge runs. The ring is dotted,
    // so only some of the 17 can differ.
    for (int X = 0; X < 17; ++X)
        Changed += painting::At(Focused, X, 1) != painting::At(Unfocused, X, 1);
    EXPECT_GE(Changed, 5);
    QTest::keyClick(FUpDown, Qt::Key_Tab);
    ASSERT_TRUE(testutil::WaitUntil([this] { return FButton->hasFocus(); }));
    // The whole picture must match again: losing the focus leaves no trace of the mark.
    EXPECT_EQ(painting::Grab(*FUpDown), Unfocused);
}

TEST_P(UpDownKeys, StepThroughTheProposals)
{
    const KeyCase& C = GetParam();
    FUpDown->setPosition(C.From);
    Focus(FUpDown);
    // The refused pass comes first because it leaves the position at From, so the accepted pass
    // starts from the same place without a reset.
    for (const bool Refuse : {true, false}) {
        FRefuse = Refuse;
        FProposals.clear();
        QTest::keyClick(FUpDown, C.Key);
        EXPECT_EQ(FUpDown->Position(), Refuse ? C.From : C.To);
        // At a limit the keys differ. Up at 120 still proposes the clamped value, 120, while Home
        // at 1 proposes nothing at all.
        if (C.From == C.To && C.Key != Qt::Key_Up && C.Key != Qt::Key_Down)
            EXPECT_TRUE(FProposals.empty());
        else
            EXPECT_EQ(FProposals, std::vector<int>{C.To});
    }
}

// Page keys move by 10 and stop at the range's ends: 20 goes to 30, but 115 goes to 120 and 5 goes
// to 1.
INSTANTIATE_TEST_SUITE_P(Keys, UpDownKeys,
                         ::testing::Values(KeyCase{Qt::Key_Up, 20, 21}, KeyCase{Qt::Key_Down, 20, 19},
                                           KeyCase{Qt::Key_Up, 120, 120}, KeyCase{Qt::Key_PageUp, 20, 30},
                                           KeyCase{Qt::Key_PageDown, 20, 10}, KeyCase{Qt::Key_PageDown, 5, 1},
                                           KeyCase{Qt::Key_PageUp, 115, 120}, KeyCase{Qt::Key_Home, 20, 1},
                                           KeyCase{Qt::Key_End, 20, 120}, KeyCase{Qt::Key_Home, 1, 1}));

TEST_F(Access, TheWheelStepsTheUpDownOneNotchAStep)
{
    // Delta is in Qt's wheel units, 120 to a notch, positive for up. sendEvent delivers at once,
    // so the position can be checked right after a turn.
    auto Turn = [this](int Delta) {
        const QPointF At(8, 8);
        QWheelEvent Wheel(At, FUpDown->mapToGlobal(At), {}, QPoint(0, Delta), Qt::NoButton, {}, Qt::NoScrollPhase,
                          false);
        QCoreApplication::sendEvent(FUpDown, &Wheel);
    };
    Turn(120);
    EXPECT_EQ(FUpDown->Position(), 21);
    // Two notches in one event make two steps, 21 to 19.
    Turn(-240);
    EXPECT_EQ(FUpDown->Position(), 19);
    // A fine wheel: two halves make one step.
    Turn(60);
    // Half a notch moves nothing yet but is kept: 60 and 60 add up to the 120 of one step.
    EXPECT_EQ(FUpDown->Position(), 19);
    Turn(60);
    EXPECT_EQ(FUpDown->Position(), 20);
}

TEST_F(Access, ButtonsArePushButtonsNamedByTheirCaptions)
{
    FButton->setCaption("&Save");
    QAccessibleInterface* Button = QAccessible::queryAccessibleInterface(FButton);
    ASSERT_NE(Button, nullptr);
    EXPECT_EQ(Button->role(), QAccessible::Button);
    // The '&' only marks the shortcut letter and must not be part of the spoken name.
    EXPECT_EQ(Button->text(QAccessible::Name), "Save");
    EXPECT_TRUE(Button->state().focusable);
    FButton->setAccessibleName("Save the settings");
    // A name set explicitly wins over the caption, and the interface obtained earlier reports it
    // without being queried again.
    EXPECT_EQ(Button->text(QAccessible::Name), "Save the settings");

    int Clicks = 0;
    QObject::connect(FButton, &TCustomControl::OnClick, [&] { ++Clicks; });
    QAccessibleActionInterface* Actions = Button->actionInterface();
    ASSERT_NE(Actions, nullptr);
    ASSERT_TRUE(Actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
    Actions->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(Clicks, 1);
    FButton->setEnabled(false);
    // The action interface is called directly, past Qt's own filtering of input to disabled
    // widgets, so the button itself has to refuse.
    Actions->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(Clicks, 1) << "a disabled button is not pressed";
}

TEST_F(Access, TheUpDownIsASpinBoxWhoseValueGoesThroughTheProposals)
{
    FUpDown->setAccessibleName("Quiet period");
    QAccessibleInterface* Spin = QAccessible::queryAccessibleInterface(FUpDown);
    ASSERT_NE(Spin, nullptr);
    EXPECT_EQ(Spin->role(), QAccessible::SpinBox);
    EXPECT_EQ(Spin->text(QAccessible::Name), "Quiet period");
    EXPECT_EQ(Spin->text(QAccessible::Value), "20");
    EXPECT_TRUE(Spin->state().focusable);
    QAccessibleValueInterface* Value = Spin->valueInterface();
    ASSERT_NE(Value, nullptr);
    EXPECT_EQ(Value->minimumValue().toInt(), 1);
    EXPECT_EQ(Value->maximumValue().toInt(), 120);
    EXPECT_EQ(Value->currentValue().toInt(), 20);

    // The value is clamped before it is proposed: 200 gives the single proposal 120, never 200.
    Value->setCurrentValue(200);
    EXPECT_EQ(FProposals, std::vector<int>{120});
    EXPECT_EQ(Value->currentValue().toInt(), 120);
    FRefuse = true;
    // In range but refused, so the value stays at 120: assistive tools cannot get round the
    // handler.
    Value->setCurrentValue(5);
    EXPECT_EQ(Value->currentValue().toInt(), 120);
    FRefuse = false;
    // Allowed again, the decrease action takes one step from 120 to 119.
    Spin->actionInterface()->doAction(QAccessibleActionInterface::decreaseAction());
    EXPECT_EQ(FUpDown->Position(), 119);
}

TEST(LogListAccess, IsAListWhoseLinesAreItsItems)
{
    TLogList List;
    List.resize(300, 60);
    List.setAccessibleName("Log");
    List.show();
    QAccessibleInterface* Log = QAccessible::queryAccessibleInterface(&List);
    ASSERT_NE(Log, nullptr);
    EXPECT_EQ(Log->role(), QAccessible::List);
    EXPECT_EQ(Log->text(QAccessible::Name), "Log");
    // The interface is obtained while the list is empty, so the count of 30 below shows that it
    // follows the list and is no copy.
    EXPECT_EQ(Log->childCount(), 0);
    for (int I = 0; I < 30; ++I)
        List.AddLine(QStringLiteral("line %1").arg(I));
    ASSERT_EQ(Log->childCount(), 30);
    QAccessibleInterface* First = Log->child(0);
    QAccessibleInterface* Last = Log->child(29);
    ASSERT_NE(First, nullptr);
    ASSERT_NE(Last, nullptr);
    // Valid indexes are 0 to 29; one past the end yields null.
    EXPECT_EQ(Log->child(30), nullptr);
    EXPECT_EQ(First->role(), QAccessible::ListItem);
    EXPECT_EQ(First->text(QAccessible::Name), "line 0");
    EXPECT_EQ(Last->text(QAccessible::Name), "line 29");
    EXPECT_EQ(Log->child(0), First) << "an item is made once";
    EXPECT_EQ(Log->indexOfChild(Last), 29);
    EXPECT_EQ(First->parent(), Log);
    // The line added last is the current one, and the view has followed it. A list 60 pixels high
    // cannot show all 30 lines, so the first is out of sight.
    EXPECT_TRUE(Last->state().selected);
    EXPECT_FALSE(First->state().selected);
    EXPECT_TRUE(First->state().offscreen) << "scrolled out of view";
    EXPECT_FALSE(Last->state().offscreen);
    EXPECT_NE(QAccessible::uniqueId(First), 0u);
    // rect() and childAt() both use screen coordinates, so the centre of an item must lead back to
    // that same item.
    EXPECT_EQ(Log->childAt(Last->rect().center().x(), Last->rect().center().y()), Last);
}
