#include "corvane_core/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

TEST(Utf8, WellFormedSequencesOnly) {
  struct Case {
    std::string text;
    std::size_t invalid_at;  // npos when valid
  };
  constexpr std::size_t ok = std::string_view::npos;
  const Case cases[] = {
      {"", ok},
      {"plain/path.cfg", ok},
      {"gr\xC3\xBC\xC3\x9F", ok},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", ok},  // 2-, 3- and 4-byte forms
      {"\xC3", 0},                                        // cut short
      {"\xC3\x28", 0},                                    // bad continuation
      {"\xC0\xAF", 0},                                    // overlong '/'
      {"\xE0\x80\xAF", 0},                                // overlong, 3 bytes
      {"\xED\xA0\x80", 0},                                // a surrogate
      {"\xF4\x90\x80\x80", 0},                            // above U+10FFFF
      {"\xFF", 0},
      {"\x80", 0},  // a lone continuation byte
      {"a\x80"
       "b",
       1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(invalid_utf8_offset(c.text), c.invalid_at) << testing::PrintToString(c.text);
    EXPECT_EQ(valid_utf8(c.text), c.invalid_at == ok) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace corvane::core
