// Parser and evaluator of the configuration language (internal to the reader).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvane_core/config_language/config_language.h"
#include "corvane_core/result.h"

namespace corvane::core::config_detail {

inline constexpr int kMaxNesting = 64;       // blocks and lists, across includes
inline constexpr int kMaxIncludeDepth = 16;  // files included within files
// Values that bare-word references may copy in one configuration, so that a short
// text cannot multiply a list beyond any memory.
inline constexpr std::size_t kMaxCopiedValues = std::size_t{1} << 20;

// Assignments of one compiled configuration, in order of first assignment.
struct Assignments {
  std::vector<std::pair<std::string, Value>> entries;
  std::unordered_map<std::string, std::size_t> index;
  std::vector<Tag> tags;
  std::size_t copied_values = 0;  // by bare-word references, at most kMaxCopiedValues

  const Value* find(const std::string& key) const {
    auto it = index.find(key);
    return it == index.end() ? nullptr : &entries[it->second].second;
  }
  void assign(std::string key, Value value);
};

struct ParseContext {
  std::filesystem::path base_directory;
  std::string file_name;
  bool allow_includes = true;
  // Canonical paths of the files being included, outermost first.
  std::vector<std::filesystem::path> include_stack;
  // Key prefix of the block an include statement appears in ("" or "a.b.").
  std::string prefix;
  // Block and list nesting already open around the include statement.
  int nesting = 0;
};

// Parses a text and adds its assignments. Errors carry a full report.
Status parse_text(std::string_view text, const ParseContext& context, Assignments& out);

}  // namespace corvane::core::config_detail
