#include "platform/files/treewalk.h"
#include "tests/common/faults/faults.h"
#include "testutil.h"

#include <QScopeGuard>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

using namespace platform;

namespace {

// What a walk told, from whichever of its threads.
class Recorder final : public TTreeVisitor {
public:
    explicit Recorder(size_t topLength) : FTopLength(topLength) {}

    // Runs in the walk, as a directory's entry is visited and before it is
    // opened: lets a test change the tree under the walk.
    std::map<std::string, std::function<void()>> OnEntry;

    void Entry(const TWalkDir& dir, const TWalkEntry& entry) override
    {
        const std::string path = Relative(dir.Path) + std::string(entry.Name) + (entry.IsDir ? "/" : "");
        if (auto it = OnEntry.find(path); it != OnEntry.end())
            it->second();
        std::lock_guard lock(FLock);
        Entries.insert(path);
    }
    void Listed(const TWalkDir& dir) override
    {
        std::lock_guard lock(FLock);
        EXPECT_TRUE(Dirs.insert(Relative(dir.Path)).second) << "listed twice: " << dir.Path;
    }
    void Failed(const std::string& path, int error) override
    {
        std::lock_guard lock(FLock);
        Failures.emplace_back(Relative(path), error);
    }

    std::set<std::string> Entries;
    std::set<std::string> Dirs;
    std::vector<std::pair<std::string, int>> Failures;

private:
    std::string Relative(const std::string& path) const { return path.substr(std::min(FTopLength, path.size())); }
    const size_t FTopLength;
    std::mutex FLock;
};

}  // namespace

// One policy for every failure, on any number of threads, with or without
// the entries' facts: a directory that cannot be listed is told once, with
// errno, however many of its entries failed; what went or was replaced by a
// link or a file meanwhile is silent; what the skip rule leaves out is never
// opened. Run without the rights that would let root read everything.
TEST(TreeWalk, EachFailureIsToldOnceAndWhatWentIsSilent)
{
    testutil::TempTree t;
    for (const char* f : {"ok/f", "locked/x", "listonly/a", "listonly/b", "listonly/c", "listonly/sub/s",
                          "skipped/y", "gone/g", "tolink/l", "tofile/h"})
        t.Write(f, "x");
    namespace fs = std::filesystem;
    fs::permissions(t.Abs("locked"), fs::perms::none);
    fs::permissions(t.Abs("skipped"), fs::perms::none);
    // Its names can be read, its entries neither opened nor given a status.
    fs::permissions(t.Abs("listonly"), fs::perms::owner_read);
    testutil::WithoutFileRights noRights;

    using Failures = std::vector<std::pair<std::string, int>>;
    struct Case {
        int threads;
        bool facts;
        Failures failures;  // in the order of their paths
        std::set<std::string> dirs;
    } cases[] = {
        // Searching "listonly" fails at its first file's status: it is told,
        // and nothing of it or below it is opened or listed.
        {1, true, {{"listonly/", EACCES}, {"locked/", EACCES}}, {"", "ok/"}},
        {4, true, {{"listonly/", EACCES}, {"locked/", EACCES}}, {"", "ok/"}},
        // Without facts the listing alone tells what is a directory: only
        // opening fails.
        {1, false, {{"listonly/sub/", EACCES}, {"locked/", EACCES}}, {"", "listonly/", "ok/"}},
        {4, false, {{"listonly/sub/", EACCES}, {"locked/", EACCES}}, {"", "listonly/", "ok/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + (c.facts ? " threads, facts" : " threads, names"));
        t.Write("gone/g", "x");
        t.Write("tolink/l", "x");
        t.Write("tofile/h", "x");
        TWalkOptions options;
        options.Top = t.Path() + "/";
        options.Facts = c.facts;
        options.Threads = c.threads;
        options.Skip = [](std::string_view relative) { return relative == "skipped/"; };
        Recorder seen(options.Top.size());
        seen.OnEntry = {
            {"gone/", [&] { fs::remove_all(t.Abs("gone")); }},
            {"tolink/",
             [&] {
                 fs::remove_all(t.Abs("tolink"));
                 fs::create_directory_symlink("ok", t.Abs("tolink"));
             }},
            {"tofile/",
             [&] {
                 fs::remove_all(t.Abs("tofile"));
                 t.Write("tofile", "now a file");
             }},
        };
        EXPECT_EQ(WalkTree(options, seen), TWalkEnd::Done);

        std::sort(seen.Failures.begin(), seen.Failures.end());
        EXPECT_EQ(seen.Failures, c.failures);
        EXPECT_EQ(seen.Dirs, c.dirs);
        EXPECT_TRUE(seen.Entries.contains("ok/f"));
        EXPECT_FALSE(seen.Entries.contains("skipped/")) << "a directory left out is not an entry either";
        EXPECT_EQ(seen.Entries.contains("listonly/a"), !c.facts) << "an entry without its status is not made up";
        EXPECT_TRUE(c.facts || seen.Entries.contains("listonly/sub/"));

        fs::remove_all(t.Abs("tolink"));
        fs::remove_all(t.Abs("tofile"));
    }
}

// The top itself: a failure to open it ends the walk with TopNotListed,
// told like any other (silent when it is gone); unless followed, a link is
// not entered.
TEST(TreeWalk, TheTopIsOpenedAsAskedAndItsFailureTold)
{
    testutil::TempTree t;
    t.Write("dir/f", "x");
    t.Write("file", "x");
    t.Write("locked/x", "x");
    ASSERT_EQ(symlink("dir", t.Abs("link").c_str()), 0);
    std::filesystem::permissions(t.Abs("locked"), std::filesystem::perms::none);
    testutil::WithoutFileRights noRights;

    struct Case {
        const char* top;
        bool follow;
        TWalkEnd end;
        int error;  // told to Failed, 0 for nothing
    } cases[] = {
        {"dir/", false, TWalkEnd::Done, 0},
        {"link/", true, TWalkEnd::Done, 0},
        {"link/", false, TWalkEnd::TopNotListed, 0},
        {"missing/", true, TWalkEnd::TopNotListed, 0},
        {"missing/deeper/", false, TWalkEnd::TopNotListed, 0},
        {"file/", false, TWalkEnd::TopNotListed, 0},
        {"locked/", true, TWalkEnd::TopNotListed, EACCES},
        {"locked/below/", false, TWalkEnd::TopNotListed, EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.top) + (c.follow ? " followed" : " as an entry"));
        TWalkOptions options;
        options.Top = t.Abs(c.top);
        options.FollowTop = c.follow;
        Recorder seen(t.Path().size() + 1);
        EXPECT_EQ(WalkTree(options, seen), c.end);
        EXPECT_EQ(seen.Entries.contains(std::string(c.top) + "f"), c.end == TWalkEnd::Done);
        if (c.error == 0)
            EXPECT_TRUE(seen.Failures.empty());
        else
            EXPECT_EQ(seen.Failures, (std::vector<std::pair<std::string, int>>{{c.top, c.error}}));
    }
}

// A directory read only in part (its listing failed, or an entry's status
// did for a reason other than the entry being gone or a shortage, which is
// waited out) is told once with errno, is never Listed and nothing below it
// is opened: a walk passes on no half of a directory. An entry gone between
// its listing and its status is simply not there.
TEST(TreeWalk, ADirectoryReadInPartIsToldAndNothingOfItCounts)
{
    testutil::TempTree t;
    for (const char* f : {"ok/f", "part/a", "part/b", "part/c", "part/sub/s", "part/sub/deeper/d"})
        t.Write(f, "x");
    const auto clear = qScopeGuard([] { ClearReadFaultsForTesting(); });

    using Failures = std::vector<std::pair<std::string, int>>;
    const std::set<std::string> all{"", "ok/", "part/", "part/sub/", "part/sub/deeper/"};
    const std::set<std::string> withoutPart{"", "ok/"};
    struct Case {
        const char* name;
        std::function<void()> fault;
        // With the entries' facts, then with their names alone (the listing
        // tells which are directories: no status call).
        Failures failures[2];
        std::set<std::string> dirs[2];
        bool gone = false;  // "b" is no entry of a walk with facts
    } cases[] = {
        {"the listing fails at its first read", [&] { FailListingForTesting(t.Abs("part"), 1, EIO); },
         {{{"part/", EIO}}, {{"part/", EIO}}}, {withoutPart, withoutPart}},
        {"the listing fails part-way", [&] { FailListingForTesting(t.Abs("part"), 3, EIO); },
         {{{"part/", EIO}}, {{"part/", EIO}}}, {withoutPart, withoutPart}},
        {"the listing fails past its end", [&] { FailListingForTesting(t.Abs("part"), 6, EIO); }, {}, {all, all}},
        {"an entry's status refused", [] { FailStatForTesting("b", EACCES); }, {{{"part/", EACCES}}, {}},
         {withoutPart, all}},
        {"an entry gone before its status", [] { FailStatForTesting("b", ENOENT); }, {}, {all, all}, true},
        {"an entry replaced before its status", [] { FailStatForTesting("b", ENOTDIR); }, {}, {all, all}, true},
        // Short of memory for a while: waited out, the listing goes on.
        {"the listing short of memory", [&] { FailListingForTesting(t.Abs("part"), 2, ENOMEM); }, {}, {all, all}},
        {"an entry's status short of memory", [] { FailStatForTesting("b", ENOMEM); }, {}, {all, all}},
    };
    for (const auto& c : cases) {
        for (const int threads : {1, 3}) {
            for (const bool facts : {true, false}) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) +
                             (facts ? " threads, facts" : " threads, names"));
                ClearReadFaultsForTesting();
                c.fault();
                TWalkOptions options;
                options.Top = t.Path() + "/";
                options.Facts = facts;
                options.Threads = threads;
                Recorder seen(options.Top.size());
                EXPECT_EQ(WalkTree(options, seen), TWalkEnd::Done);
                EXPECT_EQ(seen.Failures, c.failures[facts ? 0 : 1]);
                EXPECT_EQ(seen.Dirs, c.dirs[facts ? 0 : 1]);
                if (!seen.Dirs.contains("part/")) {
                    EXPECT_FALSE(seen.Entries.contains("part/sub/deeper/d")) << "below it nothing is opened";
                    continue;
                }
                EXPECT_TRUE(seen.Entries.contains("part/a") && seen.Entries.contains("part/c"));
                EXPECT_EQ(seen.Entries.contains("part/b"), !(facts && c.gone));
                EXPECT_TRUE(seen.Entries.contains("part/sub/deeper/d"));
            }
        }
    }
}

// A walk for directories alone sees each one, files in none, however the
// directories and files are mixed; where the file system counts a
// directory's sub-directories in its link count the count is what it holds,
// and elsewhere it is unknown and the listing read whole.
TEST(TreeWalk, ADirectoriesOnlyWalkSeesEveryDirectory)
{
    testutil::TempTree t;
    for (const char* f : {"leaf/f", "mixed/f1", "mixed/sub/f", "mixed/f2", "mixed/empty/.keep", "deep/a/b/c/f"})
        t.Write(f, "x");
    t.MakeDir("bare");
    std::filesystem::remove(t.Abs("mixed/empty/.keep"));

    // ext2/3/4, xfs, tmpfs; not btrfs, whose directories have one link.
    struct statfs fs {};
    ASSERT_EQ(::statfs(t.Path().c_str(), &fs), 0);
    const bool counts = fs.f_type == 0xEF53 || fs.f_type == 0x58465342 || fs.f_type == 0x01021994;
    const std::map<std::string, int64_t> held{{"", 4}, {"leaf", 0}, {"mixed", 2}, {"bare", 0}, {"deep/a/b", 1}};
    for (const auto& [dir, count] : held) {
        SCOPED_TRACE(dir);
        const auto reader = DirectoryReader::Open(nullptr, t.Abs(dir));
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->SubDirectoryCount(), counts ? count : -1);
    }
    for (const int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        TWalkOptions options;
        options.Top = t.Path() + "/";
        options.Facts = false;
        options.DirsOnly = true;
        options.Threads = threads;
        Recorder recorder(options.Top.size());
        ASSERT_EQ(WalkTree(options, recorder), TWalkEnd::Done);
        EXPECT_EQ(recorder.Entries, (std::set<std::string>{"leaf/", "mixed/", "mixed/sub/", "mixed/empty/", "bare/",
                                                            "deep/", "deep/a/", "deep/a/b/", "deep/a/b/c/"}));
        EXPECT_EQ(recorder.Dirs.size(), 10u);
    }
}
