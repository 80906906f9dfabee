#pragma once

#include "controls/canvas.h"
#include "controls/customcontrol.h"

#include <QTimer>

#include <cstdint>

enum TUpDownDirection : std::uint8_t { updNone, updUp, updDown };

// A pair of arrow buttons, one above the other, that step Position between
// Min and Max. Every step is first offered through OnChangingEx, which may
// refuse it. Painted in its own Color with a bevel in two shades of it and
// arrows in the font colour, so that it sits on a coloured panel. A held
// button repeats. It takes the focus from Tab and shows it with a
// dotted rectangle; then Up and Down step, Page Up and Page Down step by
// PageSize, Home and End go to Min and Max. The wheel steps over it.
class TVoUpDown : public TCustomControl {
    Q_OBJECT
    Q_PROPERTY(int Min READ Min WRITE setMin)
    Q_PROPERTY(int Max READ Max WRITE setMax)
    Q_PROPERTY(int Position READ Position WRITE setPosition)
    Q_PROPERTY(bool Wrap READ Wrap WRITE setWrap)
    Q_PROPERTY(int Color READ Color WRITE setColor)

public:
    explicit TVoUpDown(QWidget* parent = nullptr);

    // Min, Max and Position are 16-bit values, as the proposals carry them.
    int Min() const { return FMin; }
    void setMin(int Value);
    int Max() const { return FMax; }
    void setMax(int Value);
    int Position() const { return FPosition; }
    void setPosition(int Value);  // held to Min..Max; raises no event
    bool Wrap() const { return FWrap; }
    void setWrap(bool Value) { FWrap = Value; }
    TColor Color() const { return FColor; }
    void setColor(TColor Value);

    // The arrow being held down, for painting; updNone when none is.
    TUpDownDirection Pressed() const { return FPressed; }

    // One step as a press of that arrow makes it. Past an end without Wrap
    // the proposal is the end itself and its direction updNone: a proposal
    // never leaves Min..Max.
    void Step(TUpDownDirection Direction);
    // One proposal of Value, held to Min..Max, as a key or an assistive
    // tool makes it: nothing when it is the position already.
    void StepTo(int Value);

    static constexpr int PageSize = 10;

signals:
    // Before Position changes; clearing AllowChange keeps the old one.
    void OnChangingEx(bool& AllowChange, int16_t NewValue, TUpDownDirection Direction);

protected:
    void Paint(QPainter& Canvas) override;
    void MouseDown(Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y) override;
    void MouseUp(Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y) override;
    void KeyDown(int& Key, Qt::KeyboardModifiers Shift) override;
    bool WantsKey(int Key) const override;
    void wheelEvent(QWheelEvent* Event) override;

private:
    void Propose(int Proposal, TUpDownDirection Reported);
    void PaintArrow(QPainter& Canvas, TRect R, TUpDownDirection Direction);
    void SetPressed(TUpDownDirection Value);
    void Repeat();

    int FMin = 0;
    int FMax = 100;
    int FPosition = 0;
    bool FWrap = false;
    TColor FColor = clBtnFace;
    TUpDownDirection FPressed = updNone;
    QTimer FRepeat;
    int FWheelDelta = 0;  // eighths of a degree not yet turned into steps
};
