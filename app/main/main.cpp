#include "app/alertbox.h"
#include "app/cmdline.h"
#include "app/errorreport.h"
#include "app/resources.h"
#include "app/sentrel.h"
#include "app/singleinstance.h"
#include "platform/files/filerecord.h"
#include "platform/runtime/exceptionreport.h"
#include "platform/runtime/quitsignals.h"
#include "sentrel_version.h"
#include "settings/hivefile.h"

#include <QApplication>
#include <QIcon>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    // Answered before Qt looks for a display.
    const TCommandLine Command = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    switch (Command.Action) {
    case TCommandAction::Help:
        std::fputs(kSentrelUsage, stdout);
        return 0;
    case TCommandAction::Version:
        std::puts("sentrel " SENTREL_VERSION);
        return 0;
    case TCommandAction::Error:
        std::fprintf(stderr, "sentrel: %s\nTry 'sentrel --help'.\n", Command.Error.c_str());
        return 1;
    case TCommandAction::Run:
        break;
    }
    platform::RaiseDescriptorLimit();
    QApplication Application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Sentrel"));
    QApplication::setDesktopFileName(QStringLiteral("sentrel"));
    // Only the window's close, the tray's Quit and a signal end the program:
    // never a message, the alert or the chooser closing while the window
    // sits in the tray.
    QApplication::setQuitOnLastWindowClosed(false);

    TSingleInstance Instance(TSingleInstance::DefaultDir(), settings::HiveFile::Directory());
    switch (Instance.Claim()) {
    case TSingleInstance::TClaim::First:
        break;
    case TSingleInstance::TClaim::HandedOver:
        return 0;
    case TSingleInstance::TClaim::NoAnswer:
        std::fprintf(stderr, "sentrel: %s\n", Instance.Error().c_str());
        return 1;
    case TSingleInstance::TClaim::Unguarded:
        std::fprintf(stderr, "sentrel: a second start will not find this one: %s\n", Instance.Error().c_str());
        break;
    }

    InitResources();
    QApplication::setWindowIcon(QIcon(ApplicationIconPath));

    TSentrel Sentrel;
    TAlertBox AlertBox;
    Sentrel.SetAlertBox(&AlertBox);
    InstallErrorReporter(&Sentrel, [&Sentrel](const QString& Text) { Sentrel.Tell(QStringLiteral("Sentrel"), Text); });
    QObject::connect(&Instance, &TSingleInstance::RaiseAsked, &Sentrel, [&Sentrel] { Sentrel.TrayIconDblClick(); });
    // A logout, a shutdown, Ctrl+C or a closed terminal: the settings are
    // saved as on any close.
    platform::QuitOnSignals(&Sentrel, [&Sentrel] { Sentrel.EndBySignal(); }, {SIGINT, SIGTERM, SIGHUP});
    Sentrel.show();
    const int Status = Application.exec();
    // What fails while the windows go has no one to tell but the output.
    platform::SetExceptionReporter({});
    return Status;
}
