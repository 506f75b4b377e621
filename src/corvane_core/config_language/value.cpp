// Values of the configuration language.
#include <fmt/format.h>

#include "corvane_core/config_language/config_language.h"

namespace corvane::core {

// Builds, reads, prints and compares configuration values. A value is a kind plus the field that
// belongs to it: the factories set both, and the accessors return that field only if the kind
// matches. Several kinds share a field, so the kind must be checked before a field is read. Ranges
// and lists contain further values, which makes printing and comparison recursive.
std::string_view value_kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::Integer:
      return "integer";
    case ValueKind::Float:
      return "float";
    case ValueKind::Length:
      return "length";
    case ValueKind::Duration:
      return "duration";
    case ValueKind::Boolean:
      return "boolean";
    case ValueKind::String:
      return "string";
    case ValueKind::Path:
      return "path";
    case ValueKind::Range:
      return "range";
    case ValueKind::List:
      return "list";
  }
  // Reached only for a number outside the enumerators. Leaving out a default case lets compilers
  // warn when a new kind is not handled.
  return "unknown";
}

Value Value::integer(std::int64_t v) {
  Value value;
  value.kind_ = ValueKind::Integer;
  value.integer_ = v;
  return value;
}

Value Value::floating(double v) {
  Value value;
  value.kind_ = ValueKind::Float;
  value.number_ = v;
  return value;
}

Value Value::length(double metres) {
  // Uses the same number field as a float, already converted to metres; only the kind tells them
  // apart.
  Value value = floating(metres);
  value.kind_ = ValueKind::Length;
  return value;
}

Value Value::duration(double seconds) {
  Value value = floating(seconds);
  value.kind_ = ValueKind::Duration;
  return value;
}

Value Value::boolean(bool v) {
  Value value;
  value.kind_ = ValueKind::Boolean;
  value.boolean_ = v;
  return value;
}

Value Value::string(std::string text) {
  Value value;
  value.kind_ = ValueKind::String;
  value.text_ = std::move(text);
  return value;
}

Value Value::path(std::string written) {
  Value value;
  value.kind_ = ValueKind::Path;
  value.text_ = std::move(written);
  return value;
}

Value Value::range(std::optional<Value> lower, std::optional<Value> upper) {
  Value value;
  value.kind_ = ValueKind::Range;
  // A missing bound stays a null pointer and means the range is open on that side. Bounds are held
  // through pointers to const values, so copies of a range can share them.
  if (lower) value.range_.lower = std::make_shared<const Value>(std::move(*lower));
  if (upper) value.range_.upper = std::make_shared<const Value>(std::move(*upper));
  return value;
}

Value Value::list(std::vector<Value> items) {
  Value value;
  value.kind_ = ValueKind::List;
  value.items_ = std::move(items);
  return value;
}

std::optional<std::int64_t> Value::as_integer() const {
  if (kind_ != ValueKind::Integer) return std::nullopt;
  return integer_;
}

std::optional<double> Value::as_float() const {
  // There is no conversion between kinds: an integer 3 or a length gives nullopt here, so callers
  // that accept several kinds must ask for each.
  if (kind_ != ValueKind::Float) return std::nullopt;
  return number_;
}

std::optional<double> Value::as_length() const {
  if (kind_ != ValueKind::Length) return std::nullopt;
  return number_;
}

std::optional<double> Value::as_duration() const {
  if (kind_ != ValueKind::Duration) return std::nullopt;
  return number_;
}

std::optional<bool> Value::as_boolean() const {
  if (kind_ != ValueKind::Boolean) return std::nullopt;
  return boolean_;
}

// These accessors return pointers into this value, or null for another kind. They stay valid only
// while the value exists and is not assigned to. Strings and paths share text_, yet each answers
// only to its own accessor.
const std::string* Value::as_string() const { return kind_ == ValueKind::String ? &text_ : nullptr; }
const std::string* Value::as_path() const { return kind_ == ValueKind::Path ? &text_ : nullptr; }
const Range* Value::as_range() const { return kind_ == ValueKind::Range ? &range_ : nullptr; }
const std::vector<Value>* Value::as_list() const { return kind_ == ValueKind::List ? &items_ : nullptr; }

namespace {

// Shortest text that reads back to the same double, always with a decimal point.
std::string float_text(double v) {
  std::string text = fmt::format("{}", v);
  // Whole numbers get '.0' so that they don't read as integers: 3 becomes 3.0. The letters leave
  // exponents, inf and nan as they are, so 1e-24 stays unchanged.
  if (text.find_first_of(".einf") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string Value::to_string() const {
  switch (kind_) {
    case ValueKind::Integer:
      return fmt::format("{}", integer_);
    case ValueKind::Float:
      return float_text(number_);
    case ValueKind::Length:
      // Prints in the base unit whatever unit was written: a length of 5000 metres gives 5000.0m.
      return float_text(number_) + "m";
    case ValueKind::Duration:
      return float_text(number_) + "s";
    case ValueKind::Boolean:
      return boolean_ ? "true" : "false";
    case ValueKind::String:
      return "\"" + text_ + "\"";
    case ValueKind::Path:
      return "p\"" + text_ + "\"";
    case ValueKind::Range: {
      std::string text;
      // An open side prints nothing, so an integer range with only the lower bound 1 gives '1..'
      // and one without bounds gives '..'.
      if (range_.lower) text += range_.lower->to_string();
      text += "..";
      if (range_.upper) text += range_.upper->to_string();
      return text;
    }
    case ValueKind::List: {
      std::string text = "[";
      for (std::size_t i = 0; i < items_.size(); ++i) {
        if (i > 0) text += ", ";
        text += items_[i].to_string();
      }
      return text + "]";
    }
  }
  return {};
}

namespace {
bool same_bound(const std::shared_ptr<const Value>& a, const std::shared_ptr<const Value>& b) {
  // Two missing bounds are equal, and a missing one never equals a present one. Past this line
  // both pointers can be dereferenced.
  if (!a || !b) return !a && !b;
  return *a == *b;
}
}  // namespace

bool operator==(const Value& a, const Value& b) {
  // Values of different kinds are never equal, so the integer 1 differs from the float 1.0.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case ValueKind::Integer:
      return a.integer_ == b.integer_;
    case ValueKind::Float:
    case ValueKind::Length:
    case ValueKind::Duration:
      // Exact comparison without tolerance; a NaN is not equal even to itself.
      return a.number_ == b.number_;
    case ValueKind::Boolean:
      return a.boolean_ == b.boolean_;
    case ValueKind::String:
    case ValueKind::Path:
      return a.text_ == b.text_;
    case ValueKind::Range:
      return same_bound(a.range_.lower, b.range_.lower) && same_bound(a.range_.upper, b.range_.upper);
    case ValueKind::List:
      // Lists are equal if they have the same length and equal items in the same order.
      return a.items_ == b.items_;
  }
  return false;
}

}  // namespace corvane::core
