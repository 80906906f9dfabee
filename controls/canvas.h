#pragma once

#include "controls/colors.h"

#include <QRect>

#include <cstdint>

class QPainter;

// A rectangle as the drawing routines take it: right and bottom exclusive.
struct TRect {
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;

    int Width() const { return Right - Left; }
    int Height() const { return Bottom - Top; }
    QRect ToQRect() const { return QRect(Left, Top, Right - Left, Bottom - Top); }
    friend bool operator==(const TRect&, const TRect&) = default;
};

// Sums of stored sizes may leave the int range; they wrap, as on the system
// the forms come from, instead of being undefined.
inline int WrapInt(std::int64_t Value)
{
    return static_cast<int>(Value);
}

// Moves every side inward by Delta (outward when negative).
void ShrinkRect(TRect& R, int Delta);

// Fills R with Color; an empty or inverted R fills nothing.
void FillRect(QPainter& Canvas, const TRect& R, TColor Color);

// The dotted focus frame: every other pixel of R's outline inverted, in a
// checkerboard fixed to the device, so that drawing it twice removes it.
void DrawFocusRect(QPainter& Canvas, const TRect& R);
