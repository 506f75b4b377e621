// Lexer of the configuration language.
#include "corvane_core/config_language/lexer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "corvane_core/utf8.h"

namespace corvane::core::config_detail {

namespace {

// Splits configuration text into tokens and tag comments, and formats error reports that quote the
// source. One pass runs from front to back, choosing a scanner by the next character; each scanner
// advances the shared position past what it consumed. The first error ends the pass and carries a
// byte offset into the text. The report function later turns such an offset into a line, a column
// and a caret, so it must be given the same text that was lexed.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return is_ascii_letter(c) || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

// Length of a unit character at the offset: an ASCII letter, '_', or one of
// the non-ASCII letters the unit names use (µ μ Å å ö ₀); 0 otherwise.
std::size_t unit_char_length(std::string_view text, std::size_t i, bool first) {
  // The offset must lie inside the text; callers check this first.
  const char c = text[i];
  if (is_ascii_letter(c)) return 1;
  // An underscore may continue a unit name but not begin one; the subscript zero below follows the
  // same rule.
  if (c == '_' && !first) return 1;
  static constexpr std::string_view kWide[] = {"\u00B5", "\u03BC", "\u00C5", "\u00E5", "\u00F6", "\u2080"};
  for (std::string_view wide : kWide) {
    if (first && wide == "\u2080") continue;
    // Returns bytes, not characters: 2 for µ, 3 for the subscript zero.
    if (text.substr(i, wide.size()) == wide) return wide.size();
  }
  return 0;
}

// Printable description of the character at the offset.
std::string describe_char(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  // Named by code point, because printing the raw character could garble the message.
  if (c < 0x20 || c == 0x7F) return fmt::format("the control character U+{:04X}", c);
  std::size_t len = 1;
  // Tested from the highest lead byte down, since 0xF0 would also pass the lower limits. The
  // length can be trusted to fit because run() has already checked the UTF-8.
  if (c >= 0xF0) {
    len = 4;
  } else if (c >= 0xE0) {
    len = 3;
  } else if (c >= 0xC0) {
    len = 2;
  }
  return fmt::format("'{}'", text.substr(i, len));
}

// Good for a single run(), which moves the collected output away.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  tl::expected<LexedText, SyntaxError> run() {
    // Done before any scanning, so later steps can cut characters by their lead byte alone.
    if (std::size_t bad = invalid_utf8_offset(text_); bad != std::string_view::npos) {
      return error(bad, "The configuration text is not valid UTF-8.", "invalid byte here");
    }
    // Skipped rather than cut off, so offsets still count from the start of the original text.
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;  // byte order mark
    // A guess of one token per four bytes; it only saves reallocations.
    out_.tokens.reserve(text_.size() / 4 + 1);
    while (i_ < text_.size()) {
      const char c = text_[i_];
      // Carriage returns count as blanks, so a CRLF line end yields one Newline token.
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '\n') {
        push(TokenKind::Newline, i_, 1);
        ++i_;
      } else if (c == '#') {
        comment();
      } else if (is_digit(c) || ((c == '-' || c == '+') && i_ + 1 < text_.size() && is_digit(text_[i_ + 1]))) {
        CORVANE_TRY(number());
      } else if (is_name_start(c)) {
        CORVANE_TRY(word());
      } else if (c == '"') {
        CORVANE_TRY(quoted(TokenKind::String, i_));
      } else if (auto kind = punctuation(c)) {
        // Two points are taken together, so "..." becomes DotDot followed by Dot.
        if (*kind == TokenKind::Dot && i_ + 1 < text_.size() && text_[i_ + 1] == '.') {
          push(TokenKind::DotDot, i_, 2);
          i_ += 2;
        } else {
          push(*kind, i_, 1);
          ++i_;
        }
      } else if (c == '-' || c == '+') {
        return error(i_, kParseHeadline, "expected a number after the sign");
      } else {
        return error(i_, kParseHeadline, fmt::format("unexpected {}", describe_char(text_, i_)));
      }
    }
    // Appended even to an empty text, so a successful result has at least one token.
    push(TokenKind::End, text_.size(), 0);
    return std::move(out_);
  }

 private:
  static std::optional<TokenKind> punctuation(char c) {
    switch (c) {
      case '=':
        return TokenKind::Equals;
      case ',':
        return TokenKind::Comma;
      case '[':
        return TokenKind::LBracket;
      case ']':
        return TokenKind::RBracket;
      case '{':
        return TokenKind::LBrace;
      case '}':
        return TokenKind::RBrace;
      case '.':
        return TokenKind::Dot;
      default:
        return std::nullopt;
    }
  }

  // The returned reference is valid only until the next push, which may reallocate the vector.
  Token& push(TokenKind kind, std::size_t offset, std::size_t length) {
    Token token;
    token.kind = kind;
    token.offset = offset;
    token.text = text_.substr(offset, length);
    out_.tokens.push_back(token);
    return out_.tokens.back();
  }

  static tl::unexpected<SyntaxError> error(std::size_t offset, std::string_view headline, std::string detail) {
    return tl::unexpected(SyntaxError{offset, std::string(headline), std::move(detail)});
  }

  // Produces no token. The position stops at the line break, not after it, so run() still emits
  // the Newline that ends the line.
  void comment() {
    const std::size_t start = i_;
    std::size_t end = text_.find('\n', i_);
    if (end == std::string_view::npos) end = text_.size();
    i_ = end;
    // Only a comment on a line of its own carries a tag.
    std::size_t line_start = start;
    while (line_start > 0 && (text_[line_start - 1] == ' ' || text_[line_start - 1] == '\t')) --line_start;
    // In "a = 1 # @x" the character before the blanks is "1", so no tag is recorded.
    if (line_start > 0 && text_[line_start - 1] != '\n') return;
    std::size_t k = start + 1;
    while (k < end && (text_[k] == ' ' || text_[k] == '\t')) ++k;
    if (k < end && text_[k] == '@') {
      // The name is the rest of the line, inner blanks included: "# @a b" gives "a b".
      std::string_view name = text_.substr(k + 1, end - k - 1);
      // The carriage return has to go as well, because the search for the line end stops only at
      // '\n'.
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\r')) {
        name.remove_suffix(1);
      }
      out_.tags.push_back(TagComment{start, name});
    }
  }

  tl::expected<void, SyntaxError> word() {
    const std::size_t start = i_;
    while (i_ < text_.size() && is_name_char(text_[i_])) ++i_;
    // The quote must follow a lone p immediately. In p "x" the blank leaves a word and a string,
    // and in map"x" the word is longer than one character.
    if (i_ - start == 1 && text_[start] == 'p' && i_ < text_.size() && text_[i_] == '"') {
      return quoted(TokenKind::Path, start);
    }
    push(TokenKind::Word, start, i_ - start);
    return {};
  }

  // A double-quoted text on one line; `start` is where the token begins.
  tl::expected<void, SyntaxError> quoted(TokenKind kind, std::size_t start) {
    // The position must be at the opening quote. For a path, `start` is one byte earlier, at the
    // p.
    const std::size_t open = i_;
    // There are no escapes: a backslash is kept as text, and the next quote always closes.
    std::size_t k = open + 1;
    while (k < text_.size() && text_[k] != '"' && text_[k] != '\n') ++k;
    if (k >= text_.size() || text_[k] != '"') {
      return error(open, kParseHeadline, "this string is not closed on its line (expected '\"')");
    }
    Token& token = push(kind, start, 0);
    // Replaces the empty text of the push with the content between the quotes, while the offset
    // still marks the token's start.
    token.text = text_.substr(open + 1, k - open - 1);
    i_ = k + 1;
    return {};
  }

  // Entered at a digit or at a sign with a digit after it, so at least one digit is present. Scans
  // sign, digits, fraction and unit first, then converts.
  tl::expected<void, SyntaxError> number() {
    const std::size_t start = i_;
    if (text_[i_] == '-' || text_[i_] == '+') ++i_;
    while (i_ < text_.size() && is_digit(text_[i_])) ++i_;
    bool has_point = false;
    // A point makes a float only when a digit follows: `1..2` is a range.
    if (i_ + 1 < text_.size() && text_[i_] == '.' && is_digit(text_[i_ + 1])) {
      has_point = true;
      ++i_;
      while (i_ < text_.size() && is_digit(text_[i_])) ++i_;
    }
    // Also the start of the unit, if there is one. A letter here begins a unit, so exponents are
    // not part of the notation.
    const std::size_t digits_end = i_;
    std::string_view digits = text_.substr(start, digits_end - start);
    // from_chars accepts a leading minus but not a plus.
    if (digits.front() == '+') digits.remove_prefix(1);

    std::string_view unit_name;
    if (i_ < text_.size() && unit_char_length(text_, i_, true) > 0) {
      while (i_ < text_.size()) {
        // The stricter rule for a first character applies only directly after the digits.
        const std::size_t len = unit_char_length(text_, i_, i_ == digits_end);
        if (len == 0) break;
        i_ += len;
      }
      unit_name = text_.substr(digits_end, i_ - digits_end);
      // This unit contains points, which would otherwise end it and become Dot tokens. In "3l.y."
      // the scan stops after "l", and the four bytes "l.y." are then taken as the name.
      if (unit_name == "l" && text_.substr(i_, 3) == ".y.") {
        i_ += 3;
        unit_name = text_.substr(digits_end, 4);
      }
    }

    // Pushed before conversion; if that fails, the error replaces the whole result.
    Token& token = push(TokenKind::Number, start, i_ - start);
    const char* first = digits.data();
    const char* last = digits.data() + digits.size();
    // Plain integers never pass through a double, which would lose exactness above 2^53.
    if (unit_name.empty() && !has_point) {
      auto [ptr, ec] = std::from_chars(first, last, token.integer);
      // The sign is part of the parsed text, so -9223372036854775808 fits while
      // 9223372036854775808 does not.
      if (ec != std::errc() || ptr != last) {
        return error(start, kParseHeadline, "this integer does not fit a signed 64-bit integer");
      }
      token.number_kind = ValueKind::Integer;
      return {};
    }
    double mantissa = 0.0;
    auto [ptr, ec] = std::from_chars(first, last, mantissa);
    // from_chars reports values too small for a double this way as well as values too large.
    if (ec == std::errc::result_out_of_range) {
      return error(start, kParseHeadline, "this number is out of the range of a 64-bit float");
    }
    if (ec != std::errc() || ptr != last) return error(start, kParseHeadline, "expected a number");
    if (unit_name.empty()) {
      token.number_kind = ValueKind::Float;
      token.number = mantissa;
    } else {
      std::optional<Unit> unit = find_unit(unit_name);
      if (!unit) {
        // Points at the unit rather than at the number.
        return error(digits_end, kParseHeadline,
                     fmt::format("unknown unit '{}' (expected a length or time unit)", unit_name));
      }
      token.number_kind = unit->kind;
      // An integer mantissa is fine with a unit: with a factor of 0.01, 25 is stored as 0.25.
      token.number = mantissa * unit->factor;
    }
    // A finite mantissa can still overflow when multiplied by the factor.
    if (!std::isfinite(token.number)) {
      return error(start, kParseHeadline, "this number is out of the range of a 64-bit float");
    }
    return {};
  }

  std::string_view text_;
  std::size_t i_ = 0;
  LexedText out_;
};

// The text with every invalid UTF-8 byte and control character (but tab) as '?',
// so that a report never carries raw bytes of a hostile text.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t bad = invalid_utf8_offset(text);
    // With no invalid byte, the offset is npos and substr returns all that remains.
    const std::string_view valid = text.substr(0, bad);
    for (const char c : valid) {
      const auto u = static_cast<unsigned char>(c);
      // Each replaced character stays one character wide, so columns and caret still agree.
      out += (u < 0x20 && c != '\t') || u == 0x7F ? '?' : c;
    }
    if (bad == std::string_view::npos) break;
    out += '?';
    // Drops a single byte and checks again from the next, so a broken sequence may give several
    // question marks.
    text.remove_prefix(bad + 1);
  }
  return out;
}

}  // namespace

tl::expected<LexedText, SyntaxError> lex(std::string_view text) { return Lexer(text).run(); }

std::string report_at(std::string_view text, std::string_view file_name, std::size_t offset, std::string_view headline,
                      std::string_view detail) {
  // Clamped so the indexing below stays within the text.
  if (offset > text.size()) offset = text.size();
  // At the end of a text that ends with a line break, point at the end of the last line.
  if (offset == text.size() && offset > 0 && text[offset - 1] == '\n') --offset;
  std::size_t line_start = 0;
  if (offset > 0) {
    const std::size_t newline = text.rfind('\n', offset - 1);
    line_start = newline == std::string_view::npos ? 0 : newline + 1;
  }
  std::size_t line_end = text.find('\n', line_start);
  if (line_end == std::string_view::npos) line_end = text.size();
  std::size_t line_number = 1;
  for (std::size_t k = 0; k < line_start; ++k) line_number += text[k] == '\n';
  std::string_view line = text.substr(line_start, line_end - line_start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  // Column in characters.
  std::size_t column = 1;
  for (std::size_t k = line_start; k < offset && k < line_start + line.size(); ++k) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so µ advances the
    // column by one.
    column += (static_cast<unsigned char>(text[k]) & 0xC0) != 0x80;
  }

  // Long lines are shown as a window around the position, cut at characters.
  constexpr std::size_t kContext = 60;
  // The offset may lie on the carriage return just removed, so it is limited to the visible line.
  const std::size_t at = std::min(offset, line_start + line.size()) - line_start;
  // For position 100 in a line of 200 bytes, the window runs from 40 to 160.
  std::size_t from = at > kContext ? at - kContext : 0;
  std::size_t to = std::min(line.size(), at + kContext);
  // The start moves left and the end moves right past such bytes, so the window may grow slightly
  // but does not split a character.
  auto continuation = [&](std::size_t k) {
    return k < line.size() && (static_cast<unsigned char>(line[k]) & 0xC0) == 0x80;
  };
  while (from > 0 && continuation(from)) --from;
  while (continuation(to)) ++to;
  const std::string before = printable(line.substr(from, at - from));
  std::string shown = from > 0 ? "..." : "";
  // Starts as wide as the leading dots, if there are any.
  std::string pad(shown.size(), ' ');
  shown += before;
  shown += printable(line.substr(at, to - at));
  if (to < line.size()) shown += "...";
  // The caret line keeps the tabs of the source line so the caret lines up.
  for (const char ch : before) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) != 0x80) pad += c == '\t' ? '\t' : ' ';
  }
  const std::string number = fmt::format("{}", line_number);
  const std::string gutter(number.size(), ' ');
  // The empty gutter is as wide as the line number, which aligns the bars. For "a = $" with the
  // error at offset 4, the column is 5 and four blanks put the caret under the "$".
  return fmt::format("{}\n{} --> {}:{}:{}\n{} |\n{} | {}\n{} | {}^ {}", headline, gutter, file_name, line_number,
                     column, gutter, number, shown, gutter, pad, detail);
}

}  // namespace corvane::core::config_detail
