/*
 * Paints a panel from the outside in, with FRect as the rectangle that is still free: each frame
 * and gap takes its share, and what is left is the face. FRect outlives the paint because
 * FaceRect() reports it. Setters store a value and ask for a repaint only when it differs.
 */
#include "controls/vopanel.h"

#include "controls/drawtext.h"
#include "controls/frame3d.h"

#include <QPainter>

TVoPanel::TVoPanel(QWidget* parent) : TCustomControl(parent)
{
    resize(185, 41);
    setAutoFillBackground(true);
    // The base panel's own one-pixel frame still places laid-out children.
    setContentsMargins(1, 1, 1, 1);
    FColor = 13558760;
    FLightColor = LightenColor(FColor);
    FShadowColor = DarkenColor(FColor);
}

void TVoPanel::SetColorIndex(int Index, TColor Value)
{
    // A new base colour overwrites both shades, so shades of one's own must be set after it.
    // Setting the same base colour again returns early and keeps them.
    TColor& Field = Index == 0 ? FColor : Index == 1 ? FLightColor : FShadowColor;
    if (Field == Value)
        return;
    Field = Value;
    if (Index == 0) {
        FLightColor = LightenColor(Value);
        FShadowColor = DarkenColor(Value);
    }
    update();
}

void TVoPanel::SetBevel(int Index, TBevelCut Value)
{
    Assign(Index == 0 ? FBevelInner : FBevelOuter, Value);
}

void TVoPanel::setBevelWidth(int Value)
{
    Assign(FBevelWidth, Value);
}

void TVoPanel::setBorderSpace(int Value)
{
    Assign(FBorderSpace, Value);
}

void TVoPanel::setCaption(const QString& Value)
{
    Assign(FCaption, Value);
}

void TVoPanel::setAlignment(TAlignment Value)
{
    Assign(FAlignment, Value);
}

void TVoPanel::DrawFrame(QPainter& Canvas, TBevelCut Cut)
{
    // bvSpace, like bvNone, draws nothing and leaves FRect as it is.
    if (Cut == bvLowered)
        Frame3D(Canvas, FRect, FShadowColor, FLightColor, FBevelWidth);
    else if (Cut == bvRaised)
        Frame3D(Canvas, FRect, FLightColor, FShadowColor, FBevelWidth);
}

void TVoPanel::Paint(QPainter& Canvas)
{
    FRect = TRect{0, 0, width(), height()};
    DrawFrame(Canvas, FBevelOuter);
    // The gap is taken twice, even with no inner bevel. At 185 x 41 with a one-pixel outer frame
    // and BorderSpace 3, the face runs from (7, 7) to (178, 34).
    ShrinkRect(FRect, FBorderSpace);
    DrawFrame(Canvas, FBevelInner);
    ShrinkRect(FRect, FBorderSpace);
    FillRect(Canvas, FRect, FColor);
    if (FCaption.isEmpty())
        return;
    // The text drawn ends at the first zero character, as a C string would.
    const QString Text = FCaption.left(FCaption.indexOf(QChar(0)));
    const unsigned Align = FAlignment == taLeftJustify    ? DT_LEFT
                           : FAlignment == taRightJustify ? DT_RIGHT
                                                          : DT_CENTER;
    // The font is used at its own size: re-expressing it by its cell height
    // would not change it.
    Canvas.setFont(font());
    Canvas.setPen(ToQColor(FontColor()));
    // A copy, so that nothing DrawText does to its rectangle reaches FRect.
    TRect R = FRect;
    DrawText(Canvas, Text, R, DT_EXPANDTABS | DT_VCENTER | Align);
}
