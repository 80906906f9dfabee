/*
 * Shows the demo window, then sets its states, which need it visible.
 */
#include "controls/demo/demowindow.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication App(argc, argv);
    TDemoWindow Window;
    Window.show();
    Window.ShowStates();
    return App.exec();
}
