#pragma once

#include "controls/colors.h"

#include <QImage>
#include <QRect>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace painting {

// The widget as it paints itself now, opaque.
inline QImage Grab(QWidget& Widget)
{
    return Widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

inline TColor At(const QImage& Image, int X, int Y)
{
    return FromQColor(Image.pixelColor(X, Y));
}

// The smallest rectangle within Area holding every pixel for which Match
// holds; empty when there is none.
inline QRect Bounds(const QImage& Image, const QRect& Area, const std::function<bool(TColor)>& Match)
{
    QRect Result;
    for (int Y = Area.top(); Y <= Area.bottom(); ++Y)
        for (int X = Area.left(); X <= Area.right(); ++X)
            if (Match(At(Image, X, Y)))
                Result |= QRect(X, Y, 1, 1);
    return Result;
}

inline std::function<bool(TColor)> Is(TColor Color)
{
    return [Color](TColor C) { return C == Color; };
}

// Checks ring K (0 outermost) of a frame drawn on Outer: TopColor on its
// left column and top row, BottomColor on its right column and bottom row,
// which take the top-right and bottom-left corners.
inline ::testing::AssertionResult HasRing(const QImage& Image, const QRect& Outer, int K, TColor TopColor,
                                          TColor BottomColor)
{
    const int X0 = Outer.left() + K, Y0 = Outer.top() + K;
    const int X1 = Outer.right() + 1 - K, Y1 = Outer.bottom() + 1 - K;
    auto Check = [&](int X, int Y, TColor Want) {
        return At(Image, X, Y) == Want;
    };
    for (int Y = Y0; Y < Y1; ++Y) {
        if (Y < Y1 - 1 && !Check(X0, Y, TopColor))
            return ::testing::AssertionFailure() << "ring " << K << " left, y " << Y;
        if (!Check(X1 - 1, Y, BottomColor))
            return ::testing::AssertionFailure() << "ring " << K << " right, y " << Y;
    }
    for (int X = X0; X < X1; ++X) {
        if (X < X1 - 1 && !Check(X, Y0, TopColor))
            return ::testing::AssertionFailure() << "ring " << K << " top, x " << X;
        if (!Check(X, Y1 - 1, BottomColor))
            return ::testing::AssertionFailure() << "ring " << K << " bottom, x " << X;
    }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult IsFilled(const QImage& Image, const QRect& Area, TColor Color)
{
    for (int Y = Area.top(); Y <= Area.bottom(); ++Y)
        for (int X = Area.left(); X <= Area.right(); ++X)
            if (At(Image, X, Y) != Color)
                return ::testing::AssertionFailure() << "pixel " << X << "," << Y << " is " << At(Image, X, Y);
    return ::testing::AssertionSuccess();
}

// Names parameterised cases by their index in the table.
struct ByIndex {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& Info) const
    {
        return std::to_string(Info.index);
    }
};

}  // namespace painting
