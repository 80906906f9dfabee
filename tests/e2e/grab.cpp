// Saves one X window as it shows on the screen: e2e_grab WINDOW-ID FILE.png
// Measures the text of rectangles of a saved shot, the root window's say:
//   e2e_grab --contrast FILE.png X,Y,W,H...
// prints, for each, the contrast (WCAG, 1 to 21) of the colour that differs
// most from its commonest one, the background.

#include "contrast.h"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QScreen>

#include <cstdio>

namespace {

int Measure(int argc, char** argv)
{
    const QImage Image(QString::fromLocal8Bit(argv[2]));
    if (Image.isNull())
        return 2;
    for (int I = 3; I < argc; ++I) {
        int X, Y, W, H;
        if (std::sscanf(argv[I], "%d,%d,%d,%d", &X, &Y, &W, &H) != 4)
            return 2;
        const QRect Rect = QRect(X, Y, W, H).intersected(Image.rect());
        if (Rect.isEmpty())
            return 2;
        std::printf("%.2f\n", testutil::TextContrast(Image, Rect));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    QGuiApplication App(argc, argv);
    if (argc >= 4 && QByteArray(argv[1]) == "--contrast")
        return Measure(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: e2e_grab WINDOW-ID FILE.png\n       e2e_grab --contrast FILE.png X,Y,W,H...\n");
        return 2;
    }
    bool Ok = false;
    const WId Window = QString::fromLocal8Bit(argv[1]).toULongLong(&Ok, 0);
    QScreen* Screen = QGuiApplication::primaryScreen();
    if (!Ok || !Screen)
        return 2;
    const QPixmap Shot = Screen->grabWindow(Window);
    if (Shot.isNull() || !Shot.save(QString::fromLocal8Bit(argv[2])))
        return 1;
    return 0;
}
