// Reader of the configuration language: compile a text into keyed values,
// narrow to a block, look keys up (marking them used) and, on release, warn
// about assigned keys that nothing looked up.
//
//   auto compiled = CompiledConfig::compile(text, base_dir, {.file_name = "user.conf"});
//   if (!compiled) return wrap(compiled.error(), "Failed to compile: {}");
//   ConfigView map = compiled->narrow("registration.map");
//   auto resolution = map.get("resolution");   // Result<std::optional<Value>>
//
// The written form of the language is described in docs/configuration.md.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_core/result.h"

namespace corvane::core {

enum class ValueKind : std::uint8_t {
  Integer,   // signed 64-bit
  Float,     // 64-bit, written with a decimal point
  Length,    // metres
  Duration,  // seconds
  Boolean,
  String,  // a quoted text or a bare word that names no key
  Path,    // a path literal, holding its written text
  Range,
  List,
};

// "integer", "float", "length", "duration", "boolean", "string", "path", "range", "list".
std::string_view value_kind_name(ValueKind kind);

class Value;

// Bounds of a range; an absent bound is open. `..` has both open.
struct Range {
  std::shared_ptr<const Value> lower;
  std::shared_ptr<const Value> upper;

  bool full() const { return !lower && !upper; }
};

class Value {
 public:
  static Value integer(std::int64_t v);
  static Value floating(double v);
  static Value length(double metres);
  static Value duration(double seconds);
  static Value boolean(bool v);
  static Value string(std::string text);
  static Value path(std::string written);
  static Value range(std::optional<Value> lower, std::optional<Value> upper);
  static Value list(std::vector<Value> items);

  ValueKind kind() const { return kind_; }
  bool is(ValueKind kind) const { return kind_ == kind; }

  // Each accessor answers only for its own kind (no conversions between kinds:
  // as_float() of an integer is empty).
  std::optional<std::int64_t> as_integer() const;
  std::optional<double> as_float() const;
  std::optional<double> as_length() const;    // metres
  std::optional<double> as_duration() const;  // seconds
  std::optional<bool> as_boolean() const;
  const std::string* as_string() const;  // String only
  const std::string* as_path() const;    // Path only: its written text
  const Range* as_range() const;
  const std::vector<Value>* as_list() const;

  // Written back in the language's own notation (for messages and tests).
  std::string to_string() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  Value() = default;

  ValueKind kind_ = ValueKind::Integer;
  std::int64_t integer_ = 0;
  double number_ = 0.0;  // float, length, duration
  bool boolean_ = false;
  std::string text_;  // string, path
  Range range_;
  std::vector<Value> items_;
};

struct CompileOptions {
  // Warn on release about keys that were assigned but never looked up.
  bool warn_unused = true;
  // Include statements are refused when false (for text fetched from a URL).
  bool allow_includes = true;
  // Name of the text in error reports.
  std::string file_name = "<configuration>";
};

// A `# @tag` comment and the key or block (full dotted path) of the statement
// that follows it; empty when none follows.
struct Tag {
  std::string name;
  std::string key;
};

class CompiledConfig;

// A configuration seen from inside a block: keys are relative to the block.
// Shares the used-key marks of its configuration, never warns itself, and must
// not outlive the configuration.
class ConfigView {
 public:
  // Further narrowing: narrow("map") of the "registration" view.
  ConfigView narrow(std::string_view block_path) const;

  // The value of the key (relative dotted name), or nothing when the text does
  // not assign it. Marks the key used in either case. Fails on a malformed name.
  Result<std::optional<Value>> get(std::string_view key) const;

  // Marks the key used without reading it.
  void mark_used(std::string_view key) const;

  // The block path of this view ("" for the whole configuration).
  const std::string& block_path() const { return prefix_; }

 private:
  friend class CompiledConfig;
  struct State;
  ConfigView(State* state, std::string prefix) : state_(state), prefix_(std::move(prefix)) {}

  std::string full_key(std::string_view key) const;

  State* state_;
  std::string prefix_;
};

class CompiledConfig {
 public:
  // Compiles a text. Relative include paths are resolved against the base
  // directory; an included file uses its own directory. Fails with a report
  // naming the file, line and column.
  static Result<CompiledConfig> compile(std::string_view text, std::filesystem::path base_directory,
                                        CompileOptions options = {});

  CompiledConfig(CompiledConfig&& other) noexcept;
  CompiledConfig& operator=(CompiledConfig&& other) noexcept;
  CompiledConfig(const CompiledConfig&) = delete;
  CompiledConfig& operator=(const CompiledConfig&) = delete;
  // With the warning on: one Warn record "Variable '{}' was never used."
  // (target corvane_core::config) per assigned key that was never looked up.
  ~CompiledConfig();

  ConfigView view() const;
  ConfigView narrow(std::string_view block_path) const;
  Result<std::optional<Value>> get(std::string_view key) const { return view().get(key); }
  void mark_used(std::string_view key) const { view().mark_used(key); }

  void set_warn_unused(bool on);
  bool warn_unused() const;

  const std::filesystem::path& base_directory() const;
  const std::vector<Tag>& tags() const;
  // Assigned keys (full dotted paths) in order of their first assignment.
  std::vector<std::string> keys() const;
  // Assigned keys not looked up or marked so far, in the same order.
  std::vector<std::string> unused_keys() const;

 private:
  explicit CompiledConfig(std::unique_ptr<ConfigView::State> state);
  std::unique_ptr<ConfigView::State> state_;
};

// Log target of the unused-key records.
inline constexpr const char* kConfigLogTarget = "corvane_core::config";

}  // namespace corvane::core
