/*
 * Checks a bevelled panel in two ways: by its getters after values are set, and by the pixels it
 * paints. The paint tests set their properties first and grab the widget afterwards, because an
 * image holds only the state of that moment; a changed property needs a new grab. Expected rings
 * and margins follow from the bevels, their width and the border space. The caption tests share a
 * fixture with an ink colour of its own, so that text can be found by colour alone.
 */
#include "controls/drawtext.h"
#include "controls/vopanel.h"
#include "painting.h"

#include <QFontMetrics>

#include <gtest/gtest.h>

using painting::At;

namespace {

TEST(VoPanel, StartsWithItsOwnValues)
{
    TVoPanel Panel;
    EXPECT_EQ(Panel.size(), QSize(185, 41));
    EXPECT_EQ(Panel.Color(), 13558760);
    EXPECT_EQ(Panel.LightColor(), 16777215);
    EXPECT_EQ(Panel.ShadowColor(), 9348008);
    EXPECT_EQ(Panel.BevelInner(), TVoPanel::bvNone);
    EXPECT_EQ(Panel.BevelOuter(), TVoPanel::bvRaised);
    EXPECT_EQ(Panel.BevelWidth(), 1);
    EXPECT_EQ(Panel.BorderSpace(), 0);
    EXPECT_EQ(Panel.Caption(), QString());
    EXPECT_EQ(Panel.Alignment(), TVoPanel::taCenter);
}

TEST(VoPanel, ColourDerivesBothShadesOnlyWhenItChanges)
{
    TVoPanel Panel;
    // Each shade moves every colour byte by 0x40 and stops at the ends: 0x0080FF gives the light
    // 0x40C0FF and the shadow 0x0040BF.
    Panel.setColor(33023);
    EXPECT_EQ(Panel.LightColor(), 4243711);
    EXPECT_EQ(Panel.ShadowColor(), 16575);

    // As a form loads them: Color first, then the stored shades win.
    Panel.setLightColor(1);
    Panel.setShadowColor(2);
    EXPECT_EQ(Panel.Color(), 33023);
    // Setting the colour it already has must not derive the shades again, or the stored 1 and 2
    // would be lost.
    Panel.setColor(33023);
    EXPECT_EQ(Panel.LightColor(), 1);
    EXPECT_EQ(Panel.ShadowColor(), 2);
}

TEST(VoPanel, PropertiesAreSettableByName)
{
    // A form file sets them through the meta-object, as uic does.
    TVoPanel Panel;
    // setProperty returns true only for a declared property that takes the value. An unknown name
    // would become a dynamic property and return false.
    EXPECT_TRUE(Panel.setProperty("Color", 16744448));
    EXPECT_TRUE(Panel.setProperty("BevelInner", QVariant::fromValue(TVoPanel::bvLowered)));
    EXPECT_TRUE(Panel.setProperty("BevelWidth", 2));
    EXPECT_TRUE(Panel.setProperty("Caption", QStringLiteral("x")));
    EXPECT_EQ(Panel.ShadowColor(), 12533760);
    EXPECT_EQ(Panel.BevelInner(), TVoPanel::bvLowered);
    EXPECT_EQ(Panel.BevelWidth(), 2);
    EXPECT_EQ(Panel.Caption(), QStringLiteral("x"));
}

TEST(VoPanel, AlertPanelHasFourRingsAndItsFace)
{
    TVoPanel Panel;
    Panel.resize(351, 132);
    Panel.setColor(33023);
    Panel.setBevelOuter(TVoPanel::bvRaised);
    Panel.setBevelInner(TVoPanel::bvLowered);
    Panel.setBevelWidth(2);
    const QImage Image = painting::Grab(Panel);
    for (int K : {0, 1})
        EXPECT_TRUE(painting::HasRing(Image, Image.rect(), K, 4243711, 16575));
    // The lowered inner bevel swaps the two shades. Each bevel is 2 wide, so it fills two rings.
    for (int K : {2, 3})
        EXPECT_TRUE(painting::HasRing(Image, Image.rect(), K, 16575, 4243711));
    // QRect's corner points are inclusive while FaceRect's right and bottom are exclusive, so 346
    // and 127 here match 347 and 128 below.
    EXPECT_TRUE(painting::IsFilled(Image, QRect(QPoint(4, 4), QPoint(346, 127)), 33023));
    EXPECT_EQ(Panel.FaceRect(), (TRect{4, 4, 347, 128}));
}

// In the cases below, Margin is twice Space plus Width for each raised or lowered bevel. bvNone
// and bvSpace add no width, and neither does a negative Width. Raised twice at width 1 with Space
// -1 gives 1 + 1 - 2 = 0.
struct FaceCase {
    TVoPanel::TBevelCut Outer, Inner;
    int Width, Space;
    int Margin;  // of the face on every side
};

class Faces : public ::testing::TestWithParam<FaceCase> {};

// Everything outside the face shows the palette's window colour, not Color.
TEST_P(Faces, FaceLeavesTheMarginToTheBackground)
{
    const FaceCase C = GetParam();
    TVoPanel Panel;
    Panel.resize(60, 30);
    Panel.setColor(0x123456);
    Panel.setBevelOuter(C.Outer);
    Panel.setBevelInner(C.Inner);
    Panel.setBevelWidth(C.Width);
    Panel.setBorderSpace(C.Space);
    const QImage Image = painting::Grab(Panel);
    const QRect Face(QPoint(C.Margin, C.Margin), QPoint(59 - C.Margin, 29 - C.Margin));
    EXPECT_TRUE(painting::IsFilled(Image, Face.intersected(Image.rect()), 0x123456));
    // A raised outer bevel paints its shades in the margin, so the window colour is looked for
    // only without one. The probes run inwards from the middle of each side.
    if (C.Margin > 0 && C.Outer != TVoPanel::bvRaised) {
        const TColor Window = ColorToRGB(clBtnFace);
        for (int I = 0; I < C.Margin; ++I) {
            EXPECT_EQ(At(Image, I, 15), Window);
            EXPECT_EQ(At(Image, 59 - I, 15), Window);
            EXPECT_EQ(At(Image, 30, I), Window);
            EXPECT_EQ(At(Image, 30, 29 - I), Window);
        }
    }
}

// Cases are named by index, so inserting one renames those after it.
INSTANTIATE_TEST_SUITE_P(
    Frames, Faces,
    ::testing::Values(FaceCase{TVoPanel::bvNone, TVoPanel::bvNone, 1, 3, 6},
                      FaceCase{TVoPanel::bvSpace, TVoPanel::bvSpace, 5, 0, 0},
                      FaceCase{TVoPanel::bvSpace, TVoPanel::bvNone, 5, 2, 4},
                      FaceCase{TVoPanel::bvRaised, TVoPanel::bvNone, 0, 0, 0},
                      FaceCase{TVoPanel::bvRaised, TVoPanel::bvNone, -3, 0, 0},
                      // a negative gap grows the face over the frames
                      FaceCase{TVoPanel::bvRaised, TVoPanel::bvRaised, 1, -1, 0}), painting::ByIndex());

class PanelCaption : public ::testing::Test {
protected:
    static constexpr TColor Ink = 0x0000FF;  // apart from the frame's colours

    PanelCaption()
    {
        QFont F(QStringLiteral("Arial"));
        F.setPixelSize(11);
        FPanel.setFont(F);
        FPanel.setFontColor(Ink);
        FPanel.resize(200, 100);
        // With the default raised bevel of width 1, the face starts 1 + 2 * 4 = 9 pixels in and is
        // 182 wide.
        FPanel.setBorderSpace(4);
    }

    // Paints the panel afresh on each call and searches all of it, so text outside the face would
    // show too. The cast is needed because Grab takes a widget that is not const.
    QRect Inked() const
    {
        auto& Panel = const_cast<TVoPanel&>(FPanel);
        return painting::Bounds(painting::Grab(Panel), QRect(0, 0, 200, 100), painting::Is(Ink));
    }

    int LineHeight() const { return QFontMetrics(FPanel.font()).height(); }

    TVoPanel FPanel;
};

TEST_F(PanelCaption, EmptyCaptionDrawsNoText)
{
    EXPECT_TRUE(Inked().isEmpty());
}

TEST_F(PanelCaption, StartsAtTheTopOfTheFaceWithTabsExpandedAndLineBreaks)
{
    FPanel.setCaption(QStringLiteral("A\tB\nC"));
    const QRect Ink = Inked();
    const TRect Face = FPanel.FaceRect();
    EXPECT_GE(Ink.top(), Face.Top);
    EXPECT_LT(Ink.top(), Face.Top + LineHeight());
    EXPECT_GT(Ink.bottom(), Face.Top + LineHeight());  // a second line
    EXPECT_LT(Ink.bottom(), Face.Top + 2 * LineHeight());
    // The tab pushes B out to the first tab stop, well right of a space.
    const QFontMetrics M(FPanel.font());
    EXPECT_GE(Ink.width(), 8 * M.averageCharWidth());
}

TEST_F(PanelCaption, AlignmentPlacesEachLineInTheFace)
{
    FPanel.setCaption(QStringLiteral("Wide"));
    FPanel.setAlignment(TVoPanel::taLeftJustify);
    const QRect Left = Inked();
    FPanel.setAlignment(TVoPanel::taRightJustify);
    const QRect Right = Inked();
    FPanel.setAlignment(TVoPanel::taCenter);
    const QRect Centre = Inked();
    const TRect Face = FPanel.FaceRect();
    // Spare is the width the text leaves free in the face. Right alignment moves the ink by all of
    // it and centring by half, rounded down: 157 would give 78.
    const int Spare = Face.Width() - QFontMetrics(FPanel.font()).horizontalAdvance(QStringLiteral("Wide"));
    EXPECT_GE(Left.left(), Face.Left);
    EXPECT_LT(Left.left(), Face.Left + 3);
    EXPECT_EQ(Right, Left.translated(Spare, 0));
    EXPECT_EQ(Centre, Left.translated(Spare / 2, 0));
}

TEST_F(PanelCaption, TextStopsAtAZeroCharacter)
{
    FPanel.setCaption(QStringLiteral("Wide"));
    const QRect Whole = Inked();
    // The string really holds nine characters. As the caption is centred, equal bounds show that
    // the tail is left out of the measured width as well as the drawing.
    FPanel.setCaption(QStringLiteral("Wide") + QChar(0) + QStringLiteral("Wide"));
    EXPECT_EQ(Inked(), Whole);
}

}  // namespace
