#pragma once

#include "controls/canvas.h"

class QPainter;

// Draws Width rings inside R, TopColor on the left column and top row,
// BottomColor on the right column and bottom row (the top-right and
// bottom-left corners included), and shrinks R by Width on every side.
void Frame3D(QPainter& Canvas, TRect& R, TColor TopColor, TColor BottomColor, int Width);
