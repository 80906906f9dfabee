#include "testutil.h"
#include "watcher/pathfilter.h"
#include "watcher/ignorerules.h"

#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

// Entries of the tree the patterns are tried on; a directory's ends in '/'.
const std::vector<std::string> kEntries = {
    "a.o", "a.c", ".o", "a.o.txt", "b.O", "keep.o", "x.o/", "x.o/readme",
    "build/", "build/x", "build/y.c", "build/sub/", "build/sub/z", "builds/", "builds/x",
    "src/", "src/a.c", "src/x/", "src/x/a.c", "src/build/", "src/build/out.c", "lib/", "lib/src/", "lib/src/a.c",
    "top.txt", "sub/", "sub/top.txt", "sub/keep.o", "sub/a.o", "sub/deep/", "sub/deep/a.tmp",
    "x/", "x/y/", "x/y/a.tmp", "x/a.tmpx", "a.tmp", "dir.tmp/", "dir.tmp/inner",
    "a/", "a/c", "a/b/", "a/b/c", "a/b/d/", "a/b/d/c", "a/b/cd", "ax/", "ax/y/", "ax/y/b", "axb", "b",
    "name with space.txt", "trail ", "trail", "trail  ", "1.txt", "x1.txt", "z", "-", "]", "[x", "*.txt", "!keep",
    "#hash", "tab\tname", "\xff.bin", "dig9", "Upper", "lower", "logs/", "logs/x", "deep/", "deep/logs/",
    "deep/logs/x", "logs2", "back\\slash", "ab", "abc", "a-b", "v\x0bt", "~",
};

// Each set is the lines of one .gitignore at the root.
const std::vector<std::string> kPatternSets = {
    "*.o", "*.O", "build", "build/", "/build", "build/**", "build/**/", "**/*.tmp", "**/a.tmp", "a/**/c", "**/**/c",
    "a/**", "src/*.c", "a/*/c", "/top.txt", "top.txt", "?.c", "?", "name with space.txt", "* *", "trail ", "trail\\ ",
    "trail\\ \\ ", "trail  \\ ", "[ab]*.txt", "[!ab]*", "[^ab]*", "[a-c]*", "[]]", "[]a]*", "[x", "[x]", "\\[x",
    "\\*.txt", "a*b*c", "*", "**", "*\xff*", "[[:digit:]]*", "*[[:digit:]]", "[[:alpha:]]*", "[[:space:]]*",
    "*[[:space:]]*", "[[:upper:]]*", "[[:lower:]]*", "[[:punct:]]*", "[[:alnum:]]*", "[[:xdigit:]]*",
    "[[:blank:]]*", "*[[:cntrl:]]*", "*[[:graph:]]", "[[:print:]]*", "[[:foo:]]*", "[[:digit:]", "[[:digit:]x]*",
    "[[:digit]*", "[z-a]", "[z-a]*", "*[z-a]*", "[a-]*", "[-a]*", "[!]*", "[!-]*", "[a-c-e]*", "[\\]]",
    "[\\-a]*", "a**/b", "ax**/b", "a**b", "**/b", "**b", "a/**b", "*.o\n!keep.o", "!keep.o\n*.o", "build/\n!build/y.c",
    "build/**\n!build/y.c", "build\n!build/sub", "*\n!*/\n!*.c", "*\n!*.c", "\\!keep", "!keep", "\\#hash", "#hash",
    "!*.o", "logs/", "logs", "/logs/", "deep/logs", "back\\\\slash", "back\\slash", "a\\", "\\", " a", "   ", "!",
    "/", "//", "build//", "x.o/", "*.o/", "x.o/*", "*/", "*/*", "*/x", "**/", "/*", "/*.c", "a/b", "/a/b/",
    "a/b/**/c", "a/**/b/**/c", "*.o\r", "sub/*.o\n!sub/keep.o", "*.tmp\n!x/", "x/\n!x/y/a.tmp", "sub\n!sub/a.o",
    "\\ \\ ", "a?c", "a[!b]c", "*c", "c*", "*.[oc]", "*.[!oc]", "[\xff]*", "[--z]", "v[[:space:]]t", "[~]",
};

bool IsDir(const std::string& entry)
{
    return entry.ends_with('/');
}

std::string Plain(const std::string& entry)
{
    return IsDir(entry) ? entry.substr(0, entry.size() - 1) : entry;
}

// The entries git says are ignored, by the .gitignore files now in `root`.
std::set<std::string> GitIgnored(const std::string& root)
{
    QProcess git;
    git.setWorkingDirectory(QString::fromStdString(root));
    git.start("git", {"check-ignore", "--no-index", "--stdin", "-z"});
    EXPECT_TRUE(git.waitForStarted());
    std::string in;
    for (const std::string& e : kEntries)
        in += Plain(e) + '\0';
    git.write(in.data(), qint64(in.size()));
    git.closeWriteChannel();
    EXPECT_TRUE(git.waitForFinished(30000));
    // 0: some ignored, 1: none.
    EXPECT_LE(git.exitCode(), 1) << git.readAllStandardError().toStdString();
    const std::string out = git.readAllStandardOutput().toStdString();
    std::set<std::string> ignored;
    for (size_t at = 0, end; (end = out.find('\0', at)) != std::string::npos; at = end + 1)
        ignored.insert(out.substr(at, end - at));
    return ignored;
}

void Git(const std::string& root, const QStringList& args)
{
    QProcess p;
    p.setWorkingDirectory(QString::fromStdString(root));
    p.start("git", args);
    ASSERT_TRUE(p.waitForFinished(30000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
}

class GitTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        Git(t.Path(), {"init", "-q", "."});
        for (const std::string& e : kEntries)
            IsDir(e) ? t.MakeDir(Plain(e)) : t.Write(e, "x");
    }

    void WriteIgnore(const std::string& rel, const std::string& lines) const
    {
        std::ofstream(t.Abs(rel), std::ios::binary) << lines << "\n";
    }

    testutil::TempTree t;
};

std::string Shown(const std::string& lines)
{
    std::string out;
    for (char c : lines)
        out += c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : std::string(1, c);
    return out;
}

// Every pattern set, as a .gitignore and as --ignore patterns, says of every
// entry what git check-ignore says.
TEST_F(GitTree, PatternsMatchAsGitReadsThem)
{
    std::vector<std::string> differ;
    for (const std::string& lines : kPatternSets) {
        WriteIgnore(".gitignore", lines);
        const std::set<std::string> git = GitIgnored(t.Path());
        TIgnoreRules fromFile(t.Path());
        fromFile.ReadGitFiles();
        TPathFilter fromOptions;
        for (size_t at = 0, end; at <= lines.size(); at = end + 1) {
            end = std::min(lines.find('\n', at), lines.size());
            // A line break of a file may be CR LF; an option's has none.
            std::string line = lines.substr(at, end - at);
            if (line.ends_with('\r'))
                line.pop_back();
            if (TIgnorePattern p; TIgnorePattern::Parse(line, {}, true, p))
                fromOptions.AddIgnore(line);
        }
        for (const std::string& e : kEntries) {
            const bool expected = git.contains(Plain(e));
            if (fromFile.Ignored(Plain(e), IsDir(e)) != expected)
                differ.push_back("file \"" + Shown(lines) + "\" on " + e + ": git says " + (expected ? "ignored" : "kept"));
            if (fromOptions.Accepts(e) == expected)
                differ.push_back("--ignore \"" + Shown(lines) + "\" on " + e + ": git says " +
                                 (expected ? "ignored" : "kept"));
        }
    }
    EXPECT_TRUE(differ.empty()) << differ.size() << " differences:\n" << ::testing::PrintToString(differ);
}

// Ignore files at two levels: the deeper one wins, its patterns are relative
// to its directory, and a directory left out keeps what is below it out.
TEST_F(GitTree, DeeperFilesWinAndAnchorToTheirDirectory)
{
    struct Case {
        std::string root, sub;
    } cases[] = {
        {"*.o", "!keep.o"},
        {"*.o\n!keep.o", "keep.o"},
        {"!a.o", "*.o"},
        {"/top.txt", "/top.txt"},
        {"", "/deep/\n!/deep/a.tmp"},
        {"*.tmp", "!deep/a.tmp"},
        {"deep/", "!deep/a.tmp"},
        {"sub/deep", "!a.tmp"},
        {"a.o", "!/a.o\n*.o\n!*.o"},
        {"*", "!*.o"},
        {"*\n!sub/", "!*.o"},
    };
    std::vector<std::string> differ;
    for (const Case& c : cases) {
        WriteIgnore(".gitignore", c.root);
        WriteIgnore("sub/.gitignore", c.sub);
        const std::set<std::string> git = GitIgnored(t.Path());
        TIgnoreRules rules(t.Path());
        rules.ReadGitFiles();
        for (const std::string& e : kEntries)
            if (rules.Ignored(Plain(e), IsDir(e)) != git.contains(Plain(e)))
                differ.push_back("\"" + Shown(c.root) + "\" then \"" + Shown(c.sub) + "\" on " + e);
    }
    EXPECT_TRUE(differ.empty()) << ::testing::PrintToString(differ);
}

// .git/info/exclude is below every .gitignore; a named file in the tree
// anchors at its directory, one outside it at the root.
TEST_F(GitTree, ExcludeAndNamedFilesTakeTheirPlace)
{
    WriteIgnore(".git/info/exclude", "*.o\n/top.txt");
    WriteIgnore(".gitignore", "!keep.o");
    WriteIgnore("sub/named", "/top.txt\nkeep.o");
    testutil::TempTree outside;
    outside.Write("named", "/a.c\n/sub/a.o\n");
    TIgnoreRules rules(t.Path());
    rules.ReadGitFiles();
    ASSERT_EQ(rules.AddFile(t.Abs("sub/named")), 0);
    ASSERT_EQ(rules.AddFile(outside.Abs("named")), 0);
    EXPECT_EQ(rules.AddFile(outside.Abs("missing")), ENOENT);
    const std::pair<std::string, bool> expected[] = {
        {"a.o", true}, {"keep.o", false}, {"top.txt", true}, {"sub/top.txt", true},
        {"sub/keep.o", true}, {"a.c", true}, {"src/a.c", false}, {"sub/a.o", true},
        {".git", true}, {"b", false},
    };
    for (const auto& [path, ignored] : expected)
        EXPECT_EQ(rules.Ignored(path, false), ignored) << path;
    EXPECT_TRUE(rules.Ignored(".git", true));
    EXPECT_TRUE(rules.Ignored("sub/.git", true));
    // What the watches leave out never depends on the files.
    EXPECT_TRUE(rules.AlwaysIgnored(".git/"));
    EXPECT_TRUE(rules.AlwaysIgnored(".git/info/exclude"));
    EXPECT_FALSE(rules.AlwaysIgnored("a.o"));
    EXPECT_FALSE(rules.AlwaysIgnored("sub/.gitignore"));
    EXPECT_FALSE(rules.AlwaysIgnored("sub/named"));
}

// A root below the top of a repository: the files of the directories above
// it apply, anchored at theirs; --ignore patterns and named files outside
// the tree anchor at the root and never leave out the root itself.
TEST_F(GitTree, ARootBelowTheTopFollowsTheFilesAbove)
{
    WriteIgnore(".gitignore", "*.o\n!keep.o\n/sub/deep/\nbuild/");
    WriteIgnore(".git/info/exclude", "a.c");
    WriteIgnore("x/.gitignore", "a.tmpx");
    testutil::TempTree outside;
    outside.Write("named", "/top.txt\nsub\n");
    TIgnoreRules rules(t.Abs("sub"));
    rules.AddPattern("/a.o");
    rules.AddPattern("sub");
    ASSERT_EQ(rules.AddFile(outside.Abs("named")), 0);
    rules.ReadGitFiles();
    const std::pair<std::string, bool> expected[] = {
        {"keep.o", false}, {"a.o", true}, {"top.txt", true}, {"deep/a.tmp", true}, {"x", false},
    };
    for (const auto& [path, ignored] : expected)
        EXPECT_EQ(rules.Ignored(path, false), ignored) << path;
    EXPECT_TRUE(rules.Ignored("deep", true));
    EXPECT_TRUE(rules.Changed({""}, {}).empty());
    // A file above the root changes the whole tree's rules.
    WriteIgnore(".gitignore", "*.o\nbuild/");
    EXPECT_EQ(rules.Changed({}, {}), std::vector<std::string>{""});
    EXPECT_TRUE(rules.Ignored("keep.o", false));
    EXPECT_FALSE(rules.Ignored("deep/a.tmp", false));
    EXPECT_FALSE(rules.AlwaysIgnored("a.c"));

    // What the files above leave out of the root's own path takes all of it.
    TIgnoreRules below(t.Abs("build/sub"));
    below.ReadGitFiles();
    EXPECT_TRUE(below.Ignored("z", false));
    TIgnoreRules excluded(t.Abs("x"));
    excluded.ReadGitFiles();
    EXPECT_TRUE(excluded.Ignored("a.tmpx", false));
    EXPECT_FALSE(excluded.Ignored("y", true));
}

// A directory whose ignore files change is named, once; its sub-tree's
// rules are read anew, and those of other directories kept.
TEST_F(GitTree, ChangedFilesAreFound)
{
    WriteIgnore("sub/.gitignore", "*.o");
    TIgnoreRules rules(t.Path());
    rules.ReadGitFiles();
    EXPECT_TRUE(rules.Ignored("sub/a.o", false));
    EXPECT_FALSE(rules.Ignored("sub/deep/a.tmp", false));
    EXPECT_TRUE(rules.Changed({"", "sub/"}, {}).empty());

    WriteIgnore("sub/.gitignore", "*.tmp");
    EXPECT_TRUE(rules.Ignored("sub/a.o", false)) << "read anew before the cycle said so";
    EXPECT_EQ(rules.Changed({"", "sub/", "x/"}, {}), std::vector<std::string>{"sub/"});
    EXPECT_FALSE(rules.Ignored("sub/a.o", false));
    EXPECT_TRUE(rules.Ignored("sub/deep/a.tmp", false));
    EXPECT_TRUE(rules.Changed({"sub/"}, {}).empty());

    // A new file at the root changes the whole tree.
    WriteIgnore(".ignore", "deep/");
    EXPECT_EQ(rules.Changed({""}, {}), std::vector<std::string>{""});
    EXPECT_TRUE(rules.Ignored("sub/deep/x", false));

    // The exclude file is looked at whatever the cycle looks at.
    WriteIgnore(".git/info/exclude", "b");
    EXPECT_EQ(rules.Changed({}, {"x/"}), std::vector<std::string>{""});
    EXPECT_TRUE(rules.Ignored("b", false));
}

// A file of `size` bytes that holds no data, as a file system keeps one
// made with truncate.
void MakeSparse(const std::string& path, off_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::ftruncate(fd, size), 0) << path;
    ::close(fd);
}

constexpr off_t kMiB = 1 << 20;

// "*.o" and then a comment as long as the file is to be.
std::string PatternsOfSize(off_t size)
{
    return "*.o\n#" + std::string(size_t(size) - 5, 'x');
}

// An ignore file the watcher finds in the tree is read only when it is a
// regular file, no link, of 1 MiB at the most; any other is passed over as
// one that cannot be read, told once, and the rules of the other files hold.
TEST(IgnoreFiles, OnlyRegularFilesWithinTheCapAreRead)
{
    namespace fs = std::filesystem;
    const std::string link = "a symbolic link, which is not followed";
    const std::string large = "larger than 1 MiB, the most an ignore file may hold";
    struct Case {
        const char* name;
        std::string file;
        std::function<void(const testutil::TempTree&, const std::string&)> make;
        std::string cause;  // empty: read
    } cases[] = {
        {"a link to /dev/zero", ".gitignore",
         [](const testutil::TempTree& t, const std::string& f) { fs::create_symlink("/dev/zero", t.Abs(f)); }, link},
        {"a link to a file of the tree", ".gitignore",
         [](const testutil::TempTree& t, const std::string& f) {
             t.Write("patterns", "*.o\n");
             fs::create_symlink("patterns", t.Abs(f));
         },
         link},
        {"a linked .ignore", ".ignore",
         [](const testutil::TempTree& t, const std::string& f) { fs::create_symlink("/dev/zero", t.Abs(f)); }, link},
        {"a linked exclude file", ".git/info/exclude",
         [](const testutil::TempTree& t, const std::string& f) {
             t.Write("patterns", "*.o\n");
             fs::create_directories(t.Abs(".git/info"));
             fs::create_symlink(t.Abs("patterns"), t.Abs(f));
         },
         link},
        {"a sparse file of 20 GiB", ".gitignore",
         [](const testutil::TempTree& t, const std::string& f) { MakeSparse(t.Abs(f), 20 * 1024 * kMiB); }, large},
        {"1 MiB and a byte", ".gitignore",
         [](const testutil::TempTree& t, const std::string& f) { t.Write(f, PatternsOfSize(kMiB + 1)); }, large},
        {"1 MiB", ".gitignore",
         [](const testutil::TempTree& t, const std::string& f) { t.Write(f, PatternsOfSize(kMiB)); }, ""},
        {"a directory", ".gitignore",
         [](const testutil::TempTree& t, const std::string& f) { t.MakeDir(f); }, "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempTree t;
        t.MakeDir(".git");
        t.Write("sub/.gitignore", "*.tmp\n");
        c.make(t, c.file);
        testutil::LoggedWarnings told;
        TIgnoreRules rules(t.Path());
        rules.ReadGitFiles();
        EXPECT_EQ(rules.Ignored("a.o", false), c.cause.empty());
        EXPECT_TRUE(rules.Ignored("sub/a.tmp", false)) << "the other files were passed over too";
        const std::vector<std::string> expected =
            c.cause.empty() ? std::vector<std::string>{}
                            : std::vector<std::string>{"cannot read " + t.Abs(c.file) + ": " + c.cause};
        EXPECT_EQ(told.Texts(), expected);
        // Read anew, as before a look at the whole tree: not told again.
        rules.Forget();
        EXPECT_EQ(rules.Ignored("a.o", false), c.cause.empty());
        EXPECT_EQ(told.Texts(), expected);
    }
}

// A file named with --ignore-file is the user's word: a link to it is
// followed, but it too must be a regular file within the cap, then and
// each time it is read again.
TEST(IgnoreFiles, ANamedFileIsFollowedYetMustBeARegularFile)
{
    namespace fs = std::filesystem;
    testutil::TempTree t;
    t.Write("patterns", "*.o\n");
    fs::create_symlink(t.Abs("patterns"), t.Abs("linked"));
    fs::create_symlink("/dev/zero", t.Abs("zero"));
    MakeSparse(t.Abs("sparse"), 20 * 1024 * kMiB);
    TIgnoreRules rules(t.Abs("root"));
    EXPECT_EQ(rules.AddFile(t.Abs("zero")), TIgnoreRules::uNotFile);
    EXPECT_EQ(rules.AddFile(t.Abs("sparse")), TIgnoreRules::uTooLarge);
    EXPECT_EQ(TIgnoreRules::Cause(TIgnoreRules::uNotFile), "not a regular file");
    EXPECT_EQ(TIgnoreRules::Cause(ENOENT), "No such file or directory");

    t.Write("root/named", "*.c\n");
    ASSERT_EQ(rules.AddFile(t.Abs("linked")), 0);
    ASSERT_EQ(rules.AddFile(t.Abs("root/named")), 0);
    EXPECT_TRUE(rules.Ignored("a.o", false));
    EXPECT_TRUE(rules.Ignored("a.c", false));

    // Made a link to a device since: passed over, told once.
    testutil::LoggedWarnings told;
    t.Remove("root/named");
    fs::create_symlink("/dev/zero", t.Abs("root/named"));
    EXPECT_EQ(rules.Changed({""}, {}), std::vector<std::string>{""});
    EXPECT_FALSE(rules.Ignored("a.c", false));
    EXPECT_TRUE(rules.Ignored("a.o", false));
    rules.Forget();
    EXPECT_FALSE(rules.Ignored("a.c", false));
    EXPECT_EQ(told.Texts(), std::vector<std::string>{"cannot read " + t.Abs("root/named") + ": not a regular file"});
}

}  // namespace
