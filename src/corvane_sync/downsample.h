// Voxel-medoid downsampling on the CPU: thin, key, sort, one medoid per voxel.
#pragma once

#include "corvane_core/point.h"

#include <cstdint>
#include <vector>

namespace corvane::sync {

using core::Point;

// A point with its hashed voxel key; the unit of the CPU downsampling.
struct KeyedPoint {
  std::int32_t key;
  Point point;
};
static_assert(sizeof(KeyedPoint) == 24);

// Voxel key of a point for the inverse edge length `inverse_resolution`.
std::int32_t voxel_key(const Point& p, float inverse_resolution);

// Replaces `keyed` with every `skip`-th point (0 counts as 1) and its key for the edge `resolution`, in index
// order. The worker-pool run fills the same slots, so both give the same list.
void key_points(const std::vector<Point>& points, std::uint64_t skip, float resolution, bool use_multi_core,
                std::vector<KeyedPoint>& keyed);

// By key (signed), then by the bit patterns of t, x, y, z, i as unsigned integers: a total order.
bool compare_keyed_points(const KeyedPoint& a, const KeyedPoint& b);

// By t, x, y, z, i as floats; points equal in all five are ordered by their bit patterns, so that a sequential
// and a parallel sort of the same points agree. Points never hold NaN here (conversion and filters drop them).
bool compare_points_by_time(const Point& a, const Point& b);

void sort_keyed_points(std::vector<KeyedPoint>& keyed, bool use_multi_core);
void sort_points_by_time(std::vector<Point>& points, bool use_multi_core);

// Appends to `out` one medoid (the point nearest to the run's centroid) per run of equal keys of `sorted`.
void medoid_reduce(const std::vector<KeyedPoint>& sorted, std::vector<Point>& out);

}  // namespace corvane::sync
