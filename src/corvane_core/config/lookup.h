// Lookup of one configuration key: user configuration first, embedded default
// second, then the value converted to the key's kind with the reader's messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <Eigen/Core>

#include "corvane_core/config_language/config_language.h"
#include "corvane_core/result.h"

namespace corvane::core {

// One block of both configurations; keys are looked up by their name within it.
struct ScopePair {
  ConfigView user;
  ConfigView defaults;
};

ScopePair scope_pair(const CompiledConfig& defaults, const CompiledConfig& user, std::string_view block_path);

// Both compiled configurations of one build.
struct ConfigSources {
  const CompiledConfig& defaults;
  const CompiledConfig& user;

  ScopePair scope(std::string_view block_path) const { return scope_pair(defaults, user, block_path); }
};

// Type names used in the wrong-kind and conversion messages.
namespace type_name {
inline constexpr std::string_view kLength = "length";
inline constexpr std::string_view kDuration = "duration";
inline constexpr std::string_view kFloat = "float";
inline constexpr std::string_view kNumber = "number";
inline constexpr std::string_view kCount = "count";
inline constexpr std::string_view kCount32 = "32-bit count";
inline constexpr std::string_view kInteger32 = "32-bit integer";
inline constexpr std::string_view kPort = "port";
inline constexpr std::string_view kBool = "bool";
inline constexpr std::string_view kText = "text";
inline constexpr std::string_view kTextOrPath = "text or path";
inline constexpr std::string_view kOptionalText = "optional text";
inline constexpr std::string_view kLengthRange = "range of lengths";
inline constexpr std::string_view kFloatRange = "range of floats";
inline constexpr std::string_view kLengthVector3 = "vector of three lengths";
inline constexpr std::string_view kMatrix3 = "3x3 matrix of floats";
inline constexpr std::string_view kFloatList = "list of floats";
inline constexpr std::string_view kPolygon = "list of [x, y] lengths";
}  // namespace type_name

tl::unexpected<Error> missing_key(std::string_view name);
tl::unexpected<Error> pattern_mismatch(std::string_view name, std::string_view type);
tl::unexpected<Error> conversion_failure(std::string_view name, std::string_view type, std::string_view why);

// The value of the key, or nothing when neither configuration defines it. Marks the
// key used in the user configuration, and in the default one when it is consulted.
Result<std::optional<Value>> lookup(const ScopePair& scope, std::string_view name);

// As lookup, but a key defined in neither fails.
Result<Value> require(const ScopePair& scope, std::string_view name);

// Marks the key used in both configurations without reading it.
void mark_used(const ScopePair& scope, std::string_view name);

// Rounds to a 32-bit float; magnitudes beyond its range become infinite.
float narrow_to_float(double value);

// Typed reads of a required key into its field.
Status read_length(const ScopePair& scope, std::string_view name, double& out);
Status read_duration(const ScopePair& scope, std::string_view name, double& out);
Status read_float(const ScopePair& scope, std::string_view name, double& out);
Status read_float(const ScopePair& scope, std::string_view name, float& out);
Status read_number(const ScopePair& scope, std::string_view name, double& out);
Status read_count(const ScopePair& scope, std::string_view name, std::uint64_t& out);
Status read_bool(const ScopePair& scope, std::string_view name, bool& out);
Status read_text(const ScopePair& scope, std::string_view name, std::string& out);
Status read_text_or_path(const ScopePair& scope, std::string_view name, std::string& out);
// A text or a path; the empty text stores nothing.
Status read_optional_text(const ScopePair& scope, std::string_view name, std::optional<std::string>& out);
// A text only (no path); the empty text stores nothing.
Status read_optional_plain_text(const ScopePair& scope, std::string_view name, std::optional<std::string>& out);
// An integer of any value; anything else fails naming `type`.
Result<std::int64_t> read_integer(const ScopePair& scope, std::string_view name, std::string_view type);
// An integer within [min, max]; outside it fails with the conversion message.
Status read_bounded_integer(const ScopePair& scope, std::string_view name, std::string_view type, std::int64_t min,
                            std::int64_t max, std::int64_t& out);
// A float that may be defined in neither configuration.
Status read_optional_float(const ScopePair& scope, std::string_view name, std::optional<double>& out);

// The word of an enumeration key as written (a text, or also a path when allowed);
// anything else fails naming `type`.
enum class WordForm { TextOnly, TextOrPath };
Result<std::string> read_word(const ScopePair& scope, std::string_view name, std::string_view type, WordForm form);

// A vector of at least three lengths (further items ignored), in metres.
struct Vector3Messages {
  std::string_view too_short;
  std::string_view not_lengths;
};
inline constexpr Vector3Messages kTranslationMessages{"Expected three vector components.",
                                                      "All components must be length values."};
Result<Eigen::Vector3d> length_vector3(const Value& value, std::string_view name, const Vector3Messages& messages);
Status read_length_vector3(const ScopePair& scope, std::string_view name, Eigen::Vector3d& out,
                           const Vector3Messages& messages = kTranslationMessages);

// Three rows of three floats, stored as written.
Status read_matrix3(const ScopePair& scope, std::string_view name, Eigen::Matrix3d& out);

}  // namespace corvane::core
