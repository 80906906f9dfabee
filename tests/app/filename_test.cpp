// From the name Qt shows back to the file system's bytes.

#include "app/filename.h"

#include "testutil.h"

#include <gtest/gtest.h>

#include <QFile>

#include <optional>
#include <string>

namespace {

// Bytes that are not UTF-8 are lost here: each shows as U+FFFD, so several names on disk can look
// the same.
QString Shown(const std::string& Bytes)
{
    return QFile::decodeName(QByteArray::fromStdString(Bytes));
}

}  // namespace

TEST(ExistingPathBytes, FindsEachNameThatQtCannotEncodeBack)
{
    testutil::TempTree t;
    // The two "same" directories differ only in a byte that is not UTF-8, so both show alike. The
    // nested one needs such a byte found at each of its two levels.
    for (const char* d : {"plain", "Effac\xc3\xa9", "\xff\xfe/in\xe9", "same\xff", "same\xfe", "\xef\xbf\xbd"})
        t.MakeDir(d);
    // No value is expected where a name with U+FFFD matches no entry or more than one. A name
    // without it can be encoded directly, so "gone" gives its bytes although nothing is there.
    const struct {
        const char* what;
        QString shown;
        std::optional<std::string> bytes;
    } cases[] = {
        {"ASCII", Shown(t.Abs("plain")), t.Abs("plain")},
        {"UTF-8", Shown(t.Abs("Effac\xc3\xa9")), t.Abs("Effac\xc3\xa9")},
        {"not UTF-8, twice", Shown(t.Abs("\xff\xfe/in\xe9")), t.Abs("\xff\xfe/in\xe9")},
        {"an ending '/' dropped", Shown(t.Abs("\xff\xfe/")), t.Abs("\xff\xfe")},
        {"two names shown alike", Shown(t.Abs("same\xff")), std::nullopt},
        {"U+FFFD itself, alone in looking so", Shown(t.Abs("\xef\xbf\xbd")), t.Abs("\xef\xbf\xbd")},
        {"missing", Shown(t.Abs("gone\xff/x")), std::nullopt},
        {"valid UTF-8 missing: as typed", Shown(t.Abs("gone")), t.Abs("gone")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExistingPathBytes(c.shown), c.bytes) << c.what;
}

TEST(ShownName, ShowsEachByteThatIsNotUtf8)
{
    // Only well-formed UTF-8 is shown as text. The overlong C0 AF and the surrogate ED A0 80 are
    // written out byte by byte, while EF BF BD is a valid U+FFFD and stays.
    const struct {
        std::string bytes;
        QString shown;
    } cases[] = {
        {"plain/a.txt", "plain/a.txt"},
        {"Effac\xc3\xa9", QString::fromUtf8("Effac\xc3\xa9")},
        {"caf\xe9", "caf\\xE9"},
        {"\xff\xfe/in\xe9x", "\\xFF\\xFE/in\\xE9x"},
        {"cut \xc3", "cut \\xC3"},
        {"overlong \xc0\xaf", "overlong \\xC0\\xAF"},
        {"surrogate \xed\xa0\x80", "surrogate \\xED\\xA0\\x80"},
        {"\xef\xbf\xbd", QString(QChar::ReplacementCharacter)},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ShownName(c.bytes), c.shown) << c.bytes;
}

TEST(ShownPathBytes, ReadsBackWhatShownNameShows)
{
    testutil::TempTree t;
    for (const char* d : {"caf\xe9", "lit\\x41", "same\xff", "same\xfe"})
        t.MakeDir(d);
    // An escape names its exact byte, so a missing path can still be read; U+FFFD needs a single
    // matching entry. The directory whose name really holds "\x41" is found as typed and not read
    // as "litA".
    const struct {
        const char* what;
        QString typed;
        std::optional<std::string> bytes;
    } cases[] = {
        {"escaped byte", ShownName(t.Abs("caf\xe9")), t.Abs("caf\xe9")},
        {"missing: as read", ShownName(t.Abs("gone\xff")), t.Abs("gone\xff")},
        {"a name holding \\x itself", QString::fromStdString(t.Abs("lit\\x41")), t.Abs("lit\\x41")},
        {"not an escape", QString::fromStdString(t.Abs("a\\xg1")), t.Abs("a\\xg1")},
        {"U+FFFD of one entry", Shown(t.Abs("caf\xe9")), t.Abs("caf\xe9")},
        {"U+FFFD of two", Shown(t.Abs("same\xff")), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ShownPathBytes(c.typed), c.bytes) << c.what;
}
