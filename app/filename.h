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
