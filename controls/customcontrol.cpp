/*
 * Carries Qt's events to the virtual hooks, and the hooks here raise the matching signals, so an
 * override that skips its base version keeps the signal from going out. Painting runs through
 * paintEvent, which draws the face with Paint and then the focus mark. FClickPending ties a left
 * press to its release and decides whether Click runs. Hooks and signal handlers run synchronously
 * inside the event handlers, so state must be settled before they are called.
 */
#include "controls/customcontrol.h"

#include "controls/accel.h"
#include "controls/accessible.h"
#include "controls/canvas.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

namespace {

// Qt numbers Return, Escape, Tab and Backspace far above the VK_ values, so these are mapped by
// hand. Space (32), digits and capital letters have the same number in both and pass through;
// other keys, such as the arrows, keep Qt's code.
int VirtualKey(const QKeyEvent* Event)
{
    switch (Event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return VK_RETURN;
    case Qt::Key_Escape: return VK_ESCAPE;
    case Qt::Key_Tab: return VK_TAB;
    case Qt::Key_Backspace: return VK_BACK;
    default: return Event->key();
    }
}

// Rounds to the nearest pixel: an x of 9.6 becomes 10, which is already outside a control 10
// pixels wide.
QPoint Pos(const QMouseEvent* Event)
{
    return Event->position().toPoint();
}

}  // namespace

TCustomControl::TCustomControl(QWidget* parent) : QWidget(parent)
{
    // Without tracking, Qt reports moves only while a button is held, and OnMouseMove would miss
    // plain hovering.
    setMouseTracking(true);
    InstallDialogCharDispatch();
    InstallControlsAccessibility();
}

TColor TCustomControl::FontColor() const
{
    return FromQColor(palette().color(QPalette::Active, QPalette::WindowText));
}

// A system colour is resolved to RGB here, so FontColor() gives back that RGB and not the index
// that was set.
void TCustomControl::setFontColor(TColor Value)
{
    QPalette P = palette();
    P.setColor(QPalette::WindowText, ToQColor(Value));
    setPalette(P);
}

void TCustomControl::SetDesigning(bool On)
{
    if (FDesigning == On)
        return;
    FDesigning = On;
    update();
}

void TCustomControl::Click()
{
    emit OnClick();
}

bool TCustomControl::DialogChar(QChar)
{
    return false;
}

void TCustomControl::DblClick()
{
    emit OnDblClick();
}

void TCustomControl::MouseDown(Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y)
{
    emit OnMouseDown(Button, Shift, X, Y);
}

void TCustomControl::MouseUp(Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y)
{
    emit OnMouseUp(Button, Shift, X, Y);
}

void TCustomControl::KeyDown(int& Key, Qt::KeyboardModifiers Shift)
{
    emit OnKeyDown(Key, Shift);
}

void TCustomControl::KeyUp(int& Key, Qt::KeyboardModifiers Shift)
{
    emit OnKeyUp(Key, Shift);
}

void TCustomControl::DoEnter()
{
    emit OnEnter();
}

void TCustomControl::DoExit()
{
    emit OnExit();
}

bool TCustomControl::WantsKey(int) const
{
    return false;
}

void TCustomControl::PaintFocusMark(QPainter& Canvas)
{
    TRect R{0, 0, width(), height()};
    ShrinkRect(R, 1);
    DrawFocusRect(Canvas, R);
}

bool TCustomControl::event(QEvent* Event)
{
    // The base class handles the polish before Loaded runs. If a form has already called Loaded
    // itself, this is a further call, so overrides must bear being run twice.
    const bool Result = QWidget::event(Event);
    if (Event->type() == QEvent::Polish)
        Loaded();
    return Result;
}

void TCustomControl::paintEvent(QPaintEvent*)
{
    QPainter Canvas(this);
    Canvas.setRenderHint(QPainter::Antialiasing, false);
    Canvas.setRenderHint(QPainter::TextAntialiasing, false);
    Paint(Canvas);
    if (hasFocus())
        PaintFocusMark(Canvas);
}

void TCustomControl::changeEvent(QEvent* Event)
{
    QWidget::changeEvent(Event);
    switch (Event->type()) {
    case QEvent::EnabledChange: EnabledChanged(); break;
    case QEvent::FontChange:
    // The font's colour lives in the palette, so a palette change counts as a font change too.
    case QEvent::PaletteChange: FontChanged(); break;
    default: break;
    }
}

void TCustomControl::mousePressEvent(QMouseEvent* Event)
{
    if (Event->button() == Qt::LeftButton)
        FClickPending = true;
    MouseDown(Event->button(), Event->modifiers(), Pos(Event).x(), Pos(Event).y());
}

void TCustomControl::mouseDoubleClickEvent(QMouseEvent* Event)
{
    // The second press of a double click runs OnDblClick, and its release
    // does not click again.
    if (Event->button() == Qt::LeftButton) {
        FClickPending = false;
        // A handler of OnDblClick may delete the control; the guard then stops before any member
        // is touched.
        QPointer<TCustomControl> Self(this);
        DblClick();
        if (!Self)
            return;
    }
    MouseDown(Event->button(), Event->modifiers(), Pos(Event).x(), Pos(Event).y());
}

void TCustomControl::mouseReleaseEvent(QMouseEvent* Event)
{
    const bool Left = Event->button() == Qt::LeftButton;
    const bool Clicked = Left && FClickPending && rect().contains(Pos(Event));
    // Cleared only after Clicked was worked out, and before Click, whose handler may run an event
    // loop of its own.
    if (Left)
        FClickPending = false;
    if (Clicked) {
        QPointer<TCustomControl> Self(this);
        Click();
        if (!Self)
            return;
    }
    // Runs after Click, and also when the release lies outside and no click was made.
    MouseUp(Event->button(), Event->modifiers(), Pos(Event).x(), Pos(Event).y());
}

void TCustomControl::mouseMoveEvent(QMouseEvent* Event)
{
    emit OnMouseMove(Event->modifiers(), Pos(Event).x(), Pos(Event).y());
}

void TCustomControl::keyPressEvent(QKeyEvent* Event)
{
    int Key = VirtualKey(Event);
    // Asked before KeyDown, whose handlers may change Key or set it to 0; whether the event goes
    // on to the parent depends on the key really pressed.
    const bool Wanted = WantsKey(Key);
    KeyDown(Key, Event->modifiers());
    if (!Event->text().isEmpty()) {
        QChar Char = Event->text().front();
        emit OnKeyPress(Char);
    }
    Event->setAccepted(Wanted);
}

void TCustomControl::keyReleaseEvent(QKeyEvent* Event)
{
    // A held key repeats its press only; one release ends it.
    if (Event->isAutoRepeat()) {
        Event->ignore();
        return;
    }
    int Key = VirtualKey(Event);
    const bool Wanted = WantsKey(Key);
    KeyUp(Key, Event->modifiers());
    Event->setAccepted(Wanted);
}

void TCustomControl::focusInEvent(QFocusEvent* Event)
{
    QWidget::focusInEvent(Event);
    update();  // the focus mark
    DoEnter();
}

void TCustomControl::focusOutEvent(QFocusEvent* Event)
{
    QWidget::focusOutEvent(Event);
    update();
    DoExit();
}
