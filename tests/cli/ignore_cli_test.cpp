#include "testutil.h"
#include "watchprocess.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// A FIFO, a link to an endless device and a sparse file of 20 GiB, each of
// which a reader of whole files would wait on or fill its memory with.
struct TEndlessFile {
    const char* name;
    void (*make)(const std::string& path);
    const char* cause;
};

const TEndlessFile kEndlessFiles[] = {
    {"fifo", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path; },
     "not a regular file"},
    {"zero", [](const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); },
     "a symbolic link, which is not followed"},
    {"sparse",
     [](const std::string& path) {
         const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
         ASSERT_GE(fd, 0) << path;
         EXPECT_EQ(::ftruncate(fd, off_t(20) << 30), 0);
         ::close(fd);
     },
     "larger than 1 MiB, the most an ignore file may hold"},
};

// The paths of --scan's records, relative to `root`.
std::vector<std::string> ScannedPaths(const std::string& out, const std::string& root)
{
    std::vector<std::string> paths;
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = out.substr(at, end - at);
        paths.push_back(line.substr(root.size() + 1, line.find('|') - root.size() - 1));
    }
    return paths;
}

// A tree with ignore files at two levels, a negation in the deeper one, and
// a repository's own directory.
void MakeTree(const testutil::TempTree& t)
{
    t.Write("root/.gitignore", "*.log\n/out/\n");
    t.Write("root/a.c", "x");
    t.Write("root/a.log", "x");
    t.Write("root/out/x.c", "x");
    t.Write("root/sub/.gitignore", "!keep.log\n");
    t.Write("root/sub/keep.log", "x");
    t.Write("root/sub/b.log", "x");
    t.Write("root/sub/out/y.c", "x");
    t.Write("root/.git/HEAD", "x");
    t.Write("root/.git/info/exclude", "*.tmp\n");
    t.Write("root/c.tmp", "x");
    t.Write("named", "/a.c\n");
    t.Write("root/sub/named", "/out/\n");
}

TEST(IgnoreCommand, ScanHonoursIgnoreFilesAtEveryLevel)
{
    testutil::TempTree t;
    MakeTree(t);
    const std::string root = t.Abs("root");
    struct Case {
        QStringList args;
        std::vector<std::string> paths;
    } cases[] = {
        {{"--gitignore"}, {".gitignore", "a.c", "sub/.gitignore", "sub/keep.log", "sub/named", "sub/out/y.c"}},
        // Anchored patterns of a named file in the tree are relative to its
        // directory; of one outside it, to the root.
        {{"--gitignore", "--ignore-file", Arg(t.Abs("root/sub/named")), "--ignore-file", Arg(t.Abs("named"))},
         {".gitignore", "sub/.gitignore", "sub/keep.log", "sub/named"}},
        {{"--ignore-file", Arg(t.Abs("root/.gitignore"))},
         {".git/HEAD", ".git/info/exclude", ".gitignore", "a.c", "c.tmp", "sub/.gitignore", "sub/named",
          "sub/out/y.c"}},
        // --ignore patterns come over every file's, in their order.
        {{"--gitignore", "--ignore", "!a.log", "--ignore", "sub"}, {".gitignore", "a.c", "a.log"}},
        {{"--gitignore", "--filter", "*.log"}, {"sub/keep.log"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const WatchRun r = RunWatch(QStringList{"--scan", "--subtree"} + c.args + QStringList{Arg(root)});
        EXPECT_EQ(r.Status, 0) << r.Err;
        EXPECT_EQ(r.Err, "");
        EXPECT_EQ(ScannedPaths(r.Out, root), c.paths);
    }
}

TEST(IgnoreCommand, UnreadableIgnoreFilesAndEmptyPatternsAreUsageErrors)
{
    testutil::TempTree t;
    t.MakeDir("dir");
    struct Case {
        QStringList args;
        std::string err;
    } cases[] = {
        {{"--ignore-file", Arg(t.Abs("missing"))},
         "cannot read --ignore-file " + t.Abs("missing") + ": No such file or directory"},
        {{"--ignore-file", Arg(t.Abs("dir"))}, "cannot read --ignore-file " + t.Abs("dir") + ": Is a directory"},
        {{"--ignore", "#x"}, "--ignore \"#x\" holds no pattern: a .gitignore reads it as a comment"},
        {{"--ignore", "   "}, "--ignore \"   \" holds no pattern: a .gitignore reads it as blank"},
        {{"--ignore-file"}, "--ignore-file needs a value"},
        // Named by the user, a link is followed: to a device it is no file.
        {{"--ignore-file", Arg(t.Abs("fifo"))}, "cannot read --ignore-file " + t.Abs("fifo") + ": not a regular file"},
        {{"--ignore-file", Arg(t.Abs("zero"))}, "cannot read --ignore-file " + t.Abs("zero") + ": not a regular file"},
        {{"--ignore-file", Arg(t.Abs("sparse"))},
         "cannot read --ignore-file " + t.Abs("sparse") + ": larger than 1 MiB, the most an ignore file may hold"},
    };
    for (const TEndlessFile& f : kEndlessFiles)
        f.make(t.Abs(f.name));
    for (const Case& c : cases)
        for (const bool scan : {true, false}) {
            SCOPED_TRACE(c.args.join(' ').toStdString() + (scan ? " --scan" : ""));
            const WatchRun r = RunWatch((scan ? QStringList{"--scan"} : QStringList{}) + QStringList{Arg(t.Path())} + c.args);
            EXPECT_EQ(r.Status, 1);
            EXPECT_EQ(r.Out, "");
            EXPECT_EQ(r.Err.rfind("sentrel-watch: " + c.err, 0), 0u) << r.Err;
        }
}

// An ignore file of the tree that is none to read is told and passed over,
// the other files' rules kept.
TEST(IgnoreCommand, ScanPassesOverIgnoreFilesThatAreNoneToRead)
{
    for (const TEndlessFile& f : kEndlessFiles) {
        SCOPED_TRACE(f.name);
        testutil::TempTree t;
        t.Write("root/.gitignore", "*.log\n");
        t.Write("root/a.log", "x");
        t.Write("root/sub/b.o", "x");
        f.make(t.Abs("root/sub/.gitignore"));
        const std::string root = t.Abs("root");
        const WatchRun r = RunWatch({"--scan", "--subtree", "--gitignore", Arg(root)});
        EXPECT_EQ(r.Status, 0) << r.Err;
        EXPECT_EQ(r.Err, "sentrel.watcher.ignore: cannot read " + root + "/sub/.gitignore: " + f.cause + "\n");
        EXPECT_EQ(ScannedPaths(r.Out, root), (std::vector<std::string>{".gitignore", "sub/.gitignore", "sub/b.o"}));
    }
}

std::string Kind(const std::string& line, const std::string& root)
{
    const size_t at = line.find(root + "/");
    return at == std::string::npos ? line : line.substr(0, 3) + " " + line.substr(at + root.size() + 1, line.find('|', at) - at - root.size() - 1);
}

// A watch leaves out what the ignore files say, never reports .git/, and
// takes a change to an ignore file in at the next cycle.
TEST(IgnoreCommand, WatchFollowsTheIgnoreFilesAsTheyChange)
{
    testutil::TempTree t;
    MakeTree(t);
    const std::string root = t.Abs("root");
    WatchProcess w({"--subtree", "--gitignore", "--quiet-ms", "100", Arg(root)});
    ASSERT_TRUE(w.WaitForErr("\n"));
    EXPECT_EQ(w.Err(), "sentrel-watch: watching " + root + " (6 files)\n");
    auto has = [&](const std::string& kind) {
        return [&, kind](const std::string& line) { return Kind(line, root) == kind; };
    };

    // Writes made while the watcher is held: one burst, one cycle.
    auto burst = [&](const std::vector<std::string>& files) {
        ASSERT_TRUE(w.Pause());
        for (const std::string& file : files)
            t.Write(file, "changed");
        w.Resume();
    };
    burst({"root/sub/keep.log", "root/sub/new.log", "root/a.log", "root/out/z.c", "root/.git/index", "root/d.tmp",
           "root/sub/new.c"});
    ASSERT_TRUE(w.WaitForLine(has("NEW sub/new.c"))) << w.Out();
    ASSERT_TRUE(w.WaitForLine(has("CHG sub/keep.log"))) << w.Out();

    // The deeper file now takes in every log of its directory; the root's
    // leaves out what sub/out holds.
    t.Write("root/sub/.gitignore", "!*.log\n");
    ASSERT_TRUE(w.WaitForLine(has("NEW sub/b.log"))) << w.Out();
    ASSERT_TRUE(w.WaitForLine(has("NEW sub/new.log"))) << w.Out();
    t.Write("root/.gitignore", "*.log\n/out/\nout/\n");
    ASSERT_TRUE(w.WaitForLine(has("DEL sub/out/y.c"))) << w.Out();

    // Directories looked at alone follow the rules of the files above them.
    burst({"root/sub/out/w.c", "root/sub/more.log", "root/x.log", "root/.git/objects/o"});
    ASSERT_TRUE(w.WaitForLine(has("NEW sub/more.log"))) << w.Out();

    std::vector<std::string> kinds;
    for (const std::string& line : w.Lines())
        kinds.push_back(Kind(line, root));
    std::sort(kinds.begin(), kinds.end());
    const std::vector<std::string> expected = {"CHG .gitignore", "CHG sub/.gitignore", "CHG sub/keep.log",
                                               "DEL sub/out/y.c", "NEW sub/b.log", "NEW sub/more.log",
                                               "NEW sub/new.c", "NEW sub/new.log"};
    EXPECT_EQ(kinds, expected);
}

// A FIFO as an ignore file holds nothing up: the watch starts, says so once,
// and goes on reporting under the rules of the other files.
TEST(IgnoreCommand, WatchGoesOnPastAFifoIgnoreFile)
{
    testutil::TempTree t;
    t.Write("root/.gitignore", "*.log\n");
    t.Write("root/sub/a.c", "x");
    kEndlessFiles[0].make(t.Abs("root/sub/.gitignore"));
    const std::string root = t.Abs("root");
    WatchProcess w({"--subtree", "--gitignore", "--quiet-ms", "100", Arg(root)});
    ASSERT_TRUE(w.WaitForErr("sentrel-watch: watching")) << w.Err();
    const std::string told = "sentrel.watcher.ignore: cannot read " + root + "/sub/.gitignore: not a regular file\n";
    EXPECT_EQ(w.Err().rfind(told, 0), 0u) << w.Err();

    ASSERT_TRUE(w.Pause());
    t.Write("root/sub/x.log", "x");
    t.Write("root/sub/new.c", "x");
    w.Resume();
    ASSERT_TRUE(w.WaitForLine([&](const std::string& l) { return Kind(l, root) == "NEW sub/new.c"; })) << w.Out();
    t.Write("root/sub/a.c", "changed");
    ASSERT_TRUE(w.WaitForLine([&](const std::string& l) { return Kind(l, root) == "CHG sub/a.c"; })) << w.Out();
    std::vector<std::string> kinds;
    for (const std::string& line : w.Lines())
        kinds.push_back(Kind(line, root));
    EXPECT_EQ(kinds, (std::vector<std::string>{"NEW sub/new.c", "CHG sub/a.c"}));
    EXPECT_EQ(w.Err().find("cannot read", told.size()), std::string::npos) << "told again:\n" << w.Err();
}

}  // namespace
