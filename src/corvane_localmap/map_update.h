// The map-update stage: insertion on the path the execution-mode selector picks.
#pragma once

#include <cstdint>
#include <span>

#include "corvane_core/execution_mode.h"
#include "corvane_core/geometry/point.h"
#include "corvane_core/geometry/pose.h"
#include "corvane_localmap/local_map.h"

namespace corvane::localmap {

// Inserts a registered scan single-core or on the worker pool as the selector chooses for the
// map-update stage, and records the per-point cost when the map reports one. The caller guards
// the selector and logs a decision the result carries.
core::ModeRecordResult insert_scan(LocalMap& map, core::ExecutionModeSelector& selector,
                                   std::span<const core::Point> points, const core::Pose& pose, std::uint64_t scan);

}  // namespace corvane::localmap
