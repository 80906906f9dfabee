/*
 * Runs the command with --scan on a small temporary tree and compares its whole output with text
 * built in the test. The expected text comes from a second look at the same tree, through
 * reference::Scan or StatEntry, put through the formatters. Modification times are part of most of
 * that text, so the files must stay untouched between the run and the second look. Bad command
 * lines and bad paths are checked the other way round: a status, a prefixed message and an empty
 * output.
 */
#include "../watcher/reference.h"
#include "cli/formats.h"
#include "platform/files/filerecord.h"
#include "testutil.h"
#include "watchprocess.h"

#include <QProcess>

#include <gtest/gtest.h>

TEST(ScanCommand, PrintsTheSnapshotInOrder)
{
    testutil::TempTree t;
    // The names test the order and the parsing: upper against lower case, files beside
    // directories, and a name holding the "|" that also separates the fields of a record.
    for (const char* f : {"b", "a|1|2|3", "A", "logs/x", "sub/y", "sub/deep/z"})
        t.Write(f, "12");
    for (bool subtree : {false, true}) {
        QStringList args{"--scan"};
        if (subtree)
            args << "--exclude" << "LOGS";
        else
            args << "--no-subtree";
        args << Arg(t.Path());
        const WatchRun r = RunWatch(args);
        ASSERT_EQ(r.Status, 0) << r.Err;
        EXPECT_EQ(r.Err, "");
        reference::List ref;
        reference::Scan(ref, t.Path(), subtree);
        std::string expected;
        // This r is a reference record and hides the run's r until the loop ends. The filter does
        // by hand what --exclude LOGS must do, so it also shows that the exclusion ignores case.
        for (const auto& r : ref.Records)
            if (r.Line.find("/logs/") == std::string::npos)
                expected += FormatSnapshotRecord(reference::PathOf(r.Line), reference::ValuesOf(r.Line),
                                                 r.Identity.Size) +
                            "\n";
        EXPECT_EQ(r.Out, expected);
    }
}

// The record line inside the watcher keeps the low 32 bits; the command
// prints the real size.
TEST(ScanCommand, PrintsRealSizes)
{
    testutil::TempTree t;
    const struct {
        const char* name;  // in byte order, as the output comes
        // The sizes lie on both sides of what 32 bits hold. Cut to its low 32 bits, the "5g" file
        // would print as 1073741831, which is 2^30 + 7.
        uint64_t size;
    } cases[] = {{"2g", 2ull << 30}, {"3g", 3ull << 30}, {"5g", (5ull << 30) + 7}, {"small", 12}};
    for (const auto& c : cases) {
        t.Write(c.name);
        std::filesystem::resize_file(t.Abs(c.name), c.size);  // sparse: no disk used
    }
    reference::List ref;
    reference::Scan(ref, t.Path(), false);
    // The loop below pairs cases[i] with ref.Records[i], so the counts must agree before it
    // indexes.
    ASSERT_EQ(ref.Records.size(), std::size(cases));
    std::string expected;
    for (size_t i = 0; i < std::size(cases); ++i)
        expected += t.Abs(cases[i].name) + "|" + std::to_string(cases[i].size) + "|32|" +
                    std::to_string(reference::ValuesOf(ref.Records[i].Line).Time) + "\n";
    const WatchRun r = RunWatch({"--scan", Arg(t.Path())});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, expected);
}

// --format json: the objects of the watch without "reason"; --format path:
// the paths alone.
TEST(ScanCommand, FormatsJsonAndPath)
{
    testutil::TempTree t;
    t.Write("a\"b", "123");
    t.Write("sub/c", "1");
    platform::FileInfo a, c;
    ASSERT_TRUE(platform::StatEntry(t.Abs("a\"b"), a));
    ASSERT_TRUE(platform::StatEntry(t.Abs("sub/c"), c));
    auto object = [](const std::string& path, const platform::FileInfo& info) {
        const std::optional<TFileFacts> facts = FactsOf(info.Identity, std::nullopt);
        return "{" +
               JsonFileFields(path, info.Identity.Size, info.Attr, info.Time, AsTimespec(info.Identity.MTime), nullptr,
                              &*facts) +
               "}\n";
    };
    const WatchRun json = RunWatch({"--scan", "--subtree", "--format", "json", Arg(t.Path() + "/")});
    ASSERT_EQ(json.Status, 0) << json.Err;
    EXPECT_EQ(json.Out, object(t.Abs("a\"b"), a) + object(t.Abs("sub/c"), c));
    // The expected objects come from JsonFileFields, so comparing with them cannot pin the field
    // names and their order. This literal does, over its 35 characters.
    EXPECT_EQ(object("/x", a).substr(0, 35), "{\"path\":\"/x\",\"size\":3,\"attributes\":");
    const WatchRun paths = RunWatch({"--scan", "--subtree", "--format=path", Arg(t.Path())});
    ASSERT_EQ(paths.Status, 0) << paths.Err;
    EXPECT_EQ(paths.Out, t.Abs("a\"b") + "\n" + t.Abs("sub/c") + "\n");
}

TEST(ScanCommand, ErrorsNameThePathAndTheCause)
{
    testutil::TempTree t;
    t.Write("file");
    struct Case {
        QStringList args;
        int status;
        std::string errPart;
    } cases[] = {
        {{"--scan", Arg(t.Abs("missing"))}, 2, t.Abs("missing") + ": No such file or directory"},
        {{"--scan", Arg(t.Abs("file"))}, 2, t.Abs("file") + ": Not a directory"},
        {{"--scan"}, 1, "no PATH given"},
        {{"--scan", "--exclude"}, 1, "--exclude needs a value"},
        {{"--bogus", "x"}, 1, "unknown option --bogus"},
        {{"--scan", "a", "b"}, 1, "more than one PATH"},
    };
    // Status 2 is for a PATH that cannot be scanned, 1 for a command line that makes no sense. An
    // rfind from position 0 that returns 0 means the message starts with the program's name.
    for (const auto& c : cases) {
        const WatchRun r = RunWatch(c.args);
        EXPECT_EQ(r.Status, c.status) << c.args.join(' ').toStdString();
        EXPECT_NE(r.Err.find(c.errPart), std::string::npos) << r.Err;
        EXPECT_EQ(r.Err.rfind("sentrel-watch: ", 0), 0u) << r.Err;
        EXPECT_EQ(r.Out, "");
    }
    const WatchRun help = RunWatch({"--help"});
    EXPECT_EQ(help.Status, 0);
    EXPECT_NE(help.Out.find("--subtree"), std::string::npos);
    EXPECT_NE(help.Out.find("--exclude LIST"), std::string::npos);
}
