/*
 * Fills a fixed-size window with sample panels and buttons, laid out by hand in pixels. The
 * constructor builds everything on one background panel through the small helpers above it, which
 * create a widget, place it and hand it to its Qt parent to own. It also keeps pointers to two of
 * the buttons, which ShowStates later uses to bring about the looks that need input or focus.
 */
#include "controls/demo/demowindow.h"

#include "controls/vocolorbutton.h"
#include "controls/vopanel.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>

namespace {

// A white square with a coloured middle and a black bar down its centre, so that shifts and
// scaling show. For Size 12 the colour covers pixels 2 to 9 and the bar columns 5 and 6.
QPixmap SamplePicture(int Size, const QColor& Color)
{
    QPixmap P(Size, Size);
    P.fill(Qt::white);
    QPainter Canvas(&P);
    Canvas.fillRect(2, 2, Size - 4, Size - 4, Color);
    Canvas.fillRect(Size / 2 - 1, 0, 2, Size, Qt::black);
    return P;
}

QFont Arial(int Pixels, bool Bold = false)
{
    QFont F(QStringLiteral("Arial"));
    // A size in pixels does not grow with the screen's DPI, so text keeps its proportion to the
    // fixed layout.
    F.setPixelSize(Pixels);
    F.setBold(Bold);
    return F;
}

TVoPanel* Panel(QWidget* Parent, QRect Geometry, TColor Color)
{
    auto* P = new TVoPanel(Parent);
    P->setGeometry(Geometry);
    // Red is the low byte: 16744448 is 0xFF8000, which gives red 0, green 128 and blue 255.
    P->setColor(Color);
    return P;
}

TVoColorButton* Button(QWidget* Parent, QRect Geometry, const QString& Caption)
{
    auto* B = new TVoColorButton(Parent);
    B->setGeometry(Geometry);
    B->setCaption(Caption);
    return B;
}

}  // namespace

TDemoWindow::TDemoWindow(QWidget* parent) : QWidget(parent)
{
    setWindowTitle(QStringLiteral("Sentrel controls"));
    setFixedSize(720, 340);

    // The main window's background panel.
    TVoPanel* Back = Panel(this, rect(), 16744448);
    Back->setBevelInner(TVoPanel::bvLowered);
    Back->setBevelWidth(2);
    // Qt passes a widget's font down to children that set none of their own.
    Back->setFont(Arial(11, true));
    Back->setFontColor(clWhite);

    // The alert's panel with its OK button.
    TVoPanel* Alert = Panel(Back, QRect(12, 12, 351, 132), 33023);
    Alert->setBevelInner(TVoPanel::bvLowered);
    Alert->setBevelWidth(2);
    Alert->setCaption(QStringLiteral("Centred caption, top of the face\nsecond line:\tafter a tab"));
    // Centred across the alert, as (351 - 69) / 2 = 141, with its lower edge 7 pixels above the
    // panel's.
    TVoColorButton* Ok = Button(Alert, QRect(141, 100, 69, 25), QStringLiteral("OK"));
    Ok->setColor(16512);

    // Frames and caption alignments.
    struct PanelCase {
        TVoPanel::TBevelCut Outer, Inner;
        int Space;
        TVoPanel::TAlignment Align;
        const char* Caption;
    };
    const PanelCase Cases[] = {
        {TVoPanel::bvLowered, TVoPanel::bvNone, 0, TVoPanel::taLeftJustify, "lowered, left"},
        {TVoPanel::bvRaised, TVoPanel::bvRaised, 2, TVoPanel::taRightJustify, "raised + raised, right"},
        {TVoPanel::bvNone, TVoPanel::bvNone, 3, TVoPanel::taCenter, "no frames, space 3"},
        {TVoPanel::bvSpace, TVoPanel::bvLowered, 1, TVoPanel::taCenter, "space, lowered, &underlined"},
    };
    // The rows start at 12, 46, 80 and 114, so the last one ends at 144, level with the alert's
    // lower edge.
    int Y = 12;
    for (const PanelCase& C : Cases) {
        TVoPanel* P = Panel(Back, QRect(375, Y, 333, 30), 16711808);
        P->setBevelOuter(C.Outer);
        P->setBevelInner(C.Inner);
        P->setBorderSpace(C.Space);
        P->setAlignment(C.Align);
        P->setCaption(QString::fromUtf8(C.Caption));
        Y += 34;
    }

    // Looks and captions, 90 x 25 each.
    const char* Captions[] = {"Up", "Pressed", "Disabled", "Focused", "&OK", "A&&B", "A&B&C"};
    // A step of 98 leaves 8 pixels between buttons; the seventh runs from 600 to 690, still inside
    // the window.
    TVoColorButton* Row[std::size(Captions)];
    for (size_t I = 0; I < std::size(Captions); ++I)
        Row[I] = Button(Back, QRect(12 + int(I) * 98, 156, 90, 25), QString::fromUtf8(Captions[I]));
    // The indices here and below follow the order of Captions, so reordering that list means
    // changing them too.
    PressedButton = Row[1];
    Row[2]->setEnabled(false);
    FocusedButton = Row[3];
    FocusedButton->setStyle(TVoColorButton::Bit(TVoColorButton::bsCenter)
                            | TVoColorButton::Bit(TVoColorButton::bsShowFocus));

    // The nine caption positions, each with a picture placed opposite.
    const char* Places[] = {"TL", "TC", "TR", "ML", "MC", "MR", "BL", "BC", "BR"};
    for (int I = 0; I < 9; ++I) {
        TVoColorButton* B = Button(Back, QRect(12 + I * 78, 190, 72, 48), QString::fromUtf8(Places[I]));
        // The loop index is used directly as the enum value, so Places has to list the positions
        // in the order of TAlignment.
        B->setAlignment(TVoColorButton::TAlignment(I));
        B->setStyle(0);
        B->setPicture(SamplePicture(12, Qt::yellow));
    }

    // Pictures, bevels and borders.
    TVoColorButton* Auto = Button(Back, QRect(12, 250, 40, 40), QString());
    Auto->setStyle(TVoColorButton::Bit(TVoColorButton::bsAutoSize));
    Auto->setPicture(SamplePicture(16, Qt::green));
    // The picture is square and the button is not, which makes the effect of stretching visible.
    TVoColorButton* Stretch = Button(Back, QRect(60, 250, 60, 40), QString());
    Stretch->setStyle(TVoColorButton::Bit(TVoColorButton::bsStretch));
    Stretch->setPicture(SamplePicture(16, Qt::red));
    TVoColorButton* Lowered = Button(Back, QRect(128, 250, 90, 25), QStringLiteral("Lowered"));
    Lowered->setBevelStyle(TVoColorButton::bbLowered);
    TVoColorButton* Flat = Button(Back, QRect(226, 250, 90, 25), QStringLiteral("No bevel"));
    Flat->setBevelStyle(TVoColorButton::bbNone);
    TVoColorButton* NoBlack = Button(Back, QRect(324, 250, 90, 25), QStringLiteral("No outline"));
    NoBlack->setBlackBorder(false);
    TVoColorButton* Thick = Button(Back, QRect(422, 250, 90, 25), QStringLiteral("Outline 3"));
    Thick->setBlackSize(3);
    Thick->setColor(16512);
    // This button and the next are 44 high instead of 25, to leave room for wrapped lines.
    TVoColorButton* Long = Button(Back, QRect(520, 250, 90, 44), QStringLiteral("A long caption that wraps"));
    Long->setBevelSize(3);
    TVoColorButton* Dim = Button(Back, QRect(618, 250, 90, 44), QStringLiteral("Disabled, wrapped text"));
    Dim->setColor(16512);
    Dim->setEnabled(false);
}

void TDemoWindow::ShowStates()
{
    const QPointF Inside(10, 10);
    // Only a press is sent and no release follows, so the button is left held down. The point (10,
    // 10) lies inside its 90 x 25 area.
    QMouseEvent Press(QEvent::MouseButtonPress, Inside, PressedButton->mapToGlobal(Inside), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(PressedButton, &Press);
    // Keyboard focus takes effect only in the active window; if activation comes later, Qt gives
    // the focus to the chosen button then.
    activateWindow();
    FocusedButton->setFocus(Qt::OtherFocusReason);
}
