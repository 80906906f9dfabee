/*
 * Checks how registry hives in REGEDIT4 text are read and written, and how key paths are split
 * into names. Fixed texts cover forms of the format and the line number of a fault, fixed paths
 * the splitting. The rest is a round trip: a seeded generator builds a nested hive in memory,
 * which is serialized, parsed and serialized again. The parsed hive must equal the generated one
 * and both texts must be the same.
 */
#include "settings/hive.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using settings::HiveKey;
using settings::HiveParseError;
using settings::HiveValue;

constexpr std::string_view Root = "HKEY_CURRENT_USER";

// Parses with the root the round trip also serializes with, so keys in the result are named below
// it: "K", not the full path.
bool Parse(std::string_view text, HiveKey& hive, HiveParseError& error)
{
    return settings::ParseHive(text, Root, hive, error);
}

// ---- Forms a hand-edited or foreign file may use ----

TEST(HiveParse, AcceptsTheExportFormsAndReadsThemAsTheStoreDoes)
{
    // The explicit lengths count zero bytes: std::string("a", 2) is the letter and its terminator,
    // which REG_SZ data keeps. The dword FF becomes four bytes, lowest first.
    const struct {
        const char* what;
        std::string text;
        HiveValue value;  // the one value of [HKEY_CURRENT_USER\K]
    } cases[] = {
        {"CRLF lines and a comment", "REGEDIT4\r\n\r\n; note\r\n[HKEY_CURRENT_USER\\K]\r\n\"V\"=\"a\"\r\n",
         {"V", REG_SZ, std::string("a", 2)}},
        {"short dword, capitals", "REGEDIT4\n[HKEY_CURRENT_USER\\K]\n\"V\"=dword:FF\n", {"V", REG_DWORD, std::string("\xff\0\0\0", 4)}},
        {"hex(3) is binary", "REGEDIT4\n[HKEY_CURRENT_USER\\K]\n\"V\"=hex(3):01\n", {"V", REG_BINARY, "\x01"}},
        {"continued hex", "REGEDIT4\n[HKEY_CURRENT_USER\\K]\n\"V\"=hex:\\\n  01,02,\\\n  03\n", {"V", REG_BINARY, "\x01\x02\x03"}},
        {"escapes in a name", "REGEDIT4\n[HKEY_CURRENT_USER\\K]\n\"a\\\\b\\\"c\\nd\\x7f\"=\"\"\n",
         {"a\\b\"c\nd\x7f", REG_SZ, std::string("", 1)}},
        {"unnamed value", "REGEDIT4\n[HKEY_CURRENT_USER\\K]\n@=\"x\"\n", {"", REG_SZ, std::string("x", 2)}},
        {"brackets in the key name", "REGEDIT4\n[HKEY_CURRENT_USER\\K]\n\"V\"=\"]=[\"\n", {"V", REG_SZ, std::string("]=[", 4)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HiveKey hive;
        HiveParseError error;
        ASSERT_TRUE(Parse(c.text, hive, error)) << error.Line << ": " << error.Reason;
        const HiveKey* key = hive.FindSubKey("K");
        ASSERT_NE(key, nullptr);
        // Must stop the test on failure, as Values[0] is read next.
        ASSERT_EQ(key->Values.size(), 1u);
        EXPECT_EQ(key->Values[0], c.value);
    }
}

TEST(HiveParse, EmptyFileIsAnEmptyHiveAndFaultsNameTheirLine)
{
    HiveKey hive;
    HiveParseError error;
    EXPECT_TRUE(Parse("", hive, error));
    EXPECT_EQ(hive, HiveKey{});
    EXPECT_FALSE(Parse("REGEDIT4\n\n[HKEY_CURRENT_USER\\K]\n\"V\"=dword:\n", hive, error));
    EXPECT_EQ(error.Line, 4u);
}

TEST(HiveKeyPath, SplitsBelowTheRoot)
{
    // Separators at either end are dropped, even doubled, but an empty name between two others is
    // refused, as is a control byte.
    const struct {
        const char* path;
        bool ok;
        std::vector<std::string> names;
    } cases[] = {
        {"", true, {}},
        {"\\", true, {}},
        {"A\\B", true, {"A", "B"}},
        {"\\A\\B\\\\", true, {"A", "B"}},
        {"A\\\\B", false, {}},
        {"A\x01", false, {}},
        {"[x]=\"y\" é", true, {"[x]=\"y\" é"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        EXPECT_EQ(settings::SplitKeyPath(c.path, names), c.ok) << c.path;
        if (c.ok) {
            EXPECT_EQ(names, c.names) << c.path;
        }
    }
    std::string deep;
    // The bound is inclusive, so the path has MaxKeyDepth + 1 names, one too many.
    for (size_t i = 0; i <= settings::MaxKeyDepth; ++i)
        deep += "k\\";
    std::vector<std::string> names;
    EXPECT_FALSE(settings::SplitKeyPath(deep, names));
}

// ---- Random hives survive writing and parsing ----

class HiveGenerator {
public:
    // The seed alone decides the hive, so the seed in a failure message is enough to build it
    // again.
    explicit HiveGenerator(uint32_t seed) : FRandom(seed) {}

    HiveKey Hive()
    {
        HiveKey root;
        Fill(root, 0);
        return root;
    }

private:
    // From 0 to n - 1. n must be at least 1, since 0 - 1 wraps around.
    size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(FRandom); }

    std::string Text(bool keyName)
    {
        static const char* const pieces[] = {"a", "Z", "\"", "[", "]", "=", "@", " ", "\t", ";", "é", "日本", "x\\", "\n",
                                             "\r", "", "\xff", "\\\"", "hex:", "dword:"};
        std::string s;
        for (size_t n = Below(6); n > 0; --n) {
            const size_t i = Below(std::size(pieces));
            // A C string ends at its first zero byte, so the table cannot hold one and index 15 is
            // replaced here. This and the range below go by position: reordering the table means
            // changing them.
            std::string piece = i == 15 ? std::string(1, '\0') : pieces[i];
            if (keyName && (i >= 12 && i <= 17))  // no separator, control or non-UTF-8 byte in a key name
                piece = "k";
            s += piece;
        }
        // A key always gets a name, while a value's may stay empty, which is the unnamed value.
        return keyName && s.empty() ? "k" : s;
    }

    // Types and data need not fit each other: a REG_DWORD may have 0 to 2 bytes and the default
    // case draws any 32-bit type.
    HiveValue Value()
    {
        HiveValue v;
        v.Name = Text(false);
        switch (Below(8)) {
        case 0: v.Type = REG_SZ; v.Data = Text(false) + '\0'; break;  // quoted or hex(1)
        case 1: v.Type = REG_SZ; v.Data = Text(false); break;         // without its zero
        case 2: v.Type = REG_EXPAND_SZ; v.Data = Text(false) + '\0'; break;
        case 3: v.Type = REG_DWORD; v.Data = RandomBytes(4); break;
        case 4: v.Type = REG_DWORD; v.Data = RandomBytes(Below(3)); break;
        case 5: v.Type = REG_BINARY; v.Data = RandomBytes(Below(200)); break;
        case 6: v.Type = Below(2) ? REG_MULTI_SZ : REG_QWORD; v.Data = RandomBytes(Below(20)); break;
        default: v.Type = uint32_t(FRandom()); v.Data = RandomBytes(Below(5)); break;
        }
        return v;
    }

    std::string RandomBytes(size_t n)
    {
        std::string s(n, '\0');
        for (char& c : s)
            c = char(FRandom());
        return s;
    }

    void Fill(HiveKey& key, int depth)
    {
        for (size_t n = Below(5); n > 0; --n) {
            HiveValue v = Value();
            // A repeated name is dropped, keeping names unique within a key.
            if (!key.FindValue(v.Name))
                key.Values.push_back(std::move(v));
        }
        // The root is depth 0, so keys four levels down get values but no sub-keys, which ends the
        // recursion.
        if (depth == 4)
            return;
        for (size_t n = Below(4); n > 0; --n) {
            HiveKey sub;
            sub.Name = Text(true);
            if (key.FindSubKey(sub.Name))
                continue;
            // Filled before the move below, which hands its contents to the parent.
            Fill(sub, depth + 1);
            key.SubKeys.push_back(std::move(sub));
        }
    }

    std::mt19937 FRandom;
};

size_t CountValues(const HiveKey& key)
{
    size_t n = key.Values.size();
    for (const HiveKey& sub : key.SubKeys)
        n += CountValues(sub);
    return n;
}

TEST(HiveRoundTrip, RandomHivesParseBackEqualAndWriteTheSameBytes)
{
    constexpr uint32_t Hives = 500;
    size_t values = 0;
    for (uint32_t seed = 1; seed <= Hives; ++seed) {
        const HiveKey hive = HiveGenerator(seed).Hive();
        const std::string text = settings::SerializeHive(hive, Root);
        HiveKey back;
        HiveParseError error;
        ASSERT_TRUE(Parse(text, back, error)) << "seed " << seed << ", line " << error.Line << ": " << error.Reason
                                              << "\n" << text;
        ASSERT_EQ(back, hive) << "seed " << seed << "\n" << text;
        // Writing the parsed hive again shows that the text depends on nothing lost in parsing.
        ASSERT_EQ(settings::SerializeHive(back, Root), text) << "seed " << seed;
        values += CountValues(hive);
    }
    // Reached only if every seed passed, as a failed ASSERT leaves the test.
    RecordProperty("hives", int(Hives));
    RecordProperty("values", int(values));
}

}  // namespace
