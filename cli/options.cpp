#include "cli/options.h"

#include "watcher/glob.h"
#include "watcher/ignorerules.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <limits>
#include <stdexcept>
#include <string>

const char* const kWatchUsage =
    "Usage: sentrel-watch [options] PATH...\n"
    "       sentrel-watch [options] --file FILE\n"
    "       sentrel-watch --scan [--subtree] [--exclude LIST] [--ignore GLOB]\n"
    "                     [--ignore-file FILE] [--gitignore] [--filter GLOB]\n"
    "                     [-0] PATH\n"
    "\n"
    "Watches each directory PATH (or one FILE). Once changes have been quiet for\n"
    "the quiet period it rescans and prints one line per file that appeared,\n"
    "disappeared or changed (its size, attributes, modification time or inode),\n"
    "flushed at once:\n"
    "  text: NEW|size|attributes|path|time, DEL|0|0|path|0, CHG|size|attributes|path|time\n"
    "  json: {\"reason\":\"new\",\"path\":...,\"size\":...,\"attributes\":...,\"time\":...,\n"
    "         \"mtime\":\"2024-05-01T09:30:00.123456789+02:00\"}\n"
    "        (\"mtime\" null when deleted; bytes of a path that are not UTF-8\n"
    "        come out as \\udc80 to \\udcff)\n"
    "size is the file's size in bytes, attributes the Windows attribute bits\n"
    "(1 read-only, 2 hidden, 4 system, 32 archive, 1024 link) and time the last\n"
    "write as packed local DOS date and time. When the snapshot is taken and\n"
    "every directory watched, a line on stderr begins \"sentrel-watch: watching \".\n"
    "SIGINT, SIGTERM and SIGHUP end it cleanly, with status 0.\n"
    "\n"
    "  --subtree        include the files of every sub-directory\n"
    "  --exclude LIST   ';'-separated sub-directories of PATH left out\n"
    "                   (with --subtree), letter case ignored\n"
    "  --ignore GLOB    leave out the files matching GLOB (repeatable), read as a\n"
    "                   line of a .gitignore: the last GLOB that matches decides,\n"
    "                   !GLOB takes back what one before it left out (nothing\n"
    "                   below a directory left out comes back), trailing spaces\n"
    "                   are dropped unless escaped; over every ignore file\n"
    "  --ignore-file FILE  leave out what FILE says (repeatable): patterns one a\n"
    "                   line, # comments, as in a .gitignore. Those with a '/'\n"
    "                   are relative to FILE's directory when it lies in PATH,\n"
    "                   otherwise to PATH (as git's core.excludesFile)\n"
    "  --gitignore      honour every directory's .gitignore and .ignore (the\n"
    "                   deeper first, .ignore over .gitignore; those above PATH\n"
    "                   up to the repository's top too) and .git/info/exclude,\n"
    "                   as git does; .git is never reported.\n"
    "                   A change to an ignore file is taken in at the\n"
    "                   next cycle: what it takes in or leaves out below its\n"
    "                   directory is reported new or deleted\n"
    "  --filter GLOB    take only the files matching GLOB (repeatable)\n"
    "                   GLOB is matched against the path below PATH: * and ?\n"
    "                   stay within a name, ** crosses '/', [a-z] and\n"
    "                   [[:digit:]] are sets; a GLOB without '/' matches a name\n"
    "                   at any depth, and a directory that matches takes in all\n"
    "                   below it\n"
    "  --quiet-ms N     quiet period in milliseconds, 1 to 1000000 (default 20000)\n"
    "  --max-wait N     report at most N milliseconds after a change, even\n"
    "                   when changes never stop being quiet\n"
    "  --once           exit after the first cycle that reported something\n"
    "  --cycles N       exit after N cycles that reported something\n"
    "  --exec COMMAND   after each cycle that reported something, run\n"
    "                   /bin/sh -c COMMAND with the cycle's lines on its standard\n"
    "                   input and SENTREL_EVENTS set to their number; one run at\n"
    "                   a time, changes made meanwhile make the next cycle; a\n"
    "                   status other than 0 is told on stderr. It runs in a\n"
    "                   process group of its own: the signal that ends\n"
    "                   sentrel-watch is sent to that group, and SIGKILL if it\n"
    "                   has not ended 2 s later\n"
    "  --silent         print no events (with --exec)\n"
    "  --format F       text (default) or json\n"
    "  -0, --null       end each record with a NUL instead of a line break\n"
    "  --once-by-kind   report only the first file of each kind per cycle\n"
    "  --debug          also print the watcher's trace, as DEBUG|text\n"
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
    "  --scan           print the snapshot of PATH and exit: one record per\n"
    "                   file, path|size|attributes|time, in the order of the\n"
    "                   paths' bytes; each directory that cannot be read is\n"
    "                   named on stderr (\"cannot read DIR: cause\")\n"
    "  --version        show the version\n"
    "  --help           show this text\n"
    "\n"
    "Exit status: 0 done (a reader that went away is no error), 1 usage error,\n"
    "2 PATH cannot be read, 3 the output cannot be written, 4 --scan could not\n"
    "read a directory below PATH (the snapshot lacks its files).\n";

namespace {

// The quiet-period timer cannot wait longer.
constexpr int kLongestQuietMs = 1'000'000;

bool ParseCount(const std::string& text, int min, int max, int& out)
{
    try {
        size_t used = 0;
        const long v = std::stol(text, &used);
        if (used != text.size() || v < min || v > max)
            return false;
        out = static_cast<int>(v);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string CannotReadIgnoreFile(const std::string& file, int error)
{
    return "cannot read --ignore-file " + file + ": " + std::strerror(error);
}

}  // namespace

std::optional<TWatchOptions> ParseWatchOptions(const std::vector<std::string>& args, std::string& error)
{
    TWatchOptions o;
    bool options = true;  // until "--"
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
        auto pattern = [&](std::vector<std::string>& into) {
            std::string v;
            if (!value(v))
                return false;
            if (v.empty() || v.find_first_not_of('/') == std::string::npos) {
                error = a + " needs a pattern, not \"" + v + "\"";
                return false;
            }
            // Read as a line of a .gitignore, it must hold a pattern.
            if (TIgnorePattern p; a == "--ignore" && !TIgnorePattern::Parse(v, {}, true, p)) {
                error = a + " \"" + v + "\" holds no pattern: a .gitignore reads it as " +
                        (v.front() == '#' ? "a comment (\\# begins a name with '#')" : "blank");
                return false;
            }
            into.push_back(std::move(v));
            return true;
        };
        if (!options || a == "-" || a.empty() || a[0] != '-') {
            o.Paths.push_back(a);
        } else if (a == "--") {
            options = false;
        } else if (a == "--help" || a == "-h") {
            o.Help = true;
        } else if (a == "--version") {
            o.Version = true;
        } else if (a == "--scan") {
            o.Scan = true;
        } else if (a == "--subtree") {
            o.SubTree = true;
        } else if (a == "--exclude") {
            if (!value(o.Exclude))
                return std::nullopt;
        } else if (a == "--ignore" || a == "--filter") {
            if (!pattern(a == "--ignore" ? o.Ignore : o.Filter))
                return std::nullopt;
        } else if (a == "--ignore-file") {
            if (!value(o.IgnoreFiles.emplace_back()))
                return std::nullopt;
        } else if (a == "--gitignore") {
            o.GitIgnore = true;
        } else if (a == "--file") {
            if (!value(o.File))
                return std::nullopt;
        } else if (a == "--exec") {
            if (!value(o.Exec))
                return std::nullopt;
            if (o.Exec.find_first_not_of(" \t\n") == std::string::npos) {
                error = "--exec needs a command";
                return std::nullopt;
            }
        } else if (a == "--once-by-kind") {
            o.OnceByKind = true;
        } else if (a == "--once") {
            o.Cycles = 1;
        } else if (a == "--debug") {
            o.Debug = true;
        } else if (a == "--poll") {
            o.Poll = true;
        } else if (a == "--silent") {
            o.Silent = true;
        } else if (a == "-0" || a == "--null") {
            o.Null = true;
        } else if (a == "--quiet-ms" || a == "--cycles" || a == "--poll-ms" || a == "--max-wait" ||
                   a == "--full-rescan-ms") {
            std::string v;
            if (!value(v))
                return std::nullopt;
            const int min = a == "--cycles" || a == "--full-rescan-ms" ? 0 : 1;
            int& into = a == "--cycles"           ? o.Cycles
                        : a == "--poll-ms"        ? o.PollMs
                        : a == "--max-wait"       ? o.MaxWaitMs
                        : a == "--full-rescan-ms" ? o.FullRescanMs
                                                  : o.QuietMs;
            const int max = a == "--quiet-ms" ? kLongestQuietMs : std::numeric_limits<int>::max();
            if (!ParseCount(v, min, max, into)) {
                error = a + " needs a whole number " +
                        (max == kLongestQuietMs ? "from " + std::to_string(min) + " to " + std::to_string(max)
                                                : "of at least " + std::to_string(min)) +
                        ", not \"" + v + "\"";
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
        } else {
            error = "unknown option " + a;
            return std::nullopt;
        }
    }
    if (o.Help || o.Version)
        return o;
    if (!o.File.empty()) {
        if (o.Scan || !o.Paths.empty()) {
            error = "--file takes no PATH and no --scan";
            return std::nullopt;
        }
        if (!o.Ignore.empty() || !o.Filter.empty()) {
            error = "--ignore and --filter choose files below a PATH; --file watches one";
            return std::nullopt;
        }
        if (!o.IgnoreFiles.empty() || o.GitIgnore) {
            error = std::string(o.GitIgnore ? "--gitignore" : "--ignore-file") +
                    " chooses files below a PATH; --file watches one";
            return std::nullopt;
        }
        if (o.Silent && o.Exec.empty()) {
            error = "--silent without --exec would say nothing";
            return std::nullopt;
        }
        return o;
    }
    if (o.Paths.empty()) {
        error = "no PATH given";
        return std::nullopt;
    }
    for (const std::string& path : o.Paths)
        if (path.empty()) {
            error = "an empty PATH given";
            return std::nullopt;
        }
    for (const std::string& file : o.IgnoreFiles)
        if (const int e = TIgnoreRules::Unreadable(file); e != 0) {
            error = CannotReadIgnoreFile(file, e);
            return std::nullopt;
        }
    if (o.Scan && o.Paths.size() > 1) {
        error = "more than one PATH given to --scan";
        return std::nullopt;
    }
    if (o.Silent && o.Exec.empty()) {
        error = "--silent without --exec would say nothing";
        return std::nullopt;
    }
    return o;
}

std::optional<TPathRules> MakePathRules(const TWatchOptions& Options, const std::string& Root, std::string& error)
{
    TPathRules made;
    if (Options.Ignore.empty() && Options.Filter.empty() && Options.IgnoreFiles.empty() && !Options.GitIgnore)
        return made;
    std::shared_ptr<TPathFilter> filter;
    if (Options.IgnoreFiles.empty() && !Options.GitIgnore) {
        filter = std::make_shared<TPathFilter>();
        for (const std::string& p : Options.Ignore)
            filter->AddIgnore(p);
    } else {
        made.IgnoreRules = std::make_shared<TIgnoreRules>(Root);
        for (const std::string& p : Options.Ignore)
            made.IgnoreRules->AddPattern(p);
        for (const std::string& file : Options.IgnoreFiles)
            if (const int e = made.IgnoreRules->AddFile(file); e != 0) {
                error = CannotReadIgnoreFile(file, e);
                return std::nullopt;
            }
        if (Options.GitIgnore)
            made.IgnoreRules->ReadGitFiles();
        filter = std::make_shared<TPathFilter>(made.IgnoreRules);
    }
    for (const std::string& p : Options.Filter)
        filter->AddFilter(p);
    made.Filter = [filter](std::string_view rel) { return filter->Accepts(rel); };
    return made;
}

int OutputFailed(std::FILE* err, const char* What, int Error)
{
    if (Error == EPIPE)
        return 0;
    std::fprintf(err, "sentrel-watch: writing %s: %s\n", What, std::strerror(Error));
    std::fflush(err);
    return kExitOutput;
}
