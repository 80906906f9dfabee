#include "cli/options.h"

const char* const kWatchUsage =
    "Usage: sentrel-watch --scan [--subtree] [--exclude LIST] PATH\n"
    "\n"
    "Prints the snapshot of the directory PATH, one record per file in the\n"
    "order of the paths' bytes: path|size|attributes|time, where size is the\n"
    "low 32 bits of the size, attributes the Windows attribute bits and time\n"
    "the last write as packed local DOS date and time.\n"
    "\n"
    "  --scan           print the snapshot and exit\n"
    "  --subtree        include the files of every sub-directory\n"
    "  --exclude LIST   ';'-separated sub-directories of PATH left out\n"
    "                   (with --subtree), letter case ignored\n"
    "  --help           show this text\n"
    "\n"
    "Exit status: 0 done, 1 usage error, 2 PATH cannot be read.\n";

std::optional<TWatchOptions> ParseWatchOptions(const std::vector<std::string>& args, std::string& error)
{
    TWatchOptions o;
    bool pathSeen = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return false;
            }
            into = args[++i];
            return true;
        };
        if (a == "--help" || a == "-h") {
            o.Help = true;
        } else if (a == "--scan") {
            o.Scan = true;
        } else if (a == "--subtree") {
            o.SubTree = true;
        } else if (a == "--exclude") {
            if (!value(o.Exclude))
                return std::nullopt;
        } else if (a == "--") {
            if (i + 1 < args.size()) {
                o.Path = args[i + 1];
                pathSeen = true;
                if (i + 2 < args.size()) {
                    error = "more than one PATH given";
                    return std::nullopt;
                }
            }
            break;
        } else if (a.size() > 1 && a[0] == '-') {
            error = "unknown option " + a;
            return std::nullopt;
        } else if (pathSeen) {
            error = "more than one PATH given";
            return std::nullopt;
        } else {
            o.Path = a;
            pathSeen = true;
        }
    }
    if (o.Help)
        return o;
    if (!o.Scan) {
        error = "nothing to do: give --scan";
        return std::nullopt;
    }
    if (!pathSeen || o.Path.empty()) {
        error = "no PATH given";
        return std::nullopt;
    }
    return o;
}
