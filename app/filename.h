#pragma once

#include <QString>

#include <optional>
#include <string>

// The file system's bytes of the existing path that Qt shows as `Shown`. Qt
// decodes names as UTF-8 and puts U+FFFD for each byte that is not, so such
// a name cannot be encoded back: each component holding U+FFFD is looked up
// in its parent's listing instead. Nothing when no entry, or more than one,
// decodes to it.
std::optional<std::string> ExistingPathBytes(const QString& Shown);
