#include "reference.h"
#include "testutil.h"
#include "watcher/glob.h"
#include "watcher/scan.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

struct FileCase {
    const char* pattern;
    std::string path;  // of a file, relative to the root
    bool matches;
};

// Each pattern with paths it must take and paths it must leave, side by side.
const FileCase kFileCases[] = {
    // A pattern without '/' matches a name at any depth, and a directory of
    // that name takes in everything below it.
    {"*.o", "a.o", true},
    {"*.o", "src/deep/a.o", true},
    {"*.o", ".o", true},
    {"*.o", "a.o.txt", false},
    {"*.o", "a.c", false},
    {"*.o", "x.o/readme", true},
    {"*.O", "a.o", false},  // letter case counts
    {"build", "build", true},
    {"build", "src/build/out.c", true},
    {"build", "builds/out.c", false},
    // "d/**" is everything below d, not d itself.
    {"build/**", "build/x", true},
    {"build/**", "build/x/y.c", true},
    {"build/**", "build", false},
    {"build/**", "src/build/x", false},
    {"build/**", "builds/x", false},
    // "**/" is any number of names, none included.
    {"**/*.tmp", "a.tmp", true},
    {"**/*.tmp", "x/y/a.tmp", true},
    {"**/*.tmp", "x/a.tmpx", false},
    {"**/*.tmp", "x/a.tmp/inner", true},
    {"a/**/c", "a/c", true},
    {"a/**/c", "a/b/c", true},
    {"a/**/c", "a/b/d/c", true},
    {"a/**/c", "x/a/c", false},
    {"a/**/c", "a/b/cd", false},
    {"**/**/x", "p/q/x", true},
    // '*' and '?' stay within a name; a '/' anchors at the root.
    {"src/*.c", "src/a.c", true},
    {"src/*.c", "src/x/a.c", false},
    {"src/*.c", "lib/src/a.c", false},
    {"a/*/c", "a/b/c", true},
    {"a/*/c", "a/c", false},
    {"a/*/c", "a/b/x/c", false},
    {"/top.txt", "top.txt", true},
    {"/top.txt", "sub/top.txt", false},
    {"?.c", "a.c", true},
    {"?.c", "sub/b.c", true},
    {"?.c", "ab.c", false},
    {"?.c", ".c", false},
    // Names with spaces are names like any other.
    {"name with space.txt", "dir/name with space.txt", true},
    {"name with space.txt", "dir/name with space.txt2", false},
    {"my file*", "a/my file (1).txt", true},
    {"* *", "a b", true},
    {"* *", "ab", false},
    {"dir with space/**", "dir with space/x y", true},
    // A trailing '/' takes directories only.
    {"logs/", "logs", false},
    {"logs/", "logs/x", true},
    {"logs/", "a/logs/x", true},
    // Sets, escapes, and a star that must give back what it took.
    {"[ab]*.txt", "a1.txt", true},
    {"[ab]*.txt", "c1.txt", false},
    {"[!ab]*", "c", true},
    {"[!ab]*", "a", false},
    {"[^ab]*", "a", false},
    {"[a-c]x", "bx", true},
    {"[a-c]x", "dx", false},
    {"[]]", "]", true},
    {"[x", "[x", false},  // no closing bracket: git's pattern matches nothing
    {"\\*.txt", "*.txt", true},
    {"\\*.txt", "a.txt", false},
    {"a*b*c", "aXbYc", true},
    {"a*b*c", "aXbYcZ", false},
    {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    {"*", "anything/at/all", true},
    {"**", "x/y", true},
    {"*\xff", "a\xff", true},  // bytes, not characters
    {"", "a", false},
};

TEST(Glob, MatchesFilesAsGitignoreDoes)
{
    for (const auto& c : kFileCases)
        EXPECT_EQ(TGlob(c.pattern).MatchesFile(c.path), c.matches) << c.pattern << " on " << c.path;
}

TEST(Glob, AnIgnoredDirectoryIsPassedOverOnlyWhenNothingBelowCouldBeTaken)
{
    struct Case {
        std::vector<const char*> ignore, filter;
        std::string path;  // a directory's ends in '/'
        bool accepted;
    } cases[] = {
        {{"*.o"}, {}, "a.o", false},
        {{"*.o"}, {}, "a.c", true},
        {{"*.o"}, {}, "obj.o/", false},
        {{"*.o"}, {}, "src/", true},
        // "d/**" leaves out what is below d, which is read: a later '!' may
        // take some of it back.
        {{"build/**"}, {}, "build/", true},
        {{"build/**"}, {}, "build/deep/", false},
        {{"build/**"}, {}, "build/x.c", false},
        {{"build/**"}, {}, "src/build/", true},
        {{"build/**", "!build/x.c"}, {}, "build/x.c", true},
        {{"build/**/"}, {}, "build/", true},
        // Later patterns win; nothing below an ignored directory comes back.
        {{"*.o", "!keep.o"}, {}, "keep.o", true},
        {{"*.o", "!keep.o"}, {}, "src/keep.o", true},
        {{"*.o", "!keep.o"}, {}, "a.o", false},
        {{"!keep.o", "*.o"}, {}, "keep.o", false},
        {{"build/", "!build/keep.c"}, {}, "build/keep.c", false},
        {{"build", "!build"}, {}, "build/", true},
        {{"*", "!*/", "!*.c"}, {}, "src/deep/", true},
        {{"*", "!*/", "!*.c"}, {}, "src/deep/a.c", true},
        {{"*", "!*/", "!*.c"}, {}, "src/deep/a.h", false},
        {{"*.o", "!keep.o"}, {"*.o"}, "keep.o", true},
        {{"*.o", "!keep.o"}, {"*.o"}, "a.o", false},
        {{"**/*.tmp"}, {}, "x.tmp/", false},
        {{"logs/"}, {}, "logs/", false},
        {{}, {"*.c"}, "a.c", true},
        {{}, {"*.c"}, "a.h", false},
        {{}, {"*.c"}, "src/deep/a.c", true},
        // A filter never passes over a directory: a name below it may match.
        {{}, {"*.c"}, "src/", true},
        {{}, {"src/*.c"}, "lib/", true},
        {{}, {"*.c", "*.h"}, "a.h", true},
        {{"test_*"}, {"*.c"}, "test_a.c", false},
        {{"test_*"}, {"*.c"}, "test_dir/", false},
        {{}, {}, "anything", true},
    };
    for (const auto& c : cases) {
        TPathFilter f;
        for (const char* p : c.ignore)
            f.AddIgnore(p);
        for (const char* p : c.filter)
            f.AddFilter(p);
        EXPECT_EQ(f.Accepts(c.path), c.accepted) << c.path << " ignoring " << ::testing::PrintToString(c.ignore)
                                                 << " filtering " << ::testing::PrintToString(c.filter);
    }
}

// The scan asks the filter with paths relative to the watched root, also
// when it starts below it, and never opens a directory the filter rejects.
TEST(ScanFilter, LeavesOutWhatTheFilterRejectsWithoutReadingIt)
{
    testutil::TempTree t;
    for (const char* f : {"a.c", "a.o", "src/b.c", "src/b.o", "src/deep/c.c", "build/x.c", "secret/s.c"})
        t.Write(f, "x");
    namespace fs = std::filesystem;
    fs::permissions(t.Abs("secret"), fs::perms::none);
    testutil::WithoutFileRights noRights;

    TPathFilter filter;
    filter.AddIgnore("*.o");
    filter.AddIgnore("build/");
    filter.AddIgnore("secret");
    std::vector<std::string> asked;
    const TFileFilter hook = [&](std::string_view rel) {
        asked.emplace_back(rel);
        return filter.Accepts(rel);
    };
    for (const std::string& dir : {std::string(), std::string("/src")}) {
        SCOPED_TRACE("from " + t.Path() + dir);
        asked.clear();
        TRecordList list;
        std::vector<TUnreadableDir> unreadable;
        ScanTree(list, TScanSettings{t.Path(), "", true, hook}, t.Path() + dir, &unreadable);
        std::vector<std::string> paths;
        for (int i = 0; i < list.Count(); ++i)
            paths.emplace_back(list.Path(i).substr(t.Path().size() + 1));
        const std::vector<std::string> expected = dir.empty()
            ? std::vector<std::string>{"a.c", "src/b.c", "src/deep/c.c"}
            : std::vector<std::string>{"src/b.c", "src/deep/c.c"};
        EXPECT_EQ(paths, expected);
        EXPECT_TRUE(unreadable.empty()) << "the rejected directory was opened";
        EXPECT_NE(std::find(asked.begin(), asked.end(), "src/deep/"), asked.end());
        EXPECT_EQ(std::find(asked.begin(), asked.end(), "build/x.c"), asked.end()) << "build/ was read";
    }
    // Without the filter the same tree gives everything and the unreadable directory.
    TRecordList all;
    std::vector<TUnreadableDir> unreadable;
    ScanTree(all, TScanSettings{t.Path(), "", true}, t.Path(), &unreadable);
    EXPECT_EQ(all.Count(), 6);
    EXPECT_EQ(unreadable.size(), 1u);
}

}  // namespace
