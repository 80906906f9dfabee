// The log list: every line kept, the newest current and in view, the keys
// and the mouse of a list box, and rows painted from the list's state.

#include "controls/loglist.h"
#include "painting.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <gtest/gtest.h>

namespace {

// The size, font and colours of the program's log.
class LogList : public ::testing::Test {
protected:
    // The row arithmetic in the tests rests on this size: the height of 77 and the fixed row
    // height of 14 give five whole rows, whatever the font's own height.
    LogList()
    {
        List.resize(509, 77);
        List.setItemHeight(14);
        QFont Font(QStringLiteral("Arial"));
        Font.setPointSize(8);
        Font.setBold(true);
        List.setFont(Font);
        QPalette Palette = List.palette();
        Palette.setColor(QPalette::Base, QColor(0, 64, 128));
        Palette.setColor(QPalette::Text, Qt::black);
        List.setPalette(Palette);
        List.show();
    }

    // Adding a line makes it current, so after Fill(50) row 49 is current and the view is at the
    // end. Tests that need another start set the row themselves.
    void Fill(int Lines)
    {
        for (int I = 0; I < Lines; ++I)
            List.AddLine(QStringLiteral("line %1").arg(I));
    }

    // The range is half open: with TopRow 10 and five visible rows, rows 10 to 14 count as in
    // view.
    bool InView(int Row) const { return Row >= List.TopRow() && Row < List.TopRow() + List.VisibleRows(); }

    TLogList List;
};

TEST_F(LogList, KeepsEveryLineWithTheNewestCurrentAndInView)
{
    // An empty list has no current row, which is reported as -1.
    EXPECT_EQ(List.CurrentRow(), -1);
    const int Lines = 100000;
    for (int I = 0; I < Lines; ++I) {
        List.AddLine(QStringLiteral("line %1").arg(I));
        // Samples rows 0, 9973, 19946 and so on up to 99730 while the list grows, so that
        // following the newest line is checked along the way and not only at the end.
        if (I % 9973 == 0) {
            ASSERT_EQ(List.CurrentRow(), I);
            ASSERT_TRUE(InView(I)) << I;
        }
    }
    ASSERT_EQ(List.Count(), Lines);
    EXPECT_EQ(List.Line(0), "line 0");
    EXPECT_EQ(List.Line(Lines / 2), QStringLiteral("line %1").arg(Lines / 2));
    EXPECT_EQ(List.Line(Lines - 1), QStringLiteral("line %1").arg(Lines - 1));
    EXPECT_EQ(List.CurrentRow(), Lines - 1);
    EXPECT_TRUE(InView(Lines - 1));
    // 77 pixels less the frame hold five whole rows of 14.
    EXPECT_EQ(List.VisibleRows(), 5);
    // Rows 99995 to 99999 fill the view, with the newest at the bottom.
    EXPECT_EQ(List.TopRow(), Lines - 5);
}

// From and To are rows of a list of 50 lines, 0 to 49. Name becomes part of the test's name, so it
// must be unique and hold only letters, digits or underscores.
struct KeyCase {
    const char* Name;
    int From;
    Qt::Key Key;
    int To;
};

class LogListKeys : public LogList, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(LogListKeys, MoveTheCurrentRowWithinTheLinesAndKeepItInView)
{
    const KeyCase& C = GetParam();
    Fill(50);
    List.setCurrentRow(C.From);
    QTest::keyClick(&List, C.Key);
    EXPECT_EQ(List.CurrentRow(), C.To);
    EXPECT_TRUE(InView(C.To));
}

// A page is the five visible rows: 10 goes to 15 or 5. Near an end the move is cut short, so 47
// goes to 49 and 3 goes to 0.
INSTANTIATE_TEST_SUITE_P(Keys, LogListKeys,
                         ::testing::Values(KeyCase{"Down", 10, Qt::Key_Down, 11}, KeyCase{"Up", 10, Qt::Key_Up, 9},
                                           KeyCase{"UpAtTheTop", 0, Qt::Key_Up, 0},
                                           KeyCase{"DownAtTheEnd", 49, Qt::Key_Down, 49},
                                           KeyCase{"PageDown", 10, Qt::Key_PageDown, 15},
                                           KeyCase{"PageDownNearTheEnd", 47, Qt::Key_PageDown, 49},
                                           KeyCase{"PageUp", 10, Qt::Key_PageUp, 5},
                                           KeyCase{"PageUpNearTheTop", 3, Qt::Key_PageUp, 0},
                                           KeyCase{"Home", 30, Qt::Key_Home, 0}, KeyCase{"End", 3, Qt::Key_End, 49}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(LogList, TheMouseChoosesARowAndTheWheelScrolls)
{
    Fill(50);
    List.setCurrentRow(0);
    // Row 0 was just made current and so is in view at the top; y is 35, the middle of the third
    // row, which is row 2.
    QTest::mouseClick(List.viewport(), Qt::LeftButton, {}, QPoint(20, 2 * 14 + 7));
    EXPECT_EQ(List.CurrentRow(), 2);
    // Below the last line: nothing changes.
    List.setCurrentRow(0);
    TLogList Short;
    Short.resize(509, 77);
    Short.AddLine("only");
    Short.show();
    // The click lands in the empty space under the only line. RowAt gives -1 there, and the
    // current row stays as it was.
    QTest::mouseClick(Short.viewport(), Qt::LeftButton, {}, QPoint(20, 40));
    EXPECT_EQ(Short.CurrentRow(), 0);
    EXPECT_EQ(Short.RowAt(QPoint(20, 40)), -1);

    // A negative delta scrolls towards the end. The event goes to the viewport, the part of a
    // scroll area that receives the mouse.
    QWheelEvent Wheel(QPointF(20, 20), List.viewport()->mapToGlobal(QPointF(20, 20)), {}, QPoint(0, -120),
                      Qt::NoButton, {}, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(List.viewport(), &Wheel);
    EXPECT_GT(List.TopRow(), 0);
    EXPECT_EQ(List.CurrentRow(), 0) << "scrolling does not choose";
}

TEST_F(LogList, RowsArePaintedFromTheListsState)
{
    List.AddLine("first");
    List.AddLine("second");
    const QImage Image = painting::Grab(List);
    // The grab includes the frame, so rows are measured from the viewport's place within the list
    // and not from the picture's corner.
    const QRect Face = List.viewport()->geometry();
    const TColor Base = FromQColor(QColor(0, 64, 128));
    const TColor Highlight = FromQColor(List.palette().color(QPalette::Active, QPalette::Highlight));
    const TColor InactiveHighlight = FromQColor(List.palette().color(QPalette::Inactive, QPalette::Highlight));
    // Samples the middle of a row's height, 4 pixels in from the right edge. The short texts do
    // not reach that far, so the pixel shows the row's ground and proves that the highlight spans
    // the full width.
    auto RowColour = [&](int Row) { return painting::At(Image, Face.right() - 4, Face.top() + Row * 14 + 7); };
    // The newest line is the selected one, the whole row wide.
    EXPECT_EQ(RowColour(0), Base);
    const TColor Selected = RowColour(1);
    // The fixture does not wait for the window to become active, so either highlight colour may be
    // the one painted.
    EXPECT_TRUE(Selected == Highlight || Selected == InactiveHighlight);
    EXPECT_EQ(RowColour(2), Base) << "no row below the lines";
    // Text is drawn in the first row: something darker than its ground.
    const QRect Text = painting::Bounds(Image, QRect(Face.left(), Face.top(), 60, 14),
                                        [&](TColor C) { return C != Base; });
    EXPECT_FALSE(Text.isEmpty());
}

TEST_F(LogList, ALineWiderThanTheViewCanBeScrolledTo)
{
    List.AddLine(QString(300, QLatin1Char('W')));
    QScrollBar* Horizontal = List.horizontalScrollBar();
    // The scroll range plus the visible width must cover the whole text, or the end of the line
    // could never be brought into view.
    EXPECT_GE(Horizontal->maximum() + List.viewport()->width(), List.fontMetrics().horizontalAdvance(List.Line(0)));
    QTest::keyClick(&List, Qt::Key_Right);
    EXPECT_GT(Horizontal->value(), 0);
    QTest::keyClick(&List, Qt::Key_Left);
    EXPECT_EQ(Horizontal->value(), 0);
}

}  // namespace

// Copying: Shift extends the selection from its anchor, Ctrl+C and the
// context menu's Copy put the selected lines on the clipboard.
TEST_F(LogList, SelectedLinesAreCopiedByKeyAndByMenu)
{
    Fill(10);
    List.setFocus();
    List.setCurrentRow(3);
    // The anchor stays at row 3 while the current row moves to 4 and then 5, so three lines are
    // selected.
    QTest::keyClick(&List, Qt::Key_Down, Qt::ShiftModifier);
    QTest::keyClick(&List, Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(List.SelectedLines(), (QStringList{"line 3", "line 4", "line 5"}));
    EXPECT_FALSE(List.IsSelected(2));
    EXPECT_TRUE(List.IsSelected(4));
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(&List, Qt::Key_C, Qt::ControlModifier);
    // Every copied line ends with a newline, the last one too.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "line 3\nline 4\nline 5\n");

    // A plain key drops the range; a Shift+click makes one upwards.
    QTest::keyClick(&List, Qt::Key_Up);
    // The plain Up starts from the moving end of the range, row 5, so it selects row 4 and makes
    // that the new anchor.
    EXPECT_EQ(List.SelectedLines(), QStringList{"line 4"});
    QTest::mouseClick(List.viewport(), Qt::LeftButton, Qt::ShiftModifier, List.RowRect(List.TopRow()).center());
    // The range runs from the clicked top row to the anchor at row 4, both included: with row 3 on
    // top, that is 2 lines.
    EXPECT_EQ(List.SelectedLines().size(), 4 - List.TopRow() + 1);

    // The menu of a right click on a row outside the selection copies that
    // row alone.
    const int Row = List.TopRow() + 5 < List.Count() ? List.TopRow() + 4 : List.Count() - 1;
    // Emptied first, so that the text compared below can only have come from the menu.
    QGuiApplication::clipboard()->clear();
    bool Triggered = false;
    QTimer Poll;
    // The menu runs an event loop of its own inside the sendEvent below, which returns only once
    // the menu is gone. The timer therefore has to be running beforehand, and works the menu from
    // within that loop.
    QObject::connect(&Poll, &QTimer::timeout, [&] {
        auto* Menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        // The menu is not up yet, or another popup is: the next tick looks again.
        if (!Menu || Menu->objectName() != "LogMenu")
            return;
        for (QAction* Action : Menu->actions()) {
            if (Action->text() == "&Copy") {
                Triggered = true;
                Action->trigger();
            }
        }
        // Closes the menu even when no Copy was found, so that the test fails on Triggered instead
        // of hanging.
        Menu->close();
    });
    Poll.start(10);
    const QPoint At = List.RowRect(Row).center();
    QContextMenuEvent Context(QContextMenuEvent::Mouse, At, List.viewport()->mapToGlobal(At));
    QCoreApplication::sendEvent(List.viewport(), &Context);
    Poll.stop();
    EXPECT_TRUE(Triggered);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), List.Line(Row) + "\n");

    QTest::keyClick(&List, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(List.SelectedLines().size(), 10);
}
