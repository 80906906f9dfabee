#pragma once

#include "controls/canvas.h"
#include "controls/customcontrol.h"

#include <cstdint>

// A container that paints itself: an outer and an inner bevel frame in its
// own light and shadow colours, a gap inside each, a flat face in its own
// colour and an optional caption. The background outside the face is erased
// with the palette's window colour, not with Color.
class TVoPanel : public TCustomControl {
    Q_OBJECT
    Q_PROPERTY(int Color READ Color WRITE setColor)
    Q_PROPERTY(int LightColor READ LightColor WRITE setLightColor)
    Q_PROPERTY(int ShadowColor READ ShadowColor WRITE setShadowColor)
    Q_PROPERTY(TBevelCut BevelInner READ BevelInner WRITE setBevelInner)
    Q_PROPERTY(TBevelCut BevelOuter READ BevelOuter WRITE setBevelOuter)
    Q_PROPERTY(int BevelWidth READ BevelWidth WRITE setBevelWidth)
    Q_PROPERTY(int BorderSpace READ BorderSpace WRITE setBorderSpace)
    Q_PROPERTY(QString Caption READ Caption WRITE setCaption)
    Q_PROPERTY(TAlignment Alignment READ Alignment WRITE setAlignment)

public:
    enum TBevelCut : std::uint8_t { bvNone, bvLowered, bvRaised, bvSpace };
    Q_ENUM(TBevelCut)
    enum TAlignment : std::uint8_t { taLeftJustify, taRightJustify, taCenter };
    Q_ENUM(TAlignment)

    explicit TVoPanel(QWidget* parent = nullptr);

    TColor Color() const { return FColor; }
    // Also derives LightColor and ShadowColor from the new colour.
    void setColor(TColor Value) { SetColorIndex(0, Value); }
    TColor LightColor() const { return FLightColor; }
    void setLightColor(TColor Value) { SetColorIndex(1, Value); }
    TColor ShadowColor() const { return FShadowColor; }
    void setShadowColor(TColor Value) { SetColorIndex(2, Value); }
    TBevelCut BevelInner() const { return FBevelInner; }
    void setBevelInner(TBevelCut Value) { SetBevel(0, Value); }
    TBevelCut BevelOuter() const { return FBevelOuter; }
    void setBevelOuter(TBevelCut Value) { SetBevel(1, Value); }
    int BevelWidth() const { return FBevelWidth; }
    void setBevelWidth(int Value);
    int BorderSpace() const { return FBorderSpace; }
    void setBorderSpace(int Value);
    QString Caption() const { return FCaption; }
    void setCaption(const QString& Value);
    TAlignment Alignment() const { return FAlignment; }
    void setAlignment(TAlignment Value);

    // The face rectangle of the last paint.
    TRect FaceRect() const { return FRect; }

protected:
    void Paint(QPainter& Canvas) override;

private:
    void SetColorIndex(int Index, TColor Value);
    void SetBevel(int Index, TBevelCut Value);
    // Stores a changed value and asks for a repaint; an equal one does nothing.
    template <class T>
    void Assign(T& Field, const T& Value)
    {
        if (Field == Value)
            return;
        Field = Value;
        update();
    }
    void DrawFrame(QPainter& Canvas, TBevelCut Cut);

    TColor FColor;
    TColor FLightColor;
    TColor FShadowColor;
    TBevelCut FBevelInner = bvNone;
    TBevelCut FBevelOuter = bvRaised;
    int FBevelWidth = 1;
    int FBorderSpace = 0;
    TRect FRect;
    QString FCaption;
    TAlignment FAlignment = taCenter;
};
