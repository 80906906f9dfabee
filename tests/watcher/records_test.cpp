/*
 * Tables of input and expected result for the watcher's record text: small parsers, the exclusion
 * match and two line forms. A snapshot line is path, size, attributes and time; a change line has
 * kind, size and attributes before the path and the time after it. Paths are not escaped, so a '|'
 * in one is told from a separator only by counting from the ends.
 */
#include "watcher/paths.h"
#include "tests/common/watcher/recordtext.h"
#include "watcher/records.h"

#include <gtest/gtest.h>

// Fields count from 1. A number out of range gives the same empty text as an empty field: field 4
// of "a|b|c" and field 2 of "a||c" both give "", so a caller cannot tell them apart.
TEST(Records, ExtractField)
{
    struct Case {
        const char* text;
        int n;
        char sep;
        const char* field;
    } cases[] = {
        {"a|b|c", 1, '|', "a"},  {"a|b|c", 2, '|', "b"}, {"a|b|c", 3, '|', "c"},   {"a|b|c", 4, '|', ""},
        {"a|b|c", 0, '|', ""},   {"a|b|c", -1, '|', ""}, {"a||c", 2, '|', ""},     {"a||c", 3, '|', "c"},
        {"", 1, '|', ""},        {"|a", 1, '|', ""},     {"a|", 2, '|', ""},       {"logs;temp", 2, ';', "temp"},
        {";logs", 1, ';', ""},   {"abc", 1, '|', "abc"}, {"a;b|c;d", 2, ';', "b|c"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExtractField(c.text, c.n, c.sep), c.field) << c.text << " #" << c.n;
}

TEST(Records, LastCharAndStrToIntVal)
{
    EXPECT_EQ(LastChar(""), '\0');
    EXPECT_EQ(LastChar("ab/"), '/');

    // Leading spaces are skipped and parsing stops at the first character that is no digit, so
    // "12x" gives 12; text with no number at its start gives 0.
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {
        {"0", 0},           {"42", 42},   {"-42", -42},     {"  7", 7},          {"+9", 9},
        {"2147483647", INT32_MAX},        {"-2147483648", INT32_MIN},            {"", 0},
        {"-", 0},           {"12x", 12},  {"-12x", 12},     {"x12", 0},          {"3 ", 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StrToIntVal(c.text), c.value) << '"' << c.text << '"';
}

// An entry matches the directory of exactly that path under the root, neither its parent nor what
// lies below: "a/b" matches "/w/a/b" but not "/w/a", and "logs" does not match "/w/logs/old".
TEST(Records, IsExcludedPath)
{
    struct Case {
        const char* root;
        const char* excludes;
        const char* dir;
        bool excluded;
    } cases[] = {
        {"/w", "logs;temp", "/w/logs", true},
        {"/w", "logs;temp", "/W/LOGS/", true},  // the whole path is compared ignoring ASCII case
        {"/w", "logs;temp", "/w/LOGS/", true},
        {"/w", "\xC3\xA9t\xC3\xA9", "/w/\xC3\x89T\xC3\x89", false},  // only ASCII letters fold
        {"/w", "logs;temp", "/w/Temp", true},
        {"/w", "logs;temp", "/w/logs/old", false},
        {"/w", "logs;temp", "/w", false},
        {"/w/", "logs;temp", "/w/logs", true},
        {"/w", ";logs", "/w", true},  // an empty first entry is the root itself
        {"/w", ";logs", "/w/", true},
        {"/w", "logs;;temp", "/w/temp", false},  // the walk ends at the first empty entry
        {"/w", "logs;;temp", "/w/logs", true},
        {"/w", "logs;temp;", "/w/temp", true},
        {"/w", "", "/w/logs", false},
        {"/w", "logs", "", false},
        {"/w", "a/b", "/w/a/b", true},
        {"/w", "a/b", "/w/a", false},
        {"/w", "a/b/", "/w/a/b", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsExcludedPath(c.root, c.excludes, c.dir), c.excluded)
            << c.root << " [" << c.excludes << "] " << c.dir;
}

TEST(Records, SnapshotRecordsKeepPipesInThePath)
{
    struct Case {
        std::string path;
        TRecordValues v;
        std::string line;
    } cases[] = {
        {"/w/a.txt", {3, 32, 1569691104}, "/w/a.txt|3|32|1569691104"},
        {"/w/x|1|2|3", {-5, 33, -7}, "/w/x|1|2|3|-5|33|-7"},
        {"/w/|", {0, 0, 0}, "/w/||0|0|0"},
        {"", {1, 2, 3}, "|1|2|3"},
        {"/w/new\nline", {INT32_MIN, 0x420, INT32_MAX}, "/w/new\nline|-2147483648|1056|2147483647"},
    };
    // The last three separators bound the values and all before them is path:
    // "/w/x|1|2|3|-5|33|-7" splits into "/w/x|1|2|3" and -5, 33, -7.
    for (const auto& c : cases) {
        EXPECT_EQ(FormatSnapshotRecord(c.path, c.v), c.line);
        std::string_view path;
        TRecordValues v;
        ASSERT_TRUE(SplitSnapshotRecord(c.line, path, v)) << c.line;
        EXPECT_EQ(path, c.path);
        EXPECT_EQ(v, c.v);
    }
    std::string_view path;
    TRecordValues v;
    // Two separators are too few for a path and three values, so the split must fail.
    EXPECT_FALSE(SplitSnapshotRecord("a|1|2", path, v));
    EXPECT_FALSE(SplitSnapshotRecord("", path, v));
}

TEST(Records, ChangeRecordsKeepPipesInThePath)
{
    struct Case {
        TVoNotifierExplain reason;
        std::string path;
        TRecordValues v;
        std::string line;
    } cases[] = {
        {neNew, "/w/a", {3, 32, 100}, "NEW|3|32|/w/a|100"},
        {neDeleted, "/w/a|b|c", {}, "DEL|0|0|/w/a|b|c|0"},
        {neChanged, "|", {-1, 1, -2}, "CHG|-1|1|||-2"},
    };
    // In "CHG|-1|1|||-2" the path is the '|' between the third separator and the last. The
    // record's own text and the free function must agree.
    for (const auto& c : cases) {
        EXPECT_EQ((TChangeRecord{c.reason, c.path, c.v, 0, {}}.Text()), c.line);
        EXPECT_EQ(FormatChangeRecord(ChangeKind(c.reason), c.path, c.v), c.line);
    }
}
