#include "app/alertbox.h"
#include "app/errorbox.h"
#include "app/resources.h"
#include "app/sentrel.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char** argv)
{
    QApplication Application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Sentrel"));
    QApplication::setDesktopFileName(QStringLiteral("sentrel"));
    InitResources();
    QApplication::setWindowIcon(QIcon(ApplicationIconPath));
    InstallErrorBoxReporter();

    TSentrel Sentrel;
    TAlertBox AlertBox;
    Sentrel.SetAlertBox(&AlertBox);
    Sentrel.show();
    return Application.exec();
}
