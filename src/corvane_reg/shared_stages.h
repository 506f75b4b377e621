#pragma once

// The scan's stage timers and the execution-mode selector as registration shares them:
// each behind a mutex, the timers only for the duration of one registration.

#include <cstdint>
#include <mutex>
#include <string_view>

#include "corvane_core/execution_mode.h"
#include "corvane_core/stage_timers.h"

namespace corvane::reg {

struct SharedTimers {
  explicit SharedTimers(core::StageTimers& t) : timers(t) {}
  std::mutex mutex;
  core::StageTimers& timers;
};

void timed_start(SharedTimers& shared, std::string_view name);
// A stop without a matching start is a broken invariant (logic_error).
void timed_stop(SharedTimers& shared, std::string_view name);
// The same on timers whose mutex the caller holds.
void timer_stop_checked(core::StageTimers& timers, std::string_view name);

struct SharedSelector {
  std::mutex mutex;
  core::ExecutionModeSelector selector;
};

// Display name of the stages chosen by registration: "point deskew", "plane correspondence", "map update".
std::string_view exec_stage_name(std::uint8_t stage);

// Whether the stage uses its multi-core implementation now.
bool exec_mode_choose(SharedSelector& shared, std::uint8_t stage);

// Records one run's cost per point (ns) and logs a decision it brings.
void exec_mode_record(SharedSelector& shared, std::uint8_t stage, bool multi_core, double ns_per_point);

}  // namespace corvane::reg
