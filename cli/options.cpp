#include "cli/options.h"

#include <stdexcept>
#include <string>

const char* const kWatchUsage =
    "Usage: sentrel-watch [--subtree] [--exclude LIST] [--quiet-ms N] [--once-by-kind]\n"
    "                     [--debug] [--cycles N] [--format text|json]\n"
    "                     [--poll-ms N] [--poll] [--full-rescan-ms N] PATH\n"
    "       sentrel-watch [options] --file FILE\n"
    "       sentrel-watch --scan [--subtree] [--exclude LIST] PATH\n"
    "\n"
    "Watches the directory PATH (or one FILE). Once changes have been quiet for\n"
    "the quiet period it rescans and prints one line per file that appeared,\n"
    "disappeared or changed (its size, attributes, modification time or inode),\n"
    "flushed at once:\n"
    "  text: NEW|size|attributes|path|time, DEL|0|0|path|0, CHG|size|attributes|path|time\n"
    "  json: {\"reason\":\"new\",\"path\":...,\"size\":...,\"attributes\":...,\"time\":...}\n"
    "        (bytes of a path that are not UTF-8 come out as \\udc80 to \\udcff)\n"
    "When the snapshot is taken and every directory watched, a line on stderr\n"
    "begins \"sentrel-watch: watching \". SIGINT and SIGTERM end it cleanly.\n"
    "\n"
    "  --quiet-ms N     quiet period in milliseconds (default 20000)\n"
    "  --once-by-kind   report only the first file of each kind per cycle\n"
    "  --debug          also print the watcher's trace, as DEBUG|text\n"
    "  --cycles N       exit after N change cycles\n"
    "  --format F       text (default) or json\n"
    "  --poll-ms N      directories inotify cannot serve (network and FUSE file\n"
    "                   systems, those past the watch limit) are rescanned every\n"
    "                   N milliseconds (default 2000)\n"
    "  --poll           rescan the whole tree every --poll-ms, watch nothing\n"
    "  --full-rescan-ms N  a cycle rescans only the directories where changes\n"
    "                   were seen; the whole tree is rescanned when the last\n"
    "                   whole rescan is N milliseconds old (default 600000;\n"
    "                   0: only when the changes cannot be placed), a quiet\n"
    "                   tree included, to find what inotify cannot see\n"
    "  --file FILE      watch one file: its deletion and changes of size,\n"
    "                   attributes, modification time or inode; a missing file\n"
    "                   is reported deleted, once until it comes back\n"
    "\n"
    "With --scan, prints the snapshot and exits:"
    "\n"
    "Prints the snapshot of the directory PATH, one record per file in the\n"
    "order of the paths' bytes: path|size|attributes|time, where size is the\n"
    "file's size in bytes, attributes the Windows attribute bits and time\n"
    "the last write as packed local DOS date and time.\n"
    "\n"
    "  --scan           print the snapshot and exit\n"
    "  --subtree        include the files of every sub-directory\n"
    "  --exclude LIST   ';'-separated sub-directories of PATH left out\n"
    "                   (with --subtree), letter case ignored\n"
    "  --help           show this text\n"
    "\n"
    "Exit status: 0 done, 1 usage error, 2 PATH cannot be read, 3 the output\n"
    "cannot be written.\n";

namespace {

bool ParseCount(const std::string& text, int min, int& out)
{
    try {
        size_t used = 0;
        const long v = std::stol(text, &used);
        if (used != text.size() || v < min || v > 2147483647L)
            return false;
        out = static_cast<int>(v);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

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
        } else if (a == "--file") {
            if (!value(o.File))
                return std::nullopt;
        } else if (a == "--once-by-kind") {
            o.OnceByKind = true;
        } else if (a == "--debug") {
            o.Debug = true;
        } else if (a == "--poll") {
            o.Poll = true;
        } else if (a == "--quiet-ms" || a == "--cycles" || a == "--poll-ms" || a == "--full-rescan-ms") {
            std::string v;
            if (!value(v))
                return std::nullopt;
            const int min = a == "--cycles" || a == "--full-rescan-ms" ? 0 : 1;
            int& into = a == "--cycles"           ? o.Cycles
                        : a == "--poll-ms"        ? o.PollMs
                        : a == "--full-rescan-ms" ? o.FullRescanMs
                                                  : o.QuietMs;
            if (!ParseCount(v, min, into)) {
                error = a + " needs a whole number of at least " + std::to_string(min) + ", not \"" + v + "\"";
                return std::nullopt;
            }
        } else if (a == "--format") {
            std::string v;
            if (!value(v))
                return std::nullopt;
            if (v != "text" && v != "json") {
                error = "--format is text or json, not \"" + v + "\"";
                return std::nullopt;
            }
            o.Json = v == "json";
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
    if (!o.File.empty()) {
        if (o.Scan || pathSeen) {
            error = "--file takes no PATH and no --scan";
            return std::nullopt;
        }
        return o;
    }
    if (!pathSeen || o.Path.empty()) {
        error = "no PATH given";
        return std::nullopt;
    }
    return o;
}
