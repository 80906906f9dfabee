#include "controls/frame3d.h"

#include <QPainter>

namespace {

// One polyline segment of a horizontal or vertical line, its end point left
// out, in whichever direction it runs.
void Segment(QPainter& Canvas, const QColor& Color, int X0, int Y0, int X1, int Y1)
{
    if (X0 == X1) {
        if (Y1 > Y0)
            Canvas.fillRect(X0, Y0, 1, Y1 - Y0, Color);
        else if (Y1 < Y0)
            Canvas.fillRect(X0, Y1 + 1, 1, Y0 - Y1, Color);
    } else {
        if (X1 > X0)
            Canvas.fillRect(X0, Y0, X1 - X0, 1, Color);
        else
            Canvas.fillRect(X1 + 1, Y0, X0 - X1, 1, Color);
    }
}

}  // namespace

void Frame3D(QPainter& Canvas, TRect& R, TColor TopColor, TColor BottomColor, int Width)
{
    const QColor Top = ToQColor(TopColor);
    const QColor Bottom = ToQColor(BottomColor);
    const int DeviceWidth = Canvas.device() ? Canvas.device()->width() : 0;
    const int DeviceHeight = Canvas.device() ? Canvas.device()->height() : 0;
    R.Right -= 1;
    R.Bottom -= 1;
    for (int Ring = 0; Ring < Width; ++Ring) {
        // Rings move outward once R has turned inside out; when one lies
        // wholly off the device so do all later ones, and only R's shrinking
        // is left to do.
        if (R.Left >= DeviceWidth && R.Right < 0 && R.Top >= DeviceHeight && R.Bottom < 0) {
            ShrinkRect(R, Width - Ring);
            break;
        }
        Segment(Canvas, Top, R.Left, R.Bottom, R.Left, R.Top);
        Segment(Canvas, Top, R.Left, R.Top, R.Right, R.Top);
        Segment(Canvas, Bottom, R.Right, R.Top, R.Right, R.Bottom);
        Segment(Canvas, Bottom, R.Right, R.Bottom, R.Left - 1, R.Bottom);
        ShrinkRect(R, 1);
    }
    R.Right += 1;
    R.Bottom += 1;
}
