// The options for everyday work: --exec, --max-wait, --once and --cycles,
// --ignore and --filter, several paths, -0.

#include "cli/options.h"
#include "cli/formats.h"
#include "platform/files/filerecord.h"
#include "testutil.h"
#include "watchprocess.h"

#include <QProcess>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using testutil::WaitUntil;

namespace {

// "KIND label/rel" for an event line, whatever comes before its kind (a
// prefix the --exec command added) kept; other lines unchanged. `roots` maps
// each watched directory to its label.
std::string Short(const std::string& line, const std::map<std::string, std::string>& roots)
{
    for (const auto& [root, label] : roots) {
        const size_t at = line.find("|" + root + "/");
        if (at == std::string::npos)
            continue;
        const size_t relStart = at + root.size() + 2;
        const size_t relEnd = line.rfind('|');
        return line.substr(0, line.find('|')) + " " + label + "/" + line.substr(relStart, relEnd - relStart);
    }
    return line;
}

// Puts a whole file at `rel` in one change (written beside, then renamed in),
// so that a cycle never sees it half written.
void Drop(const testutil::TempTree& t, const std::string& rel, const std::string& content)
{
    t.Write("staged", content);
    std::filesystem::rename(t.Abs("staged"), t.Abs(rel));
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lets a --exec command blocked in `read go < FIFO` go on.
bool Release(const std::string& fifo)
{
    int fd = -1;
    // Opening for writing fails (ENXIO) until the command has opened it.
    if (!WaitUntil([&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }))
        return false;
    const bool written = ::write(fd, "go\n", 3) == 3;
    ::close(fd);
    return written;
}

}  // namespace

// A command slower than the bursts: every cycle that reported something gets
// one run with its lines, never two at once. A change made during a run is
// reported and run for once the run has ended; another watcher's cycle during
// the run is printed at once and its run waits.
TEST(Exec, OneRunPerCycleNeverTwoAtOnce)
{
    testutil::TempTree t;
    t.MakeDir("a");
    t.MakeDir("b");
    const std::string fifo = t.Abs("go");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string command = "echo \"start $SENTREL_EVENTS\"; sed 's/^/in: /'; read go < '" + fifo +
                                "'; echo end; exit 7";
    WatchProcess w({"--quiet-ms", "100", "--cycles", "2", "--exec", Arg(command), Arg(t.Abs("a")), Arg(t.Abs("b"))});
    ASSERT_TRUE(w.WaitForErr("\n"));
    const std::map<std::string, std::string> roots{{t.Abs("a"), "a"}, {t.Abs("b"), "b"}};
    auto seen = [&](const std::string& wanted) {
        return w.WaitForLine([&](const std::string& l) { return Short(l, roots) == wanted; });
    };

    ASSERT_TRUE(w.Pause());
    t.Write("a/1", "x");
    t.Write("a/2", "x");
    w.Resume();
    ASSERT_TRUE(seen("in: NEW a/2"));
    // The first run is held. Changes under either root are reported now, as
    // one burst, and their run waits for the first one's end.
    ASSERT_TRUE(w.Pause());
    Drop(t, "a/3", "x");
    Drop(t, "b/1", "x");
    w.Resume();
    ASSERT_TRUE(seen("NEW a/3"));
    ASSERT_TRUE(seen("NEW b/1"));
    ASSERT_TRUE(Release(fifo));
    ASSERT_TRUE(seen("in: NEW b/1"));
    ASSERT_TRUE(Release(fifo));
    EXPECT_EQ(w.WaitForExit(), 0);

    std::vector<std::string> got;
    for (const auto& l : w.Lines())
        got.push_back(Short(l, roots));
    // Which root's cycle of the second burst ends first is the system's to say.
    ASSERT_EQ(got.size(), 12u) << ::testing::PrintToString(got);
    std::sort(got.begin() + 5, got.begin() + 7);
    std::sort(got.begin() + 9, got.begin() + 11);
    EXPECT_EQ(got, (std::vector<std::string>{"NEW a/1", "NEW a/2", "start 2", "in: NEW a/1", "in: NEW a/2",
                                             "NEW a/3", "NEW b/1", "end",                        //
                                             "start 2", "in: NEW a/3", "in: NEW b/1", "end"}));
    const std::string failed = "sentrel-watch: --exec: the command ended with status 7\n";
    EXPECT_EQ(w.Err(), "sentrel-watch: watching " + t.Abs("a") + " (0 files), " + t.Abs("b") + " (0 files)\n" +
                           failed + failed);
}

// A log written every 10 ms never lets the quiet period pass; --max-wait
// reports it all the same, again and again.
TEST(MaxWait, ReportsAFileThatIsNeverQuiet)
{
    testutil::TempTree t;
    t.Write("app.log", "start\n");
    WatchProcess w({"--quiet-ms", "600000", "--max-wait", "150", Arg(t.Path())});
    ASSERT_TRUE(w.WaitForErr("\n"));
    QTimer writer;
    int writes = 0;
    QObject::connect(&writer, &QTimer::timeout, [&] {
        std::ofstream(t.Abs("app.log"), std::ios::app) << "line " << ++writes << "\n";
    });
    writer.start(10);
    ASSERT_TRUE(w.WaitForLines(3)) << w.Err();
    writer.stop();
    for (const auto& l : w.Lines())
        EXPECT_EQ(l.rfind("CHG|", 0), 0u) << l;
    EXPECT_GT(writes, 3);
}

// A burst that netted nothing (a swap file made and deleted) is no cycle that
// reported something: --once and --cycles wait for one that did.
TEST(Cycles, CountOnlyCyclesThatReported)
{
    for (const QStringList& count : {QStringList{"--once"}, QStringList{"--cycles", "1"}}) {
        SCOPED_TRACE(count.join(' ').toStdString());
        testutil::TempTree t;
        t.MakeDir("w");
        QStringList args{"--debug", "--quiet-ms", "100"};
        WatchProcess w(args + count + QStringList{Arg(t.Abs("w"))});
        ASSERT_TRUE(w.WaitForErr("\n"));
        ASSERT_TRUE(w.Pause());
        t.Write("w/.swp", "x");
        t.Remove("w/.swp");
        w.Resume();
        ASSERT_TRUE(w.WaitForLine([](const std::string& l) { return l == "DEBUG|EXIT TIMER!"; }));
        Drop(t, "w/saved", "x");
        ASSERT_TRUE(w.WaitForLine([](const std::string& l) { return l.rfind("NEW|", 0) == 0; }))
            << "it ended after the empty cycle";
        EXPECT_EQ(w.WaitForExit(), 0);
        std::vector<std::string> events;
        for (const auto& l : w.Lines())
            if (l.rfind("DEBUG|", 0) != 0)
                events.push_back(l.substr(0, l.rfind('|')));
        EXPECT_EQ(events, std::vector<std::string>{"NEW|1|32|" + t.Abs("w/saved")});
    }
}

TEST(Paths, SeveralPathsOneOutput)
{
    testutil::TempTree t;
    t.Write("a/x", "1");
    t.Write("b/y", "1");
    t.Write("b/z", "1");
    WatchProcess w({"--quiet-ms", "100", Arg(t.Abs("a")), Arg(t.Abs("b"))});
    ASSERT_TRUE(w.WaitForErr("\n"));
    EXPECT_EQ(w.Err(), "sentrel-watch: watching " + t.Abs("a") + " (1 file), " + t.Abs("b") + " (2 files)\n");
    ASSERT_TRUE(w.Pause());
    t.Write("a/new", "abc");
    t.Remove("b/y");
    w.Resume();
    ASSERT_TRUE(w.WaitForLines(2));
    const std::map<std::string, std::string> roots{{t.Abs("a"), "a"}, {t.Abs("b"), "b"}};
    std::vector<std::string> got;
    for (const auto& l : w.Lines())
        got.push_back(Short(l, roots));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"DEL b/y", "NEW a/new"}));

    // Every PATH is checked before anything is watched.
    WatchProcess missing({Arg(t.Abs("a")), Arg(t.Abs("gone"))});
    EXPECT_EQ(missing.WaitForExit(), 2);
    EXPECT_EQ(missing.Err(), "sentrel-watch: " + t.Abs("gone") + ": No such file or directory\n");
}

// Names may hold line breaks: with -0 each record ends in NUL, in the output,
// in --scan and on the --exec command's input.
TEST(Null, NamesWithLineBreaks)
{
    testutil::TempTree t;
    t.MakeDir("w");
    const std::string copy = t.Abs("copy");
    WatchProcess w({"-0", "--quiet-ms", "100", "--once", "--exec", Arg("cat > '" + copy + "'"), Arg(t.Abs("w"))},
                   '\0');
    ASSERT_TRUE(w.WaitForErr("\n"));
    const std::string name = t.Abs("w/two\nlines\n");
    Drop(t, "w/two\nlines\n", "x");
    EXPECT_EQ(w.WaitForExit(), 0);
    platform::FileInfo info;
    ASSERT_TRUE(platform::StatEntry(name, info));
    const std::string record = "NEW|1|32|" + name + "|" + std::to_string(info.Time) + std::string(1, '\0');
    EXPECT_EQ(w.Out(), record);
    EXPECT_EQ(ReadFile(copy), record);

    WatchProcess scan({"--scan", "--null", Arg(t.Abs("w"))}, '\0');
    EXPECT_EQ(scan.WaitForExit(), 0);
    EXPECT_EQ(scan.Out(), name + "|1|32|" + std::to_string(info.Time) + std::string(1, '\0'));
}

// --format path: the path alone; with -0 each ends in NUL, so that xargs -0
// takes a name with line breaks whole. The --exec command reads the same.
TEST(Null, PathsAloneForXargs)
{
    testutil::TempTree t;
    t.MakeDir("w");
    const std::string copy = t.Abs("copy");
    WatchProcess w({"--format", "path", "-0", "--quiet-ms", "100", "--once", "--exec", Arg("cat > '" + copy + "'"),
                    Arg(t.Abs("w"))},
                   '\0');
    ASSERT_TRUE(w.WaitForErr("\n"));
    ASSERT_TRUE(w.Pause());
    t.Write("w/plain", "x");
    t.Write("w/two\nlines\n", "x");
    w.Resume();
    EXPECT_EQ(w.WaitForExit(), 0);
    std::vector<std::string> got = w.Lines();
    std::sort(got.begin(), got.end());
    const std::vector<std::string> names{t.Abs("w/plain"), t.Abs("w/two\nlines\n")};
    EXPECT_EQ(got, names);
    EXPECT_EQ(ReadFile(copy), w.Out());

    WatchProcess scan({"--scan", "--format=path", "--null", Arg(t.Abs("w"))}, '\0');
    EXPECT_EQ(scan.WaitForExit(), 0);
    EXPECT_EQ(scan.Out(), names[0] + '\0' + names[1] + '\0');
    QProcess xargs;
    xargs.start("xargs", {"-0", "printf", "<%s>"});
    ASSERT_TRUE(xargs.waitForStarted());
    xargs.write(QByteArray::fromStdString(scan.Out()));
    xargs.closeWriteChannel();
    ASSERT_TRUE(xargs.waitForFinished());
    EXPECT_EQ(xargs.readAllStandardOutput().toStdString(), "<" + names[0] + "><" + names[1] + ">");
}

// A path comes out as the user gave it, in every mode: a relative FILE
// stays relative, and one '/' comes between PATH and the rest however many
// ended PATH.
TEST(Paths, AsGivenWithOneSlash)
{
    testutil::TempTree t;
    t.Write("t6/conf.txt", "1");
    t.MakeDir("tz");
    const std::string dir = t.Path();
    auto inTree = [dir] { (void)::chdir(dir.c_str()); };
    struct Case {
        QStringList args;
        const char* change;
        std::string ready;  // the PATH on the ready line
        std::string path;   // the record's
    } cases[] = {
        {{"--file", "t6/conf.txt"}, "t6/conf.txt", "t6/conf.txt (1 file)", "t6/conf.txt"},
        {{"tz//"}, "tz/a", "tz// (0 files)", "tz/a"},
        {{"./tz/"}, "tz/a", "./tz/ (1 file)", "./tz/a"},
        {{Arg(t.Abs("tz") + "///")}, "tz/a", t.Abs("tz") + "/// (1 file)", t.Abs("tz/a")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        WatchProcess w(QStringList{"--format", "path", "--once", "--quiet-ms", "50"} + c.args, '\n', inTree);
        ASSERT_TRUE(w.WaitForErr("\n"));
        EXPECT_EQ(w.Err(), "sentrel-watch: watching " + c.ready + "\n");
        Drop(t, c.change, "changed");
        EXPECT_EQ(w.WaitForExit(), 0);
        EXPECT_EQ(w.Lines(), std::vector<std::string>{c.path});
    }
    // tz/a is there now.
    for (const bool json : {false, true}) {
        WatchProcess scan({"--scan", "--format", json ? "json" : "path", "tz//"}, '\n', inTree);
        EXPECT_EQ(scan.WaitForExit(), 0);
        ASSERT_EQ(scan.Lines().size(), 1u);
        EXPECT_EQ(scan.Lines()[0].substr(0, json ? 15 : 4), json ? "{\"path\":\"tz/a\"," : "tz/a");
    }
    const struct {
        const char* path;
        std::string trimmed;
    } trims[] = {{"tz//", "tz"}, {"tz", "tz"}, {"/", "/"}, {"///", "/"}, {"./", "."}, {"a/b/", "a/b"}};
    for (const auto& c : trims)
        EXPECT_EQ(TrimmedPath(c.path), c.trimmed) << c.path;
}

// Left-out files are not in the snapshot's count and never reported, their
// deletion included.
TEST(Filters, LeftOutFilesAreNeitherCountedNorReported)
{
    testutil::TempTree t;
    for (const char* f : {"keep.c", "keep.o", "build/old.c", "notes.md"})
        t.Write(f, "1");
    WatchProcess w({"--subtree", "--quiet-ms", "100", "--once", "--ignore", "*.o", "--ignore", "build/**", "--filter",
                    "*.c", "--filter", "* *", Arg(t.Path())});
    ASSERT_TRUE(w.WaitForErr("\n"));
    EXPECT_EQ(w.Err(), "sentrel-watch: watching " + t.Path() + " (1 file)\n");
    ASSERT_TRUE(w.Pause());
    for (const char* f : {"new.o", "build/x.c", "src/new.c", "src/with space.txt", "more.md", "deep/build/y.c"})
        t.Write(f, "1");
    t.Remove("keep.o");
    t.Remove("notes.md");
    w.Resume();
    EXPECT_EQ(w.WaitForExit(), 0);
    std::vector<std::string> got;
    for (const auto& l : w.Lines())
        got.push_back(Short(l, {{t.Path(), "."}}));
    EXPECT_EQ(got, (std::vector<std::string>{"NEW ./deep/build/y.c", "NEW ./src/new.c", "NEW ./src/with space.txt"}));
}

// The zone the test process, and the children it starts, take local time in;
// the one before comes back when the object goes.
class ScopedTz {
public:
    explicit ScopedTz(const char* tz)
    {
        if (const char* before = std::getenv("TZ"))
            FBefore = before;
        Set(tz);
    }
    ~ScopedTz() { Set(FBefore ? FBefore->c_str() : nullptr); }
    void Set(const char* tz)
    {
        if (tz)
            ::setenv("TZ", tz, 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> FBefore;
};

TEST(JsonTime, IsoTimeWithOffsetAndNanoseconds)
{
    struct Case {
        const char* tz;
        timespec time;
        std::string iso;
    } cases[] = {
        {"UTC0", {0, 0}, "1970-01-01T00:00:00.000000000+00:00"},
        {"UTC0", {-1, 999999999}, "1969-12-31T23:59:59.999999999+00:00"},
        {"UTC0", {1700000000, 123456789}, "2023-11-14T22:13:20.123456789+00:00"},
        {"EST5", {1700000000, 1}, "2023-11-14T17:13:20.000000001-05:00"},
        {"IST-5:30", {1700000000, 500000000}, "2023-11-15T03:43:20.500000000+05:30"},
        {"UTC0", {10413792000, 7}, "2300-01-01T00:00:00.000000007+00:00"},
        {"UTC0", {-11644473600, 0}, "1601-01-01T00:00:00.000000000+00:00"},
    };
    {
        ScopedTz tz("UTC0");
        for (const auto& c : cases) {
            tz.Set(c.tz);
            EXPECT_EQ(IsoTime(c.time), c.iso) << c.tz << " " << c.time.tv_sec;
        }
    }
    EXPECT_EQ(FormatWatchEvent(true, "/a", 1, 32, 7, neDeleted, std::nullopt),
              "{\"reason\":\"deleted\",\"path\":\"/a\",\"size\":1,\"attributes\":32,\"time\":7,\"mtime\":null}");
}

// Files dated far from now, before 1970 and after 2262 (where a signed
// 64-bit count of nanoseconds ends), come out with their own dates.
TEST(JsonTime, FilesDatedFarFromNow)
{
    const struct {
        const char* name;  // in the output's order
        timespec mtime;
        std::string iso;
    } cases[] = {
        {"1950", {-631152000, 250000000}, "1950-01-01T00:00:00.250000000+00:00"},
        {"2300", {10413792000, 1}, "2300-01-01T00:00:00.000000001+00:00"},
    };
    ScopedTz tz("UTC0");
    testutil::TempTree t;
    t.MakeDir("w");
    WatchProcess w({"--format", "json", "--quiet-ms", "100", "--once", Arg(t.Abs("w"))});
    ASSERT_TRUE(w.WaitForErr("\n"));
    ASSERT_TRUE(w.Pause());
    for (const auto& c : cases) {
        t.Write(std::string("w/") + c.name, "x");
        const timespec times[2] = {c.mtime, c.mtime};
        const std::string path = t.Abs(std::string("w/") + c.name);
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << c.name;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        if (st.st_mtim.tv_sec != c.mtime.tv_sec || st.st_mtim.tv_nsec != c.mtime.tv_nsec) {
            w.Resume();
            GTEST_SKIP() << "the file system of " << t.Path() << " cannot hold the date " << c.iso;
        }
    }
    w.Resume();
    EXPECT_EQ(w.WaitForExit(), 0);
    std::vector<std::string> got, expected;
    for (const auto& l : w.Lines())
        got.push_back(l.substr(l.find("\"mtime\":")));
    for (const auto& c : cases)
        expected.push_back("\"mtime\":\"" + c.iso + "\"" + RightsJson(t.Abs(std::string("w/") + c.name)) + "}");
    EXPECT_EQ(got, expected);
}
