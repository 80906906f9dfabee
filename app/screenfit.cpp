/*
 * Computes window placement from plain rectangles, clamping each axis on its own and keeping no
 * state.
 */
#include "app/screenfit.h"

#include <algorithm>

QPoint FitFrameOn(QRect Wanted, QRect Available)
{
    // With room 0 to 1000, start 900 and length 300 give 700; length 1200 gives -200, then 0.
    auto Fit = [](int Start, int Length, int RoomStart, int RoomLength) {
        // Past the far edge first, then the near one wins.
        return std::max(std::min(Start, RoomStart + RoomLength - Length), RoomStart);
    };
    return QPoint(Fit(Wanted.x(), Wanted.width(), Available.x(), Available.width()),
                  Fit(Wanted.y(), Wanted.height(), Available.y(), Available.height()));
}

QMargins AssumedFrame()
{
    return QMargins(4, 30, 4, 4);
}

QSize RoomFor(QRect Available, QMargins Frame)
{
    // Margins larger than the screen would leave a negative size, hence the 1 by 1 floor.
    return Available.marginsRemoved(Frame).size().expandedTo(QSize(1, 1));
}
