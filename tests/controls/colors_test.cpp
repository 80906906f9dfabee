/*
 * Checks how colours are made lighter and darker and how system colours turn into plain ones. The
 * shade table pins exact results, including channels that stop at 0 or 255. The palette test
 * changes the application palette for one scope only, so later tests still see the saved one.
 */
#include "controls/colors.h"

#include <QApplication>
#include <QPalette>
#include <QScopeGuard>

#include "painting.h"

#include <gtest/gtest.h>

namespace {

struct ShadeCase {
    TColor Color, Lighter, Darker;
};

class Shades : public ::testing::TestWithParam<ShadeCase> {};

TEST_P(Shades, MoveEachChannel64StepsWithinRange)
{
    EXPECT_EQ(LightenColor(GetParam().Color), GetParam().Lighter);
    EXPECT_EQ(DarkenColor(GetParam().Color), GetParam().Darker);
}

// Channels move by 64 and stop at the ends. 33023 is 0x0080FF: lighter is 0x40C0FF (4243711), with
// red already full, and darker is 0x0040BF (16575), with blue already empty.
INSTANTIATE_TEST_SUITE_P(ColourTable, Shades,
                         ::testing::Values(ShadeCase{0, 4210752, 0},
                                           ShadeCase{16777215, 16777215, 12566463},
                                           ShadeCase{13558760, 16777215, 9348008},
                                           ShadeCase{33023, 4243711, 16575},
                                           ShadeCase{16744448, 16760896, 12533760},
                                           ShadeCase{16711808, 16728256, 12517440},
                                           // the palette-relative flag byte is dropped
                                           ShadeCase{50298880, 16760896, 12533760}), painting::ByIndex());

TEST(Shades, DarkeningALightenedColourDoesNotGiveItBack)
{
    // All three channels of 13558760 are above 191, so lightening fills them to 255 and their
    // differences are lost. Darkening then gives 191 in each.
    EXPECT_EQ(DarkenColor(LightenColor(13558760)), 12566463);
}

TEST(ColorToRGB, ReadsSystemColoursFromTheApplicationPalette)
{
    TColor Shaded;
    {
        const QPalette Saved = QApplication::palette();
        const auto Restore = qScopeGuard([&] { QApplication::setPalette(Saved); });
        QPalette P = Saved;
        P.setColor(QPalette::Window, QColor(10, 20, 30));
        QApplication::setPalette(P);
        EXPECT_EQ(ColorToRGB(clBtnFace), 10 + 20 * 256 + 30 * 65536);
        Shaded = LightenColor(clBtnFace);
        // Each channel of the palette colour is 64 higher: 10, 20, 30 become 74, 84, 94.
        EXPECT_EQ(Shaded, 74 + 84 * 256 + 94 * 65536);
    }
    // A shade is plain RGB and no longer follows the palette.
    EXPECT_NE(ColorToRGB(clBtnFace), 10 + 20 * 256 + 30 * 65536);
    EXPECT_EQ(Shaded, 74 + 84 * 256 + 94 * 65536);
}

TEST(ColorToRGB, KeepsPlainValuesWithTheirFlagByte)
{
    EXPECT_EQ(ColorToRGB(50298880), 50298880);
    EXPECT_EQ(ColorToRGB(0), 0);
}

TEST(ColorToRGB, UnknownSystemColourIsBlack)
{
    EXPECT_EQ(ColorToRGB(clSystemColor | 0x7F), clBlack);
}

}  // namespace
