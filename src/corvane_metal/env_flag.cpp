/*
 * Decides whether an environment switch is on. env_flag looks the variable up and passes its text
 * to flag_value_is_true, which decodes it to code points, trims white space at both ends, folds
 * ASCII capitals and compares the rest with four accepted words. Decoding comes first because some
 * white-space characters take several bytes.
 */
#include "corvane_metal/env_flag.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace corvane::metal {
namespace {

// The code points of a UTF-8 text, or nothing when it is not valid UTF-8.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t b0 = byte(i);
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
      length = 1, cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      length = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      length = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      length = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      return std::nullopt;
    }
    // A sequence cut off by the end of the text is refused before its continuation bytes are read.
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // The lower bound refuses overlong forms: C0 B1 decodes to 0x31, the digit 1, but a two-byte
    // sequence must reach 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += length;
  }
  return out;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool flag_value_is_true(std::string_view value) {
  const auto code_points = decode_utf8(value);
  if (!code_points) return false;
  std::size_t first = 0;
  std::size_t last = code_points->size();
  while (first < last && is_white_space((*code_points)[first])) ++first;
  while (last > first && is_white_space((*code_points)[last - 1])) --last;
  std::string word;
  for (std::size_t k = first; k < last; ++k) {
    const char32_t c = (*code_points)[k];
    // Past this check the narrowing cast to char loses nothing.
    if (c >= 0x80) return false;
    word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

bool env_flag(const std::string& name) {
  // The library never writes the environment, so reading it cannot race.
  const char* value = std::getenv(name.c_str());
  return value != nullptr && flag_value_is_true(value);
}

}  // namespace corvane::metal
