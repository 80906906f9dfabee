// The colour button's drag members on Qt's drag and drop: one button dragged
// onto another. QDrag::exec runs a loop of its own that the offscreen
// platform cannot drive, so the target gets the very events Qt's drag sends
// it (enter, moves, drop, leave) with the data a drag of the source carries,
// and the source is told the end as the drag's return tells it.

#include "controls/vocolorbutton.h"
#include "testutil.h"

#include <QDragEnterEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using B = TVoColorButton;

namespace {

struct Over {
    QObject* Source;
    QPoint At;
    B::TDragState State;
};

class Drag : public ::testing::Test {
protected:
    Drag()
    {
        FWindow.resize(300, 200);
        FSource = new B(&FWindow);
        FSource->setObjectName("Source");
        FSource->move(10, 10);
        FTarget = new B(&FWindow);
        FTarget->setObjectName("Target");
        FTarget->move(10, 100);
        FWindow.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&FWindow));
    }

    // Sends the target a drag event of Type at P with Data; true when the
    // target took it for a drop (an enter taken with no action is a refusal
    // that still follows the moves).
    bool Send(QEvent::Type Type, QPoint P, const QMimeData* Data)
    {
        if (Type == QEvent::Drop) {
            QDropEvent Event(P, Qt::MoveAction, Data, Qt::LeftButton, {});
            QApplication::sendEvent(FTarget, &Event);
            return Event.isAccepted();
        }
        if (Type == QEvent::DragEnter) {
            QDragEnterEvent Event(P, Qt::MoveAction, Data, Qt::LeftButton, {});
            QApplication::sendEvent(FTarget, &Event);
            return Event.isAccepted() && Event.dropAction() == Qt::MoveAction;
        }
        QDragMoveEvent Event(P, Qt::MoveAction, Data, Qt::LeftButton, {});
        QApplication::sendEvent(FTarget, &Event);
        return Event.isAccepted() && Event.dropAction() == Qt::MoveAction;
    }

    void Leave()
    {
        QDragLeaveEvent Event;
        QApplication::sendEvent(FTarget, &Event);
    }

    QWidget FWindow;
    B* FSource;
    B* FTarget;
};

}  // namespace

TEST_F(Drag, DefaultsAreManualWithTheDragCursor)
{
    EXPECT_EQ(FSource->DragMode(), B::dmManual);
    EXPECT_EQ(FSource->DragCursor(), -12);
    EXPECT_EQ(FSource->property("DragMode").toInt(), int(B::dmManual));
    EXPECT_TRUE(FTarget->acceptDrops());
}

TEST_F(Drag, OneButtonDroppedOnAnother)
{
    std::vector<Over> Overs;
    QObject::connect(FTarget, &B::OnDragOver, [&](QObject* Source, int X, int Y, B::TDragState State, bool& Accept) {
        EXPECT_TRUE(Accept) << "a connected handler starts from accepting";
        Overs.push_back({Source, QPoint(X, Y), State});
        Accept = Source == FSource;
    });
    std::vector<std::pair<QObject*, QPoint>> Drops;
    QObject::connect(FTarget, &B::OnDragDrop,
                     [&](QObject* Source, int X, int Y) { Drops.emplace_back(Source, QPoint(X, Y)); });
    std::vector<std::pair<QObject*, QPoint>> Ends;
    QObject::connect(FSource, &B::OnEndDrag,
                     [&](QObject* Target, int X, int Y) { Ends.emplace_back(Target, QPoint(X, Y)); });

    const std::unique_ptr<QMimeData> Data(FSource->MakeDragData());
    EXPECT_TRUE(Data->hasFormat(TControlDragData::Format));
    EXPECT_TRUE(Send(QEvent::DragEnter, {3, 4}, Data.get()));
    EXPECT_TRUE(Send(QEvent::DragMove, {20, 12}, Data.get()));
    EXPECT_TRUE(Send(QEvent::Drop, {21, 13}, Data.get()));
    FSource->EndDrag(Data.get());

    ASSERT_EQ(Overs.size(), 2u);
    EXPECT_EQ(Overs[0].Source, FSource);
    EXPECT_EQ(Overs[0].At, QPoint(3, 4));
    EXPECT_EQ(Overs[0].State, B::dsDragEnter);
    EXPECT_EQ(Overs[1].At, QPoint(20, 12));
    EXPECT_EQ(Overs[1].State, B::dsDragMove);
    ASSERT_EQ(Drops.size(), 1u);
    EXPECT_EQ(Drops[0].first, FSource);
    EXPECT_EQ(Drops[0].second, QPoint(21, 13));
    ASSERT_EQ(Ends.size(), 1u);
    EXPECT_EQ(Ends[0].first, FTarget);
    EXPECT_EQ(Ends[0].second, QPoint(21, 13));
}

TEST_F(Drag, RefusedOrLeftTheSourceEndsOnNoTarget)
{
    // Without a handler the target refuses.
    const std::unique_ptr<QMimeData> Data(FSource->MakeDragData());
    EXPECT_FALSE(Send(QEvent::DragEnter, {3, 4}, Data.get()));

    // A handler that refuses; the leave tells it too.
    std::vector<B::TDragState> States;
    QObject::connect(FTarget, &B::OnDragOver, [&](QObject*, int, int, B::TDragState State, bool& Accept) {
        States.push_back(State);
        Accept = false;
    });
    std::vector<QObject*> Ends;
    QObject::connect(FSource, &B::OnEndDrag, [&](QObject* Target, int X, int Y) {
        Ends.push_back(Target);
        EXPECT_EQ(QPoint(X, Y), QPoint(0, 0));
    });
    EXPECT_FALSE(Send(QEvent::DragEnter, {3, 4}, Data.get()));
    EXPECT_FALSE(Send(QEvent::DragMove, {5, 4}, Data.get()));
    EXPECT_FALSE(Send(QEvent::Drop, {5, 4}, Data.get())) << "dropped where it was refused";
    EXPECT_EQ(static_cast<const TControlDragData*>(Data.get())->Target(), nullptr);
    EXPECT_FALSE(Send(QEvent::DragEnter, {3, 4}, Data.get()));
    Leave();
    FSource->EndDrag(Data.get());
    EXPECT_EQ(States,
              (std::vector<B::TDragState>{B::dsDragEnter, B::dsDragMove, B::dsDragEnter, B::dsDragLeave}));
    EXPECT_EQ(Ends, std::vector<QObject*>{nullptr});

    // Data of another kind (a file from elsewhere) is no control's drag.
    QMimeData Text;
    Text.setText("hello");
    States.clear();
    EXPECT_FALSE(Send(QEvent::DragEnter, {3, 4}, &Text));
    EXPECT_FALSE(Send(QEvent::Drop, {3, 4}, &Text));
    EXPECT_TRUE(States.empty());
}

TEST_F(Drag, AutomaticModeWaitsForTheMouseToMove)
{
    QTest::mousePress(FSource, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_FALSE(FSource->Dragging()) << "manual mode";
    QTest::mouseRelease(FSource, Qt::LeftButton, {}, QPoint(5, 5));

    FSource->setDragMode(B::dmAutomatic);
    int Clicks = 0;
    QObject::connect(FSource, &TCustomControl::OnClick, [&] { ++Clicks; });
    QTest::mousePress(FSource, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(FSource->Dragging());
    // Released where it was pressed: a click, no drag.
    QTest::mouseRelease(FSource, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_FALSE(FSource->Dragging());
    EXPECT_EQ(Clicks, 1);
}
