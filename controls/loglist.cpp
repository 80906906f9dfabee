/*
 * Keeps lines of text in rows of one fixed height and scrolls, paints, selects and copies them.
 * The vertical scroll bar counts rows and the horizontal one pixels; hit testing and painting both
 * start from the vertical bar's value. The selection is the unbroken range between FAnchor and
 * FCurrent, in either order, and a negative FCurrent means there is none. Keys, mouse and newly
 * added lines all change it through MoveCurrent, which also scrolls and tells assistive tools.
 */
#include "controls/loglist.h"

#include "controls/accessible.h"

#include <QAccessible>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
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
    InstallControlsAccessibility();
}

void TLogList::setItemHeight(int Value)
{
    // VisibleRows, RowAt and paintEvent divide by the height, so it must never reach 0.
    Value = std::max(Value, 1);
    if (Value == FItemHeight)
        return;
    FItemHeight = Value;
    // The range comes first, since a scroll bar holds any value it is given to its current range.
    UpdateScrollBars();
    ScrollTo(FCurrent);
    viewport()->update();
}

// With a focus margin of 2 the padding is 3 on each side, so a text 100 pixels wide needs 106.
int TLogList::LineWidth(const QString& Line) const
{
    // The style's margin on either side of an item's text.
    const int Margin = style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;
    return fontMetrics().horizontalAdvance(Line) + 2 * Margin;
}

void TLogList::setTraceColor(const QColor& Value)
{
    FTraceColor = Value;
    viewport()->update();
}

// Trace rows must stand out from the others: in a bold list they lose the bold, in any other they
// turn italic.
QFont TLogList::RowFont(int Row) const
{
    QFont Font = font();
    if (IsTrace(Row)) {
        if (Font.bold())
            Font.setBold(false);
        else
            Font.setItalic(true);
    }
    return Font;
}

// A valid trace colour wins even on a selected row, as in paintEvent, which puts it into both text
// roles.
QColor TLogList::RowTextColor(int Row, bool Selected) const
{
    if (IsTrace(Row) && FTraceColor.isValid())
        return FTraceColor;
    return palette().color(QPalette::Active, Selected ? QPalette::HighlightedText : QPalette::Text);
}

void TLogList::AddLine(const QString& Line, bool Trace)
{
    FLines.append(Line);
    // Grows in step with FLines, so that one row number serves both.
    FTraces.push_back(Trace);
    FWidest = std::max(FWidest, LineWidth(Line));
    // Must come before setCurrentRow below, which can scroll to the new row only once the range
    // includes it.
    UpdateScrollBars();
    if (QAccessible::isActive()) {
        QAccessibleEvent Added(this, QAccessible::ObjectCreated);
        Added.setChild(Count() - 1);
        QAccessible::updateAccessibility(&Added);
    }
    // Drops any selection of several rows and brings the new line into view.
    setCurrentRow(Count() - 1);
}

// Counts whole rows only: a viewport 105 high with rows of 20 gives 5. The minimum of 1 keeps
// ScrollTo from moving past the row it should show when the viewport is lower than one row.
int TLogList::VisibleRows() const
{
    return std::max(viewport()->height() / FItemHeight, 1);
}

int TLogList::TopRow() const
{
    return verticalScrollBar()->value();
}

// Gives -1 above the viewport and below the last line. The first test is needed because integer
// division turns -5 / 20 into 0, which would pass for the top row.
int TLogList::RowAt(QPoint Point) const
{
    if (Point.y() < 0)
        return -1;
    const int Row = TopRow() + Point.y() / FItemHeight;
    return Row < Count() ? Row : -1;
}

void TLogList::UpdateScrollBars()
{
    const int Rows = VisibleRows();
    QScrollBar* Vertical = verticalScrollBar();
    // The last value puts the last line at the bottom: 50 lines with 10 visible give 0 to 40.
    Vertical->setRange(0, std::max(Count() - Rows, 0));
    Vertical->setPageStep(Rows);
    QScrollBar* Horizontal = horizontalScrollBar();
    Horizontal->setRange(0, std::max(FWidest - viewport()->width(), 0));
    Horizontal->setPageStep(viewport()->width());
}

// Moves no further than needed. With 10 at the top and 5 rows visible, row 17 sets the value to
// 13, which shows rows 13 to 17; a row already in view moves nothing.
void TLogList::ScrollTo(int Row)
{
    if (Row < 0)
        return;
    QScrollBar* Vertical = verticalScrollBar();
    if (Row < Vertical->value())
        Vertical->setValue(Row);
    else if (Row >= Vertical->value() + VisibleRows())
        Vertical->setValue(Row - VisibleRows() + 1);
}

void TLogList::setCurrentRow(int Row)
{
    MoveCurrent(Row, false);
}

void TLogList::ExtendSelection(int Row)
{
    MoveCurrent(Row, true);
}

void TLogList::MoveCurrent(int Row, bool Extend)
{
    if (FLines.isEmpty())
        return;
    // Lets callers step past either end, as the arrow and page keys and dragging do.
    Row = std::clamp(Row, 0, Count() - 1);
    // Done before the test for no change, so that a current row scrolled out of sight comes back
    // even when it stays current.
    ScrollTo(Row);
    // Extending keeps the old anchor, a plain move sets it to Row. From anchor 3 and current 5,
    // extending to 6 selects 3 to 6, while a plain move selects 6 alone.
    const int Anchor = Extend && FAnchor >= 0 ? FAnchor : Row;
    if (Row == FCurrent && Anchor == FAnchor)
        return;
    FCurrent = Row;
    FAnchor = Anchor;
    viewport()->update();
    if (QAccessible::isActive()) {
        QAccessibleEvent Selected(this, QAccessible::SelectionWithin);
        QAccessible::updateAccessibility(&Selected);
        // Focus is reported only while the list has it; lines may be added while the user works
        // elsewhere.
        if (hasFocus()) {
            QAccessibleEvent Focused(this, QAccessible::Focus);
            Focused.setChild(FCurrent);
            QAccessible::updateAccessibility(&Focused);
        }
    }
}

void TLogList::SelectAll()
{
    if (FLines.isEmpty())
        return;
    FAnchor = 0;
    MoveCurrent(Count() - 1, true);
}

bool TLogList::IsSelected(int Row) const
{
    return FCurrent >= 0 && Row >= std::min(FAnchor, FCurrent) && Row <= std::max(FAnchor, FCurrent);
}

QStringList TLogList::SelectedLines() const
{
    if (FCurrent < 0)
        return {};
    const int First = std::min(FAnchor, FCurrent);
    // Both ends count, hence the 1: anchor 7 and current 4 give four lines from row 4 on.
    return FLines.mid(First, std::max(FAnchor, FCurrent) - First + 1);
}

void TLogList::CopySelection() const
{
    const QStringList Lines = SelectedLines();
    // With nothing selected the clipboard keeps its content. Every copied line ends in a line
    // break, the last one included.
    if (!Lines.isEmpty())
        QGuiApplication::clipboard()->setText(Lines.join(u'\n') + u'\n');
}

// In viewport coordinates: row 12 under top row 10, at height 20, starts at y 40. Rows are as wide
// as the widest line, so a highlight still fills the view when scrolled sideways.
QRect TLogList::RowRect(int Row) const
{
    const int Width = std::max(FWidest, viewport()->width());
    return QRect(-horizontalScrollBar()->value(), (Row - TopRow()) * FItemHeight, Width, FItemHeight);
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
    // initFrom takes these states from the whole list, but the focus belongs to the current row
    // alone; paintEvent sets it there.
    Option.state &= ~(QStyle::State_HasFocus | QStyle::State_MouseOver);
}

void TLogList::paintEvent(QPaintEvent* Event)
{
    QPainter Painter(viewport());
    QStyleOptionViewItem Option;
    InitRowOption(Option);
    const QStyle::State Base = Option.state;
    // Only rows touching the exposed area are drawn: with top row 10 and height 20, y 30 to 69
    // gives rows 11 to 13. An empty list makes Last -1, and the loop does not run.
    const int First = TopRow() + Event->rect().top() / FItemHeight;
    const int Last = std::min(TopRow() + Event->rect().bottom() / FItemHeight, Count() - 1);
    const QFont Font = Option.font;
    const QPalette Palette = Option.palette;
    for (int Row = First; Row <= Last; ++Row) {
        Option.rect = RowRect(Row);
        Option.text = FLines.at(Row);
        Option.state = Base;
        if (IsSelected(Row))
            Option.state |= QStyle::State_Selected;
        // The option is reused, so font and palette are restored for each row; otherwise a trace
        // row's look would carry over to the rows after it.
        Option.font = Font;
        Option.palette = Palette;
        if (IsTrace(Row)) {
            Option.font = RowFont(Row);
            if (FTraceColor.isValid()) {
                Option.palette.setColor(QPalette::Text, FTraceColor);
                Option.palette.setColor(QPalette::HighlightedText, FTraceColor);
            }
        }
        if (Row == FCurrent && hasFocus())
            Option.state |= QStyle::State_HasFocus;
        style()->drawControl(QStyle::CE_ItemViewItem, &Option, &Painter, this);
    }
}

void TLogList::resizeEvent(QResizeEvent* Event)
{
    QAbstractScrollArea::resizeEvent(Event);
    UpdateScrollBars();
    // A lower viewport may have left the current row below its edge.
    ScrollTo(FCurrent);
}

void TLogList::keyPressEvent(QKeyEvent* Event)
{
    if (Event->matches(QKeySequence::Copy)) {
        CopySelection();
        return;
    }
    if (Event->matches(QKeySequence::SelectAll)) {
        SelectAll();
        return;
    }
    // May leave the valid range below; MoveCurrent clamps it.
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
    MoveCurrent(Row, Event->modifiers() & Qt::ShiftModifier);
}

void TLogList::mousePressEvent(QMouseEvent* Event)
{
    if (Event->button() != Qt::LeftButton)
        return QAbstractScrollArea::mousePressEvent(Event);
    const int Row = RowAt(Event->position().toPoint());
    // A press below the last line leaves the selection as it is.
    if (Row >= 0)
        MoveCurrent(Row, Event->modifiers() & Qt::ShiftModifier);
}

void TLogList::mouseMoveEvent(QMouseEvent* Event)
{
    // Dragging extends the selection, scrolling at the edges.
    if (!(Event->buttons() & Qt::LeftButton) || FLines.isEmpty())
        return QAbstractScrollArea::mouseMoveEvent(Event);
    const int Y = int(Event->position().y());
    // Above the viewport each move event goes up one row. Below it the division gives a row past
    // the visible ones, and MoveCurrent scrolls there, stopping at the last line.
    ExtendSelection(Y < 0 ? TopRow() - 1 : TopRow() + Y / FItemHeight);
}

void TLogList::contextMenuEvent(QContextMenuEvent* Event)
{
    // A right click on a row outside the selection selects that row first.
    // The viewport's events arrive here as they are, in its coordinates.
    const int Row = Event->reason() == QContextMenuEvent::Mouse ? RowAt(Event->pos()) : -1;
    if (Row >= 0 && !IsSelected(Row))
        setCurrentRow(Row);
    QMenu Menu(this);
    Menu.setObjectName(QStringLiteral("LogMenu"));
    QAction* Copy = Menu.addAction(QStringLiteral("&Copy"), this, &TLogList::CopySelection);
    Copy->setShortcut(QKeySequence::Copy);
    Copy->setEnabled(FCurrent >= 0);
    QAction* All = Menu.addAction(QStringLiteral("Select &all"), this, &TLogList::SelectAll);
    All->setShortcut(QKeySequence::SelectAll);
    All->setEnabled(!FLines.isEmpty());
    if (!actions().isEmpty()) {
        Menu.addSeparator();
        // These actions still belong to the list; the menu only shows them and does not delete
        // them when it goes.
        Menu.addActions(actions());
    }
    Menu.exec(Event->globalPos());
}

void TLogList::changeEvent(QEvent* Event)
{
    QAbstractScrollArea::changeEvent(Event);
    if (Event->type() != QEvent::FontChange && Event->type() != QEvent::StyleChange)
        return;
    // Both the font and the style's margin enter LineWidth, so all lines are measured again, from
    // 0 so that the width can also shrink.
    FWidest = 0;
    for (const QString& Line : std::as_const(FLines))
        FWidest = std::max(FWidest, LineWidth(Line));
    UpdateScrollBars();
}

// The current row shows whether the list has the focus.
void TLogList::focusInEvent(QFocusEvent* Event)
{
    QAbstractScrollArea::focusInEvent(Event);
    // paintEvent asks hasFocus() itself, so a repaint is all that is needed.
    viewport()->update();
}

void TLogList::focusOutEvent(QFocusEvent* Event)
{
    QAbstractScrollArea::focusOutEvent(Event);
    viewport()->update();
}
