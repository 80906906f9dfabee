/*
 * Shrinks, fills and outlines rectangles for painting; shrinking adds in 64 bits before wrapping,
 * so the sum itself cannot overflow.
 */
#include "controls/canvas.h"

#include <QPainter>

void ShrinkRect(TRect& R, int Delta)
{
    R.Left = WrapInt(std::int64_t(R.Left) + Delta);
    R.Top = WrapInt(std::int64_t(R.Top) + Delta);
    R.Right = WrapInt(std::int64_t(R.Right) - Delta);
    R.Bottom = WrapInt(std::int64_t(R.Bottom) - Delta);
}

void FillRect(QPainter& Canvas, const TRect& R, TColor Color)
{
    if (R.Right <= R.Left || R.Bottom <= R.Top)
        return;
    Canvas.fillRect(R.ToQRect(), ToQColor(Color));
}

void DrawFocusRect(QPainter& Canvas, const TRect& R)
{
    if (R.Right <= R.Left || R.Bottom <= R.Top)
        return;
    Canvas.save();
    Canvas.setRenderHint(QPainter::Antialiasing, false);
    Canvas.setCompositionMode(QPainter::RasterOp_NotDestination);
    Canvas.setPen(Qt::NoPen);
    auto Dot = [&Canvas](int X, int Y) {
        // An even X + Y picks the pixel; the raster operation inverts what is there, whatever the
        // fill colour.
        if (((X + Y) & 1) == 0)
            Canvas.fillRect(X, Y, 1, 1, Qt::white);
    };
    const int Right = R.Right - 1;
    const int Bottom = R.Bottom - 1;
    for (int X = R.Left; X <= Right; ++X) {
        Dot(X, R.Top);
        // In a frame one pixel high both rows coincide, and a second inversion would erase the
        // first.
        if (Bottom != R.Top)
            Dot(X, Bottom);
    }
    // The rows above already hold the corners: for 0, 0, 4, 3 only Y = 1 remains.
    for (int Y = R.Top + 1; Y < Bottom; ++Y) {
        Dot(R.Left, Y);
        if (Right != R.Left)
            Dot(Right, Y);
    }
    Canvas.restore();
}
