// The keep-or-drop test every converted point passes before it enters a scan.
#pragma once

#include <vector>

#include <Eigen/Core>

#include "corvane_core/config/config.h"
#include "corvane_core/geometry/point.h"

namespace corvane::sync {

// Whether the candidate (x, y, z, normalised intensity in `i`, t) passes the finiteness check and the
// configured distance, intensity, box, horizontal field-of-view and polygon filters.
bool point_passes_filters(const core::Point& candidate, const core::PointFilterConfig& filter);

// Whether (x, y) lies in the sector from `start` to `end` (radians, clockwise from `forward` seen from above).
// A sector of a whole turn or more holds every direction.
bool fov_contains(float x, float y, const Eigen::Vector2f& forward, float end, float start);

// Nonzero winding number of the polygon around (x, y); an empty polygon holds nothing.
bool polygon_contains(const std::vector<Eigen::Vector2f>& vertices, float x, float y);

}  // namespace corvane::sync
