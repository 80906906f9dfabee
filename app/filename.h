#pragma once

#include <QString>

#include <optional>
#include <string>
#include <string_view>

// The file system's bytes of the existing path that Qt shows as `Shown`. Qt
// decodes names as UTF-8 and puts U+FFFD for each byte that is not, so such
// a name cannot be encoded back: each component holding U+FFFD is looked up
// in its parent's listing instead. Nothing when no entry, or more than one,
// decodes to it.
std::optional<std::string> ExistingPathBytes(const QString& Shown);

// A name as the log and the path field show it: UTF-8 as text, each byte
// that is not UTF-8 as \xHH, so that no two names look alike for want of
// U+FFFD.
QString ShownName(std::string_view Bytes);

// The bytes of the path a user typed or copied as ShownName shows paths:
// each \xHH is that byte. Where the path so read does not exist but the
// text as typed does (a name holding "\x" itself), the text's. A U+FFFD is
// looked up as ExistingPathBytes does. Nothing when no entry matches a
// U+FFFD.
std::optional<std::string> ShownPathBytes(const QString& Shown);
