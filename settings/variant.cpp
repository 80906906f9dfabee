#include "settings/variant.h"

#include "platform/runtime/text.h"

#include <QDateTime>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {

// A currency is a 64-bit count of ten-thousandths: 1.25 is held as 12500.
constexpr int64_t CurrencyScale = 10000;

[[noreturn]] void CannotConvert(TVarType from, TVarType to)
{
    throw EVariantError("Could not convert variant of type (" + VarTypeName(from) + ") into type (" +
                        VarTypeName(to) + ")");
}

[[noreturn]] void Overflow(TVarType from, TVarType to)
{
    throw EVariantError("Arithmetic overflow converting variant of type (" + VarTypeName(from) +
                        ") into type (" + VarTypeName(to) + ")");
}

// Whole text as a number, independent of the locale.
bool ParseDouble(std::string_view s, double& out)
{
    // from_chars accepts no leading plus, so it is dropped here. The end check refuses "12x", and
    // isfinite refuses "inf" and "nan", which from_chars would take.
    s = platform::TrimBlanks(s);
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && end == s.data() + s.size() && std::isfinite(out);
}

bool ParseInt64(std::string_view s, int64_t& out)
{
    // "1.5" fails here because parsing stops at the dot; ToInt32 then tries it as a double.
    s = platform::TrimBlanks(s);
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// Rounds half to even, as the default floating-point mode does; false when
// the result would not fit into [lo, hi].
bool RoundInto(double v, double lo, double hi, int64_t& out)
{
    // 2.5 gives 2 and 3.5 gives 4. The range is checked before the cast, which is undefined for a
    // value that int64_t cannot hold.
    const double r = std::nearbyint(v);
    if (!std::isfinite(r) || r < lo || r > hi)
        return false;
    out = static_cast<int64_t>(r);
    return true;
}

template <class Float>
std::string FormatFloat(Float v)
{
    char buf[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same value of
    // type Float.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, ec == std::errc() ? end : buf);
}

std::string FormatCurrency(int64_t scaled)
{
    const bool negative = scaled < 0;
    // Negated as unsigned, because the lowest int64_t has no positive counterpart.
    const uint64_t mag = negative ? uint64_t(0) - uint64_t(scaled) : uint64_t(scaled);
    std::string text = (negative ? "-" : "") + std::to_string(mag / CurrencyScale);
    // The four-digit padding keeps inner zeros: 10050 gives ".0050", trimmed to "1.005". A
    // non-zero fraction stops the trimming before the point.
    if (uint64_t frac = mag % CurrencyScale) {
        char buf[8];
        std::snprintf(buf, sizeof buf, ".%04u", unsigned(frac));
        text += buf;
        while (text.back() == '0')
            text.pop_back();
    }
    return text;
}

// The whole part counts days from 1899-12-30, the fraction's magnitude is
// the time of day (also before that day).
std::string FormatDate(TDateTime v)
{
    // Values this far out are printed as plain numbers, which also keeps the cast to int64_t in
    // range.
    if (!std::isfinite(v) || std::fabs(v) > 3e6)
        return FormatFloat(v);
    // For -1.25 the whole part is -1 and the fraction 0.25, or 21600 seconds: 1899-12-29 06:00:00.
    const double whole = std::trunc(v);
    int64_t seconds = std::llround(std::fabs(v - whole) * 86400.0);
    int64_t days = int64_t(whole);
    // Rounding can reach a full day: 1.999999 gives 86400 seconds and becomes day 2 at 00:00.
    // QTime would wrap to midnight of the same day, so the day is carried here, away from zero.
    if (seconds >= 86400) {
        seconds -= 86400;
        days += v < 0 ? -1 : 1;
    }
    const QDateTime at(QDate(1899, 12, 30).addDays(days), QTime(0, 0).addSecs(int(seconds)));
    return at.toString(Qt::ISODate).replace(u'T', u' ').toStdString();
}

}  // namespace

Variant Variant::Null()
{
    return {varNull, std::monostate{}};
}

std::string VarTypeName(TVarType type)
{
    switch (type) {
    case varEmpty: return "Empty";
    case varNull: return "Null";
    case varSmallint: return "Smallint";
    case varInteger: return "Integer";
    case varSingle: return "Single";
    case varDouble: return "Double";
    case varCurrency: return "Currency";
    case varDate: return "Date";
    case varOleStr: return "OleStr";
    case varBoolean: return "Boolean";
    case varShortInt: return "ShortInt";
    case varByte: return "Byte";
    case varWord: return "Word";
    case varLongWord: return "LongWord";
    case varInt64: return "Int64";
    case varString: return "String";
    default: return "Unknown";
    }
}

double Variant::ToDouble() const
{
    if (FType == varEmpty)
        return 0.0;
    if (const auto* i = std::get_if<int64_t>(&FData))
        return FType == varCurrency ? double(*i) / CurrencyScale : double(*i);
    if (const auto* d = std::get_if<double>(&FData))
        return *d;
    // True counts as -1, and so it does in ToInt32 and ToCurrency, which come through here.
    if (const auto* b = std::get_if<bool>(&FData))
        return *b ? -1.0 : 0.0;
    if (const auto* s = std::get_if<std::string>(&FData)) {
        double v;
        if (ParseDouble(*s, v))
            return v;
    }
    CannotConvert(FType, varDouble);
}

int32_t Variant::ToInt32() const
{
    constexpr double lo = std::numeric_limits<int32_t>::min();
    constexpr double hi = std::numeric_limits<int32_t>::max();
    int64_t v = 0;
    if (const auto* i = std::get_if<int64_t>(&FData); i && FType != varCurrency) {
        v = *i;
        if (v < int64_t(lo) || v > int64_t(hi))
            Overflow(FType, varInteger);
        return int32_t(v);
    }
    if (const auto* s = std::get_if<std::string>(&FData); s && ParseInt64(*s, v)) {
        if (v < int64_t(lo) || v > int64_t(hi))
            Overflow(FType, varInteger);
        return int32_t(v);
    }
    if (FType == varNull)
        CannotConvert(FType, varInteger);
    if (!RoundInto(ToDouble(), lo, hi, v))
        Overflow(FType, varInteger);
    return int32_t(v);
}

bool Variant::ToBoolean() const
{
    if (const auto* b = std::get_if<bool>(&FData))
        return *b;
    if (const auto* s = std::get_if<std::string>(&FData)) {
        // The words are tried before numbers, so "TRUE" and "0.0" both convert, while "yes"
        // raises.
        const std::string_view t = platform::TrimBlanks(*s);
        if (platform::EqualIgnoringAsciiCase(t, "true"))
            return true;
        if (platform::EqualIgnoringAsciiCase(t, "false"))
            return false;
        double v;
        if (ParseDouble(t, v))
            return v != 0.0;
        CannotConvert(FType, varBoolean);
    }
    if (FType == varNull)
        CannotConvert(FType, varBoolean);
    // Currency needs no unscaling here, as scaling does not change whether a value is zero.
    if (const auto* i = std::get_if<int64_t>(&FData))
        return *i != 0;
    return ToDouble() != 0.0;
}

TCurrency Variant::ToCurrency() const
{
    // Returned as stored; the integer branch below would scale it a second time.
    if (FType == varCurrency)
        return {std::get<int64_t>(FData)};
    if (FType == varNull)
        CannotConvert(FType, varCurrency);
    // Integers are scaled exactly where they fit.
    if (const auto* i = std::get_if<int64_t>(&FData)) {
        int64_t scaled;
        if (__builtin_mul_overflow(*i, CurrencyScale, &scaled))
            Overflow(FType, varCurrency);
        return {scaled};
    }
    int64_t scaled;
    // The bounds lie just inside the int64_t range, since its maximum as a double rounds up to
    // 2^63, which no longer fits. Text "1.23456" becomes 12345.6 and rounds to 12346.
    if (!RoundInto(ToDouble() * CurrencyScale, -9.2233720368547e18, 9.2233720368547e18, scaled))
        Overflow(FType, varCurrency);
    return {scaled};
}

std::string Variant::ToString() const
{
    // These tags come first because their payload alone would print wrongly, a currency as its
    // scaled integer and a date as a day count.
    switch (FType) {
    case varEmpty:
        return {};
    case varNull:
        // Does not return, so control cannot fall into the currency case.
        CannotConvert(FType, varString);
    case varCurrency:
        return FormatCurrency(std::get<int64_t>(FData));
    case varDate:
        return FormatDate(std::get<double>(FData));
    // Narrowed back to float so that a Single of 0.1 prints as "0.1", not with the extra digits of
    // its double form.
    case varSingle:
        return FormatFloat(float(std::get<double>(FData)));
    default:
        break;
    }
    if (const auto* i = std::get_if<int64_t>(&FData))
        return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&FData))
        return FormatFloat(*d);
    if (const auto* b = std::get_if<bool>(&FData))
        return *b ? "True" : "False";
    return std::get<std::string>(FData);
}
