#pragma once

#include <QAbstractScrollArea>
#include <QStringList>

#include <vector>

class QStyleOptionViewItem;

// A list of text lines that only grows, as a log does: every line is kept,
// and adding one costs the same however many there are. Rows are all
// ItemHeight pixels high, so nothing is laid out per line: the scroll bars
// and the paint follow from the count, the widest line and the top row.
// One row is current; the keys, the mouse and the wheel move it or scroll as
// in a list box. The selection runs from an anchor row to the current one
// (Shift with a key or a click, or a drag, extends it); Ctrl+C and the
// context menu copy its lines, one a line. The widget's own actions follow
// Copy and Select all in that menu. A line may be a trace: it is drawn
// lighter (not bold, or in italics when the font is not bold) and in
// TraceColor when that is set, so that the other lines stand out.
class TLogList : public QAbstractScrollArea {
    Q_OBJECT
    Q_PROPERTY(int ItemHeight READ ItemHeight WRITE setItemHeight)
    Q_PROPERTY(QColor TraceColor READ TraceColor WRITE setTraceColor)

public:
    explicit TLogList(QWidget* parent = nullptr);

    int ItemHeight() const { return FItemHeight; }
    void setItemHeight(int Value);

    // Invalid: traces in the text's colour.
    QColor TraceColor() const { return FTraceColor; }
    void setTraceColor(const QColor& Value);

    // Appends a line, makes it current and scrolls it into view.
    void AddLine(const QString& Line, bool Trace = false);
    int Count() const { return int(FLines.size()); }
    const QString& Line(int Index) const { return FLines.at(Index); }
    bool IsTrace(int Index) const { return FTraces.at(size_t(Index)); }
    // The font and colours `Row` is drawn with, selected or not.
    QFont RowFont(int Row) const;
    QColor RowTextColor(int Row, bool Selected) const;

    // -1 while the list is empty.
    int CurrentRow() const { return FCurrent; }
    // Held to the lines there are; scrolls the row into view. The row alone
    // is selected.
    void setCurrentRow(int Row);
    // Moves the current row as setCurrentRow does, keeping the anchor.
    void ExtendSelection(int Row);
    void SelectAll();
    bool IsSelected(int Row) const;
    QStringList SelectedLines() const;
    // To the clipboard, one line a line.
    void CopySelection() const;
    // Where the row is, in the viewport's coordinates (outside it when the
    // row is out of view).
    QRect RowRect(int Row) const;
    // The first row in view.
    int TopRow() const;
    // Rows that fit whole in the view; at least one.
    int VisibleRows() const;
    // The row under a point of the viewport, or -1.
    int RowAt(QPoint Point) const;

protected:
    void paintEvent(QPaintEvent* Event) override;
    void resizeEvent(QResizeEvent* Event) override;
    void keyPressEvent(QKeyEvent* Event) override;
    void mousePressEvent(QMouseEvent* Event) override;
    void mouseMoveEvent(QMouseEvent* Event) override;
    void contextMenuEvent(QContextMenuEvent* Event) override;
    void changeEvent(QEvent* Event) override;
    void focusInEvent(QFocusEvent* Event) override;
    void focusOutEvent(QFocusEvent* Event) override;

private:
    void UpdateScrollBars();
    void ScrollTo(int Row);
    int LineWidth(const QString& Line) const;
    void InitRowOption(QStyleOptionViewItem& Option) const;
    void MoveCurrent(int Row, bool Extend);

    QStringList FLines;
    std::vector<bool> FTraces;
    QColor FTraceColor;
    int FCurrent = -1;
    int FAnchor = -1;
    int FItemHeight = 14;
    int FWidest = 0;  // in pixels, with the style's text margins
};
