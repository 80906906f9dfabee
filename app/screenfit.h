#pragma once

#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>

// Where a window's frame goes so that it lies wholly in Available: Wanted,
// moved in as little as it takes. A frame larger than Available keeps its
// top left corner (the title bar and the first controls) in it.
QPoint FitFrameOn(QRect Wanted, QRect Available);

// The frame a window manager adds, until the real one is known: a title bar
// and thin borders.
QMargins AssumedFrame();

// The largest client area whose frame fits in Available.
QSize RoomFor(QRect Available, QMargins Frame);
