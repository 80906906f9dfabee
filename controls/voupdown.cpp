/*
 * A pair of arrow buttons that step a number within a range. Mouse, repeat timer, keys and wheel
 * end in Step or StepTo, which work out a new position and pass it to Propose; there the
 * OnChangingEx handler can refuse it before it is stored. Setting the position or the range
 * directly bypasses the handler. FPressed links the parts: it tells the timer which way to go on
 * and Paint which arrow to draw pressed.
 */
#include "controls/voupdown.h"

#include "controls/frame3d.h"

#include <QAccessible>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <limits>

namespace {

constexpr int FirstDelayMs = 400;
constexpr int RepeatDelayMs = 100;

// Positions are reported as int16_t, so values are held to that range instead of wrapping round:
// 40000 becomes 32767.
int To16(int Value)
{
    return std::clamp(Value, int(std::numeric_limits<int16_t>::min()), int(std::numeric_limits<int16_t>::max()));
}

}  // namespace

TVoUpDown::TVoUpDown(QWidget* parent) : TCustomControl(parent)
{
    resize(17, 17);
    // Tab reaches it; a click on an arrow leaves the focus where it was.
    setFocusPolicy(Qt::TabFocus);
    FRepeat.setSingleShot(false);
    connect(&FRepeat, &QTimer::timeout, this, &TVoUpDown::Repeat);
}

void TVoUpDown::setMin(int Value)
{
    FMin = To16(Value);
    // Brings the position into the new range: at 5, a Min of 10 moves it to 10. No signal is
    // emitted.
    setPosition(FPosition);
}

void TVoUpDown::setMax(int Value)
{
    FMax = To16(Value);
    setPosition(FPosition);
}

void TVoUpDown::setPosition(int Value)
{
    // An inverted range holds the position at Min, the end checked last.
    FPosition = std::max(std::min(To16(Value), FMax), FMin);
}

void TVoUpDown::setColor(TColor Value)
{
    if (FColor == Value)
        return;
    FColor = Value;
    update();
}

void TVoUpDown::Step(TUpDownDirection Direction)
{
    if (Direction == updNone)
        return;
    int Proposal = FPosition + (Direction == updUp ? 1 : -1);
    TUpDownDirection Reported = Direction;
    // In a range of 0 to 10, a step up from 10 proposes 0 with FWrap on. With it off it proposes
    // 10 again and reports updNone, so the handler still hears of a step against the end.
    if (Proposal > FMax || Proposal < FMin) {
        if (FWrap) {
            Proposal = Proposal > FMax ? FMin : FMax;
        } else {
            Proposal = Proposal > FMax ? FMax : FMin;
            Reported = updNone;
        }
    }
    Propose(Proposal, Reported);
}

// Unlike Step it never wraps, and it stays silent when the held value is the present position.
void TVoUpDown::StepTo(int Value)
{
    const int Proposal = std::max(std::min(To16(Value), FMax), FMin);
    if (Proposal == FPosition)
        return;
    Propose(Proposal, Proposal > FPosition ? updUp : updDown);
}

void TVoUpDown::Propose(int Proposal, TUpDownDirection Reported)
{
    bool AllowChange = true;
    emit OnChangingEx(AllowChange, int16_t(Proposal), Reported);
    if (!AllowChange)
        return;
    // Read after the handler, which may have moved the position itself. Accessibility tools are
    // told only if storing the proposal changed it.
    const int Old = FPosition;
    setPosition(Proposal);
    if (FPosition != Old) {
        QAccessibleValueChangeEvent Changed(this, FPosition);
        QAccessible::updateAccessibility(&Changed);
    }
}

void TVoUpDown::SetPressed(TUpDownDirection Value)
{
    if (FPressed == Value)
        return;
    FPressed = Value;
    update();
}

void TVoUpDown::Repeat()
{
    if (FPressed == updNone) {
        FRepeat.stop();
        return;
    }
    // The first tick comes after FirstDelayMs; from then on the shorter delay applies.
    FRepeat.setInterval(RepeatDelayMs);
    Step(FPressed);
}

void TVoUpDown::MouseDown(Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y)
{
    TCustomControl::MouseDown(Button, Shift, X, Y);
    if (Button != Qt::LeftButton || !isEnabled())
        return;
    // The same split as in Paint: at a height of 17, rows 0 to 7 step up and 8 to 16 down.
    const TUpDownDirection Direction = Y < height() / 2 ? updUp : updDown;
    SetPressed(Direction);
    // Started before the first step, so that a release arriving while the step's handler runs can
    // stop it.
    FRepeat.start(FirstDelayMs);
    Step(Direction);
}

void TVoUpDown::MouseUp(Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y)
{
    if (Button == Qt::LeftButton) {
        FRepeat.stop();
        SetPressed(updNone);
    }
    TCustomControl::MouseUp(Button, Shift, X, Y);
}

bool TVoUpDown::WantsKey(int Key) const
{
    // The keys KeyDown acts on; the two lists have to stay alike.
    switch (Key) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End: return true;
    default: return false;
    }
}

void TVoUpDown::KeyDown(int& Key, Qt::KeyboardModifiers Shift)
{
    TCustomControl::KeyDown(Key, Shift);
    switch (Key) {
    case Qt::Key_Up: Step(updUp); break;
    case Qt::Key_Down: Step(updDown); break;
    // May overshoot the range, as StepTo holds the value to it.
    case Qt::Key_PageUp: StepTo(FPosition + PageSize); break;
    case Qt::Key_PageDown: StepTo(FPosition - PageSize); break;
    case Qt::Key_Home: StepTo(FMin); break;
    case Qt::Key_End: StepTo(FMax); break;
    default: break;
    }
}

void TVoUpDown::wheelEvent(QWheelEvent* Event)
{
    if (!isEnabled()) {
        // An ignored wheel event goes on to the parent.
        Event->ignore();
        return;
    }
    // A notch is 120; a fine-grained wheel steps once the notch is made up.
    FWheelDelta += Event->angleDelta().y();
    // What is left over stays for the next event: 300 gives two steps and keeps 60. A turn back
    // the other way uses that up first.
    while (FWheelDelta >= 120) {
        FWheelDelta -= 120;
        Step(updUp);
    }
    while (FWheelDelta <= -120) {
        FWheelDelta += 120;
        Step(updDown);
    }
    Event->accept();
}

void TVoUpDown::PaintArrow(QPainter& Canvas, TRect R, TUpDownDirection Direction)
{
    const bool Down = FPressed == Direction;
    Frame3D(Canvas, R, Down ? DarkenColor(FColor) : LightenColor(FColor),
            Down ? LightenColor(FColor) : DarkenColor(FColor), 1);
    FillRect(Canvas, R, FColor);
    // A triangle as wide as the face allows (odd, at most 7 pixels), its tip
    // one pixel nearer the other button when pressed.
    int Width = std::min(7, R.Width() - 2);
    // An odd width gives the tip a single middle pixel. A face 8 pixels wide allows 6, made 5,
    // which takes 3 rows.
    if (Width % 2 == 0)
        --Width;
    const int Rows = std::min((Width + 1) / 2, R.Height());
    // A face too narrow or too low for a triangle gets none.
    if (Rows <= 0)
        return;
    const QColor Ink = ToQColor(isEnabled() ? FontColor() : DarkenColor(FColor));
    const int Shift = Down ? 1 : 0;
    const int CenterX = R.Left + R.Width() / 2 + Shift;
    // Centres the rows in the face's height.
    const int Top = R.Top + (R.Height() - Rows) / 2 + Shift;
    for (int Row = 0; Row < Rows; ++Row) {
        // The tip row is one pixel wide, each next row two more.
        const int Half = Direction == updUp ? Row : Rows - 1 - Row;
        Canvas.fillRect(CenterX - Half, Top + Row, 2 * Half + 1, 1, Ink);
    }
}

void TVoUpDown::Paint(QPainter& Canvas)
{
    // With an odd height the lower button gets the extra row: 17 is split into 8 and 9.
    const int Middle = height() / 2;
    PaintArrow(Canvas, TRect{0, 0, width(), Middle}, updUp);
    PaintArrow(Canvas, TRect{0, Middle, width(), height()}, updDown);
}
