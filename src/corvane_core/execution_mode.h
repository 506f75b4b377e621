// Per-stage choice between the single-core and the multi-core implementation.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>

namespace corvane::core {

// parallelism.execution_mode
enum class ExecutionPolicy : std::uint8_t { Auto = 0, SingleCore = 1, MultiCore = 2 };

enum class ExecutionMode : std::uint8_t { SingleCore = 0, MultiCore = 1 };

// Stage keys of the selectors.
namespace stage_key {
inline constexpr std::uint8_t kPreprocessing = 0;
inline constexpr std::uint8_t kDeskew = 1;
inline constexpr std::uint8_t kPlaneSearch = 2;
inline constexpr std::uint8_t kMapUpdate = 3;
}  // namespace stage_key

struct ModeStatistics {
  std::uint64_t count = 0;
  double mean = 0.0;
  double m2 = 0.0;  // sum of squared deviations (Welford)
};

struct StageEntry {
  std::uint8_t key = 0;
  bool decided = false;
  ExecutionMode choice = ExecutionMode::SingleCore;  // meaningful once decided
  ModeStatistics single_core;
  ModeStatistics multi_core;
};

enum class ModeOutcome : std::uint8_t { DecidedSingleCore = 0, DecidedMultiCore = 1, NoDecision = 2 };

struct ModeRecordResult {
  ModeOutcome outcome = ModeOutcome::NoDecision;
  double ratio = 0.0;  // slower mean / faster mean, set with a decision
};

// Not synchronised: each owner guards its selector.
struct ExecutionModeSelector {
  std::unordered_map<std::uint8_t, StageEntry> entries;
  double threshold = 2.0;  // standard errors the means must differ by
  std::uint64_t samples_per_mode = 20;
  ExecutionPolicy policy = ExecutionPolicy::Auto;
};

ExecutionModeSelector mode_selector_new(std::uint64_t samples_per_mode, ExecutionPolicy policy, double threshold);

// Whether the stage's next run uses the multi-core implementation; undecided stages alternate,
// starting single-core.
bool mode_selector_use_multi_core(ExecutionModeSelector& selector, std::uint8_t stage);

// Records the cost of one run in the given mode. Non-finite and negative costs are ignored.
ModeRecordResult mode_selector_record(ExecutionModeSelector& selector, std::uint8_t stage, ExecutionMode mode,
                                      double cost);

// Logs a decision the record reported, at Info under the stage's target:
// "<stage>: using single-core|MultiCore (<ratio, two decimals>x faster)". Nothing without a decision.
void log_mode_decision(std::string_view target, std::string_view stage_name, const ModeRecordResult& result);

}  // namespace corvane::core
