/*
 * Holds the usage text and sorts the arguments into an action. The parser goes through them once,
 * left to right, matching Qt's options by name against two tables, one for bare options and one
 * for those followed by a value. It prints nothing itself: the caller gets the action, with a
 * message when it is an error.
 */
#include "app/cmdline.h"

#include <algorithm>
#include <array>
#include <string_view>

const char* const kSentrelUsage =
    "Usage: sentrel [--help | --version]\n"
    "Watches a directory and tells, with a chime and an alert, when files appear,\n"
    "disappear or change in it; everything is set in its window.\n"
    "\n"
    "  -h, --help     print this help and exit\n"
    "      --version  print the version and exit\n"
    "\n"
    "Qt's standard options (-platform, -display, -style, -session and the like)\n"
    "are taken as well.\n"
    "\n"
    "One instance runs per user and settings directory: a second start brings\n"
    "the first one's window to the front and exits. SIGTERM, SIGINT and SIGHUP\n"
    "close it as its window's close does, saving the settings.\n"
    "\n"
    "Settings: $SENTREL_REGISTRY_DIR, else ${XDG_CONFIG_HOME:-~/.config}/sentrel/registry.\n"
    "Exit status: 0 done, 1 usage error or another instance that does not answer.\n";

namespace {

// Qt's options that Qt itself removes from the command line, with one or two
// leading dashes; those that take the next argument as their value.
constexpr std::array<std::string_view, 14> kQtValueOptions = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "qwindowicon", "qwindowtitle",
    "session",  "display",            "geometry",      "style",  "stylesheet",      "name", "title"};
constexpr std::array<std::string_view, 5> kQtFlagOptions = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

// A template over the table's type, as the two arrays differ in length.
bool Among(std::string_view Name, const auto& Names)
{
    return std::find(Names.begin(), Names.end(), Name) != Names.end();
}

}  // namespace

TCommandLine ParseCommandLine(const std::vector<std::string>& Args)
{
    TCommandLine Result;
    for (size_t I = 0; I < Args.size(); ++I) {
        const std::string& Arg = Args[I];
        // Help returns at once, so what follows it is not checked.
        if (Arg == "--help" || Arg == "-h")
            return {TCommandAction::Help, {}};
        if (Arg == "--version") {
            // Unlike help, the version waits for the rest: --version --help gives Help, and
            // --version foo an error.
            Result.Action = TCommandAction::Version;
            continue;
        }
        std::string_view Name = Arg;
        // A lone dash is refused here as well; a bare -- passes and ends below as an unknown
        // option.
        if (Name.size() < 2 || Name[0] != '-')
            return {TCommandAction::Error, "unexpected argument '" + Arg + "'"};
        Name.remove_prefix(Name.starts_with("--") ? 2 : 1);
        // Only these two are given their value after '=' by Qt.
        if (Name.starts_with("style=") || Name.starts_with("qmljsdebugger="))
            continue;
        if (Among(Name, kQtFlagOptions))
            continue;
        if (Among(Name, kQtValueOptions)) {
            if (++I == Args.size())
                return {TCommandAction::Error, "option '" + Arg + "' needs a value"};
            continue;
        }
        return {TCommandAction::Error, "unknown option '" + Arg + "'"};
    }
    return Result;
}
