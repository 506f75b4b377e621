/*
 * Lets the selector choose single-core or multi-core for one insertion and feeds the measured cost
 * back under the mode that ran; a map that reports no cost records nothing and yields a default
 * result.
 */
#include "corvane_localmap/map_update.h"

namespace corvane::localmap {

core::ModeRecordResult insert_scan(LocalMap& map, core::ExecutionModeSelector& selector,
                                   std::span<const core::Point> points, const core::Pose& pose, std::uint64_t scan) {
  const bool multi_core = core::mode_selector_use_multi_core(selector, core::stage_key::kMapUpdate);
  const auto cost = map.add(points, pose, scan, multi_core);
  if (!cost) return {};
  return core::mode_selector_record(selector, core::stage_key::kMapUpdate,
                                    multi_core ? core::ExecutionMode::MultiCore : core::ExecutionMode::SingleCore,
                                    *cost);
}

}  // namespace corvane::localmap
