#pragma once

#include "controls/canvas.h"
#include "controls/customcontrol.h"

#include <QPixmap>

#include <cstdint>

// A push button that paints itself: a black outline, a face in its own
// colour, a bevel in two shades of it, an optional picture and the caption at
// one of nine places. Looks up, pressed (bevel inverted, caption 2 pixels
// right and down in a darker colour) or disabled (caption embossed). Clicks
// on a left release over it, on the release of Space or Enter while focused
// and on its accelerator character.
class TVoColorButton : public TCustomControl {
    Q_OBJECT
    Q_PROPERTY(TAlignment Alignment READ Alignment WRITE setAlignment)
    Q_PROPERTY(TButtonBevel BevelStyle READ BevelStyle WRITE setBevelStyle)
    Q_PROPERTY(int BevelSize READ BevelSize WRITE setBevelSize)
    Q_PROPERTY(bool BlackBorder READ BlackBorder WRITE setBlackBorder)
    Q_PROPERTY(int BlackSize READ BlackSize WRITE setBlackSize)
    Q_PROPERTY(QString Caption READ Caption WRITE setCaption)
    Q_PROPERTY(int Color READ Color WRITE setColor)
    Q_PROPERTY(QPixmap Picture READ Picture WRITE setPicture)
    Q_PROPERTY(int Spacing READ Spacing WRITE setSpacing)
    // A set of TButtonStyles: bit n for the member of ordinal n.
    Q_PROPERTY(int Style READ Style WRITE setStyle)
    Q_PROPERTY(bool TabStop READ TabStop WRITE setTabStop)

public:
    // Where the caption goes; the picture goes where the caption does not.
    enum TAlignment : std::uint8_t {
        alTopLeft, alTopCenter, alTopRight,
        alMiddleLeft, alMiddleCenter, alMiddleRight,
        alBottomLeft, alBottomCenter, alBottomRight
    };
    Q_ENUM(TAlignment)
    enum TButtonBevel : std::uint8_t { bbLowered, bbNone, bbRaised };
    Q_ENUM(TButtonBevel)
    enum TButtonStyles : std::uint8_t { bsAutoSize, bsCenter, bsStretch, bsShowFocus, bsShowKey };
    Q_ENUM(TButtonStyles)
    using TButtonStyle = std::uint8_t;
    enum TButtonDrawState : std::uint8_t { bdUp, bdDown, bdDisabled };
    Q_ENUM(TButtonDrawState)

    static constexpr TButtonStyle Bit(TButtonStyles S) { return TButtonStyle(1u << S); }

    explicit TVoColorButton(QWidget* parent = nullptr);

    // Every setter repaints at once; Spacing and Style only when they change.
    TAlignment Alignment() const { return FAlignment; }
    void setAlignment(TAlignment Value);
    TButtonBevel BevelStyle() const { return FBevelStyle; }
    void setBevelStyle(TButtonBevel Value);
    int BevelSize() const { return FBevelSize; }
    void setBevelSize(int Value);  // held at 1 or more
    bool BlackBorder() const { return FBlackBorder; }
    void setBlackBorder(bool Value);
    int BlackSize() const { return FBlackSize; }
    void setBlackSize(int Value);
    QString Caption() const { return FCaption; }
    void setCaption(const QString& Value);
    TColor Color() const { return FColor; }
    void setColor(TColor Value);
    QPixmap Picture() const { return FPicture; }
    void setPicture(const QPixmap& Value);
    int Spacing() const { return FSpacing; }
    void setSpacing(int Value);  // held at 0 or more
    TButtonStyle Style() const { return FStyle; }
    void setStyle(TButtonStyle Value);
    bool TabStop() const { return focusPolicy() != Qt::NoFocus; }
    void setTabStop(bool Value);

    TButtonDrawState DrawState() const { return FDrawState; }

    void Loaded() override;
    bool DialogChar(QChar Char) override;

protected:
    void Paint(QPainter& Canvas) override;
    void MouseDown(Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y) override;
    void MouseUp(Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y) override;
    void KeyDown(int& Key, Qt::KeyboardModifiers Shift) override;
    void KeyUp(int& Key, Qt::KeyboardModifiers Shift) override;
    void DoEnter() override;
    void DoExit() override;
    void EnabledChanged() override;
    void FontChanged() override;
    bool WantsKey(int Key) const override;

private:
    void PaintCaption(QPainter& Canvas, int Offset);
    void SetDrawState(TButtonDrawState Value);

    TAlignment FAlignment = alMiddleCenter;
    TButtonBevel FBevelStyle = bbRaised;
    int FBevelSize = 2;
    TColor FColor = 50298880;
    QPixmap FPicture;
    int FSpacing = 2;
    TButtonStyle FStyle = Bit(bsCenter) | Bit(bsShowKey);
    bool FBlackBorder = true;
    int FBlackSize = 1;
    bool FFocused = false;
    TButtonDrawState FDrawState = bdUp;
    QString FCaption;
};

// Deletes the first '&' of S and returns its position counted from 1, or 0
// when S holds none.
int DeleteFirstAmpersand(QString& S);
