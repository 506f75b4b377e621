#include "corvane_sync/downsample.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "corvane_core/geometry/voxel_key.h"
#include "corvane_core/parallel.h"

namespace corvane::sync {
namespace {

struct Centroid {
  float x, y, z;
};

float squared_distance(const Point& p, const Centroid& c) {
  const float dx = p.x - c.x;
  const float dy = p.y - c.y;
  const float dz = p.z - c.z;
  return dx * dx + dy * dy + dz * dz;
}

// Whether q ranks strictly before best as the run's medoid.
bool medoid_before(const Point& q, float dq, const Point& best, float dbest) {
  if (const int o = detail::order(dq, dbest)) return o < 0;
  return detail::order_by_time(q, best) < 0;
}

Point medoid_of_run(const KeyedPoint* first, const KeyedPoint* last) {
  const std::size_t m = static_cast<std::size_t>(last - first);
  if (m == 1) return first->point;
  float sx = 0.0f, sy = 0.0f, sz = 0.0f;
  for (const KeyedPoint* k = first; k != last; ++k) {
    sx += k->point.x;
    sy += k->point.y;
    sz += k->point.z;
  }
  const float fm = static_cast<float>(m);
  const Centroid c{sx / fm, sy / fm, sz / fm};
  Point best = first->point;
  float dbest = squared_distance(best, c);
  for (const KeyedPoint* k = first + 1; k != last; ++k) {
    const float dq = squared_distance(k->point, c);
    if (medoid_before(k->point, dq, best, dbest)) {
      best = k->point;
      dbest = dq;
    }
  }
  return best;
}

// core::floor_to_cell without a call to floor: below 2^31 in magnitude the truncation is exact and a value
// under it steps down by one; larger, infinite and NaN values take the general rule.
std::int32_t cell_index(float v) {
  if (!(std::fabs(v) < 2147483648.0f)) return core::floor_to_cell(v);
  const auto t = static_cast<std::int32_t>(v);
  return static_cast<float>(t) > v ? t - 1 : t;
}

std::uint64_t bits_of(float v) { return std::bit_cast<std::uint32_t>(v); }

// The float order as an unsigned one, with -0 and +0 merged as the float comparison merges them.
std::uint64_t monotone(float v) {
  const std::uint32_t u = std::bit_cast<std::uint32_t>(v);
  if ((u & 0x7fffffffu) == 0) return 0x80000000u;
  return (u & 0x80000000u) ? ~u : u | 0x80000000u;
}

// The key as an unsigned number in the signed order, then the bits of t: the first two fields of the order.
std::uint64_t keyed_prefix(const KeyedPoint& k) {
  return (std::uint64_t{std::bit_cast<std::uint32_t>(k.key) ^ 0x80000000u} << 32) | bits_of(k.point.t);
}

// What the keyed prefix leaves tied: the key and the top bits of t. All of t, then x.
std::uint64_t keyed_next(const KeyedPoint& k) { return (bits_of(k.point.t) << 32) | bits_of(k.point.x); }

// t and x in their float order.
std::uint64_t time_prefix(const Point& p) { return (monotone(p.t) << 32) | monotone(p.x); }

// What the time prefix leaves tied: t and the top bits of x. All of x, then y.
std::uint64_t time_next(const Point& p) { return (monotone(p.x) << 32) | monotone(p.y); }

}  // namespace

std::int32_t voxel_key(const Point& p, float inverse_resolution) {
  return core::hash_grid(cell_index(p.x * inverse_resolution), cell_index(p.y * inverse_resolution),
                         cell_index(p.z * inverse_resolution));
}

void key_points(const std::vector<Point>& points, std::uint64_t skip, float resolution, bool use_multi_core,
                std::vector<KeyedPoint>& keyed) {
  const std::size_t step = skip <= 1 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(skip, points.size() + 1));
  const std::size_t taken = points.empty() ? 0 : (points.size() - 1) / step + 1;
  const float inv = 1.0f / resolution;
  keyed.resize(taken);
  core::parallel_for(taken, use_multi_core, [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j != end; ++j) {
      const Point& p = points[j * step];
      keyed[j] = KeyedPoint{voxel_key(p, inv), p};
    }
  });
}

void sort_keyed_points(std::vector<KeyedPoint>& keyed, bool use_multi_core, SortScratch<KeyedPoint>& scratch) {
  // Lambdas, not function pointers: the sort's loops get the prefixes inlined.
  prefix_sort(
      keyed, [](const KeyedPoint& k) { return keyed_prefix(k); }, [](const KeyedPoint& k) { return keyed_next(k); },
      KeyedPointLess{}, use_multi_core, scratch);
}

void sort_keyed_points(std::vector<KeyedPoint>& keyed, bool use_multi_core) {
  SortScratch<KeyedPoint> scratch;
  sort_keyed_points(keyed, use_multi_core, scratch);
}

void sort_points_by_time(std::vector<Point>& points, bool use_multi_core, SortScratch<Point>& scratch) {
  prefix_sort(
      points, [](const Point& p) { return time_prefix(p); }, [](const Point& p) { return time_next(p); },
      PointTimeLess{}, use_multi_core, scratch);
}

void sort_points_by_time(std::vector<Point>& points, bool use_multi_core) {
  SortScratch<Point> scratch;
  sort_points_by_time(points, use_multi_core, scratch);
}

void medoid_reduce(const std::vector<KeyedPoint>& sorted, std::vector<Point>& out, bool use_multi_core) {
  // Each range takes the runs that start in it, whole; the ranges' medoids join in order.
  core::parallel_gather(sorted.size(), use_multi_core, out,
                        [&](std::size_t begin, std::size_t end, std::vector<Point>& part) {
                          const KeyedPoint* const first = sorted.data();
                          const KeyedPoint* const last = first + sorted.size();
                          const KeyedPoint* run = first + begin;
                          while (run != first && run != first + end && run->key == (run - 1)->key) ++run;
                          while (run < first + end) {
                            const KeyedPoint* next = run + 1;
                            while (next != last && next->key == run->key) ++next;
                            part.push_back(medoid_of_run(run, next));
                            run = next;
                          }
                        });
}

void medoid_reduce(const std::vector<KeyedPoint>& sorted, std::vector<Point>& out) {
  medoid_reduce(sorted, out, false);
}

}  // namespace corvane::sync
