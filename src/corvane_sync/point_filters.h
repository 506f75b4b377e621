// The keep-or-drop test every converted point passes before it enters a scan.
#pragma once

#include <cmath>
#include <vector>

#include <Eigen/Core>

#include "corvane_core/config/config.h"
#include "corvane_core/geometry/point.h"

namespace corvane::sync {

// Whether (x, y) lies in the sector from `start` to `end` (radians, clockwise from `forward` seen from above).
// A sector of a whole turn or more holds every direction.
bool fov_contains(float x, float y, const Eigen::Vector2f& forward, float end, float start);

// Nonzero winding number of the polygon around (x, y); an empty polygon holds nothing.
bool polygon_contains(const std::vector<Eigen::Vector2f>& vertices, float x, float y);

namespace detail {

inline bool inside(float v, const core::Interval& range) { return v >= range.lower && v <= range.upper; }

}  // namespace detail

// Whether the candidate (x, y, z, normalised intensity in `i`, t) passes the finiteness check and the
// configured distance, intensity, box, horizontal field-of-view and polygon filters. Inline: conversion calls it
// once a point.
inline bool point_passes_filters(const core::Point& p, const core::PointFilterConfig& filter) {
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) return false;

  // The filter frame is the LiDAR frame: the configuration always gives the identity transform.
  const float r2 = p.x * p.x + p.y * p.y + p.z * p.z;
  const float min2 = filter.distance.range.lower * filter.distance.range.lower;
  const float max2 = filter.distance.range.upper * filter.distance.range.upper;
  const bool near_enough = r2 >= min2 && r2 <= max2;
  if (filter.distance.invert ? !(r2 < min2 || r2 > max2) : !near_enough) return false;

  const core::Interval& in = filter.intensity.values;
  if (filter.intensity.invert ? !(p.i < in.lower || p.i > in.upper) : !detail::inside(p.i, in)) return false;

  const auto& box = filter.bounding_box;
  const bool in_box = detail::inside(p.x, box.x) && detail::inside(p.y, box.y) && detail::inside(p.z, box.z);
  if (in_box == box.invert) return false;

  const auto& fov = filter.horizontal_fov;
  if (fov.enabled) {
    const bool c = fov_contains(p.x, p.y, fov.forward, fov.degrees.upper, fov.degrees.lower);
    if (c == fov.invert) return false;
  }

  const auto& polygon = filter.polygon_2d;
  if (polygon.coords && polygon_contains(*polygon.coords, p.x, p.y) == polygon.invert) return false;
  return true;
}

}  // namespace corvane::sync
