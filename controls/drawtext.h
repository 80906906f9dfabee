#pragma once

#include "controls/canvas.h"

#include <QString>

class QPainter;

// The text routine's flags that the painted controls use, with their values.
enum : unsigned {
    DT_LEFT = 0x0,
    DT_CENTER = 0x1,
    DT_RIGHT = 0x2,
    DT_VCENTER = 0x4,  // acts only on a single line, which no caller asks for
    DT_WORDBREAK = 0x10,
    DT_EXPANDTABS = 0x40,
    DT_CALCRECT = 0x400,
    DT_NOPREFIX = 0x800,
};

// Draws Text into R with the painter's font and pen; the painter's
// background is left alone. Every line break starts a line, DT_WORDBREAK
// also breaks at spaces to keep lines within R's width (a longer word stays
// whole), lines start at R's top and are clipped at R. Without DT_NOPREFIX an
// '&' underlines the next character and "&&" draws one '&'. With
// DT_CALCRECT nothing is drawn: R keeps its left and top and its right and
// bottom move to enclose the text. Returns the height of the text.
int DrawText(QPainter& Canvas, const QString& Text, TRect& R, unsigned Flags);
