// parallelism: the worker pool and the execution-mode choice.
#include <cmath>

#include "corvane_core/config/reader.h"
#include "corvane_core/config/sections.h"

namespace corvane::core {
namespace {

// Exactly "all", ignoring the case of ASCII letters.
bool is_all_keyword(const std::string& text) { return text.size() == 3 && lower_word(text) == "all"; }

// An integer (0 for every core) or the word all; a negative count is refused.
Status read_num_threads(const ScopePair& scope, std::uint64_t& out) {
  // The raw value is fetched instead of using read_count because the key takes two kinds of value,
  // a word or an integer.
  CORVANE_TRY_ASSIGN(auto value, require(scope, "num_threads"));
  // A text other than the keyword falls through to the integer test, whose message names both
  // accepted forms.
  if (const std::string* text = value.as_string(); text && is_all_keyword(*text)) {
    out = 0;
    return {};
  }
  const std::optional<std::int64_t> count = value.as_integer();
  if (!count) return fail("parallelism.num_threads must be an integer or 'all'");
  // Must come before the cast: -1 would otherwise turn into 18446744073709551615 threads.
  if (*count < 0) return fail("parallelism.num_threads must not be negative; 0 or 'all' uses every core");
  out = static_cast<std::uint64_t>(*count);
  return {};
}

}  // namespace

Status read_parallelism(const ConfigSources& sources, Config& config) {
  // The section is split over two places: the thread count and cpu_only go to config.parallelism,
  // the execution mode and its decision settings to config.intake.parallelism.
  auto& policy = config.intake.parallelism;
  const ScopePair scope = sources.scope("parallelism");
  CORVANE_TRY(read_num_threads(scope, config.parallelism.num_threads));
  CORVANE_TRY(read_bool(scope, "cpu_only", config.parallelism.cpu_only));
  CORVANE_TRY(read_enum(scope, "execution_mode", "ExecutionPolicy", WordForm::TextOrPath, policy.execution_mode,
                        parse_execution_mode));
  CORVANE_TRY(read_float(scope, "decision_threshold_stddevs", policy.decision_threshold_stddevs));
  // Zero is a valid threshold. NaN is caught by isfinite, since it would pass the comparison.
  if (!std::isfinite(policy.decision_threshold_stddevs) || policy.decision_threshold_stddevs < 0.0) {
    return fail("parallelism.decision_threshold_stddevs must be finite and non-negative");
  }
  CORVANE_TRY(read_count(scope, "decision_samples_per_mode", policy.decision_samples_per_mode));
  // The count is unsigned, so zero is the one value left to refuse here.
  if (policy.decision_samples_per_mode == 0) {
    return fail("parallelism.decision_samples_per_mode must be greater than zero");
  }
  return {};
}

}  // namespace corvane::core
