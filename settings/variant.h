#pragma once

// A value tagged with a type code, as the registry routines take and give
// them. Text is held as UTF-8 bytes whatever the tag.

#include "platform/runtime/exception.h"

#include <cstdint>
#include <string>
#include <variant>

using TVarType = uint16_t;

inline constexpr TVarType varEmpty = 0x0000;
inline constexpr TVarType varNull = 0x0001;
inline constexpr TVarType varSmallint = 0x0002;
inline constexpr TVarType varInteger = 0x0003;
inline constexpr TVarType varSingle = 0x0004;
inline constexpr TVarType varDouble = 0x0005;
inline constexpr TVarType varCurrency = 0x0006;
inline constexpr TVarType varDate = 0x0007;
inline constexpr TVarType varOleStr = 0x0008;
inline constexpr TVarType varBoolean = 0x000B;
inline constexpr TVarType varShortInt = 0x0010;
inline constexpr TVarType varByte = 0x0011;
inline constexpr TVarType varWord = 0x0012;
inline constexpr TVarType varLongWord = 0x0013;
inline constexpr TVarType varInt64 = 0x0014;
inline constexpr TVarType varString = 0x0100;

// Days since 30 December 1899; the fraction is the time of day.
using TDateTime = double;

// Fixed point: a count of ten-thousandths.
struct TCurrency {
    int64_t Scaled = 0;
    friend bool operator==(TCurrency, TCurrency) = default;
};

// A conversion the value cannot make ("Could not convert ...") or one whose
// result does not fit ("Arithmetic overflow ...").
class EVariantError : public Exception {
public:
    using Exception::Exception;
};

class Variant {
public:
    Variant() = default;  // varEmpty
    Variant(int32_t v) : FType(varInteger), FData(int64_t(v)) {}
    Variant(double v) : FType(varDouble), FData(v) {}
    Variant(bool v) : FType(varBoolean), FData(v) {}
    Variant(std::string v) : FType(varString), FData(std::move(v)) {}
    Variant(const char* v) : Variant(std::string(v)) {}

    static Variant Null();
    static Variant Smallint(int16_t v) { return {varSmallint, int64_t(v)}; }
    static Variant Byte(uint8_t v) { return {varByte, int64_t(v)}; }
    static Variant Word(uint16_t v) { return {varWord, int64_t(v)}; }
    static Variant LongWord(uint32_t v) { return {varLongWord, int64_t(v)}; }
    static Variant Int64(int64_t v) { return {varInt64, v}; }
    static Variant Single(float v) { return {varSingle, double(v)}; }
    static Variant Currency(TCurrency v) { return {varCurrency, v.Scaled}; }
    static Variant Date(TDateTime v) { return {varDate, v}; }
    static Variant OleStr(std::string v) { return {varOleStr, std::move(v)}; }

    TVarType VarType() const { return FType; }

    // Each raises EVariantError when the value has no such form; a Null
    // converts to nothing.
    int32_t ToInt32() const;
    double ToDouble() const;
    std::string ToString() const;
    bool ToBoolean() const;
    TCurrency ToCurrency() const;

    friend bool operator==(const Variant&, const Variant&) = default;

private:
    using Data = std::variant<std::monostate, int64_t, double, bool, std::string>;
    Variant(TVarType type, Data data) : FType(type), FData(std::move(data)) {}

    TVarType FType = varEmpty;
    Data FData;  // int64_t for the integer types and currency, double for floats and dates
};

// "Integer", "String", ... as the conversion errors name them.
std::string VarTypeName(TVarType type);
