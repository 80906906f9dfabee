/*
 * Turns the command line into a TWatchOptions, or into an error text, and holds helpers that act
 * on the result. ParseWatchOptions walks the words once, filling the options and a TGiven that
 * remembers which names were typed. It then passes the result to AskRequest or GitHookRequest for
 * those two modes, or to Misfit, which refuses combinations that contradict each other or have no
 * effect. MakePathRules later builds the path filter from the accepted options, and OutputFailed
 * turns a write error into an exit status.
 */
#include "cli/options.h"

#include "watcher/pathfilter.h"
#include "watcher/ignorerules.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <utility>

// The ranges and defaults told here are plain text, not taken from the code: a change to
// kNumberOptions, to the rules in Misfit or to a default has to be made here too.
const char* const kWatchUsage =
    "Usage: sentrel-watch [options] PATH...\n"
    "       sentrel-watch [options] --file FILE\n"
    "       sentrel-watch --ask SOCKET|auto [PATH] clock|since TOKEN|subscribe\n"
    "       sentrel-watch --scan [--no-subtree | --exclude LIST] [--ignore GLOB]\n"
    "                     [--ignore-file FILE] [--gitignore] [--filter GLOB]\n"
    "                     [--format F] [-0] PATH\n"
    "\n"
    "Watches each directory PATH and the tree below it (or one FILE). Once changes\n"
    "have been quiet for the quiet period, it rescans and prints one record per\n"
    "file that appeared, disappeared or changed (in size, attributes, modification\n"
    "time or inode), each flushed at once:\n"
    "  text: NEW|size|attributes|path|time, CHG|size|attributes|path|time,\n"
    "        DEL|0|0|path|0\n"
    "  json: {\"reason\":\"new\",\"path\":...,\"size\":...,\"attributes\":...,\"time\":...,\n"
    "         \"mtime\":\"2024-05-01T09:30:00.123456789+02:00\"}\n"
    "        (\"mtime\" null when deleted; bytes of a path that are not UTF-8\n"
    "        come out as \\udc80 to \\udcff)\n"
    "  path: the path alone\n"
    "With --renames, a file renamed or moved within PATH is one record in\n"
    "place of a deletion and a new file:\n"
    "  text: MOV|size|attributes|newpath|time|oldpath, each '|' of the two\n"
    "        paths written twice\n"
    "  json: {\"reason\":\"renamed\",\"path\":NEW,\"from\":OLD,...}\n"
    "  path: the new path\n"
    "path is PATH as given, one '/' and the file's path below PATH (FILE as\n"
    "given with --file); size is the file's size in bytes, attributes the\n"
    "Windows attribute bits (1 read-only, 2 hidden, 4 system, 32 archive,\n"
    "1024 link) and time the last write as a packed DOS date and time in local\n"
    "time. Once the snapshot is taken and every directory is watched, a line on\n"
    "stderr begins \"sentrel-watch: watching \". SIGINT, SIGTERM and SIGHUP end\n"
    "it cleanly, with status 0. As a Type=notify service (NOTIFY_SOCKET set) it\n"
    "also sends READY=1 then, and a STATUS= with the file count and the last\n"
    "cycle's counts after each cycle.\n"
    "\n"
    "An option's value may follow it (--quiet-ms 500) or be joined to it with\n"
    "'=' (--quiet-ms=500). Options that contradict each other, or that would\n"
    "have no effect where they are given, are usage errors.\n"
    "\n"
    "  --no-subtree     the files of PATH alone, none of its sub-directories'\n"
    "  --subtree        the files of every sub-directory too (the default)\n"
    "  --exclude LIST   ';'-separated sub-directories of PATH to leave out,\n"
    "                   letter case ignored\n"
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
    "                   as git does; .git is never reported. A change to an\n"
    "                   ignore file is taken in at the next cycle: what it\n"
    "                   takes in or leaves out below its directory is\n"
    "                   reported new or deleted\n"
    "  --filter GLOB    take only the files matching GLOB (repeatable)\n"
    "                   GLOB is matched against the path below PATH: * and ?\n"
    "                   stay within a name, ** crosses '/', [a-z] and\n"
    "                   [[:digit:]] are sets; a GLOB without '/' matches a name\n"
    "                   at any depth, and a directory that matches takes in all\n"
    "                   below it\n"
    "  --quiet-ms N     quiet period in milliseconds, 1 to 1000000 (default 300:\n"
    "                   one editor's save, sed -i or git checkout is one cycle)\n"
    "  --max-wait N     report at most N milliseconds after a change, even when\n"
    "                   changes keep coming and the quiet period never passes\n"
    "  --once           exit after the first cycle that reported something (with\n"
    "                   --state, after the first cycle, even an empty one)\n"
    "  --cycles N       exit after N cycles that reported something (default 0:\n"
    "                   until a signal ends it)\n"
    "  --exec COMMAND   after each cycle that reported something (and at start\n"
    "                   with --no-postpone or --restart), run\n"
    "                   /bin/sh -c COMMAND with the cycle's records on its\n"
    "                   standard input and SENTREL_EVENTS set to their number.\n"
    "                   One run at a time: changes made meanwhile make the next\n"
    "                   cycle. A status other than 0 is told on stderr. The\n"
    "                   command runs in a process group of its own: the signal\n"
    "                   that ends sentrel-watch is sent to that group, then\n"
    "                   SIGKILL if it has not ended 2 s later (with --restart,\n"
    "                   the stop timeout later)\n"
    "  --restart        with --exec: start the command at once (no records on its\n"
    "                   input, SENTREL_EVENTS=0); at each cycle, stop the run\n"
    "                   still under way (SIGTERM to its process group, SIGKILL\n"
    "                   after the stop timeout) and start the command anew, for\n"
    "                   a server or another command that does not end by itself\n"
    "  --postpone       with --exec: the first run waits for the first cycle\n"
    "                   (the default without --restart)\n"
    "  --no-postpone    with --exec: the first run as soon as watching begins\n"
    "                   (the default with --restart)\n"
    "  --stop-timeout N with --restart: milliseconds from SIGTERM to SIGKILL, at\n"
    "                   a restart and when sentrel-watch ends (default 5000)\n"
    "  --exit-with-command\n"
    "                   with --once and --exec: exit with the command's status\n"
    "                   (128+N when signal N ended it)\n"
    "  --state FILE     keep the snapshot in FILE: at start, what changed since\n"
    "                   it was written is reported as the first cycle (in json\n"
    "                   with \"offline\":true); each cycle is appended to FILE\n"
    "                   and synced before its records go out, and FILE is\n"
    "                   written whole now and then and at exit. After a crash\n"
    "                   nothing is lost; the last cycle's records may come\n"
    "                   again. The start's cycle counts for --once and\n"
    "                   --cycles even when it reports nothing. A FILE made\n"
    "                   with other PATHs or settings, or unreadable, is told,\n"
    "                   moved to FILE.bad (FILE.bad.N when that is another\n"
    "                   user's), and the start is a fresh one. FILE must be\n"
    "                   yours alone: another user's, one others may write or a\n"
    "                   symbolic link is refused (status 5). One process at a\n"
    "                   time uses a FILE; it is never watched\n"
    "  --state-interval N\n"
    "                   with --state: write FILE whole at most every N\n"
    "                   milliseconds (default 5000)\n"
    "  --listen SOCKET  also serve the one PATH as a service on the local socket\n"
    "                   SOCKET (0600): programs ask it for a clock, for every\n"
    "                   change since a clock (synced: each change made before\n"
    "                   the question is in the answer), or subscribe to every\n"
    "                   cycle; one JSON object a line each way (see the manual\n"
    "                   page). auto: a socket of the tree's own in\n"
    "                   $XDG_RUNTIME_DIR/sentrel/. With --state, clocks outlive\n"
    "                   a restart. A socket another service listens at is\n"
    "                   refused (status 6)\n"
    "  --idle-exit N    with --listen: end, as SIGTERM ends it, once N seconds\n"
    "                   went by without a request\n"
    "  --git-fsmonitor  git's fsmonitor hook (protocol 2): git config\n"
    "                   core.fsmonitor 'sentrel-watch --git-fsmonitor'. Asks the\n"
    "                   service of the work tree what changed since git's token\n"
    "                   (starting one, with --idle-exit 3600 or the N given,\n"
    "                   when none answers) and prints the new token and the\n"
    "                   paths, or / when it cannot tell exactly\n"
    "  --ask SOCKET|auto [PATH] clock|since TOKEN|subscribe\n"
    "                   ask the service at SOCKET (auto: the one of PATH) and\n"
    "                   print its answers, one JSON object a line\n"
    "  --silent         print no records (with --exec)\n"
    "  --format F       text (default), json, path or journal: each record an\n"
    "                   entry of the systemd journal with the fields MESSAGE,\n"
    "                   SENTREL_REASON, SENTREL_PATH, SENTREL_SIZE and\n"
    "                   SENTREL_MTIME (and SENTREL_FROM, the old path, with\n"
    "                   --renames); journal when no --format is given and\n"
    "                   stderr is the journal (JOURNAL_STREAM), as in a service\n"
    "  -0, --null       end each record with a NUL instead of a line break, in\n"
    "                   every format but journal (--format path -0 is what\n"
    "                   xargs -0 reads)\n"
    "  --once-by-kind   report only the first file of each kind per cycle\n"
    "  --renames        report a file renamed or moved within PATH as one\n"
    "                   record (see above): the deleted and the new name of one\n"
    "                   file (same device and inode). When its size or\n"
    "                   modification time differ too, a CHG of the new path\n"
    "                   follows if its birth time shows the file was there\n"
    "                   before (a new file given a deleted one's inode stays a\n"
    "                   deletion and a new file). Hard links pair in the order\n"
    "                   of their paths. A moved directory gives a record per\n"
    "                   file below it (with --dirs, one for itself first).\n"
    "                   Renames stand among the new files, in\n"
    "                   the order of the new paths; a file renamed over another\n"
    "                   is a change of that name and a deletion of its own.\n"
    "                   Also at start with --state\n"
    "  --verify-content (=changed, or =all)\n"
    "                   a file whose record changed but not its size is read:\n"
    "                   the same bytes (a touch, a rewrite, sed -i with no net\n"
    "                   change) are no change. Hashes (XXH3) are taken at the\n"
    "                   first scan, kept with --state. =all, with --state: at\n"
    "                   start read every file again, reporting content changed\n"
    "                   under a kept size and time (an integrity check)\n"
    "  --verify-max-size N\n"
    "                   files larger than N bytes (K, M, G: KiB, MiB, GiB) are\n"
    "                   never read, a change of their record is a change\n"
    "                   (default 64M)\n"
    "  --dirs           also report each directory that appears or goes below\n"
    "                   PATH, empty ones included: NEW|0|16|path|time and\n"
    "                   DEL|0|16|path|0 (attributes 16, the directory bit, and\n"
    "                   the others that apply), in json \"type\":\"directory\",\n"
    "                   in --format path the path and a trailing '/'\n"
    "  --debug          also print the watcher's trace, as DEBUG|text (in json,\n"
    "                   \"reason\":\"debug\"; not with --format path)\n"
    "  --poll-ms N      directories inotify cannot serve (network and FUSE file\n"
    "                   systems, those past the watch limit) are rescanned every\n"
    "                   N milliseconds (default 2000)\n"
    "  --poll           rescan the whole tree every --poll-ms instead of\n"
    "                   watching it\n"
    "  --full-rescan-ms N\n"
    "                   a cycle rescans only the directories where changes\n"
    "                   were seen; the whole tree is rescanned once the last\n"
    "                   whole rescan is N milliseconds old (default 600000;\n"
    "                   0: only when the changes cannot be placed), a quiet\n"
    "                   tree included, to find what inotify cannot see\n"
    "  --file FILE      watch one file: its deletion and changes of size,\n"
    "                   attributes, modification time or inode; a missing file\n"
    "                   is reported deleted, once until it comes back\n"
    "  --scan           print the snapshot of PATH and exit: one record per\n"
    "                   file in the order of the paths' bytes, in text\n"
    "                   path|size|attributes|time, in json the objects above\n"
    "                   without \"reason\", in path the path alone; each\n"
    "                   directory that cannot be read is named on stderr\n"
    "                   (\"cannot read DIR: cause\")\n"
    "  --version        show the version\n"
    "  -h, --help       show this text\n"
    "\n"
    "Exit status: 0 done (a reader that went away is no error), 1 usage error,\n"
    "2 PATH cannot be read, 3 the output cannot be written, 4 --scan could not\n"
    "read a directory below PATH (the snapshot lacks its files), 5 the --state\n"
    "FILE is used by another process, is not yours alone, or cannot be made or\n"
    "moved aside; 6 --listen: the socket is another service's or cannot be\n"
    "made, --ask: no service answers at SOCKET; 7 --ask: the service answered\n"
    "with an error; with --exit-with-command, the command's status once it has\n"
    "run.\n";

namespace {

// The quiet-period timer cannot wait longer.
constexpr int kLongestQuietMs = 1'000'000;
constexpr int kLargest = std::numeric_limits<int>::max();

// One option whose value is a whole number. Field is a pointer to member, so a single branch of
// ParseWatchOptions can store the value of whichever option was named; Min and Max are both
// allowed values and are also quoted in the error message.
struct TNumberOption {
    const char* Name;
    int TWatchOptions::*Field;
    int Min, Max;
};

// A new row is enough to have an option parsed and its range checked. Where it makes no sense
// beside other options still has to be said in Misfit. The bound of --idle-exit is 2147483
// seconds, so that the multiplication by 1000 in TIdleExit gives at most 2147483000 and stays
// within an int.
constexpr TNumberOption kNumberOptions[] = {
    {"--quiet-ms", &TWatchOptions::QuietMs, 1, kLongestQuietMs},
    {"--max-wait", &TWatchOptions::MaxWaitMs, 1, kLargest},
    {"--cycles", &TWatchOptions::Cycles, 0, kLargest},
    {"--poll-ms", &TWatchOptions::PollMs, 1, kLargest},
    {"--full-rescan-ms", &TWatchOptions::FullRescanMs, 0, kLargest},
    {"--stop-timeout", &TWatchOptions::StopTimeoutMs, 0, kLargest},
    {"--state-interval", &TWatchOptions::StateIntervalMs, 0, kLargest},
    // A QTimer's interval in milliseconds is an int.
    {"--idle-exit", &TWatchOptions::IdleExitSeconds, 1, kLargest / 1000},
};

// Digits alone, a '-' before them allowed: no spaces, '+', exponent or
// fraction that a user did not mean.
bool ParseCount(const std::string& text, int min, int max, int& out)
{
    // digits is where the digits must begin: 1 after a '-', otherwise 0. A text that ends right
    // there, such as "" or "-", has no digits and is refused.
    const size_t digits = text.starts_with('-') ? 1 : 0;
    if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos)
        return false;
    long long v = 0;
    for (size_t i = digits; i < text.size(); ++i) {
        v = v * 10 + (text[i] - '0');
        // Tested after each digit, so v is at most 2147483648 when it is multiplied again, far
        // within a long long. The one above the int maximum is let through because "-2147483648"
        // needs it before the sign is applied; for a positive number the range check below refuses
        // it.
        if (v > std::numeric_limits<int>::max() + 1LL)
            return false;  // past any range; no overflow
    }
    if (digits)
        v = -v;
    if (v < min || v > max)
        return false;
    // Written only on success: a refused text leaves the field as it was.
    out = static_cast<int>(v);
    return true;
}

// The options given, in their order and as typed, for the messages that
// name two of them.
class TGiven {
public:
    void Add(const std::string& Name)
    {
        // A repeated option keeps its first place, which is the place Both goes by. Names are
        // compared as typed, so "-0" and "--null" count as two different names.
        if (!Has(Name))
            FNames.push_back(Name);
    }
    bool Has(const std::string& Name) const
    {
        return std::find(FNames.begin(), FNames.end(), Name) != FNames.end();
    }
    const std::vector<std::string>& Names() const { return FNames; }
    // "A and B" in the order the user gave them.
    std::string Both(const std::string& A, const std::string& B) const
    {
        // A name that was not given is found at end() and so sorts after one that was: with only A
        // given the answer is still "A and B".
        const auto a = std::find(FNames.begin(), FNames.end(), A), b = std::find(FNames.begin(), FNames.end(), B);
        return a < b ? A + " and " + B : B + " and " + A;
    }

private:
    std::vector<std::string> FNames;
};

// Options that only act in another mode, or beside another option: said
// rather than ignored. Empty when the combination is sound.
std::string Misfit(const TWatchOptions& o, const TGiven& given)
{
    // Both options write Cycles, so the later one would silently win. The test asks what was
    // typed, not what the field holds, and so also catches "--once --cycles 0". The checks in this
    // function run from top to bottom and the first that applies gives the message.
    if (given.Has("--once") && given.Has("--cycles"))
        return given.Both("--once", "--cycles") + " cannot be used together: --once is --cycles 1";
    // The two names of a pair set the same field to opposite values. Refusing them together here
    // lets the later checks rely on SubTree without asking which option came last.
    for (const auto& [yes, no] : {std::pair{"--subtree", "--no-subtree"}, std::pair{"--postpone", "--no-postpone"}})
        if (given.Has(yes) && given.Has(no))
            return given.Both(yes, no) + " cannot be used together";
    if (!o.Listen.empty()) {
        if (o.Scan)
            return given.Both("--listen", "--scan") + " cannot be used together";
        if (!o.File.empty())
            return "--listen serves a tree: a PATH, not --file";
        if (o.Paths.size() > 1)
            return "--listen serves one PATH; run one service per tree";
        // That option keeps one file of each kind per cycle, so a client asking for the changes
        // since a clock would be missing the others.
        if (o.OnceByKind)
            return given.Both("--listen", "--once-by-kind") +
                   " cannot be used together: a service answers with every change";
    }
    if (o.Scan) {
        if (!o.File.empty())
            return given.Both("--scan", "--file") + " cannot be used together";
        // Looks at the typed names because a value can equal its default: "--cycles 0" changes
        // nothing in the options and is refused all the same. A new option that only acts while
        // watching belongs in this list. --idle-exit needs no entry: --listen is already refused
        // with --scan, and without --listen the check further down refuses it.
        for (const char* watchOnly : {"--exec", "--once", "--cycles", "--quiet-ms", "--max-wait", "--poll",
                                      "--poll-ms", "--full-rescan-ms", "--once-by-kind", "--debug", "--silent",
                                      "--restart", "--stop-timeout", "--exit-with-command", "--state",
                                      "--state-interval", "--renames", "--dirs", "--postpone", "--no-postpone",
                                      "--verify-content", "--verify-max-size"})
            if (given.Has(watchOnly))
                return std::string(watchOnly) + " has no effect with --scan, which prints one snapshot";
    }
    if (!o.File.empty()) {
        if (!o.Paths.empty())
            return "--file takes no PATH";
        // These options choose among the files below a PATH or keep a snapshot of them. A new
        // option of that sort has to be added here, or it would be accepted with --file and
        // silently do nothing.
        for (const char* belowPath :
             {"--subtree", "--no-subtree", "--exclude", "--ignore", "--filter", "--ignore-file", "--gitignore",
              "--state", "--renames", "--dirs", "--verify-content", "--verify-max-size"})
            if (given.Has(belowPath))
                return std::string(belowPath) + " has no effect with --file, which watches one file";
    }
    // SubTree is false only after --no-subtree, since the pair check above has already refused
    // both names together.
    if (given.Has("--exclude") && !o.SubTree)
        return "--exclude has no effect with --no-subtree";
    if (o.Dirs && !o.SubTree)
        return "--dirs has no effect with --no-subtree, which watches no sub-directory";
    if (o.Silent && o.Exec.empty())
        return "--silent without --exec would say nothing";
    // An empty Exec can only mean that --exec was not given, as the parser refuses a blank
    // command.
    for (const char* withExec : {"--restart", "--exit-with-command", "--postpone", "--no-postpone"})
        if (given.Has(withExec) && o.Exec.empty())
            return std::string(withExec) + " has no effect without --exec";
    // Asks the mode rather than the name, because plain --verify-content is accepted without
    // --state: it compares with hashes taken at the first scan of the same run.
    if (o.VerifyContent == TVerifyMode::All && o.State.empty())
        return "--verify-content=all needs --state: it reads every file again at the start to compare with the "
               "hashes kept there";
    if (given.Has("--verify-max-size") && o.VerifyContent == TVerifyMode::Off)
        return "--verify-max-size has no effect without --verify-content";
    if (given.Has("--idle-exit") && o.Listen.empty())
        return "--idle-exit has no effect without --listen";
    if (given.Has("--state-interval") && o.State.empty())
        return "--state-interval has no effect without --state";
    if (given.Has("--stop-timeout") && !o.Restart)
        return "--stop-timeout has no effect without --restart";
    // Cycles is 1 after --once as well as after "--cycles 1", so the message has to pick the name
    // that the user really typed.
    if (o.Restart && o.Cycles == 1)
        return given.Both("--restart", given.Has("--once") ? "--once" : "--cycles") +
               " cannot be used together: after one cycle there is no restart";
    // Tests the count, so "--cycles 1" serves as well as --once. Together with the check before it
    // this also rules out --exit-with-command beside --restart, as one needs Cycles to be 1 and
    // the other refuses it.
    if (o.ExitWithCommand && o.Cycles != 1)
        return "--exit-with-command needs --once: the status of one run of the command";
    if (o.Format == TOutputFormat::Journal && o.Null)
        return "-0 ends records of text, json or path; --format journal sends entries";
    if (o.Format == TOutputFormat::Journal && o.Scan)
        return "--format journal has no effect with --scan, which prints one snapshot";
    if (o.Format == TOutputFormat::Path && o.Debug)
        return given.Both("--format", "--debug") + " cannot be used together: --format path prints paths alone";
    return {};
}

// Digits, then K, M or G for KiB, MiB or GiB.
bool ParseSize(const std::string& text, uint64_t& out)
{
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    // Eighteen digits make at most 999999999999999999, which fits in 64 bits, so stoull below
    // cannot throw for a number out of range. Leading zeros count as digits here.
    if (digits == 0 || digits > 18)
        return false;
    const std::string unit = text.substr(digits);
    // The unit is one capital letter or nothing: "64M" gives a shift of 20, while "64k" and "64MB"
    // give -1 and are refused.
    const int shift = unit.empty() ? 0 : unit == "K" ? 10 : unit == "M" ? 20 : unit == "G" ? 30 : -1;
    if (shift < 0)
        return false;
    const uint64_t n = std::stoull(text.substr(0, digits));
    // Compares before shifting, as bits shifted out would be lost without notice. With G the limit
    // is 17179869183; one more would be 2^34 shifted by 30, which is 2^64 and would come out as 0.
    if (n > (UINT64_MAX >> shift))
        return false;
    out = n << shift;
    return true;
}

// Shared by ParseWatchOptions, which tests the files early, and MakePathRules, which reads them,
// so that the user sees the same words whichever of them meets the error.
std::string CannotReadIgnoreFile(const std::string& file, int error)
{
    return "cannot read --ignore-file " + file + ": " + TIgnoreRules::Cause(error);
}

// --ask's words after SOCKET: [PATH] (with auto) then the request.
std::optional<TWatchOptions> AskRequest(TWatchOptions o, const TGiven& given, std::string& error)
{
    // Misfit is not run for --ask, so the options that would ask for another mode are refused
    // here.
    for (const char* name : {"--listen", "--scan", "--file", "--exec", "--state", "--format"})
        if (given.Has(name)) {
            error = given.Both("--ask", name) + " cannot be used together: --ask only asks a service";
            return std::nullopt;
        }
    // The parser put the words in Paths because they do not begin with '-'. They are moved out,
    // and Paths is cleared explicitly since a moved-from vector need not be empty.
    std::vector<std::string> words = std::move(o.Paths);
    o.Paths.clear();
    size_t i = 0;
    // Only auto is followed by a PATH; with a socket named, the first word is already the request.
    // "--ask auto /src since T" leaves the words /src, since and T, which become AskTree,
    // AskCommand and AskToken, and i ends at 3, the number of words.
    if (o.Ask == "auto") {
        if (words.empty()) {
            error = "--ask auto needs the PATH of the tree whose service it asks";
            return std::nullopt;
        }
        o.AskTree = words[i++];
    }
    if (i == words.size()) {
        error = "--ask needs a request: clock, since TOKEN or subscribe";
        return std::nullopt;
    }
    o.AskCommand = words[i++];
    if (o.AskCommand == "since") {
        if (i == words.size()) {
            error = "--ask since needs a TOKEN (a clock the service gave)";
            return std::nullopt;
        }
        // The token is taken as it stands, without a look at its form. One that begins with '-'
        // gets this far only after "--", as the parser would read it as an option otherwise.
        o.AskToken = words[i++];
    } else if (o.AskCommand != "clock" && o.AskCommand != "subscribe") {
        error = "--ask: unknown request \"" + o.AskCommand + "\": clock, since TOKEN or subscribe";
        return std::nullopt;
    }
    // Words left over are an error rather than ignored: "clock now" stops here with i at 1 of 2
    // words.
    if (i < words.size()) {
        error = "--ask: \"" + words[i] + "\" after the request";
        return std::nullopt;
    }
    return o;
}

// --git-fsmonitor's words, as git appends them: VERSION TOKEN (the token
// may be empty). --idle-exit alone may come beside it, for the service it
// starts.
std::optional<TWatchOptions> GitHookRequest(TWatchOptions o, const TGiven& given, std::string& error)
{
    // "--" is among the names because the parser records it like an option. It has to be let
    // through, as it is what allows a token beginning with '-' to arrive as a word.
    for (const std::string& name : given.Names())
        if (name != "--git-fsmonitor" && name != "--idle-exit" && name != "--") {
            error = given.Both("--git-fsmonitor", name) +
                    " cannot be used together: --git-fsmonitor is git's hook (--idle-exit alone goes with it)";
            return std::nullopt;
        }
    // An empty token still counts as a word, since the parser puts empty arguments into Paths. The
    // words "2" and "" are therefore a valid call, and only a missing or extra word fails.
    if (o.Paths.size() != 2) {
        error = "--git-fsmonitor needs the two words git gives it: the hook's version and a token";
        return std::nullopt;
    }
    // The version is kept as text and not checked here; RunGitFsmonitor decides what to do with
    // each one and refuses those it does not know.
    o.GitVersion = o.Paths[0];
    o.GitToken = o.Paths[1];
    o.Paths.clear();
    return o;
}

}  // namespace

// Returns the options, or nullopt with error set to a message for the user. The loop reads all the
// words before any mode is chosen, so a mistake anywhere is reported even beside --help. What
// concerns a single option is checked as it is read; what depends on several waits until the loop
// is done, so the order of the options does not matter there.
std::optional<TWatchOptions> ParseWatchOptions(const std::vector<std::string>& args, std::string& error)
{
    TWatchOptions o;
    TGiven given;
    bool options = true;  // until "--"
    for (size_t i = 0; i < args.size(); ++i) {
        // "--name=value" is "--name value".
        std::string a = args[i];
        // Holds the joined value until a branch takes it. A branch for a plain flag never does,
        // and what is still here after the branches is the sign that the option was given a value
        // it has no use for.
        std::optional<std::string> attached;
        // Splits at the first '=', so "--exec=A=1 run" keeps "A=1 run" as its value. Only names
        // with two dashes are split, and after "--" a word such as "--a=b" stays whole as a PATH.
        if (const size_t equals = a.find('='); options && a.starts_with("--") && equals != std::string::npos) {
            attached = a.substr(equals + 1);
            a.resize(equals);
        }
        // Gives the option's value: the joined one if there is one, otherwise the next argument,
        // which is consumed by advancing i. The next argument is taken whatever it looks like, so
        // "--exclude --debug" excludes a directory named "--debug". With neither, error is set and
        // the caller has to return nullopt.
        auto value = [&](std::string& into) {
            if (attached) {
                // The exchange empties attached as it hands the value over; otherwise the check at
                // the end of the loop would refuse the option for having one.
                into = *std::exchange(attached, std::nullopt);
                return true;
            }
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return false;
            }
            into = args[++i];
            return true;
        };
        // Like value, but for the repeatable GLOB options: it appends to the list, keeping the
        // order given, which matters because the last matching --ignore decides. Nothing is
        // appended when the text is refused.
        auto pattern = [&](std::vector<std::string>& into) {
            std::string v;
            if (!value(v))
                return false;
            // A text made of slashes alone names no file. The empty text is tested here as well,
            // which is what allows front() to be called in the message below.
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
        // A lone "-" and an empty argument are ordinary words, not options. An empty one has to be
        // kept rather than dropped: it may be git's token, and as a PATH it is refused after the
        // loop.
        if (!options || a == "-" || a.empty() || a[0] != '-') {
            o.Paths.push_back(a);
            continue;
        }
        // Recorded once any "=value" has been cut off, so Has and Both can be asked for the bare
        // name.
        given.Add(a);
        // Looked up ahead of the chain but used near its end, so a name that has a branch of its
        // own would never reach its row in the table.
        const auto number = std::find_if(std::begin(kNumberOptions), std::end(kNumberOptions),
                                         [&](const TNumberOption& n) { return a == n.Name; });
        if (a == "--") {
            options = false;
        } else if (a == "--help" || a == "-h") {
            o.Help = true;
        } else if (a == "--version") {
            o.Version = true;
        } else if (a == "--scan") {
            o.Scan = true;
        } else if (a == "--subtree" || a == "--no-subtree") {
            o.SubTree = a == "--subtree";
        } else if (a == "--postpone" || a == "--no-postpone") {
            o.Postpone = a == "--postpone";
        } else if (a == "--exclude") {
            if (!value(o.Exclude))
                return std::nullopt;
        } else if (a == "--ignore" || a == "--filter") {
            if (!pattern(a == "--ignore" ? o.Ignore : o.Filter))
                return std::nullopt;
        } else if (a == "--ignore-file") {
            // The new element is filled in place. If the value is missing an empty entry is left
            // behind, which does no harm because the whole result is given up.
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
            // A blank command is refused at once so that an empty Exec can stand for "not given"
            // in the later checks.
            if (o.Exec.find_first_not_of(" \t\n") == std::string::npos) {
                error = "--exec needs a command";
                return std::nullopt;
            }
        } else if (a == "--state") {
            if (!value(o.State))
                return std::nullopt;
            // "--state=" is refused for the same reason: the later checks take an empty State to
            // mean that no state is kept.
            if (o.State.empty()) {
                error = "--state needs a file name";
                return std::nullopt;
            }
        } else if (a == "--listen" || a == "--ask") {
            std::string& into = a == "--listen" ? o.Listen : o.Ask;
            if (!value(into))
                return std::nullopt;
            // An empty Ask or Listen means that the mode was not asked for, so accepting an empty
            // value would silently turn the option off.
            if (into.empty()) {
                error = a + " needs a socket path or auto";
                return std::nullopt;
            }
        } else if (a == "--git-fsmonitor") {
            o.GitFsmonitor = true;
        } else if (a == "--restart") {
            o.Restart = true;
        } else if (a == "--exit-with-command") {
            o.ExitWithCommand = true;
        } else if (a == "--once-by-kind") {
            o.OnceByKind = true;
        } else if (a == "--renames") {
            o.Renames = true;
        } else if (a == "--verify-content") {
            // The value is optional and is therefore read only when joined with '='. In
            // "--verify-content all" the mode is changed and "all" becomes a PATH; taking the next
            // word here would swallow the PATH of a plain "--verify-content /src".
            const std::string v = std::exchange(attached, std::nullopt).value_or("changed");
            if (v != "changed" && v != "all") {
                error = "--verify-content is changed or all, not \"" + v + "\"";
                return std::nullopt;
            }
            o.VerifyContent = v == "all" ? TVerifyMode::All : TVerifyMode::Changed;
        } else if (a == "--verify-max-size") {
            std::string v;
            if (!value(v))
                return std::nullopt;
            if (!ParseSize(v, o.VerifyMaxSize)) {
                error = "--verify-max-size needs a size in bytes, with K, M or G after it for KiB, MiB or GiB, not \"" +
                        v + "\"";
                return std::nullopt;
            }
        } else if (a == "--dirs") {
            o.Dirs = true;
        } else if (a == "--once") {
            // There is no field of its own for --once: it is a count of one, and the code that
            // needs to know which was typed asks TGiven.
            o.Cycles = 1;
        } else if (a == "--debug") {
            o.Debug = true;
        } else if (a == "--poll") {
            o.Poll = true;
        } else if (a == "--silent") {
            o.Silent = true;
        } else if (a == "-0" || a == "--null") {
            o.Null = true;
        } else if (number != std::end(kNumberOptions)) {
            std::string v;
            if (!value(v))
                return std::nullopt;
            // The arrow binds tighter than .*, so this passes the member of o that the row names.
            // The value goes straight into the options once it is within the row's range.
            if (!ParseCount(v, number->Min, number->Max, o.*number->Field)) {
                error = a + " needs a whole number from " + std::to_string(number->Min) + " to " +
                        std::to_string(number->Max) + ", not \"" + v + "\"";
                return std::nullopt;
            }
        } else if (a == "--format") {
            std::string v;
            if (!value(v))
                return std::nullopt;
            if (v == "text")
                o.Format = TOutputFormat::Text;
            else if (v == "json")
                o.Format = TOutputFormat::Json;
            else if (v == "path")
                o.Format = TOutputFormat::Path;
            else if (v == "journal")
                o.Format = TOutputFormat::Journal;
            else {
                error = "--format is text, json, path or journal, not \"" + v + "\"";
                return std::nullopt;
            }
            // Format alone cannot tell a typed "text" from no --format at all; this flag keeps the
            // two apart.
            o.FormatGiven = true;
        } else {
            error = "unknown option " + a;
            return std::nullopt;
        }
        if (attached) {
            error = a + " takes no value";
            return std::nullopt;
        }
    }
    // Comes before the checks for a PATH and for combinations, so that --help and --version work
    // on their own or beside an otherwise incomplete command line.
    if (o.Help || o.Version)
        return o;
    if (!o.Ask.empty())
        return AskRequest(std::move(o), given, error);
    if (o.GitFsmonitor)
        return GitHookRequest(std::move(o), given, error);
    // A command that does not end is wanted from the start; one run per
    // cycle, as it always was.
    if (!given.Has("--postpone") && !given.Has("--no-postpone"))
        o.Postpone = !o.Restart;
    // With --file these checks are passed over: Misfit refuses a PATH or an ignore file beside it
    // and names the option at fault.
    if (o.File.empty()) {
        if (o.Paths.empty()) {
            error = "no PATH given";
            return std::nullopt;
        }
        // An empty word often comes from an unset variable in a script. It is refused here because
        // AbsolutePath and TrimmedPath would both hand it on unchanged.
        if (std::find(o.Paths.begin(), o.Paths.end(), std::string()) != o.Paths.end()) {
            error = "an empty PATH given";
            return std::nullopt;
        }
        if (o.Scan && o.Paths.size() > 1) {
            error = "more than one PATH given to --scan";
            return std::nullopt;
        }
        // Tried now so that an unreadable file is a usage error before any watching begins.
        // MakePathRules checks again when it reads them, since a file can go away in between.
        for (const std::string& file : o.IgnoreFiles)
            if (const int e = TIgnoreRules::Unreadable(file); e != 0) {
                error = CannotReadIgnoreFile(file, e);
                return std::nullopt;
            }
    }
    // On success this also leaves the caller's error empty.
    error = Misfit(o, given);
    if (!error.empty())
        return std::nullopt;
    return o;
}

// Drops the slashes at the end but never turns the root into nothing: "a//" gives "a", "///" gives
// "/", and an empty path stays empty. Slashes within the path are kept.
std::string TrimmedPath(const std::string& Path)
{
    const size_t last = Path.find_last_not_of('/');
    return last == std::string::npos ? Path.substr(0, 1) : Path.substr(0, last + 1);
}

// Only puts the working directory in front and resolves neither "." nor "..": "./a" in /w becomes
// "/w/./a". The root as working directory already ends in a slash, so "a" becomes "/a" there and
// not "//a". When the working directory cannot be told, the relative path comes back as it was, so
// a caller cannot take the result to be absolute in all cases.
std::string AbsolutePath(const std::string& Path)
{
    if (Path.empty() || Path.front() == '/')
        return Path;
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    return ec ? Path : cwd + (cwd.ends_with('/') ? "" : "/") + Path;
}

// Builds the test that decides which paths below Root are taken. Without any pattern, ignore file
// or --gitignore the result is returned as constructed, with no Filter set. Plain --ignore
// patterns go straight into the TPathFilter; as soon as ignore files are involved they go into a
// TIgnoreRules instead, so that one object weighs them against the files' patterns. Returns
// nullopt with error set when an ignore file cannot be read.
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
        // Shared between the result and the filter made below: what is later read into IgnoreRules
        // is what the filter asks, with no second copy to keep in step.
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
    // Done after both branches, as --filter patterns live in the TPathFilter however the ignore
    // patterns are held.
    for (const std::string& p : Options.Filter)
        filter->AddFilter(p);
    // The lambda holds the filter by shared_ptr, so the filter lives as long as a copy of Filter
    // does and the function can outlast this call.
    made.Filter = [filter](std::string_view rel) { return filter->Accepts(rel); };
    return made;
}

// Gives the exit status after a failed write. EPIPE means that the reader has gone, which counts
// as a normal end: silent, with status 0. It arrives as an error number because main ignores
// SIGPIPE. Other errors are told on err and give kExitOutput. The caller passes the number in,
// since a later call could change errno before it is read here.
int OutputFailed(std::FILE* err, const char* What, int Error)
{
    if (Error == EPIPE)
        return 0;
    std::fprintf(err, "sentrel-watch: writing %s: %s\n", What, std::strerror(Error));
    std::fflush(err);
    return kExitOutput;
}
