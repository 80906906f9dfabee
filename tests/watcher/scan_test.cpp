/*
 * Runs the tree scan on temporary trees and holds its records against fixed tables, lstat and the
 * one-record-at-a-time walk in reference.h. Small helpers turn a record list into lines, reference
 * records or paths relative to the root, so that expectations need not name the temporary
 * directory. Records must come in ascending byte order of their paths, without duplicates, however
 * the tree was walked. The tests at the end need no tree: they check the number of CPUs read from
 * a quota text and the thread count under a CPU affinity mask.
 */
#include "reference.h"
#include "tests/common/watcher/scanlist.h"
#include "testutil.h"
#include "watcher/scan.h"
#include "watcher/scan.h"

#include <QScopeGuard>

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sched.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Keeps each file's identity beside its line, so a comparison also covers what the line cannot
// hold, such as the size beyond 32 bits.
std::vector<reference::Record> ScanRecords(const std::string& root, bool subtree)
{
    TRecordList list;
    ScanTree(list, TScanSettings{root, "", subtree}, root);
    return reference::RecordsOf(list);
}

std::vector<std::string> Scan(const std::string& root, const std::string& excludes, bool subtree,
                              const std::string& dir = {})
{
    TRecordList list;
    ScanTree(list, TScanSettings{root, excludes, subtree}, dir.empty() ? root : dir);
    return list.Lines();
}

// The extra 1 drops the '/' after the root, so "/t/a/a1" under "/t" becomes "a/a1". The root must
// be given without a trailing '/'.
std::vector<std::string> RelativePaths(const std::vector<std::string>& lines, const std::string& root)
{
    std::vector<std::string> out;
    for (const auto& l : lines)
        out.push_back(reference::PathOf(l).substr(root.size() + 1));
    return out;
}

// The comparison is strict, so a path recorded twice fails as well as one out of order. Strings
// compare byte by byte: capitals come before small letters, and "a.txt" before "a/a1" before "a0".
bool StrictlyAscending(const std::vector<std::string>& lines)
{
    for (size_t i = 1; i < lines.size(); ++i)
        if (!(reference::PathOf(lines[i - 1]) < reference::PathOf(lines[i])))
            return false;
    return true;
}

class ScanRules : public ::testing::Test {
protected:
    void SetUp() override
    {
        // "Logs2" stands beside "logs" to catch an exclusion that matches by prefix, and "a.txt",
        // "a/" and "a0" sort next to each other to catch a wrong order around '/'.
        for (const char* f : {"a.txt", ".hidden", "B.txt", "b.txt", "logs/l1", "Logs2/x", "temp/t1", "sub/s1",
                              "sub/deep/d1", "a/b/ab1", "a/a1", "a0"})
            t.Write(f, "abc");
        // A directory gives no record of its own, so this one must not show up in any result.
        t.MakeDir("empty");
    }
    testutil::TempTree t;
};

}  // namespace

// An excluded directory takes all below it out of the walk, while its siblings stay:
// "a/b;sub/deep" loses "a/b/ab1" and "sub/deep/d1" but keeps "a/a1" and "sub/s1". With ";logs" the
// root itself is excluded and nothing is left.
TEST_F(ScanRules, SubTreeAndExclusions)
{
    using V = std::vector<std::string>;
    const V top = {".hidden", "B.txt", "a.txt", "a0", "b.txt"};
    struct Case {
        bool subtree;
        const char* excludes;
        V paths;
    } cases[] = {
        {false, "", top},
        {false, "logs;temp", top},
        {false, ";logs", {}},
        {true, "", {".hidden", "B.txt", "Logs2/x", "a.txt", "a/a1", "a/b/ab1", "a0", "b.txt", "logs/l1",
                    "sub/deep/d1", "sub/s1", "temp/t1"}},
        {true, "logs;temp", {".hidden", "B.txt", "Logs2/x", "a.txt", "a/a1", "a/b/ab1", "a0", "b.txt", "sub/deep/d1",
                             "sub/s1"}},
        {true, "LOGS;Temp;", {".hidden", "B.txt", "Logs2/x", "a.txt", "a/a1", "a/b/ab1", "a0", "b.txt",
                              "sub/deep/d1", "sub/s1"}},
        {true, "logs;;temp", {".hidden", "B.txt", "Logs2/x", "a.txt", "a/a1", "a/b/ab1", "a0", "b.txt",
                              "sub/deep/d1", "sub/s1", "temp/t1"}},
        {true, "a/b;sub/deep", {".hidden", "B.txt", "Logs2/x", "a.txt", "a/a1", "a0", "b.txt", "logs/l1", "sub/s1",
                                "temp/t1"}},
        {true, ";logs", {}},
    };
    for (const auto& c : cases) {
        const auto lines = Scan(t.Path(), c.excludes, c.subtree);
        EXPECT_EQ(RelativePaths(lines, t.Path()), c.paths) << "subtree " << c.subtree << " [" << c.excludes << "]";
        EXPECT_TRUE(StrictlyAscending(lines));
    }
}

TEST_F(ScanRules, RecordsMatchAnIndependentWalk)
{
    // The reference walks the root without a trailing '/', so equality in the second check also
    // shows that the scan does not double the separator in its paths.
    for (bool subtree : {false, true}) {
        reference::List ref;
        reference::Scan(ref, t.Path(), subtree);
        EXPECT_EQ(ScanRecords(t.Path(), subtree), ref.Records);
        EXPECT_EQ(ScanRecords(t.Path() + "/", subtree), ref.Records) << "a trailing '/' on the root changes nothing";
    }
}

TEST_F(ScanRules, ScanAddsToAHeldListInOrderWithoutDuplicates)
{
    TRecordList list;
    const TScanSettings settings{t.Path(), "", false};
    // Each call takes one directory. The root's five files all sort before "sub/s1", so the second
    // scan must insert ahead of what the list holds; the third finds its record already there and
    // must add nothing. Six records remain.
    ScanTree(list, settings, t.Abs("sub"));
    ScanTree(list, settings, t.Path());
    ScanTree(list, settings, t.Abs("sub"));
    reference::List ref;
    reference::Scan(ref, t.Abs("sub"), false);
    reference::Scan(ref, t.Path(), false);
    EXPECT_EQ(reference::RecordsOf(list), ref.Records);
}

TEST(Scan, MissingEmptyAndUnreadableRootsGiveNothing)
{
    testutil::TempTree t;
    t.Write("locked/f", "x");
    t.Write("open/g", "y");
    t.Write("file", "z");
    EXPECT_TRUE(Scan(t.Abs("missing"), "", true).empty());
    EXPECT_TRUE(Scan(t.Abs("file"), "", true).empty());
    TRecordList list;
    ScanTree(list, TScanSettings{"", "", true}, "");
    EXPECT_EQ(list.Count(), 0) << "an empty root scans nothing, not the file system's root";

    // Mode 0 does not stop a process with root's rights, hence the guard on the next line. The
    // locked directory must be passed over without ending the scan of its neighbours.
    chmod(t.Abs("locked").c_str(), 0);
    testutil::WithoutFileRights noRights;
    EXPECT_TRUE(Scan(t.Abs("locked"), "", true).empty());
    EXPECT_EQ(RelativePaths(Scan(t.Path(), "", true), t.Path()), (std::vector<std::string>{"file", "open/g"}));
}

TEST(Scan, FileKindsSizesAndAwkwardNames)
{
    testutil::TempTree t;
    const std::vector<std::string> names = {"A", "a", "x|1|2|3", "new\nline", "bad\xff\xfe", "\xC3\xA9t\xC3\xA9",
                                            "sp ace"};
    for (const auto& n : names)
        t.Write(n, "1");
    // The record's size has 32 bits: 3 GiB is 3221225472, which less 4294967296 gives -1073741824.
    fs::resize_file(t.Abs("a"), 3ull << 30);  // sparse: no disk used
    fs::resize_file(t.Abs("A"), 5ull << 30);
    // A link to its own directory: a walk that followed it would meet the same files again and
    // again under longer paths.
    ASSERT_EQ(symlink(".", t.Abs("loop").c_str()), 0);
    ASSERT_EQ(mkfifo(t.Abs("fifo").c_str(), 0600), 0);
    t.MakeDir("dir");

    const auto lines = Scan(t.Path(), "", true);
    ASSERT_EQ(lines.size(), names.size() + 2) << "the link and the FIFO are entries; the directory is not";
    EXPECT_TRUE(StrictlyAscending(lines));
    std::map<std::string, TRecordValues> byName;
    for (const auto& l : lines)
        byName[reference::PathOf(l).substr(t.Path().size() + 1)] = reference::ValuesOf(l);
    for (const auto& n : names)
        EXPECT_EQ(byName.count(n), 1u) << "names are kept byte for byte, case included: " << n;
    EXPECT_EQ(byName["a"].Size, int32_t(3ull << 30)) << "3 GiB wraps negative";
    EXPECT_LT(byName["a"].Size, 0);
    EXPECT_EQ(byName["A"].Size, 1 << 30) << "5 GiB is recorded less 4 GiB";
    EXPECT_EQ(byName["loop"].Attr, 0x420);
    EXPECT_EQ(byName["fifo"].Attr, 0x24);
    EXPECT_EQ(byName["x|1|2|3"].Size, 1);

    // A second scan, read from the list itself, because the lines checked above carry only the
    // 32-bit size.
    TRecordList list;
    ScanTree(list, TScanSettings{t.Path(), "", true}, t.Path());
    for (int i = 0; i < list.Count(); ++i) {
        struct stat st;
        // lstat, not stat: the link must be compared by its own size and inode, not by those of
        // the directory it points to.
        ASSERT_EQ(lstat(std::string(list.Path(i)).c_str(), &st), 0);
        const platform::FileIdentity expected{
            uint64_t(st.st_size), {int64_t(st.st_mtim.tv_sec), uint32_t(st.st_mtim.tv_nsec)}, uint64_t(st.st_ino),
            uint32_t(st.st_mode), uint32_t(st.st_uid), uint32_t(st.st_gid)};
        EXPECT_EQ(list.Identity(i), expected) << "the identity holds the whole size and mode: " << list.Path(i);
    }
}

// Deeper than PATH_MAX: built and checked through descriptors, since no
// single path can name the bottom.
TEST(Scan, TreesDeeperThanPathMax)
{
    testutil::TempTree t;
    const std::string level(200, 'd');
    int fd = open(t.Path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    const int depth = 30;
    // Thirty levels of 200 letters and a '/' make 6030 bytes, beyond Linux's PATH_MAX of 4096. The
    // parent is closed before the check on the child, so a failed open does not leak it and one
    // descriptor is held at a time.
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(mkdirat(fd, level.c_str(), 0700), 0);
        const int next = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    const int file = openat(fd, "bottom", O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, "12345", 5), 5);
    close(file);
    close(fd);

    const auto lines = Scan(t.Path(), "", true);
    ASSERT_EQ(lines.size(), 1u);
    const std::string path = reference::PathOf(lines[0]);
    EXPECT_GT(path.size(), size_t(PATH_MAX));
    EXPECT_EQ(path.substr(path.size() - 7), "/bottom");
    EXPECT_EQ(reference::ValuesOf(lines[0]).Size, 5);
}

// Files and directories vanish and appear between listing and status; every
// scan must finish and record only names that really existed.
TEST(Scan, TreeChangingWhileScanned)
{
    testutil::TempTree t;
    for (int d = 0; d < 20; ++d)
        for (int f = 0; f < 20; ++f)
            t.Write("d" + std::to_string(d) + "/f" + std::to_string(f), "x");
    std::atomic<bool> stop{false};
    // Step i works on directory i % 20 and removes it when i % 3 is 0. As 3 and 20 share no
    // factor, every 60 steps remove each directory once and fill it twice.
    std::thread churn([&] {
        for (unsigned i = 0; !stop; ++i) {
            const std::string d = "d" + std::to_string(i % 20);
            // The error code keeps a failed file system call from throwing; an exception leaving
            // the thread would end the process.
            std::error_code ec;
            if (i % 3 == 0) {
                fs::remove_all(t.Abs(d), ec);
            } else {
                fs::create_directories(t.Abs(d), ec);
                for (int f = 0; f < 20; ++f)
                    std::ofstream(t.Abs(d + "/f" + std::to_string(f))) << "y";
            }
        }
    });
    // The checks in this loop are EXPECT for a reason: an ASSERT would return with the thread
    // still joinable, and its destructor would end the process.
    for (int round = 0; round < 40; ++round) {
        const auto lines = Scan(t.Path(), "", true);
        EXPECT_TRUE(StrictlyAscending(lines));
        for (const auto& rel : RelativePaths(lines, t.Path()))
            EXPECT_TRUE(rel.size() >= 4 && rel[0] == 'd' && rel.find("/f") != std::string::npos) << rel;
    }
    // Must come before the join, which would otherwise wait forever.
    stop = true;
    churn.join();
}

// A walk on several threads, a directory larger than any other, names whose
// order differs from the file system's and a directory whose name sorts
// between its neighbours only with its '/': the records, whole or in parts,
// are those of an independent walk, in order.
TEST(Scan, ParallelWalksAndPartsGiveTheRecordsOfAnIndependentWalk)
{
    testutil::TempTree t;
    // Since 7919 and 9001 share no factor, the 9000 numbers are all different but come in
    // scattered order: f = 1, 2, 3 give "7919.txt", "6837.txt" and "5755".
    for (int f = 0; f < 9000; ++f)
        t.Write("big/" + std::to_string((f * 7919) % 9001) + (f % 3 ? ".txt" : ""));
    // By bytes "big/x.txt" < "big/x/inner" < "big/x0". Sorting the directory by its bare name "x"
    // would wrongly put its content before "big/x.txt".
    for (const char* f : {"big/x.txt", "big/x0", "big/x/inner", "big/d.d/deep/file"})
        t.Write(f);
    for (int d = 0; d < 40; ++d)
        for (int f = 0; f < 20; ++f)
            t.Write("many/d" + std::to_string(d) + "/s" + std::to_string(d % 3) + "/f" + std::to_string(f));
    t.Write("other/x");

    reference::List ref;
    reference::Scan(ref, t.Path(), true);
    // The same reference serves every thread count, so how the work was shared out must leave no
    // trace in the records or their order.
    for (int threads : {1, 2, 4}) {
        TRecordList whole;
        ScanTree(whole, TScanSettings{t.Path(), "", true}, t.Path(), nullptr, threads);
        EXPECT_EQ(reference::RecordsOf(whole), ref.Records) << threads << " threads";
    }

    // Without the tree flag a part holds only files directly in the directory: "big" then gives
    // 9002 records, and with the flag 9004. The empty name stands for the root, which has no files
    // of its own, so that part must be empty.
    struct Case {
        std::string dir;
        bool tree;
    } cases[] = {{"big", false}, {"big", true}, {"big/d.d", true}, {"big/x", false}, {"", false}};
    for (const auto& c : cases) {
        const std::string prefix = t.Path() + "/" + c.dir + (c.dir.empty() ? "" : "/");
        std::vector<reference::Record> expected;
        for (const auto& r : ref.Records) {
            const std::string path = reference::PathOf(r.Line);
            // No further '/' after the prefix means the file lies directly in the directory.
            if (path.starts_with(prefix) && (c.tree || path.find('/', prefix.size()) == std::string::npos))
                expected.push_back(r);
        }
        TRecordList part;
        ScanPart(part, TScanSettings{t.Path(), "", true}, prefix, c.tree);
        EXPECT_EQ(reference::RecordsOf(part), expected) << c.dir << (c.tree ? " tree" : "");
    }
}

// The result is quota divided by period, so "150000 100000" gives 1.5. "max", a quota or period
// that is not positive, and malformed text give no value. The expected quotients are exact in
// binary, so plain equality on doubles holds.
TEST(WalkThreads, CpuMaxGivesTheQuotaInCpus)
{
    const struct {
        const char* Text;
        std::optional<double> Cpus;
    } cases[] = {
        {"max 100000\n", std::nullopt},
        {"max", std::nullopt},
        {"200000 100000\n", 2.0},
        {"150000 100000", 1.5},
        {"50000 100000\n", 0.5},
        {"300000", 3.0},  // the period left out: 100 ms
        {"", std::nullopt},
        {"0 100000", std::nullopt},
        {"-1 100000", std::nullopt},
        {"100000 0", std::nullopt},
        {"abc 100000", std::nullopt},
        {"100000 100000 7", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CpuMaxCpus(c.Text), c.Cpus) << '"' << c.Text << '"';
}

// As under `taskset -c 0,1`: the mask is the calling thread's, restored after.
TEST(WalkThreads, HonourTheCpuAffinity)
{
    cpu_set_t was;
    CPU_ZERO(&was);
    ASSERT_EQ(sched_getaffinity(0, sizeof was, &was), 0);
    std::vector<int> allowed;
    // Takes the first two CPUs this thread may already use rather than 0 and 1, which its mask may
    // leave out. With only one allowed, the loop below runs once.
    for (int cpu = 0; cpu < CPU_SETSIZE && allowed.size() < 2; ++cpu)
        if (CPU_ISSET(cpu, &was))
            allowed.push_back(cpu);
    // Runs on every way out, a failed ASSERT included, so later tests on this thread do not stay
    // pinned.
    const auto restore = qScopeGuard([&] { sched_setaffinity(0, sizeof was, &was); });
    for (size_t count = 1; count <= allowed.size(); ++count) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (size_t i = 0; i < count; ++i)
            CPU_SET(allowed[i], &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        // The mask changes between turns, so the count has to follow it at each call and cannot be
        // kept from the first.
        EXPECT_EQ(WalkThreads(), static_cast<int>(count));
    }
}
