/*
 * Checks the frame and text drawing routines on small in-memory images, with no window involved.
 * Frames are compared pixel by pixel with Expected, a separate model of the rings. The Text
 * fixture fixes one font and uses it both to draw and to compute the expected widths, so the
 * results do not depend on which font the system supplies for that name.
 */
#include "controls/drawtext.h"
#include "controls/frame3d.h"
#include "painting.h"

#include <QFontMetrics>
#include <QPainter>

#include <gtest/gtest.h>

#include <climits>

using painting::At;

namespace {

constexpr TColor Top = 0x0000FF;
constexpr TColor Bottom = 0x00FF00;
constexpr TColor Ground = 0x808080;

QImage Canvas(int W, int H)
{
    QImage Image(W, H, QImage::Format_RGB32);
    Image.fill(ToQColor(Ground));
    return Image;
}

// What ring k of a frame drawn on (0, 0, W, H) leaves at (X, Y), or Ground.
TColor Expected(int X, int Y, int W, int H, int Rings)
{
    for (int K = 0; K < Rings; ++K) {
        // Ring K lies K pixels inside the frame on every side; the right and bottom limits are
        // exclusive.
        const int X0 = K, Y0 = K, X1 = W - K, Y1 = H - K;
        if (X < X0 || Y < Y0 || X >= X1 || Y >= Y1)
            break;
        // Bottom and right are tested first because they own the shared corners: on a 12 x 9 frame
        // both (11, 0) and (0, 8) have the Bottom colour. It also makes the single pixel of a 1 x
        // 1 frame Bottom.
        if (X == X1 - 1 || Y == Y1 - 1)
            return Bottom;
        if (X == X0 || Y == Y0)
            return Top;
    }
    return Ground;
}

struct FrameCase {
    int W, H, Width;
};

class Frames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(Frames, DrawsRingsPixelForPixelAndShrinksTheRectangle)
{
    const auto [W, H, Width] = GetParam();
    QImage Image = Canvas(W, H);
    TRect R{0, 0, W, H};
    {
        // The inner scope ends the painter before the image is read.
        QPainter P(&Image);
        Frame3D(P, R, Top, Bottom, Width);
    }
    // A zero or negative width draws nothing and leaves the rectangle as it was.
    const int Rings = Width > 0 ? Width : 0;
    EXPECT_EQ(R, (TRect{Rings, Rings, W - Rings, H - Rings}));
    for (int Y = 0; Y < H; ++Y)
        for (int X = 0; X < W; ++X)
            ASSERT_EQ(At(Image, X, Y), Expected(X, Y, W, H, Rings)) << X << "," << Y;
}

INSTANTIATE_TEST_SUITE_P(Sizes, Frames,
                         ::testing::Values(FrameCase{12, 9, 1}, FrameCase{12, 9, 3}, FrameCase{5, 5, 0},
                                           FrameCase{5, 5, -2}, FrameCase{1, 1, 1}), painting::ByIndex());

TEST(Frames, HugeWidthEndsAtOnceAndStillShrinksByItsWidth)
{
    QImage Image = Canvas(8, 8);
    TRect R{0, 0, 8, 8};
    QPainter P(&Image);
    // An 8 x 8 canvas has room for 4 rings, so drawing has to stop when the rectangle is used up
    // instead of counting to INT_MAX. The rectangle still moves by the full width.
    Frame3D(P, R, Top, Bottom, INT_MAX);
    EXPECT_EQ(R.Left, INT_MAX);
    EXPECT_EQ(R.Right, WrapInt(8LL - INT_MAX));
}

class Text : public ::testing::Test {
protected:
    Text()
    {
        FFont.setFamily(QStringLiteral("Arial"));
        FFont.setPixelSize(11);
    }

    TRect Measure(const QString& S, unsigned Flags, int Width = 1000)
    {
        QImage Image = Canvas(10, 10);
        QPainter P(&Image);
        P.setFont(FFont);
        // The origin is not zero, so the tests can see that measuring keeps Left and Top and
        // changes only the size.
        TRect R{5, 7, 5 + Width, 500};
        DrawText(P, S, R, Flags | DT_CALCRECT);
        return R;
    }

    QImage Draw(const QString& S, TRect R, unsigned Flags, int W = 200, int H = 60)
    {
        QImage Image = Canvas(W, H);
        QPainter P(&Image);
        P.setFont(FFont);
        P.setPen(Qt::black);
        DrawText(P, S, R, Flags);
        return Image;
    }

    int Advance(const QString& S) const { return QFontMetrics(FFont).horizontalAdvance(S); }
    int LineHeight() const { return QFontMetrics(FFont).height(); }

    QFont FFont;
};

TEST_F(Text, MeasuresLinesBreaksAndPrefixes)
{
    struct Case {
        const char* Text;
        unsigned Flags;
        int Width;  // of the measuring rectangle
        const char* Widest;
        int Lines;
    };
    // "\n", "\r\n" and a lone "\r" each end one line, which makes four lines in the mixed case. At
    // width 1 every word gets its own line, and the widest word sets the measured width.
    const Case Cases[] = {
        {"OK", 0, 1000, "OK", 1},
        {"&OK", 0, 1000, "OK", 1},
        {"&OK", DT_NOPREFIX, 1000, "&OK", 1},
        {"A&&B", 0, 1000, "A&B", 1},
        {"one\ntwo\r\nthree\rx", 0, 1000, "three", 4},
        {"aa bb cc", DT_WORDBREAK, 1000, "aa bb cc", 1},
        {"aa bb cc", DT_WORDBREAK, 1, "aa", 3},  // a word wider than the line stays whole
        {"aa bb\ncc", DT_WORDBREAK, 1, "aa", 3},
    };
    for (const Case& C : Cases) {
        const TRect R = Measure(QString::fromUtf8(C.Text), C.Flags, C.Width);
        EXPECT_EQ(R.Left, 5) << C.Text;
        EXPECT_EQ(R.Top, 7) << C.Text;
        EXPECT_EQ(R.Width(), Advance(QString::fromUtf8(C.Widest))) << C.Text;
        EXPECT_EQ(R.Height(), C.Lines * LineHeight()) << C.Text;
    }
}

TEST_F(Text, WordBreakKeepsWhatFitsOnOneLine)
{
    // The width is exactly that of "aa bb", so this also shows that a line which just fits is not
    // broken; only "cc" moves down.
    const int Fits = Advance(QStringLiteral("aa bb"));
    const TRect R = Measure(QStringLiteral("aa bb cc"), DT_WORDBREAK, Fits);
    EXPECT_EQ(R.Width(), Fits);
    EXPECT_EQ(R.Height(), 2 * LineHeight());
}

TEST_F(Text, ExpandsTabsToEightAverageCharacters)
{
    // A tab jumps to the next multiple of Stop and does not add a fixed width. The "a" is narrower
    // than one stop, so "b" starts at Stop after one tab and at 2 * Stop after two.
    const int Stop = 8 * QFontMetrics(FFont).averageCharWidth();
    EXPECT_EQ(Measure(QStringLiteral("a\tb"), DT_EXPANDTABS).Width(), Stop + Advance(QStringLiteral("b")));
    EXPECT_EQ(Measure(QStringLiteral("a\t\tb"), DT_EXPANDTABS).Width(), 2 * Stop + Advance(QStringLiteral("b")));
}

TEST_F(Text, UnderlinesTheMarkedCharacterOnly)
{
    const QImage Image = Draw(QStringLiteral("A&B"), TRect{10, 5, 190, 55}, DT_LEFT);
    const QFontMetrics M(FFont);
    // 5 is the top of the rectangle. The row is below the baseline, where neither capital has ink,
    // so black here is the underline.
    const int Row = 5 + M.ascent() + M.underlinePos();
    const int BStart = 10 + Advance(QStringLiteral("A"));
    const int BEnd = 10 + Advance(QStringLiteral("AB"));
    for (int X = BStart; X < BEnd; ++X)
        EXPECT_EQ(At(Image, X, Row), clBlack) << X;
    for (int X = 0; X < BStart - 1; ++X)
        EXPECT_EQ(At(Image, X, Row), Ground) << X;
}

TEST_F(Text, PlacesLinesByAlignmentAndClipsAtTheRectangle)
{
    const TRect R{20, 10, 180, 50};
    const QRect Area(0, 0, 200, 60);
    // Anything that differs from the background counts, so softened glyph edges are included.
    const auto Ink = [](TColor C) { return C != Ground; };
    const QRect Left = painting::Bounds(Draw(QStringLiteral("Wide"), R, DT_LEFT), Area, Ink);
    const QRect Right = painting::Bounds(Draw(QStringLiteral("Wide"), R, DT_RIGHT), Area, Ink);
    const QRect Centre = painting::Bounds(Draw(QStringLiteral("Wide"), R, DT_CENTER), Area, Ink);
    const int W = Advance(QStringLiteral("Wide"));
    // The same glyphs, moved by exactly the difference in their origins.
    EXPECT_EQ(Right.translated(-(R.Width() - W), 0), Left);
    // The halving comes before the minus sign, to round an odd remainder the same way as the
    // position it undoes.
    EXPECT_EQ(Centre.translated(-((R.Width() - W) / 2), 0), Left);
    EXPECT_GE(Left.left(), R.Left);
    EXPECT_LT(Left.top(), R.Top + LineHeight());

    // Ten by four pixels is smaller than the two lines of text, so ink outside the rectangle would
    // show that clipping failed.
    const TRect Small{20, 10, 30, 14};
    const QRect Clipped = painting::Bounds(Draw(QStringLiteral("Wide\nWide"), Small, DT_LEFT), Area, Ink);
    EXPECT_TRUE(Small.ToQRect().contains(Clipped)) << Clipped.x() << "," << Clipped.y();
}

}  // namespace
