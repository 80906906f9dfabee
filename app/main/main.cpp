/*
 * Answers --version, or prepares the application object, icon and error reporting, then joins the
 * main window to its alert box and runs the event loop.
 */
#include "app/alertbox.h"
#include "app/errorbox.h"
#include "app/resources.h"
#include "app/sentrel.h"
#include "sentrel_version.h"

#include <QApplication>
#include <QIcon>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    // Answered before Qt looks for a display.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("sentrel " SENTREL_VERSION);
        return 0;
    }
    QApplication Application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Sentrel"));
    QApplication::setDesktopFileName(QStringLiteral("sentrel"));
    InitResources();
    QApplication::setWindowIcon(QIcon(ApplicationIconPath));
    // Installed before show(), because the first showEvent already passes its failures to the
    // reporter.
    InstallErrorBoxReporter();

    TSentrel Sentrel;
    TAlertBox AlertBox;
    Sentrel.SetAlertBox(&AlertBox);
    Sentrel.show();
    return Application.exec();
}
