/*
 * Checks the text helpers and the little-endian conversions against literal tables, byte by byte.
 * The text cases sit at the edges of what the helpers accept: the neighbours of the letter ranges,
 * multi-byte UTF-8 and inputs of one digit too many. The conversions are checked in both
 * directions with the same bytes, so writing and reading cannot drift apart together.
 */
#include "platform/runtime/littleendian.h"
#include "platform/runtime/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

using namespace platform;
using namespace std::string_view_literals;

TEST(Text, TrimBlanksDropsOnlyOuterSpacesAndTabs)
{
    const struct {
        std::string_view in, out;
    } cases[] = {
        {"", ""},           {" \t ", ""},         {"a", "a"},
        {" \ta b\t ", "a b"}, {"\na\r", "\na\r"}, {"\xC2\xA0x", "\xC2\xA0x"},  // no-break space stays
    };
    for (const auto& c : cases)
        EXPECT_EQ(TrimBlanks(c.in), c.out) << '"' << c.in << '"';
}

TEST(Text, LowerAsciiFoldsOnlyAsciiLetters)
{
    // '@' and '[' stand just outside A-Z, '`' and '{' just outside a-z, so a range wrong by one at
    // either end shows here.
    EXPECT_EQ(LowerAscii("ABCxyz/Z@[`{"), "abcxyz/z@[`{");
    EXPECT_EQ(LowerAscii("\xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // "Été": only ASCII letters fold
}

TEST(Text, EqualIgnoringAsciiCase)
{
    // '@' and '`' differ only in bit 0x20, as do '[' and '{': ignoring that bit without first
    // checking for a letter would call them equal.
    const struct {
        std::string_view a, b;
        bool equal;
    } cases[] = {
        {"", "", true},          {"True", "tRUE", true}, {"true", "true ", false},
        {"@", "`", false},       {"[", "{", false},      {"\xC3\x89", "\xC3\xA9", false},
        {"/W/LOGS/", "/w/logs/", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EqualIgnoringAsciiCase(c.a, c.b), c.equal) << '"' << c.a << "\" \"" << c.b << '"';
}

TEST(Text, ParseHexTakesOneToEightDigitsAndNothingElse)
{
    // The limit is on digits, not on the value: "000000002a" would fit in 32 bits but has ten
    // digits.
    const struct {
        std::string_view in;
        bool ok;
        uint32_t value;
    } cases[] = {
        {"0", true, 0},          {"2a", true, 0x2a},       {"2A", true, 0x2a},
        {"ffffffff", true, 0xffffffff}, {"0000002a", true, 0x2a}, {"000000002a", false, 0},
        {"", false, 0},          {"g", false, 0},          {"-1", false, 0},
        {"+1", false, 0},        {"0x1", false, 0},        {" 1", false, 0},
        {"1 ", false, 0},
    };
    for (const auto& c : cases) {
        uint32_t v = 0;
        EXPECT_EQ(ParseHex(c.in, v), c.ok) << '"' << c.in << '"';
        // What a failed parse leaves in v is not part of the contract.
        if (c.ok) {
            EXPECT_EQ(v, c.value) << '"' << c.in << '"';
        }
    }
}

TEST(LittleEndian, StoresTheLeastSignificantByteFirst)
{
    EXPECT_EQ(LittleEndianBytes(int32_t(-5)), "\xfb\xff\xff\xff"sv);
    EXPECT_EQ(LittleEndianBytes(uint32_t(0x12345678)), "\x78\x56\x34\x12"sv);
    // 12345 is 0x3039, so -12345 ends in 0xcfc7 and is stored as c7 cf, then the sign's ff bytes.
    EXPECT_EQ(LittleEndianBytes(int64_t(-12345)), "\xc7\xcf\xff\xff\xff\xff\xff\xff"sv);
    // The sv suffix keeps the length; as a plain C string this literal would end at its first
    // zero.
    EXPECT_EQ(LittleEndianBytes(1.0), "\0\0\0\0\0\0\xf0\x3f"sv);
    EXPECT_EQ(FromLittleEndianBytes<int32_t>("\xfb\xff\xff\xff"sv), -5);
    EXPECT_EQ(FromLittleEndianBytes<int64_t>("\xc7\xcf\xff\xff\xff\xff\xff\xff"sv), -12345);
    EXPECT_EQ(FromLittleEndianBytes<double>("\0\0\0\0\0\0\xf0\x3f"sv), 1.0);
}
