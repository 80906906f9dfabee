/*
 * Shows a growing list of text lines with one current row, painted by the style's own item
 * drawing. The vertical scroll bar counts rows and the horizontal one pixels, and their values are
 * the only record of the scroll position. Keys, mouse and new lines all go through setCurrentRow,
 * which limits the row, scrolls to it and repaints. Whatever changes the row count, row height or
 * viewport size must call UpdateScrollBars before ScrollTo, because a scroll bar cuts values to
 * its present range.
 */
#include "controls/loglist.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionViewItem>

#include <algorithm>

TLogList::TLogList(QWidget* parent) : QAbstractScrollArea(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    horizontalScrollBar()->setSingleStep(20);
}

void TLogList::setItemHeight(int Value)
{
    // Row positions are found by dividing by the height, so it must not reach 0.
    Value = std::max(Value, 1);
    if (Value == FItemHeight)
        return;
    FItemHeight = Value;
    UpdateScrollBars();
    ScrollTo(FCurrent);
    viewport()->update();
}

int TLogList::LineWidth(const QString& Line) const
{
    // The style's margin on either side of an item's text.
    const int Margin = style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;
    return fontMetrics().horizontalAdvance(Line) + 2 * Margin;
}

void TLogList::AddLine(const QString& Line)
{
    FLines.append(Line);
    // Adding a line can only raise the maximum, so the earlier lines need no new measuring;
    // changeEvent recomputes it in full.
    FWidest = std::max(FWidest, LineWidth(Line));
    UpdateScrollBars();
    // Each new line becomes the current row, which keeps the end of the list in view.
    setCurrentRow(Count() - 1);
}

int TLogList::VisibleRows() const
{
    // Counts whole rows only: a height of 100 with rows of 16 gives 6. The minimum of 1 keeps the
    // page keys moving in a very low viewport.
    return std::max(viewport()->height() / FItemHeight, 1);
}

int TLogList::TopRow() const
{
    return verticalScrollBar()->value();
}

int TLogList::RowAt(QPoint Point) const
{
    // Division rounds toward zero, so without this test a point just above the viewport would hit
    // the top row.
    if (Point.y() < 0)
        return -1;
    const int Row = TopRow() + Point.y() / FItemHeight;
    return Row < Count() ? Row : -1;
}

void TLogList::UpdateScrollBars()
{
    const int Rows = VisibleRows();
    QScrollBar* Vertical = verticalScrollBar();
    // The value is the top row: 10 lines with 6 visible give 0 to 4, and at 4 the last line sits
    // at the bottom.
    Vertical->setRange(0, std::max(Count() - Rows, 0));
    Vertical->setPageStep(Rows);
    QScrollBar* Horizontal = horizontalScrollBar();
    Horizontal->setRange(0, std::max(FWidest - viewport()->width(), 0));
    Horizontal->setPageStep(viewport()->width());
}

void TLogList::ScrollTo(int Row)
{
    if (Row < 0)
        return;
    // Scrolls no further than needed. With 6 rows visible from row 3, row 2 makes the top 2, row 9
    // makes it 9 - 6 + 1 = 4, and rows 3 to 8 change nothing.
    QScrollBar* Vertical = verticalScrollBar();
    if (Row < Vertical->value())
        Vertical->setValue(Row);
    else if (Row >= Vertical->value() + VisibleRows())
        Vertical->setValue(Row - VisibleRows() + 1);
}

void TLogList::setCurrentRow(int Row)
{
    // With no lines the upper bound would be -1, below the lower one, which std::clamp does not
    // allow.
    if (FLines.isEmpty())
        return;
    Row = std::clamp(Row, 0, Count() - 1);
    // Comes before the equality test so that choosing the current row again brings it back into
    // view.
    ScrollTo(Row);
    if (Row == FCurrent)
        return;
    FCurrent = Row;
    viewport()->update();
}

void TLogList::InitRowOption(QStyleOptionViewItem& Option) const
{
    Option.initFrom(this);
    Option.font = font();
    Option.fontMetrics = fontMetrics();
    Option.features = QStyleOptionViewItem::HasDisplay;
    Option.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
    Option.textElideMode = Qt::ElideNone;
    Option.viewItemPosition = QStyleOptionViewItem::OnlyOne;
    Option.showDecorationSelected = true;
    // initFrom copies the list's own state, which would mark every row; paintEvent puts the focus
    // back on the current row alone.
    Option.state &= ~(QStyle::State_HasFocus | QStyle::State_MouseOver);
}

void TLogList::paintEvent(QPaintEvent* Event)
{
    QPainter Painter(viewport());
    QStyleOptionViewItem Option;
    InitRowOption(Option);
    const QStyle::State Base = Option.state;
    const int Left = -horizontalScrollBar()->value();
    // At least as wide as the viewport, so the selection reaches the right edge even when the
    // lines are short.
    const int Width = std::max(FWidest, viewport()->width());
    const int First = TopRow() + Event->rect().top() / FItemHeight;
    // Only rows touching the area to repaint are drawn. An empty list gives -1 here, and the loop
    // does not run.
    const int Last = std::min(TopRow() + Event->rect().bottom() / FItemHeight, Count() - 1);
    for (int Row = First; Row <= Last; ++Row) {
        Option.rect = QRect(Left, (Row - TopRow()) * FItemHeight, Width, FItemHeight);
        Option.text = FLines.at(Row);
        // Reset for each row, or the selected state would carry over to the rows after the current
        // one.
        Option.state = Base;
        if (Row == FCurrent) {
            Option.state |= QStyle::State_Selected;
            if (hasFocus())
                Option.state |= QStyle::State_HasFocus;
        }
        style()->drawControl(QStyle::CE_ItemViewItem, &Option, &Painter, this);
    }
}

void TLogList::resizeEvent(QResizeEvent* Event)
{
    QAbstractScrollArea::resizeEvent(Event);
    UpdateScrollBars();
    ScrollTo(FCurrent);
}

void TLogList::keyPressEvent(QKeyEvent* Event)
{
    // Row may overshoot either end below, since setCurrentRow brings it back into range.
    int Row = FCurrent;
    switch (Event->key()) {
    case Qt::Key_Up: --Row; break;
    case Qt::Key_Down: ++Row; break;
    case Qt::Key_PageUp: Row -= VisibleRows(); break;
    case Qt::Key_PageDown: Row += VisibleRows(); break;
    case Qt::Key_Home: Row = 0; break;
    case Qt::Key_End: Row = Count() - 1; break;
    case Qt::Key_Left:
    case Qt::Key_Right:
        horizontalScrollBar()->triggerAction(Event->key() == Qt::Key_Left ? QAbstractSlider::SliderSingleStepSub
                                                                         : QAbstractSlider::SliderSingleStepAdd);
        return;
    default: QAbstractScrollArea::keyPressEvent(Event); return;
    }
    setCurrentRow(Row);
}

void TLogList::mousePressEvent(QMouseEvent* Event)
{
    if (Event->button() != Qt::LeftButton)
        return QAbstractScrollArea::mousePressEvent(Event);
    const int Row = RowAt(Event->position().toPoint());
    // A click below the last line leaves the current row as it was.
    if (Row >= 0)
        setCurrentRow(Row);
}

void TLogList::mouseMoveEvent(QMouseEvent* Event)
{
    // Dragging moves the selection, scrolling at the edges.
    if (!(Event->buttons() & Qt::LeftButton) || FLines.isEmpty())
        return QAbstractScrollArea::mouseMoveEvent(Event);
    const int Y = int(Event->position().y());
    // Above the viewport each move event steps one row up. Below it, a Y of 110 with rows of 16
    // gives the top row plus 6, and ScrollTo follows.
    setCurrentRow(Y < 0 ? TopRow() - 1 : TopRow() + Y / FItemHeight);
}

void TLogList::changeEvent(QEvent* Event)
{
    QAbstractScrollArea::changeEvent(Event);
    if (Event->type() != QEvent::FontChange && Event->type() != QEvent::StyleChange)
        return;
    // Started from zero because a smaller font or margin can make the widest line narrower.
    FWidest = 0;
    for (const QString& Line : std::as_const(FLines))
        FWidest = std::max(FWidest, LineWidth(Line));
    UpdateScrollBars();
}

// The current row shows whether the list has the focus.
void TLogList::focusInEvent(QFocusEvent* Event)
{
    QAbstractScrollArea::focusInEvent(Event);
    viewport()->update();
}

void TLogList::focusOutEvent(QFocusEvent* Event)
{
    QAbstractScrollArea::focusOutEvent(Event);
    viewport()->update();
}
