/*
 * Checks the conversions between variant types against a table of expected integers, doubles and
 * texts, then the error messages, the boolean and currency conversions and the numeric type codes.
 * A conversion that raises EVariantError is turned into an empty optional by Try, so failures sit
 * in the same table as results.
 */
#include "settings/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace {

// nothing: the conversion raises EVariantError
struct ConversionCase {
    const char* what;
    Variant value;
    std::optional<int32_t> asInt;
    std::optional<double> asDouble;
    std::optional<std::string> asText;
};

// Rounding to an integer goes to the even neighbour on a tie, so 2.5 gives 2 and the text "1.5"
// also gives 2. True converts to -1. Dates count days from 1899-12-30, so 2.5 is noon on
// 1900-01-01. Numeric text may have spaces around it.
const ConversionCase Cases[] = {
    {"empty", Variant(), 0, 0.0, ""},
    {"null", Variant::Null(), std::nullopt, std::nullopt, std::nullopt},
    {"smallint", Variant::Smallint(-32768), -32768, -32768.0, "-32768"},
    {"byte", Variant::Byte(255), 255, 255.0, "255"},
    {"integer", Variant(int32_t(-7)), -7, -7.0, "-7"},
    {"longword beyond integer", Variant::LongWord(0xFFFFFFFF), std::nullopt, 4294967295.0, "4294967295"},
    {"double rounds half to even", Variant(2.5), 2, 2.5, "2.5"},
    {"double rounds", Variant(-1.6), -2, -1.6, "-1.6"},
    {"double too large", Variant(3e9), std::nullopt, 3e9, "3e+09"},
    {"single keeps its own digits", Variant::Single(0.1f), 0, double(0.1f), "0.1"},
    {"currency", Variant::Currency({-12345}), -1, -1.2345, "-1.2345"},
    {"currency whole", Variant::Currency({20000}), 2, 2.0, "2"},
    {"date", Variant::Date(2.5), 2, 2.5, "1900-01-01 12:00:00"},
    {"true", Variant(true), -1, -1.0, "True"},
    {"false", Variant(false), 0, 0.0, "False"},
    {"numeric text", Variant(" 42 "), 42, 42.0, " 42 "},
    {"fraction text", Variant("1.5"), 2, 1.5, "1.5"},
    {"text too large", Variant("99999999999"), std::nullopt, 99999999999.0, "99999999999"},
    {"plain text", Variant("abc"), std::nullopt, std::nullopt, "abc"},
    {"empty text", Variant(""), std::nullopt, std::nullopt, ""},
    {"olestr", Variant::OleStr("-3"), -3, -3.0, "-3"},
};

// The caller names T, as it cannot be deduced from the arguments. Exceptions other than
// EVariantError pass through and fail the test.
template <class T, class F>
std::optional<T> Try(F convert)
{
    try {
        return convert();
    } catch (const EVariantError&) {
        return std::nullopt;
    }
}

TEST(VariantConversion, ToIntegerDoubleAndText)
{
    for (const ConversionCase& c : Cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Try<int32_t>([&] { return c.value.ToInt32(); }), c.asInt);
        EXPECT_EQ(Try<double>([&] { return c.value.ToDouble(); }), c.asDouble);
        EXPECT_EQ(Try<std::string>([&] { return c.value.ToString(); }), c.asText);
    }
}

TEST(VariantConversion, ErrorsNameBothTypes)
{
    try {
        Variant::Null().ToInt32();
        FAIL();
    } catch (const EVariantError& e) {
        EXPECT_STREQ(e.what(), "Could not convert variant of type (Null) into type (Integer)");
    }
    try {
        // The value itself is a valid double; it is the target's range that is exceeded, hence a
        // different message from the one for Null.
        Variant(1e300).ToCurrency();
        FAIL();
    } catch (const EVariantError& e) {
        EXPECT_STREQ(e.what(), "Arithmetic overflow converting variant of type (Double) into type (Currency)");
    }
}

TEST(VariantConversion, BooleanAndCurrency)
{
    EXPECT_TRUE(Variant("TRUE").ToBoolean());
    EXPECT_FALSE(Variant("false").ToBoolean());
    EXPECT_TRUE(Variant(int32_t(5)).ToBoolean());
    EXPECT_THROW(Variant("maybe").ToBoolean(), EVariantError);
    // Currency counts ten-thousandths: 1.23456 is 12345.6 of them and rounds to 12346.
    EXPECT_EQ(Variant(1.23456).ToCurrency(), TCurrency{12346});
    EXPECT_EQ(Variant(int32_t(-2)).ToCurrency(), TCurrency{-20000});
    // Scaling by 10000 would overflow 64 bits, which must raise an error and not wrap around.
    EXPECT_THROW(Variant::Int64(INT64_MAX).ToCurrency(), EVariantError);
}

TEST(VariantTypeCodes, AreTheGivenNumbers)
{
    const std::pair<TVarType, unsigned> codes[] = {
        {varNull, 1},      {varSmallint, 2}, {varInteger, 3}, {varSingle, 4}, {varDouble, 5},  {varCurrency, 6},
        {varDate, 7},      {varOleStr, 8},   {varBoolean, 11}, {varByte, 17}, {varString, 256},
    };
    // The codes are compared as plain numbers, so reordering or renumbering the constants fails
    // here.
    for (const auto& [code, number] : codes)
        EXPECT_EQ(code, number);
    EXPECT_EQ(Variant::Byte(0).VarType(), varByte);
    EXPECT_EQ(Variant(std::string()).VarType(), varString);
}

}  // namespace
