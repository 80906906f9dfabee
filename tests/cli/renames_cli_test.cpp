// --renames: a file renamed or moved within the tree is one record, told
// from `find` listings taken before and after, also when the kernel's
// queue overflowed and across a restart with --state.

#include "cli/journal.h"
#include "cli/options.h"
#include "cli/servicenotify.h"
#include "cli/formats.h"
#include "platform/files/filerecord.h"
#include "testutil.h"
#include "watchprocess.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using testutil::WaitUntil;

namespace {

// What `find` tells of a file: which one it is and its version.
struct Listed {
    std::string Device, Inode, Size, MTime, Birth;
    bool SameFile(const Listed& o) const { return Device == o.Device && Inode == o.Inode; }
    friend bool operator==(const Listed& a, const Listed& b)
    {
        return std::tie(a.Device, a.Inode, a.Size, a.MTime) == std::tie(b.Device, b.Inode, b.Size, b.MTime);
    }
};

// Whether find's time `a` ("seconds.fraction") is at or before `b`; false
// when either is not a time (a birth the file system does not keep).
bool NotAfter(const std::string& a, const std::string& b)
{
    const auto parts = [](const std::string& t) {
        const size_t dot = t.find('.');
        std::string frac = dot == std::string::npos ? "" : t.substr(dot + 1);
        frac.resize(12, '0');
        return std::make_pair(std::stoll(t.substr(0, dot)), frac);
    };
    if (a.empty() || b.empty() || !std::isdigit(static_cast<unsigned char>(a[0])) ||
        !std::isdigit(static_cast<unsigned char>(b[0])))
        return false;
    return parts(a) <= parts(b);
}

// When the file was made, as find shows times ("seconds.fraction"); empty
// where the file system does not say (find cannot show it here).
std::string Birth(const std::string& path)
{
    struct statx st;
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &st) != 0 || !(st.stx_mask & STATX_BTIME))
        return {};
    char text[64];
    std::snprintf(text, sizeof text, "%lld.%09u", static_cast<long long>(st.stx_btime.tv_sec), st.stx_btime.tv_nsec);
    return text;
}

// Every file below `root` by its path below it.
std::map<std::string, Listed> Listing(const std::string& root)
{
    QProcess find;
    find.start("find", {Arg(root), "-mindepth", "1", "-not", "-type", "d", "-printf", "%D %i %s %T@ %P\\n"});
    EXPECT_TRUE(find.waitForFinished(30000));
    std::map<std::string, Listed> out;
    for (const QByteArray& line : find.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        if (f.size() < 5)
            continue;
        const qsizetype at = f[0].size() + f[1].size() + f[2].size() + f[3].size() + 4;
        const std::string path = line.mid(at).toStdString();
        out[path] = {f[0].toStdString(), f[1].toStdString(), f[2].toStdString(), f[3].toStdString(),
                     Birth(root + "/" + path)};
    }
    return out;
}

// The records the two listings call for, in their order: deletions and
// changes by path, then new files and renames by the new path, a rename's
// change right after it. Each deleted name takes the first new name of the
// same file not taken yet; where the content differs, only a file born by
// the deleted one's time is the same file (not a new one in its inode).
std::vector<std::string> Expected(const std::string& root, const std::map<std::string, Listed>& before,
                                  const std::map<std::string, Listed>& after)
{
    std::map<std::string, std::string> fromOf;  // new path -> old path
    std::map<std::string, bool> taken;
    std::map<std::string, std::string> first;  // path -> record, deletions and changes
    for (const auto& [path, was] : before) {
        const auto now = after.find(path);
        if (now != after.end()) {
            if (!(now->second == was))
                first[path] = "changed " + root + "/" + path + " " + now->second.Size;
            continue;
        }
        bool paired = false;
        for (const auto& [newPath, is] : after)
            if (!before.contains(newPath) && !taken[newPath] && is.SameFile(was)) {
                taken[newPath] = true;
                if ((is.Size != was.Size || is.MTime != was.MTime) && !NotAfter(is.Birth, was.MTime))
                    break;
                fromOf[newPath] = path;
                paired = true;
                break;
            }
        if (!paired)
            first[path] = "deleted " + root + "/" + path;
    }
    std::vector<std::string> out;
    for (const auto& [path, record] : first)
        out.push_back(record);
    for (const auto& [path, is] : after) {
        if (before.contains(path))
            continue;
        const std::string shown = root + "/" + path + " " + is.Size;
        if (!fromOf.contains(path)) {
            out.push_back("new " + shown);
            continue;
        }
        const Listed& was = before.at(fromOf[path]);
        out.push_back("renamed " + root + "/" + path + " from " + root + "/" + fromOf[path] + " " + is.Size);
        if (was.Size != is.Size || was.MTime != is.MTime)
            out.push_back("changed " + shown);
    }
    return out;
}

// A JSON record as Expected writes it; empty for a trace record.
std::string Summary(const std::string& line)
{
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    const std::string reason = o["reason"].toString().toStdString();
    if (reason == "debug" || reason.empty())
        return {};
    std::string out = reason + " " + o["path"].toString().toStdString();
    if (o.contains("from"))
        out += " from " + o["from"].toString().toStdString();
    if (reason != "deleted")
        out += " " + std::to_string(o["size"].toInteger());
    return out;
}

void Move(const testutil::TempTree& t, const std::string& from, const std::string& to)
{
    fs::create_directories(fs::path(t.Abs(to)).parent_path());
    fs::rename(t.Abs(from), t.Abs(to));
}

void Link(const testutil::TempTree& t, const std::string& from, const std::string& to)
{
    fs::create_hard_link(t.Abs(from), t.Abs(to));
}

// More distinct events than the kernel queues for one inotify instance, in
// a directory the watcher watches: it loses events and must rescan whole.
void OverflowQueue(const std::string& dir)
{
    int most = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> most;
    // Three events a file: created, written and closed, deleted.
    for (int i = 0; i < most / 2 + 100; ++i) {
        const std::string path = dir + "/" + std::to_string(i);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
        ::unlink(path.c_str());
    }
}

struct RenameCase {
    const char* Name;
    std::function<void(const testutil::TempTree&)> Arrange, Act;
};

const RenameCase kCases[] = {
    {"rename in place", [](auto& t) { t.Write("r/a", "aaa"); }, [](auto& t) { Move(t, "r/a", "r/b"); }},
    {"move between directories",
     [](auto& t) {
         t.Write("r/d1/f", "ff");
         t.Write("r/d2/g", "g");
     },
     [](auto& t) { Move(t, "r/d1/f", "r/d2/f"); }},
    {"a directory with files moved",
     [](auto& t) {
         t.Write("r/d1/f1", "1");
         t.Write("r/d1/f2", "22");
         t.Write("r/d1/sub/f3", "333");
         t.Write("r/d2/g", "g");
     },
     [](auto& t) { Move(t, "r/d1", "r/d2/moved"); }},
    {"a swap of two names through a third",
     [](auto& t) {
         t.Write("r/x", "xx");
         t.Write("r/y", "yyy");
     },
     [](auto& t) {
         Move(t, "r/x", "r/tmp");
         Move(t, "r/y", "r/x");
         Move(t, "r/tmp", "r/y");
     }},
    {"rename then append", [](auto& t) { t.Write("r/d/a", "aaa"); },
     [](auto& t) {
         Move(t, "r/d/a", "r/d/b");
         std::ofstream(t.Abs("r/d/b"), std::ios::app) << "more";
     }},
    {"rename over an existing file",
     [](auto& t) {
         t.Write("r/a", "new content");
         t.Write("r/c", "old");
     },
     [](auto& t) { Move(t, "r/a", "r/c"); }},
    {"an editor's save through a temporary name", [](auto& t) { t.Write("r/doc", "first"); },
     [](auto& t) {
         t.Write("r/.doc.swp", "second, longer");
         Move(t, "r/.doc.swp", "r/doc");
     }},
    {"a hard link removed",
     [](auto& t) {
         t.Write("r/h1", "linked");
         Link(t, "r/h1", "r/h2");
     },
     [](auto& t) { fs::remove(t.Abs("r/h2")); }},
    {"hard links renamed, each once",
     [](auto& t) {
         t.Write("r/h1", "linked");
         Link(t, "r/h1", "r/h2");
         Link(t, "r/h1", "r/h3");
     },
     [](auto& t) {
         Move(t, "r/h2", "r/k2");
         Move(t, "r/h3", "r/k1");
         Link(t, "r/h1", "r/k3");
     }},
    {"a move out of the tree and one into it",
     [](auto& t) {
         t.Write("r/a", "leaves");
         t.Write("out/b", "arrives");
     },
     [](auto& t) {
         Move(t, "r/a", "out/a");
         Move(t, "out/b", "r/b");
     }},
    {"case-only renames",
     [](auto& t) {
         t.Write("r/readme", "r");
         t.Write("r/d/Makefile", "m");
     },
     [](auto& t) {
         Move(t, "r/readme", "r/README");
         Move(t, "r/d/Makefile", "r/d/makefile");
     }},
};

class Renames : public ::testing::TestWithParam<std::tuple<int, bool>> {};

// Each case's records are the listings' in content and order; with the
// queue overflowed the whole tree is rescanned and they are the same.
TEST_P(Renames, AreWhatTheListingsSay)
{
    const auto [index, overflow] = GetParam();
    const RenameCase& c = kCases[index];
    SCOPED_TRACE(c.Name);
    testutil::TempTree t;
    t.MakeDir("r/churn");
    t.MakeDir("out");
    c.Arrange(t);
    const std::string root = t.Abs("r");
    WatchProcess w({"--subtree", "--renames", "--format", "json", "--debug", "--quiet-ms", "200", Arg(root)});
    ASSERT_TRUE(w.WaitForErr("sentrel-watch: watching "));
    const auto before = Listing(root);
    // One burst, however long the changes take.
    ASSERT_TRUE(w.Pause());
    c.Act(t);
    if (overflow)
        OverflowQueue(t.Abs("r/churn"));
    const auto after = Listing(root);
    w.Resume();
    const std::vector<std::string> expected = Expected(root, before, after);
    ASSERT_FALSE(expected.empty());
    // The cycle is over once its trace says so; the first scan says
    // nothing of the kind.
    ASSERT_TRUE(w.WaitForLine([](const std::string& l) { return l.find("EXIT TIMER!") != std::string::npos; }));
    std::vector<std::string> reported;
    bool lost = false, whole = false;
    for (const std::string& line : w.Lines()) {
        lost = lost || line.find("events were lost") != std::string::npos;
        whole = whole || line.find(".....whole tree: ") != std::string::npos;
        if (std::string s = Summary(line); !s.empty())
            reported.push_back(s);
    }
    EXPECT_EQ(reported, expected);
    // The changes were placed, or the events lost: both ways pair.
    EXPECT_EQ(lost, overflow);
    EXPECT_EQ(whole, overflow);
}

INSTANTIATE_TEST_SUITE_P(Cases, Renames,
                         ::testing::Combine(::testing::Range(0, int(std::size(kCases))), ::testing::Bool()),
                         [](const auto& info) {
                             std::string name = kCases[std::get<0>(info.param)].Name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name + (std::get<1>(info.param) ? "_overflowed" : "");
                         });

namespace {

// Reads a MOV text line as the manual tells: after "MOV|size|attributes|",
// the new path ends where a run of an odd count of '|' ends (its last is
// the separator), the time's digits and a '|' follow, then the old path; in
// both each "||" is one '|'. Nothing where the line does not read so.
std::optional<std::pair<std::string, std::string>> ReadMove(std::string_view Line)
{
    size_t at = 0;
    for (int field = 0; field < 3; ++field) {
        at = Line.find('|', at);
        if (at == std::string_view::npos)
            return std::nullopt;
        ++at;
    }
    // One path from `at`: to the end of the line, or to the separator.
    auto path = [&](bool toTheEnd) -> std::optional<std::string> {
        std::string out;
        while (at < Line.size()) {
            if (Line[at] != '|') {
                out += Line[at++];
                continue;
            }
            const size_t run = std::min(Line.find_first_not_of('|', at), Line.size());
            const size_t count = run - at;
            out.append(count / 2, '|');
            at = run;
            if (count % 2 == 1)
                return toTheEnd ? std::nullopt : std::optional(out);
        }
        return toTheEnd ? std::optional(out) : std::nullopt;
    };
    const std::optional<std::string> to = path(false);
    const size_t bar = Line.find('|', at);
    if (!to || bar == std::string_view::npos || bar == at ||
        Line.substr(at, bar - at).find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    at = bar + 1;
    const std::optional<std::string> from = path(true);
    if (!from)
        return std::nullopt;
    return std::pair(*to, *from);
}

}  // namespace

// A MOV line splits one way only, whichever path holds a '|'; one where
// neither does is as it always was. The paths are as PATH was given:
// relative ones may begin with digits, as the time does.
TEST(RenameRecords, ATextLineSplitsOneWay)
{
    const struct {
        const char* Name;
        std::string To, From;
        std::string Line;  // what follows "MOV|5|32|"
    } cases[] = {
        {"no '|'", "/w/b", "/w/a", "/w/b|7|/w/a"},
        {"'|' in the new path only", "2024/a|5", "2024/7", "2024/a||5|7|2024/7"},
        {"'|' in the old path only", "2024/7", "2024/a|5|2024", "2024/7|7|2024/a||5||2024"},
        {"'|' in both", "/w/x|1|/y", "/w/p||q", "/w/x||1||/y|7|/w/p||||q"},
        {"'|' at their ends", "|w/a|", "|w/b|", "||w/a|||7|||w/b||"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string line = FormatWatchEvent(false, c.To, 5, 32, 7, neRenamed, std::nullopt, c.From);
        EXPECT_EQ(line, "MOV|5|32|" + c.Line);
        EXPECT_EQ(ReadMove(line), std::pair(c.To, c.From));
    }
}

TEST(RenameRecords, Formats)
{
    const timespec mtime{0, 5};
    EXPECT_EQ(FormatWatchEvent(true, "/n", 5, 32, 7, neRenamed, mtime, "/o\n"),
              "{\"reason\":\"renamed\",\"path\":\"/n\",\"from\":\"/o\\n\",\"size\":5,\"attributes\":32,\"time\":7,"
              "\"mtime\":\"" + IsoTime(mtime) + "\"}");
    // Other reasons have no old path to show.
    EXPECT_EQ(FormatWatchEvent(false, "/n", 5, 32, 7, neNew, std::nullopt, "/o"), "NEW|5|32|/n|7");
    EXPECT_EQ(JournalMessage(neRenamed, "/n", 5, "/o\\"), "renamed: /o\\x5c to /n (5 bytes)");
    // The service's status counts them apart, and says nothing of them
    // where there were none.
    TServiceStatus status(stderr);
    status.Count(neRenamed);
    status.Count(neNew);
    status.CycleEnded(2);
    EXPECT_EQ(status.Status(2), "watching 2 files; last cycle: 1 new, 0 deleted, 0 changed, 1 renamed");
    status.CycleEnded(2);
    EXPECT_EQ(status.Status(2), "watching 2 files; last cycle: 0 new, 0 deleted, 0 changed");
}

// --renames is an option of watching a tree: refused where it would do
// nothing.
TEST(RenameRecords, OnlyWhereATreeIsWatched)
{
    const struct {
        std::vector<std::string> Args;
        std::string Error;  // empty: accepted
    } cases[] = {
        {{"--renames", "d"}, ""},
        {{"--renames", "--file", "f"}, "--renames has no effect with --file, which watches one file"},
        {{"--renames", "--scan", "d"}, "--renames has no effect with --scan, which prints one snapshot"},
    };
    for (const auto& c : cases) {
        std::string error;
        const std::optional<TWatchOptions> o = ParseWatchOptions(c.Args, error);
        EXPECT_EQ(error, c.Error);
        EXPECT_EQ(o.has_value(), c.Error.empty());
        if (o) {
            EXPECT_TRUE(o->Renames);
        }
    }
}

// The same rename in each output: with -0 and a '|' in both paths (doubled
// in text), the command of --exec gets the records printed; without
// --renames it is a deletion and a new file, as it always was.
TEST(RenameRecords, InEachFormat)
{
    testutil::TempTree t;
    t.Write("r/a|1", "x");
    const std::string root = t.Abs("r"), execOut = t.Abs("exec.out");
    platform::FileInfo info;
    ASSERT_TRUE(platform::StatEntry(t.Abs("r/a|1"), info));
    const std::string time = std::to_string(info.Time), from = root + "/a|1", to = root + "/b|2";
    struct Case {
        QStringList Args;
        std::vector<std::string> Lines;
    } cases[] = {
        {{"--renames", "--exec", Arg("cat > '" + execOut + "'")},
         {"MOV|1|32|" + root + "/b||2|" + time + "|" + root + "/a||1"}},
        {{"--renames", "--format", "path"}, {to}},
        {{"--renames", "--format", "json"},
         {"{\"reason\":\"renamed\",\"path\":\"" + to + "\",\"from\":\"" + from + "\",\"size\":1,\"attributes\":32,"
          "\"time\":" + time + ",\"mtime\":\"" + IsoTime(AsTimespec(info.Identity.MTime)) + "\"" +
              RightsJson(t.Abs("r/a|1")) + "}"}},
        {{}, {"DEL|0|0|" + from + "|0", "NEW|1|32|" + to + "|" + time}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.Lines.front());
        c.Args << "-0" << "--quiet-ms" << "100" << "--once" << Arg(root);
        WatchProcess w(c.Args, '\0');
        ASSERT_TRUE(w.WaitForErr("sentrel-watch: watching "));
        ASSERT_TRUE(w.Pause());
        fs::rename(from, to);
        w.Resume();
        EXPECT_EQ(w.WaitForExit(), 0);
        EXPECT_EQ(w.Lines(), c.Lines);
        if (c.Args.contains("--exec")) {
            std::ifstream in(execOut, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), w.Out());
        }
        fs::rename(to, from);
    }
}

// A file renamed while nothing watched is a rename at the next start.
TEST(RenameRecords, AcrossARestartWithState)
{
    testutil::TempTree t;
    t.Write("r/d/a", "aa");
    t.Write("r/e/keep", "k");
    const std::string root = t.Abs("r"), state = t.Abs("state");
    const QStringList args{"--subtree", "--renames", "--format", "json", "--quiet-ms", "100", "--state", Arg(state),
                           Arg(root)};
    auto startAndStop = [&] {
        WatchProcess w(args);
        EXPECT_TRUE(w.WaitForErr("sentrel-watch: watching "));
        ::kill(pid_t(w.Pid()), SIGTERM);
        EXPECT_EQ(w.WaitForExit(), 0);
        return w.Lines();
    };
    EXPECT_TRUE(startAndStop().empty());
    ASSERT_TRUE(fs::exists(state));
    fs::rename(t.Abs("r/d/a"), t.Abs("r/e/b"));
    std::vector<std::string> reported;
    for (const std::string& l : startAndStop()) {
        reported.push_back(Summary(l));
        EXPECT_NE(l.find(",\"offline\":true}"), std::string::npos) << l;
    }
    EXPECT_EQ(reported, std::vector<std::string>{"renamed " + root + "/e/b from " + root + "/d/a 2"});
}

}  // namespace
