#include "platform/files/filerecord.h"
#include "tests/common/faults/faults.h"
#include "testutil.h"

#include <QScopeGuard>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace platform;

namespace {

// Gives TZ back as it was, set or not, when the test ends.
class TimeZoneKept {
public:
    TimeZoneKept() : FSet(getenv("TZ") != nullptr), FZone(FSet ? getenv("TZ") : "") {}
    ~TimeZoneKept()
    {
        if (FSet)
            setenv("TZ", FZone.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    TimeZoneKept(const TimeZoneKept&) = delete;
    TimeZoneKept& operator=(const TimeZoneKept&) = delete;

private:
    bool FSet;
    std::string FZone;
};

}  // namespace

TEST(Attributes, Table)
{
    struct Case {
        FileKind kind;
        bool writable;
        const char* name;
        int32_t attr;
    } cases[] = {
        {FileKind::Regular, true, "a.txt", 0x20},
        {FileKind::Regular, false, "a.txt", 0x21},
        {FileKind::Regular, true, ".hidden", 0x22},
        {FileKind::Regular, false, ".hidden", 0x23},
        {FileKind::Directory, true, "dir", 0x10},
        {FileKind::Directory, false, ".dir", 0x13},
        {FileKind::SymLink, true, "link", 0x420},
        {FileKind::Special, true, "fifo", 0x24},
        {FileKind::Regular, true, "", 0x20},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AttributesFor(c.kind, c.writable, c.name), c.attr) << c.name;
    EXPECT_TRUE(IsDirectoryAttr(0x10));
    EXPECT_TRUE(IsDirectoryAttr(0x13));
    EXPECT_FALSE(IsDirectoryAttr(0x20));
}

TEST(DosTime, Packing)
{
    EXPECT_EQ(PackDosDateTime(1980, 1, 1, 0, 0, 0), (1 << 21) | (1 << 16));
    EXPECT_EQ(PackDosDateTime(2024, 2, 29, 13, 45, 59),
              int32_t((uint32_t(44) << 25) | (2u << 21) | (29u << 16) | (13u << 11) | (45u << 5) | 29u));
    EXPECT_EQ(PackDosDateTime(1979, 12, 31, 23, 59, 59), 0);
    EXPECT_EQ(PackDosDateTime(2108, 1, 1, 0, 0, 0), 0);
    EXPECT_LT(PackDosDateTime(2044, 1, 1, 0, 0, 0), 0);  // year bit 15 set
    EXPECT_GT(PackDosDateTime(2043, 12, 31, 0, 0, 0), 0);
}

// The cached offset must agree with localtime_r across the year, daylight
// saving switches included.
TEST(DosTime, ConverterAgreesWithLocaltime)
{
    const TimeZoneKept kept;
    for (const char* zone : {"UTC0", "Europe/Paris", "America/New_York", "Australia/Lord_Howe", "Asia/Kolkata"}) {
        setenv("TZ", zone, 1);
        tzset();
        DosTimeConverter conv;
        for (int64_t t = 1704067200; t < 1704067200 + 366LL * 86400; t += 3607) {
            time_t tt = t;
            struct tm tm;
            localtime_r(&tt, &tm);
            ASSERT_EQ(conv.FromUnix(t), PackDosDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                                        tm.tm_min, tm.tm_sec))
                << zone << " " << t;
        }
        EXPECT_EQ(conv.FromUnix(0), 0) << "1970 is before the DOS epoch";
        // 65,600 years after mid-2000: as a 16-bit year it would read 2064.
        EXPECT_EQ(conv.FromUnix(2071098460800), 0) << "year 67600 is after the DOS range";
    }
}

TEST(StatEntry, KindsAndMissing)
{
    testutil::TempTree t;
    t.Write("plain", "12345");
    t.Write(".dot", "");
    ASSERT_EQ(symlink("/nonexistent/target", t.Abs("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(t.Abs("fifo").c_str(), 0600), 0);
    t.Write("ro", "x");
    chmod(t.Abs("ro").c_str(), 0444);

    FileInfo info;
    ASSERT_TRUE(StatEntry(t.Abs("plain"), info));
    EXPECT_EQ(info.Size, 5);
    EXPECT_EQ(info.Attr, 0x20);
    EXPECT_NE(info.Time, 0);
    ASSERT_TRUE(StatEntry(t.Abs(".dot"), info));
    EXPECT_EQ(info.Attr, 0x22);
    ASSERT_TRUE(StatEntry(t.Abs("dangling"), info)) << "a link is an entry of its own, never followed";
    EXPECT_EQ(info.Attr & 0x400, 0x400);
    ASSERT_TRUE(StatEntry(t.Abs("fifo"), info));
    EXPECT_EQ(info.Attr, 0x24);
    ASSERT_TRUE(StatEntry(t.Abs("ro"), info));
    EXPECT_EQ(info.Attr, 0x21);

    int err = 0;
    EXPECT_FALSE(StatEntry(t.Abs("missing"), info, &err));
    EXPECT_EQ(err, ENOENT);
    EXPECT_FALSE(StatEntry("", info, &err));
}

TEST(DirectoryReader, ListsEntriesWithoutDotsAndSkipsStatForDirs)
{
    testutil::TempTree t;
    t.Write("a", "1");
    t.Write("sub/b", "22");
    ASSERT_EQ(symlink(t.Path().c_str(), t.Abs("loop").c_str()), 0);

    auto r = DirectoryReader::Open(nullptr, t.Path());
    ASSERT_TRUE(r);
    std::map<std::string, FileInfo> seen;
    std::string_view name;
    FileInfo info;
    while (r->Next(name, info) == ListStep::Entry)
        seen[std::string(name)] = info;
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(r->Next(name, info), ListStep::End);
    EXPECT_EQ(r->Error(), 0);
    EXPECT_EQ(seen["a"].Size, 1);
    EXPECT_EQ(seen["sub"].Attr, 0x10);
    EXPECT_EQ(seen["loop"].Attr, 0x420) << "a link to a directory is not a directory";

    auto sub = DirectoryReader::Open(r.get(), "sub");
    ASSERT_TRUE(sub);
    ASSERT_EQ(sub->Next(name, info), ListStep::Entry);
    EXPECT_EQ(name, "b");
    EXPECT_EQ(info.Size, 2);

    auto names = DirectoryReader::Open(nullptr, t.Path());
    ASSERT_TRUE(names);
    std::map<std::string, bool> dirs;
    bool isDir = false;
    while (names->NextName(name, isDir) == ListStep::Entry)
        dirs[std::string(name)] = isDir;
    EXPECT_EQ(dirs, (std::map<std::string, bool>{{"a", false}, {"loop", false}, {"sub", true}}));

    int err = 0;
    EXPECT_FALSE(DirectoryReader::Open(r.get(), "loop", &err)) << "links are never entered";
    EXPECT_TRUE(err == ELOOP || err == ENOTDIR) << err;
    EXPECT_FALSE(DirectoryReader::Open(nullptr, t.Abs("nothere"), &err));
    EXPECT_EQ(err, ENOENT);
    EXPECT_FALSE(DirectoryReader::Open(nullptr, t.Abs("a"), &err));
    EXPECT_EQ(err, ENOTDIR);
}

// The identity holds the modification time as the file system gives it,
// through a path and through a listing alike, dated far from now included.
TEST(FileIdentity, HoldsTheModificationTimeWhole)
{
    const timespec times[] = {
        {1'700'000'000, 123'456'789},  // now or so
        {-631'152'000, 250'000'000},   // 1950
        {10'413'792'000, 1},           // 2300: past a 64-bit count of nanoseconds
        {-11'644'473'600, 999'999'999},  // 1601
    };
    testutil::TempTree t;
    for (const timespec& time : times) {
        SCOPED_TRACE(time.tv_sec);
        t.Write("f", "x");
        const std::string path = t.Abs("f");
        const timespec both[2] = {time, time};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), both, AT_SYMLINK_NOFOLLOW), 0);
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        if (st.st_mtim.tv_sec != time.tv_sec || st.st_mtim.tv_nsec != time.tv_nsec)
            continue;  // beyond what this file system holds
        const FileTime expected{time.tv_sec, uint32_t(time.tv_nsec)};
        FileInfo info;
        ASSERT_TRUE(StatEntry(path, info));
        EXPECT_EQ(info.Identity.MTime, expected);
        auto r = DirectoryReader::Open(nullptr, t.Path());
        ASSERT_TRUE(r);
        std::string_view name;
        ASSERT_EQ(r->Next(name, info), ListStep::Entry);
        EXPECT_EQ(info.Identity.MTime, expected);
        EXPECT_EQ(info.Identity.Size, 1u);
        EXPECT_EQ(info.Identity.Inode, uint64_t(st.st_ino));
    }
}

// The whole range of a time_t: what cannot be a DOS time packs as 0, with
// no arithmetic overflowing on the way (the sanitizer build would stop),
// and the first and last seconds of the DOS range are kept.
TEST(DosTime, ExtremesOfTheRange)
{
    const TimeZoneKept kept;
    const auto local = [](int year, int month, int day, int hour, int minute, int second) {
        struct tm tm {};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
        tm.tm_isdst = -1;
        return int64_t(mktime(&tm));
    };
    for (const char* zone : {"UTC0", "Pacific/Kiritimati", "Pacific/Pago_Pago", "America/St_Johns"}) {
        SCOPED_TRACE(zone);
        setenv("TZ", zone, 1);
        tzset();
        const int64_t first = local(1980, 1, 1, 0, 0, 0), last = local(2107, 12, 31, 23, 59, 59);
        struct Case {
            int64_t seconds;
            int32_t packed;
        } cases[] = {
            {INT64_MIN, 0},
            {INT64_MIN + 1, 0},
            {INT64_MIN / 2, 0},
            {-1, 0},
            {first - 1, 0},
            {first, PackDosDateTime(1980, 1, 1, 0, 0, 0)},
            {last, PackDosDateTime(2107, 12, 31, 23, 59, 58)},
            {last + 1, 0},
            {INT64_MAX / 2, 0},
            {INT64_MAX - 1, 0},
            {INT64_MAX, 0},
        };
        // Each from a fresh converter and one after another: the cached
        // offset is taken from its neighbour.
        DosTimeConverter shared;
        for (const auto& c : cases) {
            EXPECT_EQ(DosTimeConverter().FromUnix(c.seconds), c.packed) << c.seconds;
            EXPECT_EQ(shared.FromUnix(c.seconds), c.packed) << c.seconds;
        }
    }
}

// A listing ends whole or failed, never in between: a failed read of the
// listing, or a status call that fails other than for an entry gone, is a
// failure with its errno, and so is every step after it. Entries gone
// between the listing and their status are simply not there.
TEST(DirectoryReader, TellsEntriesTheEndAndAFailureApart)
{
    testutil::TempTree t;
    for (const char* f : {"a", "b", "c"})
        t.Write(f, "x");
    t.MakeDir("d");
    const auto clear = qScopeGuard([] { ClearReadFaultsForTesting(); });
    struct Case {
        const char* name;
        std::function<void()> fault;
        // With facts, then by name: the entries read before the end or the
        // failure (-1: those the listing gives before "b"), and the errno.
        int entries[2];
        int error[2];
    } cases[] = {
        {"no fault", [] {}, {4, 4}, {0, 0}},
        {"the listing fails at once", [&] { FailListingForTesting(t.Path(), 1, EIO); }, {0, 0}, {EIO, EIO}},
        {"the listing fails part-way", [&] { FailListingForTesting(t.Path(), 3, EBADF); }, {2, 2}, {EBADF, EBADF}},
        {"a status refused", [] { FailStatForTesting("b", EACCES); }, {-1, 4}, {EACCES, 0}},
        {"an entry gone", [] { FailStatForTesting("b", ENOENT); }, {3, 4}, {0, 0}},
        {"an entry's path through a file", [] { FailStatForTesting("b", ENOTDIR); }, {3, 4}, {0, 0}},
    };
    for (const auto& c : cases) {
        for (const bool facts : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (facts ? ", facts" : ", names"));
            ClearReadFaultsForTesting();
            c.fault();
            auto r = DirectoryReader::Open(nullptr, t.Path());
            ASSERT_TRUE(r);
            std::string_view name;
            FileInfo info;
            bool isDir = false;
            const auto next = [&] { return facts ? r->Next(name, info) : r->NextName(name, isDir); };
            std::set<std::string> seen;
            ListStep step;
            while ((step = next()) == ListStep::Entry)
                seen.insert(std::string(name));
            const int error = c.error[facts ? 0 : 1], entries = c.entries[facts ? 0 : 1];
            if (entries >= 0)
                EXPECT_EQ(seen.size(), size_t(entries));
            else
                EXPECT_FALSE(seen.contains("b"));
            EXPECT_EQ(step, error == 0 ? ListStep::End : ListStep::Failed);
            EXPECT_EQ(r->Error(), error);
            EXPECT_EQ(next(), step) << "the end, or the failure, stays";
        }
    }
}

// The one rule for "it is not there": gone, its path now through a file,
// or through a link that is never followed. Every other error is a failure
// to be told, never a deletion.
TEST(IsGoneError, GoneOnlyWhenThePathLeadsNowhere)
{
    const std::pair<int, bool> cases[] = {{ENOENT, true}, {ENOTDIR, true}, {ELOOP, true},   {EACCES, false},
                                          {EIO, false},   {EMFILE, false}, {ENOMEM, false}, {0, false}};
    for (const auto& [error, gone] : cases)
        EXPECT_EQ(platform::IsGoneError(error), gone) << std::strerror(error);
}
