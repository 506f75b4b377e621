// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane::core {

// Offset of the first byte that does not begin a well-formed sequence, or npos.
std::size_t invalid_utf8_offset(std::string_view text);

inline bool valid_utf8(std::string_view text) { return invalid_utf8_offset(text) == std::string_view::npos; }

}  // namespace corvane::core
