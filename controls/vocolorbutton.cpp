/*
 * Paints a push button by hand and lets it be dragged onto others of its kind. Mouse, key and
 * focus events change a small stored state, from which Paint builds the picture back to front,
 * caption last. A drag waits in FDragPending until the mouse has moved far enough, then runs
 * inside Qt's drag loop in BeginDrag. The target asks its OnDragOver handler through AcceptsDrag,
 * keeps the answer for dropEvent and writes itself into the TControlDragData, where the source's
 * EndDrag finds it.
 */
#include "controls/vocolorbutton.h"

#include "controls/accel.h"
#include "controls/drawtext.h"
#include "controls/frame3d.h"

#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QLoggingCategory>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

#include <utility>

Q_LOGGING_CATEGORY(lcColorButton, "sentrel.controls.colorbutton", QtWarningMsg)

int DeleteFirstAmpersand(QString& S)
{
    // "Save &As" has its mark at index 5: S becomes "Save As" and the result is 6. Of a doubled
    // "&&" one is left.
    const qsizetype P = S.indexOf(u'&');
    if (P < 0)
        return 0;
    S.remove(P, 1);
    return int(P + 1);
}

TVoColorButton::TVoColorButton(QWidget* parent) : TCustomControl(parent)
{
    // A font of its own, complete, so nothing of the parent's shows through;
    // 8 points, rounded to whole pixels as the forms' fonts are.
    QFont F(QStringLiteral("Arial"));
    // At 96 dots per inch 8 points are 10.67 pixels, rounded to 11.
    F.setPixelSize(qRound(8 * logicalDpiY() / 72.0));
    F.setWeight(QFont::Normal);
    F.setStyle(QFont::StyleNormal);
    F.setUnderline(false);
    F.setStrikeOut(false);
    setFont(F);
    setFontColor(clWhite);
    resize(90, 25);
    setTabStop(true);
    // Every button can be a target; without an OnDragOver handler it
    // refuses the drop.
    setAcceptDrops(true);
}

TControlDragData::TControlDragData(QObject* Source) : FSource(Source)
{
    // The object name is for tools that show the drag; the source itself is
    // the pointer above.
    setData(Format, Source ? Source->objectName().toUtf8() : QByteArray());
}

// Const, with mutable fields behind it, because a drop event hands out its data only as a const
// pointer.
void TControlDragData::SetDropped(QObject* Target, QPoint Point) const
{
    FTarget = Target;
    FDropPoint = Point;
}

QMimeData* TVoColorButton::MakeDragData()
{
    return new TControlDragData(this);
}

// Works in two steps: a call that is not immediate only notes the start point, and mouseMoveEvent
// calls again with true once the mouse has gone far enough. The second call blocks in exec until
// the drag is over.
void TVoColorButton::BeginDrag(bool Immediate)
{
    if (!Immediate) {
        FDragPending = true;
        FDragStart = mapFromGlobal(QCursor::pos());
        return;
    }
    FDragPending = false;
    // The button pressed by the mouse that started the drag comes up.
    if (Enabled())
        SetDrawState(bdUp);
    // exec runs an event loop, in which a handler may delete this button or the drag object; both
    // are watched by a QPointer and tested before further use.
    QPointer<TVoColorButton> Self(this);
    auto* Data = static_cast<TControlDragData*>(MakeDragData());
    QPointer<QDrag> Drag = new QDrag(this);
    Drag->setMimeData(Data);
    // Grabbed after the state was set back, so the dragged image of an enabled button shows it up,
    // not pressed.
    Drag->setPixmap(grab());
    Drag->setHotSpot(FDragStart);
    qCDebug(lcColorButton) << objectName() << "drag starts";
    Drag->exec(Qt::MoveAction);
    if (!Self)
        return;
    // The drag object owns Data, so the result is read before that object is let go.
    EndDrag(Data);
    if (Drag)
        Drag->deleteLater();
}

// Target is set only if a drop was taken, and reads as null again if that object has since been
// deleted. Both cases, and data of another type, report no target and the point 0, 0.
void TVoColorButton::EndDrag(const QMimeData* Data)
{
    const auto* Control = qobject_cast<const TControlDragData*>(Data);
    QObject* Target = Control ? Control->Target() : nullptr;
    const QPoint At = Target ? Control->DropPoint() : QPoint();
    qCDebug(lcColorButton) << objectName() << "drag ends on" << Target;
    emit OnEndDrag(Target, At.x(), At.y());
}

// Used for enter and move alike. It first forgets the previous answer and source, so data that is
// not a control's, or whose control is gone, leaves both cleared. The source is kept for
// dragLeaveEvent, the answer for dropEvent.
bool TVoColorButton::AcceptsDrag(QDragMoveEvent* Event, TDragState State)
{
    const auto* Control = qobject_cast<const TControlDragData*>(Event->mimeData());
    FDragAccepted = false;
    FDragOverSource = nullptr;
    if (!Control || !Control->Source())
        return false;
    FDragOverSource = Control->Source();
    // Refused unless a handler welcomes it.
    bool Accept = isSignalConnected(QMetaMethod::fromSignal(&TVoColorButton::OnDragOver));
    if (Accept) {
        const QPoint P = Event->position().toPoint();
        // Accept goes in as true and comes back by reference, so a handler that leaves it alone
        // welcomes the drop. It has to be connected directly for its answer to be read here.
        emit OnDragOver(Control->Source(), P.x(), P.y(), State, Accept);
    }
    FDragAccepted = Accept;
    return Accept;
}

void TVoColorButton::dragEnterEvent(QDragEnterEvent* Event)
{
    // Must come before the test below: it sets FDragOverSource, which stays null when no live
    // control is being dragged.
    const bool Accept = AcceptsDrag(Event, dsDragEnter);
    // Qt sends the moves only to a target that took the enter, and the
    // handler may welcome the drop at another point: with a handler the
    // enter is taken, and a refusal said by the action.
    if (!FDragOverSource || !isSignalConnected(QMetaMethod::fromSignal(&TVoColorButton::OnDragOver))) {
        Event->ignore();
        return;
    }
    Event->setDropAction(Accept ? Qt::MoveAction : Qt::IgnoreAction);
    Event->accept();
}

void TVoColorButton::dragMoveEvent(QDragMoveEvent* Event)
{
    if (AcceptsDrag(Event, dsDragMove)) {
        Event->setDropAction(Qt::MoveAction);
        Event->accept();
    } else {
        Event->setDropAction(Qt::IgnoreAction);
        Event->ignore();
    }
}

void TVoColorButton::dragLeaveEvent(QDragLeaveEvent* Event)
{
    // Qt's leave carries neither data nor point: the source is the one that
    // came in, the point where the cursor is now.
    QPointer<QObject> Source = FDragOverSource;
    // Cleared before the handler runs, hence the local copy; the handler already finds the button
    // with no drag over it.
    FDragOverSource = nullptr;
    FDragAccepted = false;
    if (Source) {
        // The signal needs the argument, but the answer is not used: the drag has left.
        bool Accept = false;
        const QPoint P = mapFromGlobal(QCursor::pos());
        emit OnDragOver(Source, P.x(), P.y(), dsDragLeave, Accept);
    }
    Event->accept();
}

void TVoColorButton::dropEvent(QDropEvent* Event)
{
    FDragOverSource = nullptr;
    const auto* Control = qobject_cast<const TControlDragData*>(Event->mimeData());
    // Only where the handler last welcomed it.
    const bool Accepted = std::exchange(FDragAccepted, false);
    if (!Control || !Control->Source() || !Accepted) {
        Event->ignore();
        return;
    }
    const QPoint P = Event->position().toPoint();
    // Noted in the shared data, from which the source's EndDrag takes target and point after exec
    // returns.
    Control->SetDropped(this, P);
    Event->setDropAction(Qt::MoveAction);
    Event->accept();
    emit OnDragDrop(Control->Source(), P.x(), P.y());
}

void TVoColorButton::mouseMoveEvent(QMouseEvent* Event)
{
    TCustomControl::mouseMoveEvent(Event);
    if (!FDragPending || !(Event->buttons() & Qt::LeftButton))
        return;
    // The distance is the sum of both axes: with a start distance of 10, moving 6 right and 4 down
    // is enough. BeginDrag clears FDragPending, so later moves do not start a second drag.
    if ((Event->position().toPoint() - FDragStart).manhattanLength() >= QApplication::startDragDistance())
        BeginDrag(true);
}

void TVoColorButton::setAlignment(TAlignment Value)
{
    FAlignment = Value;
    repaint();
}

void TVoColorButton::setBevelStyle(TButtonBevel Value)
{
    FBevelStyle = Value;
    repaint();
}

void TVoColorButton::setBevelSize(int Value)
{
    FBevelSize = Value < 1 ? 1 : Value;
    repaint();
}

void TVoColorButton::setBlackBorder(bool Value)
{
    FBlackBorder = Value;
    repaint();
}

void TVoColorButton::setBlackSize(int Value)
{
    FBlackSize = Value;
    repaint();
}

void TVoColorButton::setCaption(const QString& Value)
{
    if (FCaption == Value)
        return;
    FCaption = Value;
    repaint();
}

void TVoColorButton::setColor(TColor Value)
{
    FColor = Value;
    repaint();
}

void TVoColorButton::setPicture(const QPixmap& Value)
{
    // Handing the button its own picture back is no change.
    if (Value.cacheKey() == FPicture.cacheKey())
        return;
    FPicture = Value;
    repaint();
}

void TVoColorButton::setSpacing(int Value)
{
    if (Value < 0)
        Value = 0;
    if (FSpacing == Value)
        return;
    FSpacing = Value;
    repaint();
}

void TVoColorButton::setStyle(TButtonStyle Value)
{
    if (FStyle == Value)
        return;
    FStyle = Value;
    repaint();
}

void TVoColorButton::setTabStop(bool Value)
{
    // TabFocus leaves out the mouse: Tab reaches the button, but a click on it does not take the
    // focus from another control.
    setFocusPolicy(Value ? Qt::TabFocus : Qt::NoFocus);
}

void TVoColorButton::SetDrawState(TButtonDrawState Value)
{
    FDrawState = Value;
    repaint();
}

void TVoColorButton::Loaded()
{
    TCustomControl::Loaded();
    // Only sets the state, without a repaint of its own.
    FDrawState = Enabled() ? bdUp : bdDisabled;
}

bool TVoColorButton::DialogChar(QChar Char)
{
    // A character that is not the caption's accelerator, or a disabled button, leaves the decision
    // to the base class.
    if (!IsAccel(Char, FCaption) || !Enabled())
        return TCustomControl::DialogChar(Char);
    Click();
    return true;
}

void TVoColorButton::MouseDown(Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y)
{
    TCustomControl::MouseDown(Button, Shift, X, Y);
    // Any mouse button shows the button pressed; only the left one can start a drag.
    if (Enabled())
        SetDrawState(bdDown);
    if (Button == Qt::LeftButton && FDragMode == dmAutomatic && Enabled()) {
        BeginDrag(false);
        // BeginDrag took the cursor's present position; the point of the press replaces it, as the
        // distance is to be measured from there.
        FDragStart = QPoint(X, Y);
    }
}

void TVoColorButton::MouseUp(Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y)
{
    // Cleared before the base class handles the release, so a handler called from there no longer
    // finds Dragging() true.
    if (Button == Qt::LeftButton)
        FDragPending = false;
    TCustomControl::MouseUp(Button, Shift, X, Y);
    if (Enabled())
        SetDrawState(bdUp);
}

void TVoColorButton::KeyDown(int& Key, Qt::KeyboardModifiers Shift)
{
    TCustomControl::KeyDown(Key, Shift);
    // Key is a reference the base class can change, so it is tested after that call.
    if (Key == VK_SPACE && Enabled())
        SetDrawState(bdDown);
}

void TVoColorButton::KeyUp(int& Key, Qt::KeyboardModifiers Shift)
{
    TCustomControl::KeyUp(Key, Shift);
    QPointer<TVoColorButton> Self(this);
    if (Key == VK_SPACE && Enabled()) {
        // Set without a repaint: the button stays drawn pressed while Click runs, unless something
        // else repaints it, and comes up afterwards. Click may delete the button, so Self is
        // tested before the repaint.
        FDrawState = bdUp;
        Click();
        if (!Self)
            return;
        repaint();
    }
    // Enter clicks on its release and is never drawn pressed.
    if (Key == VK_RETURN && FDrawState != bdDisabled)
        Click();
}

bool TVoColorButton::WantsKey(int Key) const
{
    return Key == VK_SPACE || Key == VK_RETURN;
}

void TVoColorButton::DoEnter()
{
    // Set before the repaint, as Paint reads it to decide on the focus rectangle.
    FFocused = true;
    repaint();
    TCustomControl::DoEnter();
}

void TVoColorButton::DoExit()
{
    FFocused = false;
    repaint();
    TCustomControl::DoExit();
}

void TVoColorButton::EnabledChanged()
{
    SetDrawState(Enabled() ? bdUp : bdDisabled);
}

void TVoColorButton::FontChanged()
{
    repaint();
}

void TVoColorButton::Paint(QPainter& Canvas)
{
    // While Designing() holds, a disabled button is drawn in its normal look. The lines below
    // bring FDrawState in line with that, whatever it was before.
    const bool ShowDisabled = !Enabled() && !Designing();
    if (ShowDisabled)
        FDrawState = bdDisabled;
    else if (FDrawState == bdDisabled)
        FDrawState = bdUp;

    if ((FStyle & Bit(bsAutoSize)) && !FPicture.isNull()) {
        // With the defaults this is 2 * 2 - 1 = 3, so a 32 by 32 picture makes the button 35 by
        // 35. The sum is made in 64 bits so that large sizes do not overflow an int on the way.
        const std::int64_t Grow = 2 * std::int64_t(FBevelSize) - FBlackSize;
        resize(WrapInt(FPicture.width() + Grow), WrapInt(FPicture.height() + Grow));
    }
    // Read after the resize above, so that everything below is laid out in the new size.
    const int W = width();
    const int H = height();
    TRect R{0, 0, W, H};
    Canvas.setFont(font());

    if (FBlackBorder) {
        FillRect(Canvas, R, clBlack);
        R = TRect{FBlackSize, FBlackSize, W - FBlackSize, H - FBlackSize};
    }
    FillRect(Canvas, R, FColor);

    if (FBevelStyle != bbNone) {
        // Pressing inverts the bevel: a raised one sinks, a lowered one rises. Disabled counts as
        // not pressed.
        const bool Sunken = (FDrawState == bdDown) != (FBevelStyle == bbLowered);
        const TColor Light = LightenColor(FColor);
        const TColor Dark = DarkenColor(FColor);
        Frame3D(Canvas, R, Sunken ? Dark : Light, Sunken ? Light : Dark, FBevelSize);
    }

    if (FFocused && (FStyle & Bit(bsShowFocus)) && Enabled()) {
        TRect Focus = R;
        ShrinkRect(Focus, FSpacing - 1);
        DrawFocusRect(Canvas, Focus);
    }

    if (!FPicture.isNull()) {
        const int M = WrapInt(std::int64_t(FBevelSize) + FSpacing);
        const int PW = FPicture.width();
        const int PH = FPicture.height();
        const int CenterX = (W - PW) / 2;
        const int CenterY = (H - PH) / 2;
        QRect P;
        // Stretch goes before centre, and centre before Alignment; as bsCenter is on by default,
        // Alignment moves the picture only once that bit is cleared. QRect's second corner is
        // inclusive, hence the - 1: with M = 4, a 90 by 25 button gives a picture of 82 by 17.
        if (FStyle & Bit(bsStretch))
            P = QRect(QPoint(M, M), QPoint(W - M - 1, H - M - 1));
        else if (FStyle & Bit(bsCenter))
            P = QRect(CenterX, CenterY, PW, PH);
        else switch (FAlignment) {
            // The picture goes opposite the caption. For a caption at the middle left, a 20 pixel
            // wide picture on a 90 pixel button starts at 90 - 4 - 20 = 66.
            case alTopLeft: case alTopCenter: case alTopRight: P = QRect(CenterX, H - M - PH, PW, PH); break;
            case alMiddleLeft: P = QRect(W - M - PW, CenterY, PW, PH); break;
            case alMiddleRight: P = QRect(M, CenterY, PW, PH); break;
            case alBottomLeft: case alBottomCenter: case alBottomRight: P = QRect(CenterX, M, PW, PH); break;
            default: P = QRect(CenterX, CenterY, PW, PH); break;
            }
        Canvas.drawPixmap(P, FPicture);
    }

    if (FCaption.isEmpty())
        return;
    if (ShowDisabled) {
        // Embossed: a light copy 1 pixel right of and below a dark one.
        Canvas.setPen(ToQColor(LightenColor(FColor)));
        // The light copy is painted first, so that the dark one covers it where they overlap.
        PaintCaption(Canvas, 1);
        Canvas.setPen(ToQColor(DarkenColor(FColor)));
        PaintCaption(Canvas, 0);
    } else if (FDrawState == bdDown) {
        Canvas.setPen(ToQColor(DarkenColor(FontColor())));
        PaintCaption(Canvas, 2);
    } else {
        Canvas.setPen(ToQColor(FontColor()));
        PaintCaption(Canvas, 0);
    }
}

// Measures the caption, places that box by Alignment, then draws into it. Offset moves the box
// right and down alike.
void TVoColorButton::PaintCaption(QPainter& Canvas, int Offset)
{
    const std::int64_t W = width();
    const std::int64_t H = height();
    const std::int64_t M = std::int64_t(FBevelSize) + FSpacing;
    QString S = FCaption;
    DeleteFirstAmpersand(S);

    TRect R{0, 0, int(W), int(H)};
    // DT_CALCRECT draws nothing: it changes R to the size the text needs when wrapped at the
    // button's width.
    DrawText(Canvas, S, R, DT_CALCRECT | DT_WORDBREAK | DT_CENTER);
    const std::int64_t TW = R.Width();
    const std::int64_t TH = R.Height();

    // The members of TAlignment run row by row, three to a row: alMiddleRight is 5, so column 2
    // and row 1. Reordering the enum would break this.
    const int Column = FAlignment % 3;
    const int Row = FAlignment / 3;
    // With W = 90, M = 4 and TW = 40, the left edge is 4, 25 or 46.
    const std::int64_t X = Column == 0   ? M
                           : Column == 1 ? M + (W - 2 * M - TW) / 2
                                         : W - M - TW;
    const std::int64_t Y = Row == 0   ? M
                           : Row == 1 ? M + (H - 2 * M - TH) / 2
                                      : H - M - TH;
    static constexpr unsigned Flags[] = {DT_LEFT, DT_CENTER, DT_RIGHT};
    TRect Text{WrapInt(X + Offset), WrapInt(Y + Offset), 0, 0};
    Text.Right = WrapInt(std::int64_t(Text.Left) + TW);
    Text.Bottom = WrapInt(std::int64_t(Text.Top) + TH);
    // The box already stands in its place; the flag lines up the lines of a wrapped caption within
    // it.
    DrawText(Canvas, S, Text, DT_WORDBREAK | Flags[Column]);
}
