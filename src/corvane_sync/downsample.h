// Voxel-medoid downsampling on the CPU: thin, key, sort, one medoid per voxel.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "corvane_core/geometry/point.h"
#include "corvane_sync/prefix_sort.h"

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

namespace detail {

// -1, 0 or 1 for a < b, neither, a > b (NaN and equal values give 0).
inline int order(float a, float b) {
  if (a < b) return -1;
  if (a > b) return 1;
  return 0;
}

inline int order_bits(float a, float b) {
  const auto ua = std::bit_cast<std::uint32_t>(a);
  const auto ub = std::bit_cast<std::uint32_t>(b);
  return ua < ub ? -1 : (ua > ub ? 1 : 0);
}

// order() with a NaN after every number and tied with another NaN.
inline int order_nan_last(float a, float b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
  return order(a, b);
}

// a before b by t, x, y, z, i as floats (values comparing neither way pass on); 0 when all tie. The intensity
// may be NaN (conversion keeps it): it ranks last, so that the bit patterns that break ties later never
// contradict a number's rank.
inline int order_by_time(const Point& a, const Point& b) {
  if (const int o = order(a.t, b.t)) return o;
  if (const int o = order(a.x, b.x)) return o;
  if (const int o = order(a.y, b.y)) return o;
  if (const int o = order(a.z, b.z)) return o;
  return order_nan_last(a.i, b.i);
}

}  // namespace detail

// By key (signed), then by the bit patterns of t, x, y, z, i as unsigned integers: a total order.
inline bool compare_keyed_points(const KeyedPoint& a, const KeyedPoint& b) {
  if (a.key != b.key) return a.key < b.key;
  if (const int o = detail::order_bits(a.point.t, b.point.t)) return o < 0;
  if (const int o = detail::order_bits(a.point.x, b.point.x)) return o < 0;
  if (const int o = detail::order_bits(a.point.y, b.point.y)) return o < 0;
  if (const int o = detail::order_bits(a.point.z, b.point.z)) return o < 0;
  return detail::order_bits(a.point.i, b.point.i) < 0;
}

// By t, x, y, z, i as floats; points equal in all five are ordered by their bit patterns, so that a sequential
// and a parallel sort of the same points agree. Only the intensity can be NaN here (conversion and filters drop
// the others).
[[gnu::always_inline]] inline bool compare_points_by_time(const Point& a, const Point& b) {
  if (const int o = detail::order_by_time(a, b)) return o < 0;
  if (const int o = detail::order_bits(a.t, b.t)) return o < 0;
  if (const int o = detail::order_bits(a.x, b.x)) return o < 0;
  if (const int o = detail::order_bits(a.y, b.y)) return o < 0;
  if (const int o = detail::order_bits(a.z, b.z)) return o < 0;
  return detail::order_bits(a.i, b.i) < 0;
}

struct KeyedPointLess {
  bool operator()(const KeyedPoint& a, const KeyedPoint& b) const { return compare_keyed_points(a, b); }
};
struct PointTimeLess {
  bool operator()(const Point& a, const Point& b) const { return compare_points_by_time(a, b); }
};

// The sorts in those orders; a scratch kept from call to call saves their room.
void sort_keyed_points(std::vector<KeyedPoint>& keyed, bool use_multi_core);
void sort_keyed_points(std::vector<KeyedPoint>& keyed, bool use_multi_core, SortScratch<KeyedPoint>& scratch);
void sort_points_by_time(std::vector<Point>& points, bool use_multi_core);
void sort_points_by_time(std::vector<Point>& points, bool use_multi_core, SortScratch<Point>& scratch);

// Appends to `out` one medoid (the point nearest to the run's centroid) per run of equal keys of `sorted`.
void medoid_reduce(const std::vector<KeyedPoint>& sorted, std::vector<Point>& out);
void medoid_reduce(const std::vector<KeyedPoint>& sorted, std::vector<Point>& out, bool use_multi_core);

}  // namespace corvane::sync
