/*
 * Runs the watcher program as a child process on temporary trees and compares its output, messages
 * and exit status with exact strings; some checks call the option parser and the formatters
 * directly. Most process tests take one path: build the tree, start the program, wait for its
 * "watching" line, change the tree, wait for records, then compare. The wait for that line
 * matters, as files written before it belong to the first listing and are counted there, not
 * reported as new. Changes that must share a cycle are made between Pause and Resume.
 */
#include "cli/options.h"
#include "cli/formats.h"
#include "platform/files/filerecord.h"
#include "testutil.h"
#include "watchprocess.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;
using testutil::WaitUntil;

// Covers the plain case from start to exit. The two files made before the start show up in the
// ready line's count and must not be reported as new.
TEST(WatchCommand, ReportsABurstOnceAndExitsAfterItsCycles)
{
    testutil::TempTree t;
    t.Write("old", "1");
    t.Write("sub/keep", "1");
    WatchProcess w({"--subtree", "--quiet-ms", "100", "--cycles", "1", Arg(t.Path())});
    // Waiting for the newline, not just for some text, makes sure the whole ready line has arrived
    // before it is compared exactly.
    ASSERT_TRUE(w.WaitForErr("\n"));
    EXPECT_EQ(w.Err(), "sentrel-watch: watching " + t.Path() + " (2 files)\n");
    // Two changes, one cycle: a quiet period of 100 ms could pass between
    // them on a loaded machine.
    ASSERT_TRUE(w.Pause());
    t.Write("sub/new", "abc");
    t.Remove("old");
    w.Resume();
    ASSERT_TRUE(w.WaitForLines(2));
    EXPECT_EQ(w.WaitForExit(), 0);
    const auto lines = w.Lines();
    ASSERT_EQ(lines.size(), 2u);
    // The deletion is expected first although it was made second, so the output does not follow
    // the order of the actions. A deleted entry has 0 for size, attributes and time.
    EXPECT_EQ(lines[0], "DEL|0|0|" + t.Path() + "/old|0");
    // The time at the end of the record is not known beforehand, so the line is compared up to the
    // bar before it. rfind with position 0 is a "starts with" test; the 3 is the length of "abc".
    EXPECT_EQ(lines[1].rfind("NEW|3|32|" + t.Path() + "/sub/new|", 0), 0u) << lines[1];
}

// A cycle's records go out together, in more than one piece when they are
// many: each whole, none lost or repeated, in the cycle's order.
TEST(WatchCommand, ABigBurstArrivesWholeAndInOrder)
{
    testutil::TempTree t;
    WatchProcess w({"--quiet-ms", "100", "--cycles", "1", Arg(t.Path())});
    ASSERT_TRUE(w.WaitForErr("watching"));
    // Long names: the cycle's records are more than a MiB.
    const std::string stem(200, 'n');
    // Each record holds at least the 205 characters of its name and the 9 of "NEW|0|32|", so 6000
    // of them make over 1,284,000 bytes, above the 1,048,576 of a MiB. The name itself stays below
    // the usual limit of 255 bytes.
    const int files = 6000;
    ASSERT_TRUE(w.Pause());
    for (int i = 0; i < files; ++i) {
        char number[8];
        // Leading zeros make the order by name equal to the order by number: without them "10"
        // would sort before "9", and line i could not be matched with file i further down.
        std::snprintf(number, sizeof number, "%05d", i);
        t.Write(stem + number, "");
    }
    w.Resume();
    ASSERT_TRUE(w.WaitForLines(files, std::chrono::seconds(30)));
    EXPECT_EQ(w.WaitForExit(), 0);
    const auto lines = w.Lines();
    // The count must be right before the loop indexes the lines. Together with the check of each
    // index it rules out lost, repeated and swapped records.
    ASSERT_EQ(lines.size(), size_t(files));
    for (int i = 0; i < files; ++i) {
        char number[8];
        std::snprintf(number, sizeof number, "%05d", i);
        ASSERT_EQ(lines[i].rfind("NEW|0|32|" + t.Path() + "/" + stem + number + "|", 0), 0u) << lines[i];
    }
}

// No cycle count is given here, so the program keeps running until the signal ends it.
TEST(WatchCommand, JsonDebugAndSignals)
{
    testutil::TempTree t;
    WatchProcess w({"--format", "json", "--debug", "--quiet-ms", "50", Arg(t.Path())});
    ASSERT_TRUE(w.WaitForErr("watching"));
    // The name holds a byte that is not valid UTF-8 and the bar that separates fields in text
    // output. JSON has to escape the first and leave the second as it is.
    t.Write("bad\xff|name", "");
    ASSERT_TRUE(w.WaitForLines(1));
    // Trace lines share the output with the records, so the first line to arrive need not be the
    // record. The trace that closes a cycle is awaited as the last line, which means the cycle's
    // record has been read by then.
    ASSERT_TRUE(WaitUntil([&] {
        w.WaitForLines(0);
        const auto l = w.Lines();
        return !l.empty() && l.back() == "{\"reason\":\"debug\",\"text\":\"EXIT TIMER!\"}";
    }));
    // Without this flag the loop would pass even if no line held the new file, as its checks run
    // for matching lines alone.
    bool seen = false;
    for (const auto& l : w.Lines())
        if (l.find("\"reason\":\"new\"") != std::string::npos) {
            seen = true;
            platform::FileInfo info;
            // The expected times come from the file itself, read after the event. This holds
            // because nothing touches the file after its creation.
            ASSERT_TRUE(platform::StatEntry(t.Abs("bad\xff|name"), info));
            EXPECT_EQ(l, "{\"reason\":\"new\",\"path\":\"" + t.Path() + "/bad\\udcff|name\",\"size\":0,\"attributes\":32," +
                             "\"time\":" + std::to_string(info.Time) + ",\"mtime\":\"" +
                             IsoTime(AsTimespec(info.Identity.MTime)) + "\"" + RightsJson(t.Abs("bad\xff|name")) + "}");
        }
    EXPECT_TRUE(seen);
    ::kill(pid_t(w.Pid()), SIGTERM);
    // SIGTERM is an orderly way to end the program, so the status is 0 as after a full count of
    // cycles.
    EXPECT_EQ(w.WaitForExit(), 0);
}

// The events carry the low 32 bits of the size; the output shows the real
// size, in text and in JSON, in both modes.
TEST(WatchCommand, PrintsRealSizes)
{
    constexpr uint64_t kSize = 3ull << 30;
    // All four pairings of output format and mode run, each with its own tree and process, so no
    // state passes from one to the next.
    for (bool json : {false, true})
        for (bool fileMode : {false, true}) {
            SCOPED_TRACE(std::string(json ? "json" : "text") + (fileMode ? ", file mode" : ", path mode"));
            testutil::TempTree t;
            t.MakeDir("w");
            QStringList args{"--quiet-ms", "50", "--cycles", "1"};
            if (json)
                args << "--format" << "json";
            // The file does not exist yet in either mode. Path mode watches the directory it will
            // appear in; file mode is given the name of the missing file.
            args << (fileMode ? QStringList{"--file", Arg(t.Abs("w/big"))} : QStringList{Arg(t.Abs("w"))});
            WatchProcess w(args);
            ASSERT_TRUE(w.WaitForErr("watching"));
            // The file is built beside the watched directory "w", not in it. Growing it in place
            // would raise several events, and the single cycle could then report a size from
            // halfway.
            t.Write("big.tmp");
            std::filesystem::resize_file(t.Abs("big.tmp"), kSize);  // sparse: no disk used
            std::filesystem::rename(t.Abs("big.tmp"), t.Abs("w/big"));  // one change, complete
            ASSERT_TRUE(w.WaitForLines(1));
            EXPECT_EQ(w.WaitForExit(), 0);
            const std::string line = w.Lines().at(0);
            // The same rename counts as a new entry of a directory, but as a change of a file that
            // was named from the start.
            const std::string kind = fileMode ? "CHG" : "NEW", reason = fileMode ? "changed" : "new";
            const std::string path = t.Abs("w/big");
            platform::FileInfo info;
            ASSERT_TRUE(platform::StatEntry(path, info));
            const std::string time = std::to_string(info.Time);
            // The whole line can be compared here, time included, because the expected values are
            // read from the finished file. JSON has two more parts than text: the readable mtime
            // and what RightsJson adds.
            EXPECT_EQ(line, json ? "{\"reason\":\"" + reason + "\",\"path\":\"" + path + "\",\"size\":" +
                                       std::to_string(kSize) + ",\"attributes\":32,\"time\":" + time +
                                       ",\"mtime\":\"" + IsoTime(AsTimespec(info.Identity.MTime)) + "\"" +
                                       RightsJson(path) + "}"
                                 : kind + "|" + std::to_string(kSize) + "|32|" + path + "|" + time);
        }
    // The largest 64-bit value must come out in full: a signed conversion on the way would print
    // -1.
    EXPECT_EQ(FormatWatchEvent(false, "/a", UINT64_MAX, 32, 7, neNew), "NEW|18446744073709551615|32|/a|7");
}

// A file that is missing at the start is not reported at once. The record comes with the first
// cycle, which another file in the same directory sets off.
TEST(WatchCommand, FileModeReportsAMissingFileDeleted)
{
    testutil::TempTree t;
    WatchProcess w({"--quiet-ms", "50", "--cycles", "1", "--file", Arg(t.Abs("watched"))});
    ASSERT_TRUE(w.WaitForErr("watching"));
    t.Write("neighbour", "x");  // any change in its directory starts a cycle
    ASSERT_TRUE(w.WaitForLines(1));
    EXPECT_EQ(w.WaitForExit(), 0);
    // The file never existed, so its size, attributes and time are all 0, and the whole line can
    // be compared.
    EXPECT_EQ(w.Lines(), std::vector<std::string>{"DEL|0|0|" + t.Abs("watched") + "|0"});
}

TEST(WatchCommand, JsonStrings)
{
    struct Case {
        std::string bytes, json;
    } cases[] = {
        {"plain", "\"plain\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"line\nx\t\x01", "\"line\\nx\\t\\u0001\""},
        {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},
        {"\xff\xC3", "\"\\udcff\\udcc3\""},
        {"\xED\xA0\x80", "\"\\udced\\udca0\\udc80\""},  // an encoded surrogate is not UTF-8
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JsonString(c.bytes), c.json);
    // Text output does not escape a bar in a path. A reader still finds the path between the third
    // bar and the last one, here "/a|b" between 32 and 7.
    EXPECT_EQ(FormatWatchEvent(false, "/a|b", 1, 32, 7, neChanged), "CHG|1|32|/a|b|7");
    EXPECT_EQ(FormatWatchEvent(false, "/a", 0, 0, 0, neDeleted), "DEL|0|0|/a|0");
    // A debug event drops the number fields and prints its text after the kind.
    EXPECT_EQ(FormatWatchEvent(false, "!START!", 0, 0, 0, neDebug), "DEBUG|!START!");
}

// Every usage error: status 1, the rule on the first line (both options
// where two do not go together), then the pointer to --help.
TEST(WatchCommand, UsageErrorsStateTheRuleAndPointToHelp)
{
    // Most cases fail on the options alone and use placeholder names such as "x". The real tree
    // serves the last ones, where the error depends on whether a name is a file or a directory, or
    // on how two directories lie to each other.
    testutil::TempTree t;
    t.MakeDir("dir/sub");
    t.Write("dir/file");
    // The number cases lie just outside a range, such as 1000001 or 2147483648, or are no plain
    // whole number, such as "1e3", " 5" or an empty value. Where two options exclude each other,
    // the message names them in the order they were given, so --once with --cycles stands here
    // both ways round.
    struct Case {
        QStringList args;
        // Holds the message without the program's name and without the pointer to --help; the loop
        // below adds both.
        std::string firstLine;
    } cases[] = {
        // Numbers say their range.
        {{"--quiet-ms", "0", "x"}, "--quiet-ms needs a whole number from 1 to 1000000, not \"0\""},
        {{"--quiet-ms", "1000001", "x"}, "--quiet-ms needs a whole number from 1 to 1000000, not \"1000001\""},
        {{"--cycles", "-1", "x"}, "--cycles needs a whole number from 0 to 2147483647, not \"-1\""},
        {{"--cycles", "2147483648", "x"}, "--cycles needs a whole number from 0 to 2147483647, not \"2147483648\""},
        {{"--poll-ms=99999999999999999999", "x"},
         "--poll-ms needs a whole number from 1 to 2147483647, not \"99999999999999999999\""},
        {{"--full-rescan-ms", "1e3", "x"}, "--full-rescan-ms needs a whole number from 0 to 2147483647, not \"1e3\""},
        {{"--max-wait", " 5", "x"}, "--max-wait needs a whole number from 1 to 2147483647, not \" 5\""},
        {{"--max-wait=", "x"}, "--max-wait needs a whole number from 1 to 2147483647, not \"\""},
        {{"--exec", "true", "--restart", "--stop-timeout", "-5", "x"},
         "--stop-timeout needs a whole number from 0 to 2147483647, not \"-5\""},
        // Values and their absence.
        {{"x", "--quiet-ms"}, "--quiet-ms needs a value"},
        {{"--once=yes", "x"}, "--once takes no value"},
        {{"--bogus=1", "x"}, "unknown option --bogus"},
        {{"--format=xml", "x"}, "--format is text, json, path or journal, not \"xml\""},
        {{"--exec", " ", "x"}, "--exec needs a command"},
        {{"--ignore", "/", "x"}, "--ignore needs a pattern, not \"/\""},
        // Options that contradict each other, in either order.
        {{"--once", "--cycles", "3", "x"}, "--once and --cycles cannot be used together: --once is --cycles 1"},
        {{"--cycles=3", "--once", "x"}, "--cycles and --once cannot be used together: --once is --cycles 1"},
        {{"--file", "f", "--scan"}, "--file and --scan cannot be used together"},
        {{"--exec", "true", "--once", "--restart", "x"},
         "--once and --restart cannot be used together: after one cycle there is no restart"},
        {{"--subtree", "x", "--no-subtree"}, "--subtree and --no-subtree cannot be used together"},
        {{"--exec", "true", "--no-postpone", "--postpone", "x"},
         "--no-postpone and --postpone cannot be used together"},
        {{"--format", "path", "--debug", "x"},
         "--format and --debug cannot be used together: --format path prints paths alone"},
        // Options that would have no effect.
        {{"--no-subtree", "--exclude", "logs", "x"}, "--exclude has no effect with --no-subtree"},
        {{"--dirs", "--no-subtree", "x"}, "--dirs has no effect with --no-subtree, which watches no sub-directory"},
        {{"--dirs", "--file", "f"}, "--dirs has no effect with --file, which watches one file"},
        {{"--scan", "--dirs", "x"}, "--dirs has no effect with --scan, which prints one snapshot"},
        {{"--postpone", "x"}, "--postpone has no effect without --exec"},
        {{"--no-postpone", "x"}, "--no-postpone has no effect without --exec"},
        {{"--scan", "--no-postpone", "x"}, "--no-postpone has no effect with --scan, which prints one snapshot"},
        {{"--no-subtree", "--file", "f"}, "--no-subtree has no effect with --file, which watches one file"},
        {{"--silent", "x"}, "--silent without --exec would say nothing"},
        {{"--restart", "x"}, "--restart has no effect without --exec"},
        {{"--once", "--exit-with-command", "x"}, "--exit-with-command has no effect without --exec"},
        {{"--exec", "true", "--exit-with-command", "x"},
         "--exit-with-command needs --once: the status of one run of the command"},
        {{"--exec", "true", "--stop-timeout", "10", "x"}, "--stop-timeout has no effect without --restart"},
        {{"--scan", "--exec", "true", "x"}, "--exec has no effect with --scan, which prints one snapshot"},
        {{"--scan", "--once", "x"}, "--once has no effect with --scan, which prints one snapshot"},
        {{"--poll", "--scan", "x"}, "--poll has no effect with --scan, which prints one snapshot"},
        {{"--scan", "--cycles=2", "x"}, "--cycles has no effect with --scan, which prints one snapshot"},
        {{"--scan", "--quiet-ms", "5", "x"}, "--quiet-ms has no effect with --scan, which prints one snapshot"},
        {{"--filter", "*.c", "--file", "f"}, "--filter has no effect with --file, which watches one file"},
        {{"--subtree", "--file", "f"}, "--subtree has no effect with --file, which watches one file"},
        {{"--state", "s", "--file", "f"}, "--state has no effect with --file, which watches one file"},
        {{"--scan", "--state", "s", "x"}, "--state has no effect with --scan, which prints one snapshot"},
        {{"--state-interval", "10", "x"}, "--state-interval has no effect without --state"},
        {{"--state=", "x"}, "--state needs a file name"},
        {{"--listen=", "x"}, "--listen needs a socket path or auto"},
        {{"--listen", "s", "a", "b"}, "--listen serves one PATH; run one service per tree"},
        {{"--listen", "s", "--file", "f"}, "--listen serves a tree: a PATH, not --file"},
        {{"--scan", "--listen", "s", "x"}, "--scan and --listen cannot be used together"},
        {{"--once-by-kind", "--listen", "s", "x"},
         "--once-by-kind and --listen cannot be used together: a service answers with every change"},
        {{"--ask", "s"}, "--ask needs a request: clock, since TOKEN or subscribe"},
        {{"--ask", "auto"}, "--ask auto needs the PATH of the tree whose service it asks"},
        {{"--ask", "auto", "x"}, "--ask needs a request: clock, since TOKEN or subscribe"},
        {{"--ask", "s", "since"}, "--ask since needs a TOKEN (a clock the service gave)"},
        {{"--ask", "s", "rewind"}, "--ask: unknown request \"rewind\": clock, since TOKEN or subscribe"},
        {{"--ask", "s", "clock", "more"}, "--ask: \"more\" after the request"},
        {{"--ask", "s", "--state", "f", "clock"}, "--ask and --state cannot be used together: --ask only asks a service"},
        {{"--idle-exit", "60", "x"}, "--idle-exit has no effect without --listen"},
        {{"--listen", "s", "--idle-exit", "0", "x"}, "--idle-exit needs a whole number from 1 to 2147483, not \"0\""},
        // git's hook takes the two words git gives it, and --idle-exit alone.
        {{"--git-fsmonitor", "2"}, "--git-fsmonitor needs the two words git gives it: the hook's version and a token"},
        {{"--quiet-ms", "5", "--git-fsmonitor", "2", "t"},
         "--quiet-ms and --git-fsmonitor cannot be used together: --git-fsmonitor is git's hook (--idle-exit alone "
         "goes with it)"},
        // PATHs.
        {{"--file", "f", "x"}, "--file takes no PATH"},
        {{"--scan", "a", "b"}, "more than one PATH given to --scan"},
        {{"--format", "journal", "-0", "x"}, "-0 ends records of text, json or path; --format journal sends entries"},
        {{"--scan", "--format", "journal", "x"}, "--format journal has no effect with --scan, which prints one snapshot"},
        {{"x", ""}, "an empty PATH given"},
        {{"--file", Arg(t.Abs("dir"))}, "--file " + t.Abs("dir") + ": is a directory; a directory is watched as PATH"},
        {{Arg(t.Abs("dir/file"))}, t.Abs("dir/file") + ": is not a directory; a file is watched with --file"},
        {{Arg(t.Abs("dir")), Arg(t.Abs("dir/."))}, t.Abs("dir") + " and " + t.Abs("dir/.") + " are the same directory"},
        {{"--subtree", Arg(t.Abs("dir/sub")), Arg(t.Abs("dir"))},
         t.Abs("dir/sub") + " lies in " + t.Abs("dir") + ", whose whole tree is watched"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        QProcess p;
        p.start(SENTREL_WATCH_BIN, c.args);
        // A command line accepted by mistake could start to watch and not end by itself; the time
        // limit turns that into a failure instead of a hang.
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitCode(), 1);
        EXPECT_EQ(p.readAllStandardError().toStdString(),
                  "sentrel-watch: " + c.firstLine + "\nTry 'sentrel-watch --help'.\n");
        // Errors go to standard error alone, so a script that reads the records sees nothing.
        EXPECT_EQ(p.readAllStandardOutput().toStdString(), "");
    }
}

// "--name=value" is "--name value" for every option that takes a value; the
// value may hold '=' itself.
TEST(WatchCommand, OptionsTakeJoinedValues)
{
    std::string error;
    // The parser is called in this process, so its result can be read field by field. The last
    // argument looks like an option but stands after "--", so it must end up among the paths and
    // leave QuietMs at 500.
    const auto o = ParseWatchOptions({"--quiet-ms=500", "--max-wait=9", "--poll-ms=7", "--full-rescan-ms=0",
                                      "--cycles=3", "--format=path", "--exec=echo a=b", "--restart",
                                      "--stop-timeout=0", "--ignore=*.o", "--filter=*.c", "--subtree",
                                      "--exclude=logs;tmp", "--", "--quiet-ms=1"},
                                     error);
    // The result is dereferenced from here on, so a failed parse has to stop the test; the
    // parser's own message tells why.
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(o->QuietMs, 500);
    EXPECT_EQ(o->MaxWaitMs, 9);
    EXPECT_EQ(o->PollMs, 7);
    EXPECT_EQ(o->FullRescanMs, 0);
    EXPECT_EQ(o->Cycles, 3);
    EXPECT_EQ(o->Format, TOutputFormat::Path);
    // The split is at the first '=', so the value keeps its own: "--exec=echo a=b" gives "echo
    // a=b".
    EXPECT_EQ(o->Exec, "echo a=b");
    EXPECT_TRUE(o->Restart);
    EXPECT_EQ(o->StopTimeoutMs, 0);
    EXPECT_EQ(o->Ignore, std::vector<std::string>{"*.o"});
    EXPECT_EQ(o->Filter, std::vector<std::string>{"*.c"});
    // The exclude list stays one string with its semicolon, unlike Ignore and Filter, which
    // collect a list.
    EXPECT_EQ(o->Exclude, "logs;tmp");
    EXPECT_EQ(o->Paths, std::vector<std::string>{"--quiet-ms=1"}) << "after --, a PATH";

    const auto file = ParseWatchOptions({"--file=conf=1.txt", "--once", "--exec=true", "--exit-with-command"}, error);
    ASSERT_TRUE(file) << error;
    EXPECT_EQ(file->File, "conf=1.txt");
    EXPECT_TRUE(file->ExitWithCommand);
    // No --stop-timeout was given, so this is the default.
    EXPECT_EQ(file->StopTimeoutMs, 5000);
}

TEST(WatchCommand, HelpNamesEveryOption)
{
    const std::string help = kWatchUsage;
    // An option counts as named when it begins an indented line or follows a comma after another
    // name. The space or newline after it matters: without it "--once" would be found in
    // "--once-by-kind" and "--poll" in "--poll-ms". The list is kept by hand, so an option is
    // checked only when it stands here.
    for (const char* option : {"--subtree", "--no-subtree", "--exclude", "--ignore", "--filter", "--quiet-ms",
                               "--max-wait", "--once", "--cycles", "--exec", "--restart", "--postpone",
                               "--no-postpone", "--stop-timeout", "--exit-with-command", "--silent",
                               "--format", "--null", "--once-by-kind", "--debug", "--poll-ms", "--poll",
                               "--full-rescan-ms", "--file", "--scan", "--state", "--state-interval", "--version",
                               "--help"})
        EXPECT_TRUE(help.find("\n  " + std::string(option) + " ") != std::string::npos ||
                    help.find("\n  " + std::string(option) + "\n") != std::string::npos ||
                    help.find(", " + std::string(option) + " ") != std::string::npos)
            << option << " begins no line of its own";
}

TEST(WatchCommand, FileModeTakesBareNamesAndReportsADeletionOnce)
{
    testutil::TempTree t;
    // Shown as given, though watched by its absolute name.
    const std::string given = "app.log";
    QProcess p;
    p.setWorkingDirectory(Arg(t.Path()));
    p.start(SENTREL_WATCH_BIN, {"--debug", "--quiet-ms", "50", "--file", "app.log"});
    ASSERT_TRUE(p.waitForStarted());
    // Holds output that has been read but not yet consumed; it may end in half a line, which waits
    // for the next read.
    std::string out;
    std::vector<std::string> events;
    int cycles = 0;
    // Reads what came; true once `n` cycles have ended in all.
    auto cyclesDone = [&](int n) {
        return WaitUntil([&] {
            out += p.readAllStandardOutput().toStdString();
            for (size_t nl; (nl = out.find('\n')) != std::string::npos; out.erase(0, nl + 1)) {
                const std::string line = out.substr(0, nl);
                // The trace at a cycle's end drives the count and other traces are dropped. A
                // record that names the file as given is cut to its kind and that name, such as
                // "DEL|app.log"; any other record is kept whole, so that it shows up in the final
                // comparison.
                if (line == "DEBUG|EXIT TIMER!")
                    ++cycles;
                else if (line.rfind("DEBUG|", 0) != 0)
                    events.push_back(line.substr(0, 4) + (line.find("|" + given + "|") != std::string::npos ? given : line));
            }
            return cycles >= n;
        });
    };
    // canReadLine and readLine work on the chosen channel, which is now standard error. The lambda
    // above is not affected, as it asks for standard output by name.
    p.setReadChannel(QProcess::StandardError);
    ASSERT_TRUE(WaitUntil([&] { return p.canReadLine(); }));
    EXPECT_EQ(p.readLine().toStdString(), "sentrel-watch: watching " + given + " (missing)\n");

    t.Write("neighbour", "x");  // the first cycle reports it missing
    ASSERT_TRUE(cyclesDone(1));
    t.Write("app.log", "one");
    ASSERT_TRUE(cyclesDone(2));
    t.Remove("app.log");
    ASSERT_TRUE(cyclesDone(3));
    // The text grows with i, from 4 to 6 characters, so each write really changes the neighbour
    // and starts a cycle.
    for (int i = 4; i < 7; ++i) {
        t.Write("neighbour", std::string(i, 'x'));  // cycles that must not repeat the deletion
        ASSERT_TRUE(cyclesDone(i));
    }
    t.Write("app.log", "two!");
    ASSERT_TRUE(cyclesDone(7));
    // Seven cycles give four records: missing at the start, created, removed, created again. The
    // three cycles in between add nothing.
    EXPECT_EQ(events, (std::vector<std::string>{"DEL|" + given, "CHG|" + given, "DEL|" + given, "CHG|" + given}));
}

TEST(WatchCommand, ASignalDuringTheFirstScanEndsIt)
{
    testutil::TempTree t;
    // Enough files that the first scan is still running when the signal
    // comes.
    for (int d = 0; d < 20; ++d) {
        t.MakeDir("d" + std::to_string(d));
        for (int f = 0; f < 1500; ++f) {
            QFile file(Arg(t.Abs("d" + std::to_string(d) + "/f" + std::to_string(f))));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
    }
    for (int sig : {SIGTERM, SIGINT}) {
        QProcess p;
        // The trace line before the scan tells that it has begun.
        p.start(SENTREL_WATCH_BIN, {"--debug", "--subtree", Arg(t.Path())});
        // Each try takes one line from the output and drops it unless it is the trace waited for.
        // The signal must not go out earlier, or it could arrive before the program is ready to
        // handle it.
        ASSERT_TRUE(WaitUntil([&] {
            return p.canReadLine() && p.readLine() == "DEBUG|Path changed ! Reload internal list\n";
        }));
        ::kill(pid_t(p.processId()), sig);
        ASSERT_TRUE(p.waitForFinished(5000)) << "signal " << sig;
        // The exit must be the program's own. A process killed by the signal would be reported as
        // CrashExit.
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0);
        EXPECT_EQ(p.readAllStandardError().toStdString(), "") << "it ended before it was ready";
    }
}

// Each case changes the tree the way a user might; the lines that follow
// must name exactly what changed.
TEST(WatchCommand, TheRootAndDirectoriesThatComeAndGo)
{
    // One row per situation. The action gets the tree after the watcher is ready, and the expected
    // lines are in output order, with paths relative to the watched directory.
    struct Case {
        const char* name;
        bool viaLink;  // PATH is a symbolic link to the directory
        std::function<void(testutil::TempTree&)> act;
        std::vector<std::string> lines;  // "KIND rel"
    } cases[] = {
        {"a directory moved out of the tree", false,
         [](testutil::TempTree& t) { fs::rename(t.Abs("root/sub"), t.Abs("trash")); },
         {"DEL sub/f1", "DEL sub/f2"}},
        {"the root deleted and made again", false,
         [](testutil::TempTree& t) {
             fs::remove_all(t.Abs("root"));
             t.Write("root/new", "x");
         },
         {"DEL old", "DEL sub/f1", "DEL sub/f2", "NEW new"}},
        {"PATH a link to the directory", true, [](testutil::TempTree& t) { t.Write("root/sub/f3", "x"); },
         {"NEW sub/f3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new tree, as the actions move or delete parts of it.
        testutil::TempTree t;
        t.Write("root/old", "1");
        t.Write("root/sub/f1", "1");
        t.Write("root/sub/f2", "1");
        std::string path = t.Abs("root");
        if (c.viaLink) {
            fs::create_directory_symlink(t.Abs("root"), t.Abs("link"));
            // The program gets the name of the link, and both its ready line and its records must
            // show that name, not the directory behind it.
            path = t.Abs("link");
        }
        // No cycle count is given, because deleting and making the root again may spread over more
        // than one cycle.
        WatchProcess w({"--subtree", "--quiet-ms", "100", Arg(path)});
        ASSERT_TRUE(w.WaitForErr("\n"));
        EXPECT_EQ(w.Err(), "sentrel-watch: watching " + path + " (3 files)\n");
        c.act(t);
        ASSERT_TRUE(w.WaitForLines(c.lines.size())) << w.Err();
        std::vector<std::string> got;
        for (const auto& l : w.Lines()) {
            // Cuts a record down to its kind and relative path. For path "/t/link" and the line
            // "NEW|1|32|/t/link/sub/f3|99", the path is found at 9, the name starts at 9+7+1 = 17
            // and the last bar is at 23, which leaves the 6 characters "sub/f3". A line without
            // the path is kept whole so that the comparison shows it.
            const size_t at = l.find(path + "/");
            got.push_back(l.substr(0, 3) + " " + (at == std::string::npos ? l : l.substr(at + path.size() + 1, l.rfind('|') - at - path.size() - 1)));
        }
        EXPECT_EQ(got, c.lines);
    }
}

// Polling must give the same record that an event would: the kind, the real size of 3 and the full
// path.
TEST(WatchCommand, PollWatchesNothingAndStillReports)
{
    testutil::TempTree t;
    WatchProcess w({"--poll", "--poll-ms", "40", "--quiet-ms", "50", "--cycles", "1", Arg(t.Path())});
    ASSERT_TRUE(w.WaitForErr("watching"));
    t.Write("polled", "abc");
    ASSERT_TRUE(w.WaitForLines(1));
    EXPECT_EQ(w.WaitForExit(), 0);
    EXPECT_EQ(w.Lines().at(0).rfind("NEW|3|32|" + t.Abs("polled") + "|", 0), 0u) << w.Lines().at(0);
}

// A write no inotify event tells of (through a hard link from outside the
// tree) is found by the whole rescan that comes every --full-rescan-ms.
TEST(WatchCommand, TheWholeRescanFindsWhatNoEventTold)
{
    testutil::TempTree t;
    t.Write("outside", "x");
    t.MakeDir("tree");
    // inotify reports a change under the name it was made through. The link shares its inode with
    // "outside", whose directory is not watched, so a write through that name changes the linked
    // file without an event in "tree".
    std::filesystem::create_hard_link(t.Abs("outside"), t.Abs("tree/linked"));
    WatchProcess w({"--full-rescan-ms", "200", "--quiet-ms", "20", "--cycles", "1", Arg(t.Abs("tree"))});
    ASSERT_TRUE(w.WaitForErr("watching"));
    // The size goes from 1 to 6, so the change can be seen even if both writes got the same time
    // stamp.
    t.Write("outside", "longer");
    ASSERT_TRUE(w.WaitForLines(1));
    EXPECT_EQ(w.WaitForExit(), 0);
    EXPECT_EQ(w.Lines().at(0).rfind("CHG|6|32|" + t.Abs("tree/linked") + "|", 0), 0u) << w.Lines().at(0);
}

namespace {

// Removes the directory `name` of `at` and all below it, through descriptors,
// as no path can reach what lies deeper than PATH_MAX.
void RemoveBelow(int at, const char* name)
{
    // O_NOFOLLOW keeps the removal inside the tree: a symbolic link in place of the directory
    // makes the open fail, and nothing behind it is touched. A name that is missing ends the call
    // quietly too.
    const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    // The stream takes over the descriptor, so closedir below closes it and no separate close may
    // follow. Until then fd stays usable for the unlinkat calls and the recursion.
    DIR* dir = ::fdopendir(fd);
    // The names are collected before anything is deleted, because it is not defined whether
    // readdir still returns entries removed while it runs. The directory itself can be removed
    // only once it is empty, so that comes last.
    std::vector<std::pair<std::string, bool>> entries;
    while (const dirent* e = ::readdir(dir)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..")
            entries.emplace_back(n, e->d_type == DT_DIR);
    }
    for (const auto& [n, isDir] : entries) {
        if (isDir)
            RemoveBelow(fd, n.c_str());
        else
            ::unlinkat(fd, n.c_str(), 0);
    }
    ::closedir(dir);
    ::unlinkat(at, name, AT_REMOVEDIR);
}

// A chain of directories whose deepest lies past PATH_MAX, made and
// removed through descriptors.
class DeepChain {
public:
    // Makes each level relative to the descriptor of the one above, so the system is handed one
    // short name at a time and not the long path. The parent is closed as soon as its child is
    // open, so one descriptor is held however deep the chain gets. FPath grows alongside as text.
    DeepChain(const std::string& top, int levels) : FTop(top)
    {
        int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        FPath = top;
        for (int i = 0; i < levels; ++i) {
            const std::string name = std::string(200, 'n') + std::to_string(i);
            ::mkdirat(at, name.c_str(), 0755);
            const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(at);
            at = next;
            FPath += "/" + name;
        }
        // The descriptor of the deepest directory stays open for the object's life, as it is the
        // way in for Write.
        FBottom = at;
    }
    // Removal starts at the first link of the chain, so the name built here must match the
    // constructor's name for level 0.
    ~DeepChain()
    {
        ::close(FBottom);
        const int top = ::open(FTop.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        RemoveBelow(top, (std::string(200, 'n') + "0").c_str());
        ::close(top);
    }
    // Writes a file in the deepest directory, or in a new directory there.
    void Write(const std::string& name, const std::string& subdir = {}) const
    {
        // Both the new directory and the file are reached from the open descriptor, because the
        // full path would be refused as too long. The result of mkdirat is not looked at, so a
        // directory that already exists is used again.
        int at = FBottom;
        if (!subdir.empty()) {
            ::mkdirat(FBottom, subdir.c_str(), 0755);
            at = ::openat(FBottom, subdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        const int fd = ::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // Also catches a failed open above, since writing to descriptor -1 returns -1.
        EXPECT_EQ(::write(fd, "x", 1), 1);
        ::close(fd);
        // The descriptor of a sub-directory belongs to this call, but FBottom is needed by later
        // calls and is closed by the destructor.
        if (at != FBottom)
            ::close(at);
    }
    // The full path as text, for arguments and comparisons. It is too long to be opened in one
    // piece.
    const std::string& Bottom() const { return FPath; }

private:
    std::string FTop, FPath;
    int FBottom = -1;
};

}  // namespace

// A directory whose path is longer than the system takes at once is watched
// as any other: what is made in it, or in a directory made there, is
// reported in the next cycle, not at some later whole rescan.
TEST(WatchCommand, DirectoriesDeeperThanPathMaxAreWatched)
{
    testutil::TempTree t;
    // With 25 levels the path grows by 10 times 202 and 15 times 203 characters, 5065 in all,
    // above the 4096 of PATH_MAX on Linux. The chain is declared after the tree and so is
    // destroyed first, while the top directory it opens by name still exists.
    DeepChain chain(t.Path(), 25);
    // Guards the premise: with a shorter path the test would pass without testing anything.
    ASSERT_GT(chain.Bottom().size(), static_cast<size_t>(PATH_MAX));
    chain.Write("old");
    WatchProcess w({"--subtree", "--quiet-ms", "50", "--full-rescan-ms", "0", Arg(t.Path())});
    // The file counted is "old" at the bottom, so the first scan is known to have reached the
    // deepest directory.
    ASSERT_TRUE(w.WaitForErr("(1 file)\n"));
    chain.Write("new");
    ASSERT_TRUE(w.WaitForLine([&](const std::string& l) { return l.find(chain.Bottom() + "/new|") != std::string::npos; }))
        << w.Err();
    // The directory and its file are made one right after the other, so the file may exist before
    // the new directory is watched. It must be reported all the same.
    chain.Write("f", "made");
    ASSERT_TRUE(w.WaitForLine([&](const std::string& l) { return l.find(chain.Bottom() + "/made/f|") != std::string::npos; }))
        << w.Err();
    // "old" was there from the start, so a record that calls it changed or deleted would show that
    // the program lost sight of the deep directory. The message is cut to 40 characters because
    // these paths run to thousands.
    for (const std::string& l : w.Lines())
        EXPECT_EQ(l.rfind("NEW|", 0), 0u) << l.substr(0, 40);
}

// Such a directory given as the FILE is refused as any other directory is,
// not watched as a file.
TEST(WatchCommand, ADirectoryDeeperThanPathMaxIsNoFile)
{
    testutil::TempTree t;
    DeepChain chain(t.Path(), 25);
    QProcess p;
    p.start(SENTREL_WATCH_BIN, {"--once", "--file", Arg(chain.Bottom())});
    // If the directory were taken for a file, the program would wait for a change that does not
    // come. The result is kept so that the process can be stopped first and the failure then
    // reported with its messages.
    const bool ended = p.waitForFinished(10000);
    if (!ended)
        p.kill(), p.waitForFinished();
    ASSERT_TRUE(ended) << p.readAllStandardError().toStdString().substr(0, 60);
    EXPECT_EQ(p.exitCode(), 1);
    // The path must appear in full in the message, not cut at the system's limit.
    EXPECT_EQ(p.readAllStandardError().toStdString(), "sentrel-watch: --file " + chain.Bottom() +
                                                          ": is a directory; a directory is watched as PATH\n"
                                                          "Try 'sentrel-watch --help'.\n");
}
