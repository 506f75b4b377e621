/*
 * Times two implementations of a stage against each other and settles on the faster one once the
 * difference stands out from the noise. Under Auto, use_multi_core names the mode for the next run
 * and record feeds that run's cost back; the two meet in the stage's entry, whose sample counts
 * drive the alternation. A decided entry ignores further costs.
 */
#include "corvane_core/execution_mode.h"

#include <algorithm>
#include <cmath>

#include "corvane_core/log.h"

namespace corvane::core {
namespace {

// Updates mean and m2 without keeping samples. The second factor must use the new mean: costs 2
// and 4 give delta 2, mean 3 and m2 = 2 * (4 - 3) = 2, a variance of 2.
void welford_add(ModeStatistics& s, double cost) {
  s.count += 1;
  const double delta = cost - s.mean;
  s.mean += delta / static_cast<double>(s.count);
  s.m2 += delta * (cost - s.mean);
}

double variance(const ModeStatistics& s) { return s.count >= 2 ? s.m2 / static_cast<double>(s.count - 1) : 0.0; }

}  // namespace

std::string_view stage_label(StageKey stage) {
  switch (stage) {
    case StageKey::Preprocessing:
      return "preprocessing";
    case StageKey::Deskew:
      return "point deskew";
    case StageKey::PlaneCorrespondence:
      return "plane correspondence";
    case StageKey::MapUpdate:
      return "map update";
  }
  return "unknown stage";
}

StageEntry& ExecutionModeSelector::entry_for(StageKey stage) {
  // References into an unordered_map survive rehashing, so a returned entry stays valid when other
  // stages are added.
  auto [it, inserted] = entries_.try_emplace(stage);
  if (inserted) it->second.key = stage;
  return it->second;
}

const StageEntry* ExecutionModeSelector::entry(StageKey stage) const {
  const auto it = entries_.find(stage);
  return it == entries_.end() ? nullptr : &it->second;
}

bool ExecutionModeSelector::use_multi_core(StageKey stage) {
  switch (policy_) {
    case ExecutionPolicy::SingleCore:
      return false;
    case ExecutionPolicy::MultiCore:
      return true;
    case ExecutionPolicy::Auto:
      break;
  }
  const StageEntry& e = entry_for(stage);
  if (e.decided) return e.choice == ExecutionMode::MultiCore;
  // Equal counts give single-core, one extra single-core sample gives multi-core. The counts move
  // only in record, so a run whose cost is not recorded is repeated in the same mode.
  return e.multi_core.count < e.single_core.count;
}

ModeRecordResult ExecutionModeSelector::record(StageKey stage, ExecutionMode mode, double cost) {
  if (policy_ != ExecutionPolicy::Auto || !std::isfinite(cost) || cost < 0.0) return {};
  StageEntry& e = entry_for(stage);
  if (e.decided) return {};
  welford_add(mode == ExecutionMode::MultiCore ? e.multi_core : e.single_core, cost);

  const ModeStatistics& s = e.single_core;
  const ModeStatistics& m = e.multi_core;
  // Both modes need at least one sample, whatever the configured count.
  const std::uint64_t needed = std::max<std::uint64_t>(samples_per_mode_, 1);
  if (s.count < needed || m.count < needed) return {};
  // Standard error of the difference of the means. Variances of 4 with 20 samples each give
  // sqrt(0.2 + 0.2) = 0.63, so a threshold of 2 asks for means more than 1.26 apart.
  const double se = std::sqrt(variance(s) / static_cast<double>(s.count) + variance(m) / static_cast<double>(m.count));
  // Equal means stay undecided even at zero variance, so sampling goes on.
  if (std::abs(s.mean - m.mean) <= threshold_ * se) return {};

  e.decided = true;
  e.choice = s.mean >= m.mean ? ExecutionMode::MultiCore : ExecutionMode::SingleCore;
  const double ratio = std::max(s.mean, m.mean) / std::min(s.mean, m.mean);
  return {e.choice == ExecutionMode::MultiCore ? ModeOutcome::DecidedMultiCore : ModeOutcome::DecidedSingleCore, ratio};
}

void log_mode_decision(std::string_view target, StageKey stage, const ModeRecordResult& result) {
  if (result.outcome == ModeOutcome::NoDecision) return;
  const char* mode = result.outcome == ModeOutcome::DecidedMultiCore ? "MultiCore" : "single-core";
  // Two decimals: fmt's bare precision would count significant digits.
  CORVANE_LOG_INFO(target, "{}: using {} ({:.2f}x faster)", stage_label(stage), mode, result.ratio);
}

}  // namespace corvane::core
