// --dirs: directories that appear or go are records in every format and on
// the --exec command's input, and an rsync mirror driven by them stays the
// source's equal, empty directories included. Without it the output is as
// it always was.

#include "cli/formats.h"
#include "platform/files/filerecord.h"
#include "testutil.h"
#include "watchprocess.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One burst: an empty directory removed, one made, a path of two made with
// a file, and a directory holding a file moved.
void Burst(const testutil::TempTree& t)
{
    t.Remove("r/old");
    t.MakeDir("r/e");
    t.Write("r/a/b/f", "x");
    fs::rename(t.Abs("r/m"), t.Abs("r/n"));
}

TEST(DirectoryRecords, InEachFormatAndOnTheCommandsInput)
{
    testutil::TempTree t;
    t.MakeDir("r/old");
    t.Write("r/m/f", "1");
    const std::string root = t.Abs("r"), execOut = t.Abs("exec.out");
    struct Case {
        QStringList Args;
        std::function<std::vector<std::string>()> Lines;  // once the burst is made
    };
    const auto info = [&](const std::string& rel) {
        platform::FileInfo i;
        EXPECT_TRUE(platform::StatEntry(t.Abs("r/" + rel), i)) << rel;
        return i;
    };
    const auto time = [&](const std::string& rel) { return std::to_string(info(rel).Time); };
    const auto mtime = [&](const std::string& rel) { return IsoTime(AsTimespec(info(rel).Identity.MTime)); };
    const auto rights = [&](const std::string& rel) {
        const platform::FileIdentity id = info(rel).Identity;
        char text[64];
        std::snprintf(text, sizeof text, ",\"mode\":\"%o\",\"uid\":%u,\"gid\":%u", id.Mode, id.Uid, id.Gid);
        return std::string(text);
    };
    const auto text = [&] {
        return std::vector<std::string>{
            "DEL|0|16|" + root + "/old|0",
            "NEW|0|16|" + root + "/a|" + time("a"),
            "NEW|0|16|" + root + "/a/b|" + time("a/b"),
            "NEW|1|32|" + root + "/a/b/f|" + time("a/b/f"),
            "NEW|0|16|" + root + "/e|" + time("e"),
            "MOV|0|16|" + root + "/n|" + time("n") + "|" + root + "/m",
            "MOV|1|32|" + root + "/n/f|" + time("n/f") + "|" + root + "/m/f",
        };
    };
    const Case cases[] = {
        {{"--dirs", "--renames"}, text},
        {{"--dirs", "--renames", "--silent", "--exec", Arg("cat > '" + execOut + "'")}, {}},
        {{"--dirs", "--renames", "--format", "path"},
         [&] {
             return std::vector<std::string>{root + "/old/", root + "/a/", root + "/a/b/", root + "/a/b/f",
                                             root + "/e/",   root + "/n/", root + "/n/f"};
         }},
        {{"--dirs", "--renames", "--format", "json"},
         [&] {
             const auto dir = [&](const char* reason, const std::string& rel, const std::string& from = {}) {
                 return std::string("{\"reason\":\"") + reason + "\",\"type\":\"directory\",\"path\":\"" + root + "/" +
                        rel + "\"" + (from.empty() ? "" : ",\"from\":\"" + root + "/" + from + "\"") +
                        ",\"size\":0,\"attributes\":16,\"time\":" + time(rel) + ",\"mtime\":\"" + mtime(rel) + "\"}";
             };
             const auto file = [&](const char* reason, const std::string& rel, const std::string& from = {}) {
                 return std::string("{\"reason\":\"") + reason + "\",\"path\":\"" + root + "/" + rel + "\"" +
                        (from.empty() ? "" : ",\"from\":\"" + root + "/" + from + "\"") +
                        ",\"size\":1,\"attributes\":32,\"time\":" + time(rel) + ",\"mtime\":\"" + mtime(rel) +
                        "\"" + rights(rel) + "}";
             };
             return std::vector<std::string>{
                 "{\"reason\":\"deleted\",\"type\":\"directory\",\"path\":\"" + root +
                     "/old\",\"size\":0,\"attributes\":16,\"time\":0,\"mtime\":null}",
                 dir("new", "a"), dir("new", "a/b"), file("new", "a/b/f"), dir("new", "e"),
                 dir("renamed", "n", "m"), file("renamed", "n/f", "m/f")};
         }},
        // Without --dirs, as it always was: the files alone.
        {{"--renames"},
         [&] {
             return std::vector<std::string>{"NEW|1|32|" + root + "/a/b/f|" + time("a/b/f"),
                                             "MOV|1|32|" + root + "/n/f|" + time("n/f") + "|" + root + "/m/f"};
         }},
        {{"--format", "path"}, [&] { return std::vector<std::string>{root + "/m/f", root + "/a/b/f", root + "/n/f"}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Args.join(' ').toStdString());
        QStringList args = c.Args;
        args << "-0" << "--quiet-ms" << "100" << "--once" << Arg(root);
        // The directories moved are born before the first scan's look.
        ASSERT_TRUE(testutil::PastTheCoarseTick());
        WatchProcess w(args, '\0');
        ASSERT_TRUE(w.WaitForErr("sentrel-watch: watching "));
        ASSERT_TRUE(w.Pause());
        Burst(t);
        w.Resume();
        EXPECT_EQ(w.WaitForExit(), 0) << w.Err();
        if (c.Lines) {
            EXPECT_EQ(w.Lines(), c.Lines());
        } else {
            EXPECT_EQ(w.Out(), "");
            std::string expected;
            for (const std::string& line : text())
                expected += line + '\0';
            EXPECT_EQ(Read(execOut), expected);
        }
        // The tree as it was, for the next case.
        fs::remove_all(t.Abs("r"));
        t.MakeDir("r/old");
        t.Write("r/m/f", "1");
    }
}

// `diff -r` of the two trees: empty when they are equal.
std::string Differences(const std::string& a, const std::string& b)
{
    QProcess diff;
    diff.start("diff", {"-r", Arg(a), Arg(b)});
    EXPECT_TRUE(diff.waitForFinished(30000));
    const std::string out = diff.readAllStandardOutput().toStdString() + diff.readAllStandardError().toStdString();
    return diff.exitCode() == 0 ? out : "status " + std::to_string(diff.exitCode()) + ": " + out;
}

// Whether this rsync deletes a missing argument below a directory of the
// destination: 3.2.7 (Debian 12) fails there with "invalid file mode 00".
bool RsyncDeletesNestedMissingArgs()
{
    testutil::TempTree t;
    t.MakeDir("src/a");
    t.MakeDir("dst/a/gone");
    QProcess rsync;
    rsync.setWorkingDirectory(Arg(t.Abs("src")));
    rsync.start("rsync", {"-a", "--from0", "--files-from=-", "--delete-missing-args", "--force", "./",
                          Arg(t.Abs("dst") + "/")});
    rsync.write(QByteArray("a/gone", 7));
    rsync.closeWriteChannel();
    return rsync.waitForFinished(30000) && rsync.exitCode() == 0 && !fs::exists(t.Abs("dst/a/gone"));
}

// The mirror of the manual page: sentrel-watch in the source, its paths to
// rsync --files-from; after each cycle's run the two trees are equal. No
// --renames: a rename's path line is the new path alone.
TEST(DirectoryRecords, AnRsyncMirrorStaysTheSourcesEqual)
{
    if (QProcess::execute("rsync", {"--version"}) != 0)
        GTEST_SKIP() << "no rsync (scripts/install-deps.sh installs it)";
    testutil::TempTree t;
    t.Write("src/keep/x", "1");
    t.MakeDir("src/keep/empty");
    t.Write("src/d/f", "1");
    t.Write("src/g", "1");
    ASSERT_EQ(QProcess::execute("cp", {"-a", Arg(t.Abs("src")), Arg(t.Abs("dst"))}), 0);
    ASSERT_EQ(Differences(t.Abs("src"), t.Abs("dst")), "");
    const std::string src = t.Abs("src"), log = t.Abs("runs");
    // rsync 3.2.7 (Debian 12) cannot delete by a missing "./a": the sed of
    // the manual's example takes the "./" off.
    const std::string command = "sed -z 's|^\\./||' | rsync -a --from0 --files-from=- --delete-missing-args --force ./ '" +
                                t.Abs("dst") +
                                "/' 2>>'" + t.Abs("rsync.err") + "'; echo run >> '" + log + "'";
    WatchProcess w({"--dirs", "--format", "path", "-0", "--silent", "--quiet-ms", "100", "--exec",
                    Arg(command), "."},
                   '\0', [src] {
                       if (::chdir(src.c_str()) != 0)
                           ::_exit(126);
                   });
    ASSERT_TRUE(w.WaitForErr("sentrel-watch: watching "));
    using TTree = const testutil::TempTree&;
    const bool nested = RsyncDeletesNestedMissingArgs();
    const struct {
        const char* Name;
        std::function<void(TTree)> Act;
        bool Nested = false;  // a deletion below a directory of the tree
    } steps[] = {
        {"mkdir of an empty directory", [](TTree t) { t.MakeDir("src/e"); }},
        {"rmdir", [](TTree t) { t.Remove("src/e"); }},
        {"mkdir -p a/b/c", [](TTree t) { t.MakeDir("src/a/b/c"); }},
        {"a file deep down", [](TTree t) { t.Write("src/a/b/c/f", "2"); }},
        {"mv of a directory", [](TTree t) { fs::rename(t.Abs("src/a"), t.Abs("src/a2")); }},
        {"rm -r of a directory", [](TTree t) { fs::remove_all(t.Abs("src/a2")); }},
        {"a directory replaced by a file",
         [](TTree t) {
             fs::remove_all(t.Abs("src/d"));
             t.Write("src/d", "now a file");
         }},
        {"a file replaced by a directory",
         [](TTree t) {
             t.Remove("src/g");
             t.MakeDir("src/g/inner");
         }},
        {"an empty directory emptied of another", [](TTree t) { t.Remove("src/keep/empty"); }, true},
    };
    int runs = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.Name);
        if (step.Nested && !nested) {
            std::cout << "skipped \"" << step.Name << "\": this rsync cannot delete keep/empty by its name\n";
            continue;
        }
        ASSERT_TRUE(w.Pause());
        step.Act(t);
        w.Resume();
        ++runs;
        ASSERT_TRUE(testutil::WaitUntil([&] { return LinesOf(Read(log)).size() >= size_t(runs); }))
            << Read(t.Abs("rsync.err"));
        EXPECT_EQ(Differences(src, t.Abs("dst")), "") << Read(t.Abs("rsync.err"));
    }
}

}  // namespace
