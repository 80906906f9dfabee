#pragma once

#include <QColor>

#include <cstdint>

// A colour as the forms store it: red in bits 0-7, green 8-15, blue 16-23 and
// a flag byte on top (2 = palette-relative); a negative value names a system
// colour by its low byte.
using TColor = std::int32_t;

inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clWhite = 0xFFFFFF;
inline constexpr TColor clSystemColor = static_cast<TColor>(0xFF000000u);
inline constexpr TColor clWindowText = clSystemColor | 8;
inline constexpr TColor clBtnFace = clSystemColor | 15;

// System colours come from the application's palette at the moment of the
// call; any other value is returned unchanged, flag byte included.
TColor ColorToRGB(TColor Color);

// Each channel 64 steps up (down), held to 0..255; always plain RGB.
TColor LightenColor(TColor Color);
TColor DarkenColor(TColor Color);

int MinOf(int A, int B);
int MaxOf(int A, int B);

// For painting: the RGB that ColorToRGB gives, flag byte ignored.
QColor ToQColor(TColor Color);
TColor FromQColor(const QColor& Color);
