// A directory that cannot be read, or not wholly (listed but not searched,
// a listing that fails part-way, an entry whose status is refused), keeps
// the files the snapshot had of it however the watcher comes to look at
// it, and the user is told once, naming it and the cause. Once it can be
// read, what changed in it meanwhile is reported.

#include "platform/files/filerecord.h"
#include "platform/runtime/exceptionreport.h"
#include "tests/common/faults/faults.h"
#include "tests/common/watcher/testaccess.h"
#include "testutil.h"

#include <QScopeGuard>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Access = TVoFilesNotifierTestAccess;

namespace {

// One way for a directory to be unreadable, and back.
struct Fault {
    const char* name;
    int error;  // what the user is told
    std::function<void(const std::string& dir)> make, mend;
    // A fault of rights: the watcher runs without those root has. The test
    // itself keeps them, to change what the watcher may not read.
    bool rights = false;
    // It can be put on the watched directory itself.
    bool onRoot = true;
};

class UnreadableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        n.setRefreshFrequency(600'000);  // the test runs the cycles
        n.setFullRescanInterval(0);
        n.setWatchSubTree(true);
        n.setSpyMode(smPath);
        n.setOnNotifyChange([this](TObject*, const std::string& name, int32_t, int32_t, int32_t,
                                   TVoNotifierExplain reason) {
            static const char* kinds[] = {"NEW ", "DEL ", "CHG "};
            if (reason != neDebug)
                events.push_back(kinds[reason] + name.substr(root.size() + 1));
        });
    }

    void TearDown() override { platform::ClearReadFaultsForTesting(); }

    // The watcher's look: a first scan, or a cycle (whole or where changes
    // were seen), without root's rights when the fault is one of rights.
    void Watch(const Fault& f)
    {
        std::optional<testutil::WithoutFileRights> noRights;
        if (f.rights)
            noRights.emplace();
        n.setPathToSpy(root);
        Access::Scanned(n);
        lastLook = std::chrono::steady_clock::now();
    }
    std::vector<std::string> Cycle(const Fault& f, bool whole = false)
    {
        std::optional<testutil::WithoutFileRights> noRights;
        if (f.rights)
            noRights.emplace();
        if (whole) {
            // Due once a millisecond has passed since the last whole look.
            EXPECT_TRUE(testutil::WaitUntil([&] { return std::chrono::steady_clock::now() - lastLook > 1ms; }));
            n.setFullRescanInterval(1);
        }
        events.clear();
        Access::ChangeCycle(n);
        lastLook = std::chrono::steady_clock::now();
        n.setFullRescanInterval(0);
        EXPECT_EQ(Access::LastCyclePartial(n), !whole);
        return events;
    }

    static std::string Told(const std::string& dir, int error)
    {
        return "cannot read " + dir + ": " + std::strerror(error) + "; its files are kept as they were";
    }

    testutil::TempTree t;
    const std::string root = t.Abs("root");
    TVoFilesNotifier n;
    std::vector<std::string> events;
    std::chrono::steady_clock::time_point lastLook;
};

using Texts = std::vector<std::string>;

}  // namespace

TEST_F(UnreadableTest, KeptWhateverLooksAtItAndToldOnce)
{
    Texts said;
    n.setOnNotice([&](QObject*, const TNotice& notice) {
        if (notice.Text.starts_with("cannot read "))
            said.push_back(notice.Text);
    });

    const Fault faults[] = {
        {"listed but not searched", EACCES, [](const std::string& d) { fs::permissions(d, fs::perms(0644)); },
         [](const std::string& d) { fs::permissions(d, fs::perms(0755)); }, true},
        {"the listing fails part-way", EIO, [](const std::string& d) { platform::FailListingForTesting(d, 2, EIO); },
         [](const std::string& d) { platform::FailListingForTesting(d, 0, 0); }},
        {"an entry's status refused", EACCES, [](const std::string&) { platform::FailStatForTesting("f2", EACCES); },
         [](const std::string&) { platform::FailStatForTesting("f2", 0); }, false, false},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        platform::ClearReadFaultsForTesting();
        said.clear();
        n.setPathToSpy({});
        fs::remove_all(t.Abs("root"));
        fs::remove_all(t.Abs("outside"));
        for (const char* file :
             {"root/top", "root/u/f1", "root/u/f2", "root/u/f3", "root/u/f4", "root/u/sub/g", "root/other/o"})
            t.Write(file, "x");
        const std::string u = t.Abs("root/u");
        Watch(f);

        // Looked at where the changes were seen, and then as a whole. A
        // change of its own times has it listed: a look at the changed
        // names alone lists nothing, so no fault of a listing shows there.
        f.make(u);
        t.Remove("root/u/f1");
        t.Write("root/u/added", "x");
        fs::last_write_time(u, fs::file_time_type::clock::now());
        EXPECT_EQ(Cycle(f), Texts{}) << "nothing in it looks deleted or new";
        t.Write("root/other/o2", "x");
        EXPECT_EQ(Cycle(f, true), Texts{"NEW other/o2"});
        EXPECT_EQ(said, Texts{Told(u, f.error)}) << "told once, naming the directory alone";
        // Readable again, it is looked at without a change in it.
        f.mend(u);
        EXPECT_EQ(Cycle(f), (Texts{"DEL u/f1", "NEW u/added"}));

        // A directory that comes unreadable: nothing of it is known.
        said.clear();
        for (const char* file : {"outside/v/f1", "outside/v/f2", "outside/v/sub/g"})
            t.Write(file, "x");
        f.make(t.Abs("outside/v"));
        fs::rename(t.Abs("outside/v"), t.Abs("root/v"));
        EXPECT_EQ(Cycle(f), Texts{});
        EXPECT_EQ(said, Texts{Told(t.Abs("root/v"), f.error)});
        f.mend(t.Abs("root/v"));
        EXPECT_EQ(Cycle(f), (Texts{"NEW v/f1", "NEW v/f2", "NEW v/sub/g"}));

        // The watched directory itself.
        if (f.onRoot) {
            said.clear();
            f.make(root);
            t.Remove("root/other/o");
            EXPECT_EQ(Cycle(f, true), Texts{});
            EXPECT_EQ(said, Texts{Told(root, f.error)});
            f.mend(root);
            EXPECT_EQ(Cycle(f, true), Texts{"DEL other/o"});
        }

        // Unreadable from the first scan: nothing to keep, told all the same.
        said.clear();
        n.setPathToSpy({});
        fs::remove_all(t.Abs("root/v"));
        f.make(u);
        Watch(f);
        EXPECT_EQ(said, Texts{Told(u, f.error)});
        f.mend(u);
        EXPECT_EQ(Cycle(f), (Texts{"NEW u/added", "NEW u/f2", "NEW u/f3", "NEW u/f4", "NEW u/sub/g"}));
    }
}
