#include "reference.h"
#include "tests/common/watcher/scanlist.h"
#include "testutil.h"
#include "watcher/gitignore.h"
#include "watcher/pathfilter.h"
#include "watcher/scan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

std::string Repeat(const std::string& piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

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
    // Names made so that a matcher trying every share of every star would
    // never end.
    {"*a*a*a*a*a*a*a*a*a*a*b", Repeat("a", 60) + ".txt", false},
    {"*a*a*a*a*a*a*a*a*a*a*b", Repeat("a", 200) + ".txt", false},
    {"*a*a*a*a*a*a*a*a*a*a*b", Repeat("a", 200) + "b", true},
    {"*a*a*a*a*a*a*a*a*a*a*b", Repeat("a", 9) + "b", false},
    {"**/a/**/a/**/a/**/a/**/b", Repeat("a/", 200) + "c", false},
    {"**/a/**/a/**/a/**/a/**/b", Repeat("a/", 200) + "b", true},
    {"a/**/*a*a*a*a*a*b", "a/" + Repeat("x/", 40) + Repeat("a", 100), false},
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

// The rules of WildMatch said as plainly as they can be: every star tries
// every share it could take. Slow past short inputs, but plainly right.
// Sets are only of the forms the random patterns below hold.
bool PlainMatch(const std::string& p, size_t i, const std::string& t, size_t j)
{
    if (i == p.size())
        return j == t.size();
    if (p[i] == '*') {
        size_t k = i;
        while (k < p.size() && p[k] == '*')
            ++k;
        // "**" crosses '/' only between slashes or the ends.
        const bool crosses = k - i >= 2 && (i == 0 || p[i - 1] == '/') &&
                             (k == p.size() || p[k] == '/' || p.compare(k, 2, "\\/") == 0);
        if (crosses && k < p.size() && p[k] == '/') {
            // Whole names, none or more.
            for (size_t s = j; s <= t.size(); ++s)
                if ((s == j || t[s - 1] == '/') && PlainMatch(p, k + 1, t, s))
                    return true;
            return false;
        }
        for (size_t s = j; s <= t.size(); ++s) {
            if (PlainMatch(p, k, t, s))
                return true;
            if (s < t.size() && t[s] == '/' && !crosses)
                return false;
        }
        return false;
    }
    if (j == t.size())
        return false;
    switch (p[i]) {
    case '?':
        return t[j] != '/' && PlainMatch(p, i + 1, t, j + 1);
    case '\\':
        return i + 1 < p.size() && t[j] == p[i + 1] && PlainMatch(p, i + 2, t, j + 1);
    case '[': {
        const bool negated = p[i + 1] == '!';
        const size_t close = p.find(']', i + 2);
        const std::string members = p.substr(i + 1 + negated, close - i - 1 - negated);
        return t[j] != '/' && (members.find(t[j]) != std::string::npos) != negated &&
               PlainMatch(p, close + 1, t, j + 1);
    }
    default:
        return t[j] == p[i] && PlainMatch(p, i + 1, t, j + 1);
    }
}

TEST(Glob, AgreesWithThePlainRulesOnRandomPatterns)
{
    // Each piece of a pattern beside a text it could take, so that texts
    // made from a pattern often match it, and nearly match once changed.
    const std::pair<std::string, std::string> pieces[] = {
        {"a", "a"}, {"b", "b"}, {"/", "/"}, {"*", "ab"}, {"**", "ab/"}, {"?", "ab/"}, {"[ab]", "ab"},
        {"[!a]", "ab/"}, {"\\a", "a"}, {"\\*", "*"}, {"\\/", "/"},
    };
    const std::string letters = "ab/*";
    std::mt19937 random(30);
    auto pick = [&](const std::string& from) { return from[random() % from.size()]; };
    std::vector<std::string> differ;
    int matched = 0;
    for (int round = 0; round < 300000 && differ.size() < 20; ++round) {
        std::string pattern, text;
        for (int n = int(random() % 10); n-- > 0;) {
            const auto& [piece, takes] = pieces[random() % std::size(pieces)];
            pattern += piece;
            for (int k = piece.starts_with('*') ? int(random() % 4) : 1; k-- > 0;)
                text += pick(takes);
        }
        if (const int change = int(random() % 3); change == 1 || (change == 2 && text.empty())) {
            text.insert(text.begin() + random() % (text.size() + 1), pick(letters));
        } else if (change == 2) {
            const size_t at = random() % text.size();
            random() % 2 ? text.erase(at, 1) : text.replace(at, 1, 1, pick(letters));
        }
        const bool expected = PlainMatch(pattern, 0, text, 0);
        matched += expected;
        if (WildMatch(pattern, text) != expected)
            differ.push_back("\"" + pattern + "\" on \"" + text + "\": " + (expected ? "matches" : "does not match"));
    }
    EXPECT_TRUE(differ.empty()) << ::testing::PrintToString(differ);
    EXPECT_GT(matched, 30000) << "too few texts matched to tell much";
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
