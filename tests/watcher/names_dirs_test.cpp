// Every name of a changed file, and directories as records: the notifier
// over real directories and real inotify (or every directory polled), one
// cycle at a time.

#include "reference.h"
#include "tests/common/faults/faults.h"
#include "tests/common/watcher/testaccess.h"
#include "testutil.h"
#include "watcher/treestore.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Access = TVoFilesNotifierTestAccess;

namespace {

enum class TBackend { Inotify, Poll };

std::string BackendName(const ::testing::TestParamInfo<TBackend>& info)
{
    return info.param == TBackend::Inotify ? "Inotify" : "Poll";
}

void Append(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::app) << text;
}

void Link(const testutil::TempTree& t, const std::string& from, const std::string& to)
{
    fs::create_directories(fs::path(t.Abs(to)).parent_path());
    fs::create_hard_link(t.Abs(from), t.Abs(to));
}

// A notifier of "w" in a tree of its own. Its records read "NEW a", "CHG
// b/c", a directory's with a trailing '/' ("DEL d/"), a rename "MOV
// new<old", each path below "w".
struct TWatched {
    testutil::TempTree t;
    TVoFilesNotifier n;
    std::vector<std::string> events;

    explicit TWatched(TBackend backend)
    {
        t.MakeDir("w");
        if (backend == TBackend::Poll) {
            n.setPollWholeTree(true);
            n.setPollInterval(50);
        }
        n.setOnNotifyChange([this](TObject*, const std::string& name, int32_t, int32_t attr, int32_t,
                                   TVoNotifierExplain reason) {
            if (reason == neDebug)
                return;
            static const char* kinds[] = {"NEW ", "DEL ", "CHG ", "", "MOV "};
            std::string text = kinds[reason] + Relative(name);
            if (platform::IsDirectoryAttr(attr))
                text += '/';
            if (reason == neRenamed)
                text += '<' + Relative(n.Dispatching()->From);
            events.push_back(text);
        });
    }

    std::string Relative(const std::string& path) const
    {
        const std::string root = t.Abs("w/");
        return path.starts_with(root) ? path.substr(root.size()) : path;
    }

    void Watch(bool dirs, bool renames = false, const std::string& exclude = {})
    {
        EXPECT_TRUE(testutil::PastTheCoarseTick());
        n.setReportDirs(dirs);
        n.setPairRenames(renames);
        n.setExcludeSubPaths(exclude);
        n.setWatchSubTree(true);
        n.setPathToSpy(t.Abs("w"));
        n.setSpyMode(smPath);
        Access::Scanned(n);
        events.clear();
    }

    // One cycle once the backend has seen what was done; its records.
    std::vector<std::string> Cycle()
    {
        if (n.Health().State == TShellChangeNotifier::THealthState::Polling) {
            const uint64_t before = platform::PollLooksForTesting();
            EXPECT_TRUE(testutil::WaitUntil([&] { return platform::PollLooksForTesting() >= before + 2; }));
        }
        events.clear();
        Access::ChangeCycle(n);
        return events;
    }
};

class NamesAndDirs : public ::testing::TestWithParam<TBackend> {};

// A write through one name is a change of each name in the tree, in one
// cycle and the order of paths, wherever the other names lie; a name gone
// from the tree, or a link count back at one, leaves only what is there.
TEST_P(NamesAndDirs, AWriteThroughOneLinkIsAChangeOfEveryName)
{
    using TTree = const testutil::TempTree&;
    struct Case {
        const char* Name;
        std::function<void(TTree)> Arrange;  // before the snapshot
        std::function<void(TTree)> Before;   // a cycle of its own
        std::vector<std::string> BeforeRecords;
        const char* WriteThrough;
        std::vector<std::string> Records;
    };
    const Case cases[] = {
        {"two directories", [](TTree t) { t.Write("w/a/h", "1"); Link(t, "w/a/h", "w/b/h-link"); }, {}, {},
         "w/b/h-link", {"CHG a/h", "CHG b/h-link"}},
        {"three names",
         [](TTree t) {
             t.Write("w/a/h", "1");
             Link(t, "w/a/h", "w/b/c/h2");
             Link(t, "w/a/h", "w/z");
         },
         {}, {}, "w/b/c/h2", {"CHG a/h", "CHG b/c/h2", "CHG z"}},
        {"a link left the tree",
         [](TTree t) {
             t.Write("w/a/h", "1");
             Link(t, "w/a/h", "w/b/h2");
             t.MakeDir("out");
         },
         [](TTree t) { fs::rename(t.Abs("w/b/h2"), t.Abs("out/h2")); }, {"DEL b/h2"}, "w/a/h", {"CHG a/h"}},
        {"the count back at one", [](TTree t) { t.Write("w/a/h", "1"); Link(t, "w/a/h", "w/b/h2"); },
         [](TTree t) { t.Remove("w/a/h"); }, {"DEL a/h"}, "w/b/h2", {"CHG b/h2"}},
        {"a link made while watched", [](TTree t) { t.Write("w/a/h", "1"); t.MakeDir("w/b"); },
         [](TTree t) { Link(t, "w/a/h", "w/b/h2"); }, {"NEW b/h2"}, "w/b/h2", {"CHG a/h", "CHG b/h2"}},
        {"one name alone", [](TTree t) { t.Write("w/a/h", "1"); t.Write("w/b/h", "1"); }, {}, {}, "w/a/h",
         {"CHG a/h"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TWatched w(GetParam());
        c.Arrange(w.t);
        w.Watch(false);
        if (c.Before) {
            c.Before(w.t);
            EXPECT_EQ(w.Cycle(), c.BeforeRecords);
        }
        Append(w.t.Abs(c.WriteThrough), "more");
        EXPECT_EQ(w.Cycle(), c.Records);
    }
}

// With ReportDirs, a directory that appears or goes is a record among the
// files', empty ones included, in the order of paths; never the root, never
// an excluded one. Without it, the same changes give the files alone.
TEST_P(NamesAndDirs, DirectoriesAreRecords)
{
    using TTree = const testutil::TempTree&;
    struct Case {
        const char* Name;
        std::function<void(TTree)> Arrange;
        std::function<void(TTree)> Act;
        std::vector<std::string> Dirs;     // with ReportDirs (and renames)
        std::vector<std::string> Without;  // without it
        bool Renames = false;
    };
    const Case cases[] = {
        {"mkdir of an empty directory", {}, [](TTree t) { t.MakeDir("w/e"); }, {"NEW e/"}, {}},
        {"rmdir", [](TTree t) { t.MakeDir("w/e"); }, [](TTree t) { t.Remove("w/e"); }, {"DEL e/"}, {}},
        {"mkdir -p", {}, [](TTree t) { t.MakeDir("w/a/b/c"); }, {"NEW a/", "NEW a/b/", "NEW a/b/c/"}, {}},
        {"rm -rf of a tree",
         [](TTree t) {
             t.Write("w/x/f", "1");
             t.Write("w/x/y/g", "1");
             t.MakeDir("w/x/y/z");
         },
         [](TTree t) { fs::remove_all(t.Abs("w/x")); },
         {"DEL x/", "DEL x/f", "DEL x/y/", "DEL x/y/g", "DEL x/y/z/"}, {"DEL x/f", "DEL x/y/g"}},
        {"a moved directory",
         [](TTree t) {
             t.Write("w/m/f", "1");
             t.MakeDir("w/m/n");
         },
         [](TTree t) { fs::rename(t.Abs("w/m"), t.Abs("w/p")); }, {"MOV p/<m", "MOV p/f<m/f", "MOV p/n/<m/n"},
         {"MOV p/f<m/f"}, true},
        // The inode of the one removed is likely given to the one made: no
        // move, for it was born after the other was last seen.
        {"a directory made where one was removed", [](TTree t) { t.MakeDir("w/old"); },
         [](TTree t) {
             t.Remove("w/old");
             t.MakeDir("w/e");
         },
         {"DEL old/", "NEW e/"}, {}, true},
        {"a directory replaced by a file", [](TTree t) { t.Write("w/d/f", "1"); },
         [](TTree t) {
             fs::remove_all(t.Abs("w/d"));
             t.Write("w/d", "now a file");
         },
         {"DEL d/", "DEL d/f", "NEW d"}, {"DEL d/f", "NEW d"}},
        {"a file replaced by a directory", [](TTree t) { t.Write("w/d", "1"); },
         [](TTree t) {
             t.Remove("w/d");
             t.MakeDir("w/d");
         },
         {"DEL d", "NEW d/"}, {"DEL d"}},
        {"excluded directories",
         [](TTree t) { t.MakeDir("w/ex/old"); },
         [](TTree t) {
             t.MakeDir("w/ex/sub/deeper");
             t.Remove("w/ex/old");
             t.Write("w/ex/sub/f", "1");
             t.MakeDir("w/kept");
         },
         {"NEW kept/"}, {}},
    };
    for (const bool dirs : {true, false})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.Name) + (dirs ? "" : ", without ReportDirs"));
            TWatched w(GetParam());
            if (c.Arrange)
                c.Arrange(w.t);
            w.Watch(dirs, c.Renames, "ex");
            c.Act(w.t);
            EXPECT_EQ(w.Cycle(), dirs ? c.Dirs : c.Without);
            // Nothing is left for a later cycle, nor told twice.
            EXPECT_EQ(w.Cycle(), std::vector<std::string>{});
        }
}

INSTANTIATE_TEST_SUITE_P(Backends, NamesAndDirs, ::testing::Values(TBackend::Inotify, TBackend::Poll), BackendName);

// The index of names holds the files of several names alone, and follows
// the store's edits.
TEST(LinkIndex, HoldsOnlyFilesOfSeveralNamesAndFollowsTheEdits)
{
    const auto file = [](uint64_t inode, uint32_t links) {
        platform::FileInfo info;
        info.Identity.Inode = inode;
        info.Device = 7;
        info.Links = links;
        return info;
    };
    TTreeStore store;
    TDirMap dirs;
    dirs["a/"].Append("h", file(10, 2));
    dirs["a/"].Append("single", file(11, 1));
    dirs["b/"].Append("h2", file(10, 2));
    store.Replace({}, {}, std::move(dirs));
    EXPECT_EQ(store.NamesOf(7, 10), (std::vector<std::string>{"a/h", "b/h2"}));
    EXPECT_EQ(store.NamesOf(7, 11), std::vector<std::string>{});
    EXPECT_FALSE(store.Dirs().at("a/").Values(0).Attr & 0x8000);
    // "b/" listed again without h2: its name goes from the index.
    TDirMap b;
    b["b/"];
    store.Replace("b/", "b/\x01", std::move(b));
    EXPECT_EQ(store.NamesOf(7, 10), std::vector<std::string>{"a/h"});
    // A new name of the one-name file: the other is found in the store.
    TDirMap c;
    c["c/"].Append("l", file(11, 2));
    store.Replace("c/", "c/\x01", std::move(c));
    store.FindLinks();
    EXPECT_EQ(store.NamesOf(7, 11), (std::vector<std::string>{"a/single", "c/l"}));
    store.Clear();
    EXPECT_EQ(store.NamesOf(7, 10), std::vector<std::string>{});
}

}  // namespace
