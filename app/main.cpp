/*
 * Shows one label as the whole window until it is closed.
 */
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QLabel window(QObject::tr("Sentrel: the main window is not built yet."));
    window.setWindowTitle("Sentrel");
    window.show();
    return app.exec();
}
