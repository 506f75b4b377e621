// Parser and evaluator of the configuration language: statements, values,
// bare-word references and includes.
#include "corvane_core/config_language/parser.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "corvane_core/config_language/lexer.h"

namespace corvane::core::config_detail {

// Evaluates configuration text in one pass while parsing it. parse_text lexes the text, and Parser
// then descends through statements, blocks and values, writing each assignment to an Assignments
// object as soon as its value is known. An include calls parse_text again with a nested
// ParseContext but the same Assignments, so keys, tags and the copy budget are shared across
// files. That makes order matter: a bare word sees just the keys assigned before it. Assigning a
// key again replaces its value but keeps its first position in entries.
void Assignments::assign(std::string key, Value value) {
  // The index holds positions, not pointers, because entries may reallocate as it grows.
  // try_emplace leaves an existing position alone.
  auto [it, inserted] = index.try_emplace(key, entries.size());
  if (inserted) {
    entries.emplace_back(std::move(key), std::move(value));
  } else {
    entries[it->second].second = std::move(value);
  }
}

namespace {

namespace fs = std::filesystem;

std::string describe(const Token& token) {
  switch (token.kind) {
    case TokenKind::Word:
      return fmt::format("the name '{}'", token.text);
    case TokenKind::Number:
      return fmt::format("the number '{}'", token.text);
    case TokenKind::String:
      return "a string";
    case TokenKind::Path:
      return "a path";
    case TokenKind::Newline:
      return "the end of the line";
    case TokenKind::End:
      return "the end of the text";
    default:
      return fmt::format("'{}'", token.text);
  }
}

// Reads a whole file, mapping failures to the include messages.
Result<std::string> read_file(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // A missing file can set ec as well, so the file type is tested before ec to give the more exact
  // message.
  if (status.type() == fs::file_type::not_found) return fail("Could not find file: {}", path.string());
  if (ec) {
    if (ec == std::errc::permission_denied) return fail("No permission to read file: {}", path.string());
    return fail("Unexpected error for file: {}", path.string());
  }
  if (status.type() == fs::file_type::directory) return fail("File is a directory: {}", path.string());
  // Devices and pipes could block or never end (/dev/zero): only regular files.
  if (status.type() != fs::file_type::regular) return fail("Unexpected error for file: {}", path.string());
  // Clearing errno keeps a value left by an earlier call from choosing the message. Missing and
  // forbidden files are tested again here because the file can change between the status call and
  // the open.
  errno = 0;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    if (errno == EACCES || errno == EPERM) return fail("No permission to read file: {}", path.string());
    if (errno == ENOENT) return fail("Could not find file: {}", path.string());
    return fail("Unexpected error for file: {}", path.string());
  }
  std::string content;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, n);
  // fread returns 0 both at the end of the file and on an error. ferror tells them apart and must
  // be asked before fclose ends the stream.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return fail("Unexpected error for file: {}", path.string());
  return content;
}

// Works on one text and keeps references to the text, tokens, context and output, so all of them
// must outlive it. Syntax errors travel up as offsets into this text. A failed include is kept
// apart in include_error_, because its report is already rendered against another text.
class Parser {
 public:
  Parser(std::string_view text, const LexedText& lexed, const ParseContext& context, Assignments& out)
      : text_(text), tokens_(lexed.tokens), tags_(lexed.tags), context_(context), out_(out) {}

  Status run() {
    if (auto parsed = statements(context_.prefix, context_.nesting, nullptr); !parsed) {
      return tl::unexpected(to_error(parsed.error()));
    }
    // An offset beyond the text takes in the tags that no later key claimed; they are stored with
    // an empty key.
    flush_tags(text_.size() + 1, "");
    // statements() reports success after a failed include, so the failure has to be picked up
    // here.
    if (include_error_) return tl::unexpected(*include_error_);
    return {};
  }

 private:
  using Parsed = tl::expected<void, SyntaxError>;

  // Looking past the end gives the last token, which is End, so callers need no bounds check. This
  // relies on the lexer giving at least that token.
  const Token& peek(std::size_t ahead = 0) const {
    const std::size_t k = pos_ + ahead;
    return k < tokens_.size() ? tokens_[k] : tokens_.back();
  }
  const Token& take() {
    const Token& token = tokens_[pos_];
    // The position stops at the End token, so taking it repeatedly returns End again.
    if (pos_ + 1 < tokens_.size()) ++pos_;
    return token;
  }
  void skip_newlines() {
    while (peek().kind == TokenKind::Newline) take();
  }

  static tl::unexpected<SyntaxError> error(std::size_t offset, std::string detail,
                                           std::string headline = kParseHeadline) {
    return tl::unexpected(SyntaxError{offset, std::move(headline), std::move(detail)});
  }
  tl::unexpected<SyntaxError> expected(std::string_view what) const {
    return error(peek().offset, fmt::format("expected {}, found {}", what, describe(peek())));
  }

  Error to_error(const SyntaxError& e) const {
    return Error{report_at(text_, context_.file_name, e.offset, e.headline, e.detail)};
  }

  // Attaches the tag comments written before `offset` to `key`.
  void flush_tags(std::size_t offset, const std::string& key) {
    // next_tag_ only moves forward, so a tag is attached once, to the first key that starts after
    // it in this text. This relies on the tags being in offset order.
    while (next_tag_ < tags_.size() && tags_[next_tag_].offset < offset) {
      out_.tags.push_back(Tag{std::string(tags_[next_tag_].name), key});
      ++next_tag_;
    }
  }

  // Statements up to the end of the text or, inside a block, its closing brace.
  Parsed statements(const std::string& prefix, int nesting, const Token* open_brace) {
    // Serves both a whole text, where open_brace is null, and the inside of a block. The closing
    // brace is consumed here, so the caller goes on with the token after it.
    for (;;) {
      skip_newlines();
      const Token& token = peek();
      if (token.kind == TokenKind::End) {
        if (open_brace != nullptr) {
          return error(token.offset,
                       fmt::format("expected '}}' to close the block opened at {}", position(open_brace->offset)));
        }
        return {};
      }
      if (token.kind == TokenKind::RBrace) {
        if (open_brace == nullptr) return error(token.offset, "expected a statement, found '}' with no open block");
        take();
        return {};
      }
      CORVANE_TRY(statement(prefix, nesting));
      // Unwinds without a syntax error. Enclosing blocks run the same test on the same member, so
      // nothing more of this text is evaluated.
      if (include_error_) return {};
      const TokenKind next = peek().kind;
      // A closing brace may end a statement only inside a block: 'a { b = 1 }' fits on one line,
      // while 'b = 1 }' at the top level is an error.
      if (next != TokenKind::Newline && next != TokenKind::End &&
          !(next == TokenKind::RBrace && open_brace != nullptr)) {
        return end_of_statement_error();
      }
    }
  }

  tl::unexpected<SyntaxError> end_of_statement_error() const {
    const Token& token = peek();
    // Reached only after a statement has consumed at least one token, so pos_ is at least 1. For
    // 'width = 5 km' this token is 5 and the current one is km, and the message suggests 5km.
    const Token& before = tokens_[pos_ - 1];
    if (token.kind == TokenKind::Word && before.kind == TokenKind::Number && find_unit(token.text)) {
      return error(token.offset, fmt::format("expected the end of the line, found the name '{}' (write a unit "
                                             "directly after its number, without a blank: {}{})",
                                             token.text, before.text, token.text));
    }
    return expected("the end of the line");
  }

  std::string position(std::size_t offset) const {
    std::size_t line = 1, column = 1;
    // Lines and columns start at 1. UTF-8 continuation bytes (10xxxxxx) don't advance the column,
    // so a two-byte character counts as one column. An offset beyond the text stops at its end.
    for (std::size_t k = 0; k < offset && k < text_.size(); ++k) {
      if (text_[k] == '\n') {
        ++line;
        column = 1;
      } else if ((static_cast<unsigned char>(text_[k]) & 0xC0) != 0x80) {
        ++column;
      }
    }
    return fmt::format("{}:{}:{}", context_.file_name, line, column);
  }

  // name { '.' name }
  tl::expected<std::string, SyntaxError> dotted_name() {
    if (peek().kind != TokenKind::Word) return expected("a name");
    std::string name(take().text);
    while (peek().kind == TokenKind::Dot) {
      take();
      if (peek().kind != TokenKind::Word) return expected("a name after '.'");
      name += '.';
      name += take().text;
    }
    return name;
  }

  Parsed statement(const std::string& prefix, int nesting) {
    const Token& first = peek();
    // The word include is special only before a string or path, so 'include = 3' still assigns an
    // ordinary key.
    if (first.kind == TokenKind::Word && first.text == "include" &&
        (peek(1).kind == TokenKind::String || peek(1).kind == TokenKind::Path)) {
      take();
      return include(take(), first.offset, prefix, nesting);
    }
    CORVANE_TRY_ASSIGN(auto name, dotted_name());
    // The prefix already ends in a dot: within block a, the name b.c gives 'a.' + 'b.c' = 'a.b.c'.
    const std::string key = prefix + name;
    // Done before the value or block is read, so a tag written above a block goes to the block's
    // own key and not to the first key inside it.
    flush_tags(first.offset, key);
    if (peek().kind == TokenKind::Equals) {
      take();
      // The value is complete before the key is assigned, so 'a = [a, 1]' reads the former value
      // of a.
      CORVANE_TRY_ASSIGN(auto value, parse_value(nesting));
      out_.assign(key, std::move(value));
      return {};
    }
    if (peek().kind == TokenKind::LBrace) {
      const Token& brace = take();
      // With a limit of 64, the 64th level is accepted and the 65th refused. This also bounds the
      // recursion between statement() and statements().
      if (nesting + 1 > kMaxNesting) {
        return error(brace.offset, fmt::format("blocks and lists nest deeper than {} levels", kMaxNesting));
      }
      return statements(key + ".", nesting + 1, &brace);
    }
    return expected(fmt::format("'=' or '{{' after '{}'", name));
  }

  tl::expected<Value, SyntaxError> parse_value(int nesting) {
    const Token& token = peek();
    switch (token.kind) {
      case TokenKind::LBracket:
        return list(nesting);
      case TokenKind::DotDot:
      case TokenKind::Number:
        return number_or_range();
      case TokenKind::String:
        return Value::string(std::string(take().text));
      case TokenKind::Path:
        return Value::path(std::string(take().text));
      case TokenKind::Word: {
        // Tested before the lookup of names, so a key called true can't be referenced as a bare
        // word.
        if (token.text == "true" || token.text == "false") return Value::boolean(take().text == "true");
        CORVANE_TRY_ASSIGN(auto name, dotted_name());
        // A bare word naming a key assigned earlier (full path) takes its value.
        if (const Value* earlier = out_.find(name)) {
          CORVANE_TRY(check_copy(*earlier, nesting, token.offset));
          return *earlier;
        }
        // A name that is not assigned yet becomes a string: 'x = y' placed before 'y = 1' gives x
        // the string "y".
        return Value::string(std::move(name));
      }
      default:
        return expected("a value");
    }
  }

  // A copied value nests as deep as its lists go and counts against the copy budget.
  Parsed check_copy(const Value& value, int nesting, std::size_t offset) {
    // Can't wrap around: copied_values grows only after the count has been found to fit in this
    // remainder.
    const std::size_t budget = kMaxCopiedValues - out_.copied_values;
    std::size_t count = 0;
    const int depth = list_depth(value, budget, count);
    // The copy lands inside lists that are already open. A value with 2 list levels placed at
    // nesting 63 would reach 65 and is refused.
    if (nesting + depth > kMaxNesting) {
      return error(offset, fmt::format("blocks and lists nest deeper than {} levels", kMaxNesting));
    }
    if (count > budget) {
      return error(offset, fmt::format("references to earlier keys copy more than {} values", kMaxCopiedValues));
    }
    // The total lives in the shared Assignments, so included files draw on the same budget.
    out_.copied_values += count;
    return {};
  }

  // Levels of lists in the value; counts its values, stopping once past `limit`.
  // Stored values nest at most kMaxNesting deep, which bounds the recursion.
  static int list_depth(const Value& value, std::size_t limit, std::size_t& count) {
    // Lists count along with their items: [1, [2, 3]] counts 5 values and has depth 2.
    ++count;
    const std::vector<Value>* items = value.as_list();
    if (items == nullptr) return 0;
    int deepest = 0;
    for (const Value& item : *items) {
      // The depth may come out too small after this stop, but the count is then past the limit and
      // check_copy refuses the value anyway.
      if (count > limit) break;
      deepest = std::max(deepest, list_depth(item, limit, count));
    }
    return deepest + 1;
  }

  static Value number_value(const Token& token) {
    switch (token.number_kind) {
      case ValueKind::Integer:
        return Value::integer(token.integer);
      case ValueKind::Length:
        return Value::length(token.number);
      case ValueKind::Duration:
        return Value::duration(token.number);
      default:
        return Value::floating(token.number);
    }
  }

  tl::expected<Value, SyntaxError> number_or_range() {
    const std::size_t start = peek().offset;
    std::optional<Token> lower;
    if (peek().kind == TokenKind::Number) {
      lower = take();
      // Without '..' after it, the number stands alone.
      if (peek().kind != TokenKind::DotDot) return number_value(*lower);
    }
    // Either a number came before and '..' was just seen, or parse_value() chose this method
    // because the token is '..'. Both bounds are optional, so '1..', '..5' and '..' are accepted.
    take();  // ..
    std::optional<Token> upper;
    if (peek().kind == TokenKind::Number) upper = take();
    if (lower && upper) {
      const ValueKind a = lower->number_kind, b = upper->number_kind;
      // Bounds such as 1..2.5 are refused and not converted.
      if ((a == ValueKind::Integer && b == ValueKind::Float) || (a == ValueKind::Float && b == ValueKind::Integer)) {
        return error(start, "the bounds of this range", "Cannot create a range between an integer and a float.");
      }
    }
    std::optional<Value> lo, hi;
    if (lower) lo = number_value(*lower);
    if (upper) hi = number_value(*upper);
    return Value::range(std::move(lo), std::move(hi));
  }

  tl::expected<Value, SyntaxError> list(int nesting) {
    const Token& open = take();
    if (nesting + 1 > kMaxNesting) {
      return error(open.offset, fmt::format("blocks and lists nest deeper than {} levels", kMaxNesting));
    }
    std::vector<Value> items;
    skip_newlines();
    while (peek().kind != TokenKind::RBracket) {
      if (peek().kind == TokenKind::End) {
        return error(peek().offset, fmt::format("expected ']' to close the list opened at {}", position(open.offset)));
      }
      CORVANE_TRY_ASSIGN(auto item, parse_value(nesting + 1));
      items.push_back(std::move(item));
      skip_newlines();
      // Returns to the loop head, which reports the missing ']' together with the place where the
      // list was opened.
      if (peek().kind == TokenKind::End) continue;
      if (peek().kind == TokenKind::Comma) {
        // The loop condition comes next, so a trailing comma as in [1, 2,] is accepted.
        take();
        skip_newlines();
      } else if (peek().kind != TokenKind::RBracket) {
        return expected("',' or ']' in the list");
      }
    }
    take();  // ]
    return Value::list(std::move(items));
  }

  // include "file" | include p"file": the file's assignments join this text.
  Parsed include(const Token& target, std::size_t at, const std::string& prefix, int nesting) {
    const std::string written(target.text);
    auto fail_here = [&](std::string headline) -> Parsed {
      return error(at, "in this include statement", std::move(headline));
    };
    if (!context_.allow_includes) {
      return fail_here(fmt::format("Includes are disabled for this configuration text: cannot include '{}'.", written));
    }
    fs::path path(written);
    // Relative paths start from the directory of the including file, since nested contexts set
    // base_directory to that file's parent.
    if (path.is_relative()) path = context_.base_directory / path;
    if (context_.include_stack.size() >= static_cast<std::size_t>(kMaxIncludeDepth)) {
      return fail_here(
          fmt::format("Include depth limit of {} files exceeded by file: {}", kMaxIncludeDepth, path.string()));
    }
    const fs::path parent = path.parent_path();
    if (parent.empty()) return fail_here("Can not get parent directory of file.");
    auto content = read_file(path);
    if (!content) return fail_here(content.error().message);
    std::error_code ec;
    // Resolving links and '..' lets two spellings of the same file compare equal in the cycle
    // test.
    fs::path canonical = fs::weakly_canonical(path, ec);
    if (ec) return fail_here(fmt::format("Unexpected error for file: {}", path.string()));
    // Only files still being included are compared, so including one file twice in a row is
    // allowed.
    for (const fs::path& open : context_.include_stack) {
      if (open == canonical) return fail_here(fmt::format("Include cycle: file {} includes itself.", path.string()));
    }

    ParseContext nested;
    nested.base_directory = parent;
    nested.file_name = path.string();
    nested.allow_includes = true;
    nested.include_stack = context_.include_stack;
    nested.include_stack.push_back(std::move(canonical));
    // Keys of the included file join the surrounding block: 'b = 1' included inside block a
    // assigns a.b. Passing the nesting on keeps the depth limit in force across files.
    nested.prefix = prefix;
    nested.nesting = nesting;
    if (auto parsed = parse_text(*content, nested, out_); !parsed) {
      // Already a full report of the included file; say where it was included.
      include_error_ = Error{fmt::format("{}\n  (included from {})", parsed.error().message, position(at))};
    }
    // Success is returned even when include_error_ was set, since a SyntaxError would be rendered
    // a second time against this text. Each outer include adds its own 'included from' line.
    return {};
  }

  std::string_view text_;
  const std::vector<Token>& tokens_;
  const std::vector<TagComment>& tags_;
  const ParseContext& context_;
  Assignments& out_;
  std::size_t pos_ = 0;
  std::size_t next_tag_ = 0;
  std::optional<Error> include_error_;
};

}  // namespace

// A lexical error returns before anything from this text is assigned. A later error leaves the
// assignments made so far in out.
Status parse_text(std::string_view text, const ParseContext& context, Assignments& out) {
  auto lexed = lex(text);
  if (!lexed) {
    const SyntaxError& e = lexed.error();
    return fail_message(report_at(text, context.file_name, e.offset, e.headline, e.detail));
  }
  return Parser(text, *lexed, context, out).run();
}

}  // namespace corvane::core::config_detail
