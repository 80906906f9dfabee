#pragma once

// The watcher's paths: bytes as the file system has them, '/' between names.

#include "platform/runtime/paths.h"

#include <string_view>

using platform::WithTrailingSlash;

// The last character, or 0 for an empty text, so that "" never ends in '/'.
char LastChar(std::string_view Text);

// Dir is Root followed by one of the ';'-separated Excludes, ignoring ASCII case.
bool IsExcludedPath(std::string_view Root, std::string_view Excludes, std::string_view Dir);
