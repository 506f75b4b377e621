// Tokens of the configuration language (internal to the reader).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_core/config_language/config_language.h"
#include "corvane_core/result.h"

namespace corvane::core::config_detail {

enum class TokenKind : std::uint8_t {
  Word,
  Number,
  String,  // text holds the contents without quotes
  Path,    // p"..." ; text holds the contents
  Equals,
  Comma,
  LBracket,
  RBracket,
  LBrace,
  RBrace,
  Dot,
  DotDot,
  Newline,
  End,
};

struct Token {
  TokenKind kind = TokenKind::End;
  std::size_t offset = 0;  // byte offset in the text
  std::string_view text;   // the written token (contents for strings and paths)
  // Numbers: Integer, Float, Length or Duration.
  ValueKind number_kind = ValueKind::Integer;
  std::int64_t integer = 0;
  double number = 0.0;
};

// A `# @name` comment at a byte offset.
struct TagComment {
  std::size_t offset;
  std::string_view name;
};

// A syntax error at a byte offset: the headline says what went wrong, the
// detail (shown at the caret) what was expected there.
struct SyntaxError {
  std::size_t offset;
  std::string headline;
  std::string detail;
};

inline constexpr const char* kParseHeadline = "The configuration code could not be parsed.";

struct LexedText {
  std::vector<Token> tokens;  // ends with an End token
  std::vector<TagComment> tags;
};

tl::expected<LexedText, SyntaxError> lex(std::string_view text);

// Unit name -> kind (Length or Duration) and factor to metres or seconds.
struct Unit {
  ValueKind kind;
  double factor;
};
std::optional<Unit> find_unit(std::string_view name);

// "{headline}\n --> file:line:column\n  | line text\n  | ^ detail"
std::string report_at(std::string_view text, std::string_view file_name, std::size_t offset, std::string_view headline,
                      std::string_view detail);

}  // namespace corvane::core::config_detail
