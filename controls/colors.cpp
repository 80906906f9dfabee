#include "controls/colors.h"

#include <QGuiApplication>
#include <QPalette>

namespace {

struct SysColor {
    QPalette::ColorGroup Group;
    QPalette::ColorRole Role;
};

// The system colour indices in the order the forms number them, each taken
// from the nearest role of the palette.
constexpr SysColor SysColors[] = {
    {QPalette::Active, QPalette::Button},           // scroll bar
    {QPalette::Active, QPalette::Dark},             // desktop
    {QPalette::Active, QPalette::Highlight},        // active caption
    {QPalette::Inactive, QPalette::Highlight},      // inactive caption
    {QPalette::Active, QPalette::Window},           // menu
    {QPalette::Active, QPalette::Base},             // window
    {QPalette::Active, QPalette::Shadow},           // window frame
    {QPalette::Active, QPalette::WindowText},       // menu text
    {QPalette::Active, QPalette::Text},             // window text
    {QPalette::Active, QPalette::HighlightedText},  // caption text
    {QPalette::Active, QPalette::Window},           // active border
    {QPalette::Active, QPalette::Window},           // inactive border
    {QPalette::Active, QPalette::Dark},             // application workspace
    {QPalette::Active, QPalette::Highlight},        // highlight
    {QPalette::Active, QPalette::HighlightedText},  // highlight text
    {QPalette::Active, QPalette::Window},           // button face: what windows are erased with
    {QPalette::Active, QPalette::Dark},             // button shadow
    {QPalette::Disabled, QPalette::Text},           // grey text
    {QPalette::Active, QPalette::ButtonText},       // button text
    {QPalette::Inactive, QPalette::HighlightedText},// inactive caption text
    {QPalette::Active, QPalette::Light},            // button highlight
    {QPalette::Active, QPalette::Shadow},           // 3D dark shadow
    {QPalette::Active, QPalette::Midlight},         // 3D light
    {QPalette::Active, QPalette::ToolTipText},      // info text
    {QPalette::Active, QPalette::ToolTipBase},      // info background
    {QPalette::Active, QPalette::Window},           // (unused index)
    {QPalette::Active, QPalette::Link},             // hot light
    {QPalette::Active, QPalette::Highlight},        // gradient active caption
    {QPalette::Inactive, QPalette::Highlight},      // gradient inactive caption
    {QPalette::Active, QPalette::Highlight},        // menu highlight
    {QPalette::Active, QPalette::Window},           // menu bar
};

TColor Shift(TColor Color, int Step)
{
    const TColor V = ColorToRGB(Color);
    const int Red = V & 255;
    const int Green = (V >> 8) & 255;
    const int Blue = (V >> 16) & 255;
    auto Move = [Step](int Channel) {
        return Step > 0 ? MinOf(Channel + Step, 255) : MaxOf(Channel + Step, 0);
    };
    return Move(Red) + Move(Green) * 256 + Move(Blue) * 65536;
}

}  // namespace

TColor ColorToRGB(TColor Color)
{
    if (Color >= 0)
        return Color;
    const unsigned Index = static_cast<unsigned>(Color) & 0xFF;
    // An unknown index reads as black, as the system's own lookup does.
    if (Index >= std::size(SysColors))
        return clBlack;
    const SysColor& S = SysColors[Index];
    return FromQColor(QGuiApplication::palette().color(S.Group, S.Role));
}

TColor LightenColor(TColor Color)
{
    return Shift(Color, 64);
}

TColor DarkenColor(TColor Color)
{
    return Shift(Color, -64);
}

int MinOf(int A, int B)
{
    return B < A ? B : A;
}

int MaxOf(int A, int B)
{
    return B > A ? B : A;
}

QColor ToQColor(TColor Color)
{
    const TColor V = ColorToRGB(Color);
    return QColor(V & 255, (V >> 8) & 255, (V >> 16) & 255);
}

TColor FromQColor(const QColor& Color)
{
    return Color.red() + Color.green() * 256 + Color.blue() * 65536;
}
