// Saves one X window as it shows on the screen: e2e_grab WINDOW-ID FILE.png

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

int main(int argc, char** argv)
{
    QGuiApplication App(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: e2e_grab WINDOW-ID FILE.png\n");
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
