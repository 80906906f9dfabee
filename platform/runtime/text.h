#pragma once

// Byte-wise text helpers for the formats the program reads and writes: they
// touch ASCII only, so UTF-8 and other bytes pass through as they are.

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Without leading and trailing spaces and tabs.
std::string_view TrimBlanks(std::string_view s);

// 'A'..'Z' lowered; every other byte stays.
char LowerAscii(char c);
std::string LowerAscii(std::string_view s);

// Equal once 'A'..'Z' are lowered on both sides.
bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b);

// The whole of `s` as hexadecimal digits, either case, one to eight of them:
// no sign, no prefix, no blanks.
bool ParseHex(std::string_view s, uint32_t& out);

}  // namespace platform
