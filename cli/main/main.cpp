/*
 * Parses the command line once and hands the options to one mode, tested in a fixed order: help,
 * version, a question to a service, git's hook, a scan, and otherwise watching. The mode's return
 * value is the exit status.
 */
#include "cli/askcmd.h"
#include "cli/gitfsmonitor.h"
#include "cli/options.h"
#include "cli/scancmd.h"
#include "cli/watchcmd.h"
#include "platform/files/filerecord.h"
#include "sentrel_version.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    // A reader that went away is an EPIPE to end on with status 0, not a
    // signal that ends the program.
    std::signal(SIGPIPE, SIG_IGN);
    platform::RaiseDescriptorLimit();
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    const auto options = ParseWatchOptions(args, error);
    if (!options) {
        std::fprintf(stderr, "sentrel-watch: %s\n%s", error.c_str(), kTryHelp);
        return kExitUsage;
    }
    if (options->Help) {
        std::fputs(kWatchUsage, stdout);
        return 0;
    }
    if (options->Version) {
        std::puts("sentrel-watch " SENTREL_VERSION);
        return 0;
    }
    if (!options->Ask.empty())
        return RunAsk(*options, stdout, stderr);
    if (options->GitFsmonitor)
        return RunGitFsmonitor(*options, stdout, stderr);
    if (options->Scan) {
        // Static because stdout is still flushed after main returns, when a local buffer would be
        // gone.
        static char buffer[1 << 16];
        std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
        return RunScan(*options, stdout, stderr);
    }
    QCoreApplication app(argc, argv);
    return RunWatch(*options, stdout, stderr);
}
