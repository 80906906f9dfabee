#pragma once

// Contrast as WCAG measures it (1 to 21), for the checks of what is painted.

#include <QImage>
#include <QRect>

#include <algorithm>
#include <cmath>
#include <map>

namespace testutil {

inline double Luminance(QRgb Color)
{
    const auto Linear = [](int Channel) {
        const double C = Channel / 255.0;
        return C <= 0.04045 ? C / 12.92 : std::pow((C + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * Linear(qRed(Color)) + 0.7152 * Linear(qGreen(Color)) + 0.0722 * Linear(qBlue(Color));
}

inline double Contrast(QRgb A, QRgb B)
{
    const double La = Luminance(A), Lb = Luminance(B);
    return (std::max(La, Lb) + 0.05) / (std::min(La, Lb) + 0.05);
}

// A rectangle of painted text: its commonest colour is the background, the
// one that differs most from it the text's.
inline double TextContrast(const QImage& Image, const QRect& Rect)
{
    std::map<QRgb, int> Counts;
    for (int Y = Rect.top(); Y <= Rect.bottom(); ++Y)
        for (int X = Rect.left(); X <= Rect.right(); ++X)
            ++Counts[Image.pixel(X, Y) & 0xFFFFFF];
    if (Counts.empty())
        return 1;
    const QRgb Background =
        std::max_element(Counts.begin(), Counts.end(), [](auto& A, auto& B) { return A.second < B.second; })->first;
    double Best = 1;
    for (const auto& [Color, Count] : Counts)
        Best = std::max(Best, Contrast(Color, Background));
    return Best;
}

}  // namespace testutil
