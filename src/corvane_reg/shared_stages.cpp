/*
 * Brackets stages with shared timers and asks a shared selector for single-core or multi-core
 * execution, locking the shared object's mutex for each access. A mode choice is meant to be
 * followed by a record of the measured cost per point, which feeds the selector. No lock spans a
 * whole stage.
 */
#include "corvane_reg/shared_stages.h"

#include <stdexcept>
#include <string>

#include "corvane_core/log.h"

namespace corvane::reg {

void timed_start(SharedTimers& shared, std::string_view name) {
  const std::lock_guard lock(shared.mutex);
  core::timer_start(shared.timers, name);
}

// Takes no lock itself; timed_stop calls it with the mutex held. A failed stop throws a
// logic_error naming the stage.
void timer_stop_checked(core::StageTimers& timers, std::string_view name) {
  if (auto status = core::timer_stop(timers, name); !status) {
    throw std::logic_error(std::string(name) + ": " + status.error().message);
  }
}

void timed_stop(SharedTimers& shared, std::string_view name) {
  const std::lock_guard lock(shared.mutex);
  timer_stop_checked(shared.timers, name);
}

std::string_view exec_stage_name(std::uint8_t stage) {
  switch (stage) {
    case core::stage_key::kDeskew:
      return "point deskew";
    case core::stage_key::kPlaneSearch:
      return "plane correspondence";
    case core::stage_key::kMapUpdate:
      return "map update";
    default:
      return "unknown stage";
  }
}

bool exec_mode_choose(SharedSelector& shared, std::uint8_t stage) {
  const std::lock_guard lock(shared.mutex);
  return core::mode_selector_use_multi_core(shared.selector, stage);
}

void exec_mode_record(SharedSelector& shared, std::uint8_t stage, bool multi_core, double ns_per_point) {
  // Declared outside the block so that the logging below runs after the mutex is released.
  core::ModeRecordResult result;
  {
    const std::lock_guard lock(shared.mutex);
    result = core::mode_selector_record(shared.selector, stage,
                                        multi_core ? core::ExecutionMode::MultiCore : core::ExecutionMode::SingleCore,
                                        ns_per_point);
  }
  core::log_mode_decision("corvane_reg::registration", exec_stage_name(stage), result);
}

}  // namespace corvane::reg
