#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// Length of the well-formed UTF-8 sequence at s[i], 0 when there is none
// (a stray byte, a cut sequence, an overlong form, a surrogate).
size_t Utf8SequenceAt(std::string_view s, size_t i);

}  // namespace platform
