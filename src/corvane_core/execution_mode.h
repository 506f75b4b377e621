// Per-stage choice between the single-core and the multi-core implementation.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace corvane::core {

// parallelism.execution_mode
enum class ExecutionPolicy : std::uint8_t { Auto = 0, SingleCore = 1, MultiCore = 2 };

enum class ExecutionMode : std::uint8_t { SingleCore = 0, MultiCore = 1 };

inline ExecutionMode mode_of(bool multi_core) {
  return multi_core ? ExecutionMode::MultiCore : ExecutionMode::SingleCore;
}

// The stages that exist in both implementations.
enum class StageKey : std::uint8_t { Preprocessing = 0, Deskew = 1, PlaneCorrespondence = 2, MapUpdate = 3 };

// "preprocessing", "point deskew", "plane correspondence", "map update".
std::string_view stage_label(StageKey stage);

struct ModeStatistics {
  std::uint64_t count = 0;
  double mean = 0.0;
  double m2 = 0.0;  // sum of squared deviations (Welford)
};

struct StageEntry {
  StageKey key = StageKey::Preprocessing;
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

// With a fixed policy the answer is fixed and nothing is recorded. With Auto, an undecided stage
// alternates the modes (single-core first); once both modes have `samples_per_mode` costs and
// their means differ by more than `threshold` standard errors, the faster mode is fixed for good.
// Not synchronised: each owner guards its selector.
class ExecutionModeSelector {
 public:
  ExecutionModeSelector() = default;
  ExecutionModeSelector(std::uint64_t samples_per_mode, ExecutionPolicy policy, double threshold)
      : threshold_(threshold), samples_per_mode_(samples_per_mode), policy_(policy) {}

  // Whether the stage's next run uses the multi-core implementation.
  bool use_multi_core(StageKey stage);
  // Records the cost of one run in the given mode. Non-finite and negative costs are ignored.
  ModeRecordResult record(StageKey stage, ExecutionMode mode, double cost);

  // The stage's entry, or null before its first use under Auto.
  const StageEntry* entry(StageKey stage) const;

 private:
  StageEntry& entry_for(StageKey stage);

  std::unordered_map<StageKey, StageEntry> entries_;
  double threshold_ = 2.0;  // standard errors the means must differ by
  std::uint64_t samples_per_mode_ = 20;
  ExecutionPolicy policy_ = ExecutionPolicy::Auto;
};

// Logs a decision the record reported, at Info under `target`:
// "<stage label>: using single-core|MultiCore (<ratio, two decimals>x faster)". Nothing without a decision.
void log_mode_decision(std::string_view target, StageKey stage, const ModeRecordResult& result);

// The figure one run of a stage hands to the selector.
class StageCost {
 public:
  // The run's wall time in nanoseconds divided by the number of points (1 for none).
  static StageCost per_point(std::uint64_t points) {
    return StageCost(static_cast<double>(points <= 1 ? 1 : points), std::nullopt);
  }
  // A figure the stage measured itself; nothing is recorded without one.
  static StageCost measured(std::optional<double> cost) { return StageCost(0.0, cost); }
  static StageCost none() { return StageCost(0.0, std::nullopt); }

  std::optional<double> figure(double elapsed_ns) const {
    if (divisor_ > 0.0) return elapsed_ns / divisor_;
    return measured_;
  }

 private:
  StageCost(double divisor, std::optional<double> measured) : divisor_(divisor), measured_(measured) {}
  double divisor_;  // > 0 for a per-point figure
  std::optional<double> measured_;
};

// Wall time of `work()` in nanoseconds, on the monotonic clock.
template <class Work>
double elapsed_ns(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  std::forward<Work>(work)();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

// One run of a stage: the selector picks the mode, `run(multi_core)` does the work and returns
// its StageCost, the cost is recorded with the mode and a decision it brings is logged once, at
// Info under `target`. `Selector` is an ExecutionModeSelector its owner holds alone, or a
// wrapper with the same two members that guards one (its lock is not held while the stage runs).
template <class Selector, class Run>
ModeRecordResult run_stage(Selector& selector, StageKey stage, std::string_view target, Run&& run) {
  const bool multi_core = selector.use_multi_core(stage);
  StageCost cost = StageCost::none();
  const double elapsed = elapsed_ns([&] { cost = std::forward<Run>(run)(multi_core); });
  const std::optional<double> figure = cost.figure(elapsed);
  if (!figure) return {};
  const ModeRecordResult result = selector.record(stage, mode_of(multi_core), *figure);
  log_mode_decision(target, stage, result);
  return result;
}

}  // namespace corvane::core
