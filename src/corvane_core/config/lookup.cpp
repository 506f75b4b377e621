#include "corvane_core/config/lookup.h"

#include <cmath>
#include <limits>

namespace corvane::core {

ScopePair scope_pair(const CompiledConfig& defaults, const CompiledConfig& user, std::string_view block_path) {
  return ScopePair{user.narrow(block_path), defaults.narrow(block_path)};
}

tl::unexpected<Error> missing_key(std::string_view name) {
  return fail("Required variable '{}' not found in any configuration.", name);
}

tl::unexpected<Error> pattern_mismatch(std::string_view name, std::string_view type) {
  return fail("Pattern mismatch for '{}'. Expected pattern for type `{}`.", name, type);
}

tl::unexpected<Error> conversion_failure(std::string_view name, std::string_view type, std::string_view why) {
  return fail("Failed to convert '{}' to type `{}`: {}", name, type, why);
}

Result<std::optional<Value>> lookup(const ScopePair& scope, std::string_view name) {
  CORVANE_TRY_ASSIGN(auto user, scope.user.get(name));
  if (user) return user;
  return scope.defaults.get(name);
}

Result<Value> require(const ScopePair& scope, std::string_view name) {
  CORVANE_TRY_ASSIGN(auto found, lookup(scope, name));
  if (!found) return missing_key(name);
  return std::move(*found);
}

void mark_used(const ScopePair& scope, std::string_view name) {
  scope.user.mark_used(name);
  scope.defaults.mark_used(name);
}

float narrow_to_float(double value) {
  constexpr double max = std::numeric_limits<float>::max();
  if (value > max) return std::numeric_limits<float>::infinity();
  if (value < -max) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

namespace {

// Reads a required key and hands its value to `convert`, which returns the stored
// value or nothing for a value of the wrong kind.
template <class T, class Convert>
Status read_as(const ScopePair& scope, std::string_view name, std::string_view type, T& out, Convert convert) {
  CORVANE_TRY_ASSIGN(auto value, require(scope, name));
  std::optional<T> converted = convert(value);
  if (!converted) return pattern_mismatch(name, type);
  out = std::move(*converted);
  return {};
}

std::optional<std::string> text_of(const Value& value, WordForm form) {
  if (const std::string* text = value.as_string()) return *text;
  if (form == WordForm::TextOrPath) {
    if (const std::string* path = value.as_path()) return *path;
  }
  return std::nullopt;
}

}  // namespace

Status read_length(const ScopePair& scope, std::string_view name, double& out) {
  return read_as(scope, name, type_name::kLength, out, [](const Value& v) { return v.as_length(); });
}

Status read_duration(const ScopePair& scope, std::string_view name, double& out) {
  return read_as(scope, name, type_name::kDuration, out, [](const Value& v) { return v.as_duration(); });
}

Status read_float(const ScopePair& scope, std::string_view name, double& out) {
  return read_as(scope, name, type_name::kFloat, out, [](const Value& v) { return v.as_float(); });
}

Status read_float(const ScopePair& scope, std::string_view name, float& out) {
  return read_as(scope, name, type_name::kFloat, out, [](const Value& v) -> std::optional<float> {
    if (auto f = v.as_float()) return narrow_to_float(*f);
    return std::nullopt;
  });
}

Status read_number(const ScopePair& scope, std::string_view name, double& out) {
  return read_as(scope, name, type_name::kNumber, out, [](const Value& v) -> std::optional<double> {
    if (auto i = v.as_integer()) return static_cast<double>(*i);
    return v.as_float();
  });
}

Status read_count(const ScopePair& scope, std::string_view name, std::uint64_t& out) {
  CORVANE_TRY_ASSIGN(auto value, require(scope, name));
  std::optional<std::int64_t> integer = value.as_integer();
  if (!integer) return pattern_mismatch(name, type_name::kCount);
  if (*integer < 0) {
    return conversion_failure(name, type_name::kCount, fmt::format("{} is negative, a count starts at 0", *integer));
  }
  out = static_cast<std::uint64_t>(*integer);
  return {};
}

Status read_bool(const ScopePair& scope, std::string_view name, bool& out) {
  return read_as(scope, name, type_name::kBool, out, [](const Value& v) { return v.as_boolean(); });
}

Status read_text(const ScopePair& scope, std::string_view name, std::string& out) {
  return read_as(scope, name, type_name::kText, out, [](const Value& v) { return text_of(v, WordForm::TextOnly); });
}

Status read_text_or_path(const ScopePair& scope, std::string_view name, std::string& out) {
  return read_as(scope, name, type_name::kTextOrPath, out,
                 [](const Value& v) { return text_of(v, WordForm::TextOrPath); });
}

Status read_optional_text(const ScopePair& scope, std::string_view name, std::optional<std::string>& out) {
  std::string text;
  CORVANE_TRY(read_as(scope, name, type_name::kOptionalText, text,
                      [](const Value& v) { return text_of(v, WordForm::TextOrPath); }));
  out = text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
  return {};
}

Status read_optional_plain_text(const ScopePair& scope, std::string_view name, std::optional<std::string>& out) {
  std::string text;
  CORVANE_TRY(read_text(scope, name, text));
  out = text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
  return {};
}

Result<std::int64_t> read_integer(const ScopePair& scope, std::string_view name, std::string_view type) {
  CORVANE_TRY_ASSIGN(auto value, require(scope, name));
  std::optional<std::int64_t> integer = value.as_integer();
  if (!integer) return pattern_mismatch(name, type);
  return *integer;
}

Status read_bounded_integer(const ScopePair& scope, std::string_view name, std::string_view type, std::int64_t min,
                            std::int64_t max, std::int64_t& out) {
  CORVANE_TRY_ASSIGN(auto integer, read_integer(scope, name, type));
  if (integer < min || integer > max) {
    return conversion_failure(name, type, fmt::format("{} is outside {}..={}", integer, min, max));
  }
  out = integer;
  return {};
}

Status read_optional_float(const ScopePair& scope, std::string_view name, std::optional<double>& out) {
  CORVANE_TRY_ASSIGN(auto found, lookup(scope, name));
  if (!found) {
    out.reset();
    return {};
  }
  std::optional<double> value = found->as_float();
  if (!value) return pattern_mismatch(name, type_name::kFloat);
  out = *value;
  return {};
}

Result<std::string> read_word(const ScopePair& scope, std::string_view name, std::string_view type, WordForm form) {
  CORVANE_TRY_ASSIGN(auto value, require(scope, name));
  std::optional<std::string> text = text_of(value, form);
  if (!text) return pattern_mismatch(name, type);
  return std::move(*text);
}

Result<Eigen::Vector3d> length_vector3(const Value& value, std::string_view name, const Vector3Messages& messages) {
  const std::vector<Value>* items = value.as_list();
  if (!items) return pattern_mismatch(name, type_name::kLengthVector3);
  if (items->size() < 3) return fail_message(std::string(messages.too_short));
  Eigen::Vector3d out;
  for (int i = 0; i < 3; ++i) {
    std::optional<double> length = (*items)[static_cast<std::size_t>(i)].as_length();
    if (!length) return fail_message(std::string(messages.not_lengths));
    out[i] = *length;
  }
  return out;
}

Status read_length_vector3(const ScopePair& scope, std::string_view name, Eigen::Vector3d& out,
                           const Vector3Messages& messages) {
  CORVANE_TRY_ASSIGN(auto value, require(scope, name));
  CORVANE_TRY_ASSIGN(auto vector, length_vector3(value, name, messages));
  out = vector;
  return {};
}

Status read_matrix3(const ScopePair& scope, std::string_view name, Eigen::Matrix3d& out) {
  CORVANE_TRY_ASSIGN(auto value, require(scope, name));
  const std::vector<Value>* rows = value.as_list();
  if (!rows) return pattern_mismatch(name, type_name::kMatrix3);
  if (rows->size() != 3) return fail("Rotation matrix must have 3 rows.");
  Eigen::Matrix3d matrix;
  for (int i = 0; i < 3; ++i) {
    const std::vector<Value>* row = (*rows)[static_cast<std::size_t>(i)].as_list();
    if (!row) return fail("Expected a row to be an array.");
    if (row->size() != 3) return fail("Matrix row must have 3 columns.");
    for (int j = 0; j < 3; ++j) {
      std::optional<double> element = (*row)[static_cast<std::size_t>(j)].as_float();
      if (!element) return fail("Matrix element must be a float.");
      matrix(i, j) = *element;
    }
  }
  out = matrix;
  return {};
}

}  // namespace corvane::core
