// The service's log of changes: a token's net change as a table of cycles,
// and the log kept in a file through a restart, a torn end and a failure.

#include "cli/sincelog.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// A record as a cycle would carry it. A deletion gets size 0 and no MTime whatever size is passed,
// since no file is left to measure; other reasons get one fixed time, so cases differ only in
// reason, path, From and size.
TCycleRecord Rec(TVoNotifierExplain reason, const std::string& path, const std::string& from = {}, uint64_t size = 1)
{
    TCycleRecord r;
    r.Reason = reason;
    r.Path = path;
    r.From = from;
    r.Size = reason == neDeleted ? 0 : size;
    if (reason != neDeleted)
        r.MTime = timespec{1700000000, 5};
    return r;
}

// "reason path" and "renamed path<-from".
std::set<std::string> Net(const std::vector<TCycleRecord>& records)
{
    // A set, so a case states which records come back and not their order. Size and MTime are left
    // out of the text: a file changed twice with sizes 1 and 7 reads "changed a" either way.
    std::set<std::string> out;
    for (const TCycleRecord& r : records) {
        // Reasons other than the first three read as "renamed".
        const char* reason = r.Reason == neNew ? "new" : r.Reason == neDeleted ? "deleted" : r.Reason == neChanged ? "changed" : "renamed";
        out.insert(std::string(reason) + " " + r.Path + (r.From.empty() ? "" : "<-" + r.From));
    }
    return out;
}

using TCycles = std::vector<std::vector<TCycleRecord>>;

}  // namespace

TEST(SinceLog, ATokensNetChangeAsATable)
{
    struct Case {
        const char* Name;
        TCycles Cycles;  // after the token
        bool Renames;
        std::set<std::string> Net;
    };
    // Each Net compares the tree at the token with the tree after the last cycle, not the steps
    // between. With r renamed to s and r then made anew, r exists at both ends, so it is "changed
    // r", and s only at the last, so it is "new s"; a rename is told only while the old path stays
    // gone.
    const std::vector<Case> cases = {
        {"nothing since", {}, false, {}},
        {"a change", {{Rec(neChanged, "a")}}, false, {"changed a"}},
        {"a change twice is one", {{Rec(neChanged, "a")}, {Rec(neChanged, "a", {}, 7)}}, false, {"changed a"}},
        {"made and removed nets nothing", {{Rec(neNew, "t")}, {Rec(neDeleted, "t")}}, false, {}},
        {"changed then removed is a deletion", {{Rec(neChanged, "c")}, {Rec(neDeleted, "c")}}, false, {"deleted c"}},
        {"removed and made anew is a change", {{Rec(neDeleted, "c")}, {Rec(neNew, "c")}}, false, {"changed c"}},
        {"made then changed is new", {{Rec(neNew, "n")}, {Rec(neChanged, "n")}}, false, {"new n"}},
        {"a rename without --renames", {{Rec(neDeleted, "r"), Rec(neNew, "s")}}, false, {"deleted r", "new s"}},
        {"a rename", {{Rec(neRenamed, "s", "r")}}, true, {"renamed s<-r"}},
        {"a rename and its change", {{Rec(neRenamed, "s", "r"), Rec(neChanged, "s")}}, true, {"renamed s<-r"}},
        {"renamed twice is one rename from the first path", {{Rec(neRenamed, "s", "r")}, {Rec(neRenamed, "u", "s")}},
         true, {"renamed u<-r"}},
        {"renamed back is a change", {{Rec(neRenamed, "s", "r")}, {Rec(neRenamed, "r", "s")}}, true, {"changed r"}},
        {"a file made since and renamed is new", {{Rec(neNew, "n")}, {Rec(neRenamed, "m", "n")}}, true, {"new m"}},
        {"renamed, its old name made anew", {{Rec(neRenamed, "s", "r")}, {Rec(neNew, "r")}}, true,
         {"changed r", "new s"}},
        {"moved, then made anew where it went", {{Rec(neRenamed, "s", "r")}, {Rec(neDeleted, "s")}, {Rec(neNew, "s")}},
         true, {"deleted r", "new s"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TSinceLog log("/tree");
        std::string error;
        // A cycle older than the token: "before" must not turn up in any case's Net.
        ASSERT_TRUE(log.Add({Rec(neNew, "before")}, error));
        const std::string token = log.Token();
        for (const auto& cycle : c.Cycles)
            ASSERT_TRUE(log.Add(cycle, error));
        // No value means the token can't be answered, while an empty list means nothing changed,
        // so the two are checked apart.
        const auto since = log.Since(token, c.Renames);
        ASSERT_TRUE(since);
        EXPECT_EQ(Net(*since), c.Net);
        // The newest token has nothing since.
        EXPECT_EQ(Net(*log.Since(log.Token(), c.Renames)), std::set<std::string>());
    }
}

TEST(SinceLog, ATokenItCannotAnswerExactlyGetsNothing)
{
    TSinceLog log("/tree"), other("/tree"), otherTree("/elsewhere");
    std::string error;
    ASSERT_TRUE(log.Add({Rec(neNew, "a")}, error));
    const std::string mine = log.Token();
    // A token ends in a colon and the count of cycles so far, here 1; base keeps everything up to
    // and including the colon, so other counts can be put after it.
    const std::string base = mine.substr(0, mine.rfind(':') + 1);
    // Refused in turn: another log of the same tree, a log of another tree, text that is no token,
    // a cycle yet to come, a negative count, trailing text, a number past 64 bits, and no number.
    for (const std::string& token : {other.Token(), otherTree.Token(), std::string("garbage"), std::string(),
                                     base + "2", base + "-1", base + "1x", base + "99999999999999999999999",
                                     base})
        EXPECT_FALSE(log.Since(token, false)) << token;
    EXPECT_TRUE(log.Since(base + "0", false));
    EXPECT_TRUE(log.Since(mine, false));
    // Past the bound the oldest are forgotten: their tokens are too old.
    std::vector<TCycleRecord> many;
    // The bound counts records, not cycles: with "a" the log holds one too many, so the first
    // cycle goes. Count 0 needs that cycle; count 1 needs only this second one, which fits the
    // bound exactly.
    for (size_t i = 0; i < TSinceLog::kMostRemembered; ++i)
        many.push_back(Rec(neNew, "m" + std::to_string(i)));
    ASSERT_TRUE(log.Add(many, error));
    EXPECT_FALSE(log.Since(base + "0", false));
    EXPECT_TRUE(log.Since(mine, false));
}

TEST(SinceLog, KeptInAFileItOutlivesARestartButNotAStartAfresh)
{
    testutil::TempTree t;
    const std::string file = t.Abs("state.since");
    std::string error, token, middle;
    {
        TSinceLog log("/tree");
        ASSERT_TRUE(log.Open(file, false, error)) << error;
        token = log.Token();
        // A newline is legal in a file name, so Path here and From in the next cycle must come
        // back from the file unbroken.
        ASSERT_TRUE(log.Add({Rec(neNew, "a"), Rec(neNew, "odd\nname")}, error));
        middle = log.Token();
        ASSERT_TRUE(log.Add({Rec(neDeleted, "a"), Rec(neRenamed, "y", "x\n")}, error));
    }
    {
        TSinceLog log("/tree");
        ASSERT_TRUE(log.Open(file, true, error)) << error;
        ASSERT_TRUE(log.Since(token, true));
        // "a" was made and deleted after token, so it drops out; from middle, where it already
        // existed, it is a deletion.
        EXPECT_EQ(Net(*log.Since(token, true)), (std::set<std::string>{"new odd\nname", "renamed y<-x\n"}));
        EXPECT_EQ(Net(*log.Since(middle, true)), (std::set<std::string>{"deleted a", "renamed y<-x\n"}));
    }
    // A crash in the middle of an append: that cycle is gone, the rest holds.
    {
        std::ofstream out(file, std::ios::app);
        // No line end follows, as when a write stops halfway.
        out << "R 3 0 1 0 0 0 0 0 5 0 torn";
    }
    {
        TSinceLog log("/tree");
        ASSERT_TRUE(log.Open(file, true, error)) << error;
        ASSERT_TRUE(log.Since(middle, false));
        // Only the two complete cycles count, so the torn one moves no token.
        EXPECT_EQ(log.Token().substr(log.Token().rfind(':')), ":2");
        // Appended after the torn end; the next block reads z back, so the leftover must not
        // swallow it.
        ASSERT_TRUE(log.Add({Rec(neNew, "z")}, error));
    }
    {
        TSinceLog log("/tree");
        ASSERT_TRUE(log.Open(file, true, error)) << error;
        // Asked without renames, the stored rename splits into a deletion of the old path and a
        // new file at the other.
        EXPECT_EQ(Net(*log.Since(middle, false)), (std::set<std::string>{"deleted a", "deleted x\n", "new y", "new z"}));
    }
    // The state was not taken up: a new log, whose tokens are not the old.
    {
        TSinceLog log("/tree");
        // With false, Open succeeds but leaves the earlier cycles behind, even for the same tree
        // and file.
        ASSERT_TRUE(log.Open(file, false, error)) << error;
        EXPECT_FALSE(log.Since(middle, false));
    }
    // Another tree's log is not taken up either.
    {
        TSinceLog log("/elsewhere");
        ASSERT_TRUE(log.Open(file, true, error)) << error;
        EXPECT_FALSE(log.Since(middle, false));
    }
}
