/*
 * Checks the button by comparing grabbed pixels with computed positions and shades, and by sending
 * real mouse and key events and counting the clicks. The Button fixture owns a window with two
 * buttons; its click handler records both the count and how the button was drawn at that moment.
 * Pixel tests can grab an image without showing the window, while tests that need the focus call
 * Show first and then Focus. CaptionRect computes independently where a caption belongs, and Ink
 * finds where a colour really landed, so many checks come down to comparing these two.
 */
#include "controls/accel.h"
#include "controls/drawtext.h"
#include "controls/vocolorbutton.h"
#include "painting.h"
#include "testutil.h"

#include <QLineEdit>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

using painting::At;
using B = TVoColorButton;

namespace {

// The lowest byte is red and the third is blue, so this is red 0, green 128, blue 255.
constexpr TColor Azure = 0xFF8000;  // 50298880 without its flag byte
constexpr TColor Inverted = 0x007FFF;  // Azure with every bit flipped

// Counts its paints, to tell a repaint from none.
class CountingButton : public TVoColorButton {
public:
    using TVoColorButton::TVoColorButton;
    // Tests compare the value before and after a change, not the total, since showing the window
    // paints too.
    int Paints = 0;

protected:
    void Paint(QPainter& Canvas) override
    {
        ++Paints;
        TVoColorButton::Paint(Canvas);
    }
};

// A shown, active window with the button under test and a second button that
// can take the focus.
class Button : public ::testing::Test {
protected:
    // Both buttons are children of FWindow, which deletes them, so the fixture frees nothing
    // itself. They are created before the window is shown and therefore appear together with it.
    Button()
    {
        FWindow.resize(300, 200);
        FButton = new CountingButton(&FWindow);
        FButton->move(10, 10);
        FOther = new TVoColorButton(&FWindow);
        FOther->move(10, 100);
        QObject::connect(FButton, &TCustomControl::OnClick, [this] {
            ++FClicks;
            FStateAtClick = FButton->DrawState();
        });
    }

    void Show()
    {
        FWindow.show();
        FWindow.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&FWindow));
    }

    // A widget has the focus only while its window is active, so Show has to come first. The wait
    // keeps events running until the change has arrived.
    void Focus(QWidget* Widget)
    {
        Widget->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(testutil::WaitUntil([Widget] { return Widget->hasFocus(); }));
    }

    QImage Image() { return painting::Grab(*FButton); }

    // The rectangle PaintCaption draws the caption into, from its table.
    QRect CaptionRect(const QString& Shown, int Offset = 0)
    {
        // One pixel is enough here: DT_CALCRECT only measures, and the painter is needed just for
        // its font.
        QImage Scratch(1, 1, QImage::Format_RGB32);
        QPainter P(&Scratch);
        P.setFont(FButton->font());
        const int W = FButton->width(), H = FButton->height();
        // Wrapping is measured against the full button width; the margin M is not taken off until
        // the position is worked out.
        TRect R{0, 0, W, H};
        DrawText(P, Shown, R, DT_CALCRECT | DT_WORDBREAK | DT_CENTER);
        const int M = FButton->BevelSize() + FButton->Spacing();
        // Alignments are numbered row by row in threes. Value 5 gives column 2 and row 1, which is
        // the right edge at middle height.
        const int Column = FButton->Alignment() % 3, Row = FButton->Alignment() / 3;
        // With the default 90 x 25 button M is 2 + 2 = 4. A caption 40 wide then starts at 4 on
        // the left, at 4 + (90 - 8 - 40) / 2 = 25 in the middle and at 90 - 4 - 40 = 46 on the
        // right.
        const int X = Column == 0 ? M : Column == 1 ? M + (W - 2 * M - R.Width()) / 2 : W - M - R.Width();
        const int Y = Row == 0 ? M : Row == 1 ? M + (H - 2 * M - R.Height()) / 2 : H - M - R.Height();
        return QRect(X + Offset, Y + Offset, R.Width(), R.Height());
    }

    // Leaving out Area passes a null rectangle, which stands for the whole image. Pass one when
    // the border may hold the same colour as the text.
    QRect Ink(const QImage& Image, TColor Color, QRect Area = {})
    {
        return painting::Bounds(Image, Area.isNull() ? Image.rect() : Area, painting::Is(Color));
    }

    QWidget FWindow;
    CountingButton* FButton;
    TVoColorButton* FOther;
    int FClicks = 0;
    // Starts as bdUp, so reading bdDown later proves that the click handler ran while the button
    // was pressed.
    B::TButtonDrawState FStateAtClick = B::bdUp;
};

TEST_F(Button, NewButtonHasItsDefaultsAndPixels)
{
    EXPECT_EQ(FButton->size(), QSize(90, 25));
    EXPECT_EQ(FButton->Alignment(), B::alMiddleCenter);
    EXPECT_EQ(FButton->BevelStyle(), B::bbRaised);
    EXPECT_EQ(FButton->BevelSize(), 2);
    EXPECT_EQ(FButton->Color(), 50298880);
    EXPECT_EQ(FButton->Spacing(), 2);
    EXPECT_EQ(FButton->Style(), B::Bit(B::bsCenter) | B::Bit(B::bsShowKey));
    EXPECT_TRUE(FButton->BlackBorder());
    EXPECT_EQ(FButton->BlackSize(), 1);
    EXPECT_TRUE(FButton->TabStop());
    EXPECT_EQ(FButton->font().family(), QStringLiteral("Arial"));
    EXPECT_EQ(FButton->font().pixelSize(), 11);
    EXPECT_FALSE(FButton->font().bold());
    EXPECT_EQ(FButton->FontColor(), clWhite);
    EXPECT_EQ(FButton->DrawState(), B::bdUp);

    FButton->setCaption(QStringLiteral("Caption"));
    const QImage I = Image();
    EXPECT_TRUE(painting::HasRing(I, I.rect(), 0, clBlack, clBlack));
    // The shades are the face colour moved by 64 in each channel and held within 0 to 255. Face
    // 0xFF8000 gives 0xFFC040 (16760896) for the light edge and 0xBF4000 (12533760) for the dark
    // one.
    EXPECT_TRUE(painting::HasRing(I, I.rect(), 1, 16760896, 12533760));
    EXPECT_TRUE(painting::HasRing(I, I.rect(), 2, 16760896, 12533760));
    // The face starts at 3, after one black ring and two bevel rings, and is 90 - 2 * 3 = 84 wide.
    // Only the top two rows are checked, to stay clear of the caption.
    EXPECT_TRUE(painting::IsFilled(I, QRect(3, 3, 84, 2), Azure));
    const QRect Text = Ink(I, clWhite);
    EXPECT_TRUE(CaptionRect(QStringLiteral("Caption")).contains(Text));
    // 45 is half the width. The ink of a text is rarely centred exactly within its advance, hence
    // the tolerance of 2 pixels.
    EXPECT_LE(std::abs(Text.center().x() - 45), 2);
}

TEST_F(Button, OkButtonEdgesUpAndPressedAndThePressedCaption)
{
    FButton->resize(69, 25);
    FButton->setColor(16512);
    FButton->setCaption(QStringLiteral("OK"));
    Show();
    const QImage Up = Image();
    // Ring 0 is the black border, so the bevel is rings 1 and 2. Face 16512 is 0x004080, which
    // lightens to 0x4080C0 (4227264) and darkens to 0x000040 (64).
    for (int K : {1, 2})
        EXPECT_TRUE(painting::HasRing(Up, Up.rect(), K, 4227264, 64));

    QTest::mousePress(FButton, Qt::LeftButton, {}, QPoint(5, 5));
    const QImage Down = Image();
    // Pressing swaps the two shades, so the light now falls on the bottom and right edges.
    for (int K : {1, 2})
        EXPECT_TRUE(painting::HasRing(Down, Down.rect(), K, 64, 4227264));
    const QRect UpText = Ink(Up, clWhite);
    ASSERT_FALSE(UpText.isEmpty());
    EXPECT_TRUE(Ink(Down, clWhite).isEmpty());
    // The pressed caption is white darkened by 64 in each channel, 0xBFBFBF (12566463), and moved
    // 2 pixels right and down. Comparing whole rectangles checks both the shift and that the size
    // is unchanged.
    EXPECT_EQ(Ink(Down, 12566463), UpText.translated(2, 2));
    QTest::mouseRelease(FButton, Qt::LeftButton, {}, QPoint(5, 5));
}

TEST_F(Button, DisabledCaptionIsEmbossedInShadesOfTheFace)
{
    FButton->setCaption(QStringLiteral("OK"));
    const QRect UpText = Ink(Image(), clWhite);
    FButton->setEnabled(false);
    EXPECT_EQ(FButton->DrawState(), B::bdDisabled);
    const QImage I = Image();
    EXPECT_TRUE(painting::HasRing(I, I.rect(), 1, 16760896, 12533760));  // drawn as if up
    // The bevel uses the same two shades as the embossed text, so the search is limited to the
    // face inside it: 90 - 6 = 84 by 25 - 6 = 19.
    const QRect Face(3, 3, 84, 19);
    const QRect Dark = Ink(I, 12533760, Face);
    const QRect Light = Ink(I, 16760896, Face);
    EXPECT_EQ(Dark, UpText);
    // The light copy lies one pixel to the right of and below the dark one. Only its right and
    // bottom edges are compared, because that is where it shows beyond the dark copy.
    EXPECT_EQ(Light.right(), Dark.right() + 1);
    EXPECT_EQ(Light.bottom(), Dark.bottom() + 1);
    EXPECT_TRUE(Ink(I, clWhite).isEmpty());

    FButton->SetDesigning(true);
    EXPECT_EQ(Ink(Image(), clWhite), UpText);  // at design time it looks enabled

    FButton->SetDesigning(false);
    FButton->setEnabled(true);
    EXPECT_EQ(FButton->DrawState(), B::bdUp);
}

TEST_F(Button, FocusRectangleOnlyWithShowFocus)
{
    Show();
    const QImage Unfocused = Image();
    Focus(FButton);
    EXPECT_EQ(Image(), Unfocused);  // the default style has no bsShowFocus

    FButton->setStyle(FButton->Style() | B::Bit(B::bsShowFocus));
    const QImage I = Image();
    // The focus frame runs one pixel inside the face, which spans 3 to 86 across and 3 to 21 down.
    // No caption is set, so every other face pixel must keep the plain colour.
    const QRect Frame(QPoint(4, 4), QPoint(85, 20));
    for (int Y = 3; Y <= 21; ++Y)
        for (int X = 3; X <= 86; ++X) {
            // A pixel is on the outline if it lies in Frame but not in Frame shrunk by one. Of
            // those, only the ones with an even X + Y are inverted: (4, 4) is a dot, (5, 4) is
            // not.
            const bool OnFrame = Frame.contains(X, Y) && !Frame.adjusted(1, 1, -1, -1).contains(X, Y);
            const TColor Want = OnFrame && (X + Y) % 2 == 0 ? Inverted : Azure;
            ASSERT_EQ(At(I, X, Y), Want) << X << "," << Y;
        }

    // Losing the focus must take the dots away again, leaving the very image from before.
    Focus(FOther);
    EXPECT_EQ(Image(), Unfocused);
}

// One caption in its three forms. The button removes the first ampersand before handing the text
// on, and DrawText then consumes the next one as an underline mark, so the stages differ whenever
// the caption has more than one.
struct CaptionCase {
    const char* Caption;
    const char* Handed;     // to DrawText
    const char* Displayed;  // as it shows
    int Underlined;         // index into Displayed, or -1
    Qt::Key Accel;   // the Alt+key that clicks, or 0
    Qt::Key Dead;    // an Alt+key of a letter in the caption that does not
};

class Captions : public Button, public ::testing::WithParamInterface<CaptionCase> {};

TEST_P(Captions, ShowFirstAmpersandRemovedAndClickOnTheLastHotKey)
{
    const CaptionCase C = GetParam();
    FButton->setCaption(QString::fromUtf8(C.Caption));
    const QString Shown = QString::fromUtf8(C.Displayed);
    const QRect Text = CaptionRect(QString::fromUtf8(C.Handed));
    const QImage I = Image();
    EXPECT_TRUE(Text.contains(Ink(I, clWhite))) << C.Caption;

    // The underline sits under its character only, across its advance.
    const QFontMetrics M(FButton->font());
    // The underline lies below the baseline and these captions have no descenders, so white on
    // this row can only come from the underline.
    const int Row = Text.top() + M.ascent() + M.underlinePos();
    const QRect Line = Ink(I, clWhite, QRect(Text.left(), Row, Text.width(), 1));
    if (C.Underlined < 0) {
        EXPECT_TRUE(Line.isEmpty()) << C.Caption;
    } else {
        // The underline spans from the advance of the text before the character to the advance
        // including it. For C in "ABC" that is from the width of "AB" to the width of "ABC", less
        // one because QRect::right() is inclusive.
        const int From = Text.left() + M.horizontalAdvance(Shown.left(C.Underlined));
        const int To = Text.left() + M.horizontalAdvance(Shown.left(C.Underlined + 1));
        EXPECT_EQ(Line.left(), From) << C.Caption;
        EXPECT_EQ(Line.right(), To - 1) << C.Caption;
    }

    Show();
    // The keys go to the other button, so a click can only come from the accelerator and not from
    // FButton handling its own key.
    Focus(FOther);
    // The dead key is sent first, while the count is still 0; after a real click the check would
    // need another number.
    QTest::keyClick(FOther, C.Dead, Qt::AltModifier);
    EXPECT_EQ(FClicks, 0) << C.Caption;
    if (C.Accel) {
        QTest::keyClick(FOther, C.Accel, Qt::AltModifier);
        EXPECT_EQ(FClicks, 1) << C.Caption;
    }
}

// Underline and hot key can disagree. "&OK" loses its only mark, so nothing is underlined, yet
// Alt+O clicks. "A&&B" becomes "A&B" and underlines B, yet has no hot key, since a doubled
// ampersand is a literal one. In "A&B&C" both settle on C.
INSTANTIATE_TEST_SUITE_P(Ampersands, Captions,
                         ::testing::Values(CaptionCase{"&OK", "OK", "OK", -1, Qt::Key_O, Qt::Key_K},
                                           CaptionCase{"A&&B", "A&B", "AB", 1, Qt::Key(0), Qt::Key_B},
                                           CaptionCase{"A&B&C", "AB&C", "ABC", 2, Qt::Key_C, Qt::Key_B}),
                         painting::ByIndex());

TEST(DeleteFirstAmpersand, RemovesOnlyTheFirstAndSaysWhere)
{
    // Pos counts from 1, so 0 is free to mean that there was no ampersand and the string is
    // unchanged. The string is edited in place.
    const struct {
        const char* In;
        const char* Out;
        int Pos;
    } Cases[] = {{"&OK", "OK", 1}, {"A&&B", "A&B", 2}, {"A&B&C", "AB&C", 2}, {"OK", "OK", 0}, {"", "", 0}};
    for (const auto& C : Cases) {
        QString S = QString::fromUtf8(C.In);
        EXPECT_EQ(DeleteFirstAmpersand(S), C.Pos) << C.In;
        EXPECT_EQ(S, QString::fromUtf8(C.Out)) << C.In;
    }
}

TEST(IsAccel, MatchesTheCharacterAfterTheLastSingleAmpersandIgnoringCase)
{
    // In "A&&&B" the first two ampersands form a literal one and the third marks B. In "A&"
    // nothing follows the mark, so there is no hot key, and in "A&B&C" the later mark replaces the
    // earlier one.
    const struct {
        char Char;
        const char* Caption;
        bool Accel;
    } Cases[] = {{'o', "&OK", true}, {'O', "&ok", true}, {'k', "&OK", false}, {'b', "A&&B", false},
                 {'c', "A&B&C", true}, {'b', "A&B&C", false}, {'b', "A&&&B", true}, {'a', "A&", false},
                 {'a', "", false}};
    for (const auto& C : Cases)
        EXPECT_EQ(IsAccel(QChar(C.Char), QString::fromUtf8(C.Caption)), C.Accel) << C.Char << C.Caption;
}

TEST_F(Button, PlainCharacterClicksOnlyWhenTheFocusedWidgetDoesNotTakeIt)
{
    FButton->setCaption(QStringLiteral("&Go"));
    auto* Edit = new QLineEdit(&FWindow);
    Edit->move(150, 10);
    Show();
    Focus(Edit);
    // The line edit consumes the plain letter, so it never becomes an accelerator.
    QTest::keyClick(Edit, Qt::Key_G);
    EXPECT_EQ(FClicks, 0);
    EXPECT_EQ(Edit->text(), QStringLiteral("g"));
    QTest::keyClick(Edit, Qt::Key_G, Qt::AltModifier);  // Alt comes before the edit
    EXPECT_EQ(FClicks, 1);
    EXPECT_EQ(Edit->text(), QStringLiteral("g"));

    Focus(FOther);
    // A button has no use for a letter, so here the plain key does reach the accelerator. The
    // count goes on from the Alt click above, hence 2.
    QTest::keyClick(FOther, Qt::Key_G);
    EXPECT_EQ(FClicks, 2);
}

TEST_F(Button, AcceleratorTestsEnabledOnly)
{
    FButton->setCaption(QStringLiteral("&Go"));
    Show();
    Focus(FOther);
    // Hiding does not switch the accelerator off: the hidden button still clicks. Only disabling
    // it, further down, keeps the count at 1.
    FButton->hide();
    QTest::keyClick(FOther, Qt::Key_G, Qt::AltModifier);
    EXPECT_EQ(FClicks, 1);
    FButton->show();
    FButton->setEnabled(false);
    QTest::keyClick(FOther, Qt::Key_G, Qt::AltModifier);
    EXPECT_EQ(FClicks, 1);
}

// The press is at (20, 10) in every case and only the button and the release point vary. Release
// is in the button's own coordinates, so with a size of 90 x 25 both x = 95 and x = -3 lie
// outside.
struct MouseCase {
    Qt::MouseButton Which;
    QPoint Release;
    int Clicks;
};

class MouseButtons : public Button, public ::testing::WithParamInterface<MouseCase> {};

TEST_P(MouseButtons, PressDrawsPressedAndOnlyALeftReleaseInsideClicks)
{
    const MouseCase C = GetParam();
    Show();
    QTest::mousePress(FButton, C.Which, {}, QPoint(20, 10));
    // Right and middle presses change the look as well, although only the left button can click.
    EXPECT_EQ(FButton->DrawState(), B::bdDown);
    QTest::mouseRelease(FButton, C.Which, {}, C.Release);
    EXPECT_EQ(FButton->DrawState(), B::bdUp);
    EXPECT_EQ(FClicks, C.Clicks);
    if (C.Clicks) {
        EXPECT_EQ(FStateAtClick, B::bdDown);  // clicked while still drawn pressed
    }
}

INSTANTIATE_TEST_SUITE_P(Clicks, MouseButtons,
                         ::testing::Values(MouseCase{Qt::LeftButton, QPoint(80, 20), 1},
                                           MouseCase{Qt::LeftButton, QPoint(95, 10), 0},
                                           MouseCase{Qt::LeftButton, QPoint(-3, 10), 0},
                                           MouseCase{Qt::RightButton, QPoint(20, 10), 0},
                                           MouseCase{Qt::MiddleButton, QPoint(20, 10), 0}), painting::ByIndex());

TEST_F(Button, DisabledButtonIgnoresTheMouse)
{
    Show();
    FButton->setEnabled(false);
    QTest::mouseClick(FButton, Qt::LeftButton, {}, QPoint(20, 10));
    EXPECT_EQ(FClicks, 0);
    EXPECT_EQ(FButton->DrawState(), B::bdDisabled);
}

TEST_F(Button, SpaceHoldsPressedAndItsReleaseClicksOnce)
{
    Show();
    Focus(FButton);
    QTest::keyPress(FButton, Qt::Key_Space);
    EXPECT_EQ(FButton->DrawState(), B::bdDown);
    // A held key repeats as press and release pairs flagged as repeats.
    for (int I = 0; I < 3; ++I) {
        // The last argument marks the event as a repeat. The release comes first because the key
        // is already down; a button that ignored the flag would click on each of the three rounds.
        QKeyEvent Release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), true);
        QKeyEvent Press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), true);
        QApplication::sendEvent(FButton, &Release);
        QApplication::sendEvent(FButton, &Press);
    }
    EXPECT_EQ(FClicks, 0);
    EXPECT_EQ(FButton->DrawState(), B::bdDown);
    QTest::keyRelease(FButton, Qt::Key_Space);
    EXPECT_EQ(FClicks, 1);
    EXPECT_EQ(FButton->DrawState(), B::bdUp);
}

TEST_F(Button, SpaceReleasedAfterTheFocusArrivesClicks)
{
    Show();
    Focus(FOther);
    QTest::keyPress(FOther, Qt::Key_Space);
    Focus(FButton);
    // FButton never saw the press, so the click rests on the release alone and needs no earlier
    // pressed state.
    QTest::keyRelease(FButton, Qt::Key_Space);
    EXPECT_EQ(FClicks, 1);
}

TEST_F(Button, EnterClicksOnReleaseWithoutLookingPressed)
{
    Show();
    Focus(FButton);
    // Key_Return is the main key and Key_Enter the one on the keypad; one click from each makes
    // the 2 below.
    for (Qt::Key Key : {Qt::Key_Return, Qt::Key_Enter}) {
        QTest::keyPress(FButton, Key);
        EXPECT_EQ(FButton->DrawState(), B::bdUp);
        QTest::keyRelease(FButton, Key);
    }
    EXPECT_EQ(FClicks, 2);

    FButton->setEnabled(false);
    QTest::keyClick(FButton, Qt::Key_Return);
    QTest::keyClick(FButton, Qt::Key_Space);
    EXPECT_EQ(FClicks, 2);
}

TEST_F(Button, KeyHandlerMayClearTheKey)
{
    Show();
    Focus(FButton);
    // The handler gets the key by reference and runs before the button acts on it. Enter clicks on
    // release, so clearing the key here leaves nothing to click on.
    QObject::connect(FButton, &TCustomControl::OnKeyUp, [](int& Key, Qt::KeyboardModifiers) { Key = 0; });
    QTest::keyClick(FButton, Qt::Key_Return);
    EXPECT_EQ(FClicks, 0);
}

TEST(ButtonSetters, SizesAreHeldToTheirMinimum)
{
    // Setter and getter are member pointers, so one loop serves three properties. BevelSize is
    // held to at least 1 and Spacing to at least 0, while BlackSize has no lower bound and keeps
    // -2.
    const struct {
        void (B::*Set)(int);
        int (B::*Get)() const;
        int In, Out;
    } Cases[] = {{&B::setBevelSize, &B::BevelSize, 0, 1},  {&B::setBevelSize, &B::BevelSize, -5, 1},
                 {&B::setBevelSize, &B::BevelSize, 4, 4},  {&B::setSpacing, &B::Spacing, -1, 0},
                 {&B::setSpacing, &B::Spacing, 0, 0},      {&B::setSpacing, &B::Spacing, 7, 7},
                 {&B::setBlackSize, &B::BlackSize, -2, -2}};
    for (const auto& C : Cases) {
        // A new button for each case, so that no value is left over from the one before.
        TVoColorButton Button;
        (Button.*C.Set)(C.In);
        EXPECT_EQ((Button.*C.Get)(), C.Out) << C.In;
    }
}

TEST_F(Button, RepaintsAtOnceUnlessSpacingStyleOrPictureStayTheSame)
{
    Show();
    const QPixmap Picture(4, 4);
    FButton->setPicture(Picture);
    // The cases share one button and run in order, each starting from what the last one left.
    // Setting the same Color, Alignment or BevelSize still repaints; the same Style, Spacing,
    // Picture or Caption does not.
    const struct {
        const char* What;
        std::function<void()> Change;
        bool Repaints;
    } Cases[] = {
        {"same Style", [&] { FButton->setStyle(FButton->Style()); }, false},
        {"other Style", [&] { FButton->setStyle(FButton->Style() | B::Bit(B::bsShowFocus)); }, true},
        {"same Spacing", [&] { FButton->setSpacing(FButton->Spacing()); }, false},
        {"other Spacing", [&] { FButton->setSpacing(3); }, true},
        {"own Picture", [&] { FButton->setPicture(FButton->Picture()); }, false},
        {"other Picture", [&] { FButton->setPicture(QPixmap(5, 5)); }, true},
        {"same Color", [&] { FButton->setColor(FButton->Color()); }, true},
        {"same Alignment", [&] { FButton->setAlignment(FButton->Alignment()); }, true},
        {"same BevelSize", [&] { FButton->setBevelSize(FButton->BevelSize()); }, true},
        {"same Caption", [&] { FButton->setCaption(FButton->Caption()); }, false},
        {"other Caption", [&] { FButton->setCaption(QStringLiteral("x")); }, true},
    };
    for (const auto& C : Cases) {
        const int Before = FButton->Paints;
        C.Change();  // no events pumped: a repaint must have happened already
        EXPECT_EQ(FButton->Paints > Before, C.Repaints) << C.What;
    }
    EXPECT_EQ(FButton->Picture().size(), QSize(5, 5));
}

TEST_F(Button, AutoSizeFitsThePictureWhenThereIsOne)
{
    // This replaces the whole style, so the default bsCenter and bsShowKey bits are gone too.
    FButton->setStyle(B::Bit(B::bsAutoSize));
    Show();
    // Grabbing forces a paint, which gives the button its chance to resize before the size is
    // checked.
    Image();
    EXPECT_EQ(FButton->size(), QSize(90, 25));  // empty picture: left alone
    QPixmap Picture(16, 16);
    Picture.fill(Qt::green);
    FButton->setPicture(Picture);
    // The button becomes 16 + 3 = 19 pixels each way. The wait runs events, so the resize need not
    // have happened inside setPicture.
    ASSERT_TRUE(testutil::WaitUntil([this] { return FButton->size() == QSize(19, 19); }));
    // Border and bevel take 3 pixels on each side, which leaves 19 - 6 = 13 pixels of face, all
    // covered by the picture.
    EXPECT_TRUE(painting::IsFilled(Image(), QRect(3, 3, 13, 13), 0x00FF00));
}

struct PictureCase {
    B::TButtonStyle Style;
    B::TAlignment Align;
    QRect Where;
};

class Pictures : public Button, public ::testing::WithParamInterface<PictureCase> {};

// 60 x 40, margin M = BevelSize 2 + Spacing 2, picture 10 x 10.
TEST_P(Pictures, PlacedByStyleThenOppositeTheCaption)
{
    const PictureCase C = GetParam();
    FButton->resize(60, 40);
    FButton->setStyle(C.Style);
    FButton->setAlignment(C.Align);
    QPixmap Picture(10, 10);
    Picture.fill(Qt::green);
    FButton->setPicture(Picture);
    const QImage I = Image();
    // The bounds show that no green lies outside the expected place, and the fill check that there
    // are no gaps inside it.
    EXPECT_EQ(Ink(I, 0x00FF00), C.Where);
    EXPECT_TRUE(painting::IsFilled(I, C.Where, 0x00FF00));
}

constexpr B::TButtonStyle Stretch = B::Bit(B::bsStretch);
constexpr B::TButtonStyle Center = B::Bit(B::bsCenter);

// Stretching fills the area inside the margins, 60 - 8 = 52 by 40 - 8 = 32, and wins over
// centring. Centring gives (60 - 10) / 2 = 25 and (40 - 10) / 2 = 15. Otherwise a caption at the
// top puts the picture at 40 - 4 - 10 = 26 down, whatever its column, and one at middle left puts
// it at 60 - 4 - 10 = 46 across.
INSTANTIATE_TEST_SUITE_P(
    Placement, Pictures,
    ::testing::Values(PictureCase{Stretch, B::alTopLeft, QRect(4, 4, 52, 32)},
                      PictureCase{Stretch | Center, B::alMiddleRight, QRect(4, 4, 52, 32)},
                      PictureCase{Center, B::alTopLeft, QRect(25, 15, 10, 10)},
                      PictureCase{0, B::alTopLeft, QRect(25, 26, 10, 10)},
                      PictureCase{0, B::alTopRight, QRect(25, 26, 10, 10)},
                      PictureCase{0, B::alMiddleLeft, QRect(46, 15, 10, 10)},
                      PictureCase{0, B::alMiddleCenter, QRect(25, 15, 10, 10)},
                      PictureCase{0, B::alMiddleRight, QRect(4, 15, 10, 10)},
                      PictureCase{0, B::alBottomCenter, QRect(25, 4, 10, 10)}), painting::ByIndex());

TEST_F(Button, CaptionTakesEachOfTheNinePositions)
{
    FButton->resize(120, 60);
    FButton->setCaption(QStringLiteral("Ab"));
    FButton->setAlignment(B::alTopLeft);
    // The top left caption is the reference: the others must be the same ink moved, which catches
    // both a wrong position and a changed shape.
    const QRect First = Ink(Image(), clWhite);
    const QPoint Origin = CaptionRect(QStringLiteral("Ab")).topLeft();
    for (int A = B::alTopLeft; A <= B::alBottomRight; ++A) {
        FButton->setAlignment(B::TAlignment(A));
        const QRect Where = CaptionRect(QStringLiteral("Ab"));
        const QRect Text = Ink(Image(), clWhite);
        EXPECT_TRUE(Where.contains(Text)) << A;
        // The same glyphs, moved by the difference of the table's positions.
        EXPECT_EQ(Text, First.translated(Where.topLeft() - Origin)) << A;
    }
}

TEST_F(Button, WrappedCaptionIsCentredLineByLine)
{
    FButton->resize(50, 50);
    FButton->setCaption(QStringLiteral("one two three"));
    const QRect Where = CaptionRect(QStringLiteral("one two three"));
    // Without this check a narrow font could fit on one line, and the next check would say nothing
    // about wrapping.
    EXPECT_GT(Where.height(), QFontMetrics(FButton->font()).height());  // it wraps
    EXPECT_TRUE(Where.contains(Ink(Image(), clWhite)));
}

TEST_F(Button, PropertiesAreSettableByName)
{
    // setProperty returns true only for a property the class declares; an unknown name would just
    // be stored as a dynamic property and return false.
    EXPECT_TRUE(FButton->setProperty("Alignment", QVariant::fromValue(B::alBottomRight)));
    EXPECT_TRUE(FButton->setProperty("BevelStyle", QVariant::fromValue(B::bbLowered)));
    EXPECT_TRUE(FButton->setProperty("Style", 1 | 8));
    EXPECT_TRUE(FButton->setProperty("Color", 16512));
    // TabStop has no getter check here; its effect shows in the focus policy below.
    EXPECT_TRUE(FButton->setProperty("TabStop", false));
    EXPECT_TRUE(FButton->setProperty("FontColor", 255));
    EXPECT_EQ(FButton->Alignment(), B::alBottomRight);
    EXPECT_EQ(FButton->BevelStyle(), B::bbLowered);
    EXPECT_EQ(FButton->Style(), B::Bit(B::bsAutoSize) | B::Bit(B::bsShowFocus));
    EXPECT_EQ(FButton->Color(), 16512);
    EXPECT_EQ(FButton->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(FButton->FontColor(), 255);
}

}  // namespace
