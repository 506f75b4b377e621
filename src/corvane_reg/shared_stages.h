#pragma once

// The scan's stage timers and the execution-mode selector as registration shares them:
// each behind a mutex, the timers only for the duration of one registration.

#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "corvane_core/execution_mode.h"
#include "corvane_core/stage_timers.h"

namespace corvane::reg {

inline constexpr const char* kRegistrationTarget = "corvane_reg::registration";

struct SharedTimers {
  explicit SharedTimers(core::StageTimers& t) : timers(t) {}

  // Times a stage to the end of the caller's scope, the mutex held around the start and the stop.
  core::ScopedStageTimer time(std::string_view name) { return {timers, mutex, name}; }

  std::mutex mutex;
  core::StageTimers& timers;
};

// The registration's selector behind its own mutex, held for each choice and record only; runs
// of a stage go through core::run_stage.
class SharedSelector {
 public:
  SharedSelector() = default;
  explicit SharedSelector(core::ExecutionModeSelector selector) : selector_(std::move(selector)) {}

  bool use_multi_core(core::StageKey stage) {
    const std::lock_guard lock(mutex_);
    return selector_.use_multi_core(stage);
  }
  core::ModeRecordResult record(core::StageKey stage, core::ExecutionMode mode, double cost) {
    const std::lock_guard lock(mutex_);
    return selector_.record(stage, mode, cost);
  }
  // A copy of the stage's entry, if it has one.
  std::optional<core::StageEntry> entry(core::StageKey stage) const {
    const std::lock_guard lock(mutex_);
    const core::StageEntry* e = selector_.entry(stage);
    return e ? std::optional<core::StageEntry>(*e) : std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  core::ExecutionModeSelector selector_;
};

}  // namespace corvane::reg
