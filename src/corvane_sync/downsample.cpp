#include "corvane_sync/downsample.h"

#include <algorithm>
#include <cstddef>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_sort.h>

#include "corvane_core/geometry/voxel_key.h"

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

}  // namespace

std::int32_t voxel_key(const Point& p, float inverse_resolution) {
  return core::hash_grid(core::grid_cell(p.x, p.y, p.z, inverse_resolution));
}

void key_points(const std::vector<Point>& points, std::uint64_t skip, float resolution, bool use_multi_core,
                std::vector<KeyedPoint>& keyed) {
  const std::size_t step = skip <= 1 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(skip, points.size() + 1));
  const std::size_t taken = points.empty() ? 0 : (points.size() - 1) / step + 1;
  const float inv = 1.0f / resolution;
  keyed.resize(taken);
  const auto key_range = [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t j = range.begin(); j != range.end(); ++j) {
      const Point& p = points[j * step];
      keyed[j] = KeyedPoint{voxel_key(p, inv), p};
    }
  };
  const tbb::blocked_range<std::size_t> all(0, taken, 4096);
  if (use_multi_core) {
    tbb::parallel_for(all, key_range);
  } else {
    key_range(all);
  }
}

void sort_keyed_points(std::vector<KeyedPoint>& keyed, bool use_multi_core) {
  if (use_multi_core) {
    tbb::parallel_sort(keyed.begin(), keyed.end(), KeyedPointLess{});
  } else {
    std::sort(keyed.begin(), keyed.end(), KeyedPointLess{});
  }
}

void sort_points_by_time(std::vector<Point>& points, bool use_multi_core) {
  if (use_multi_core) {
    tbb::parallel_sort(points.begin(), points.end(), PointTimeLess{});
  } else {
    std::sort(points.begin(), points.end(), PointTimeLess{});
  }
}

void medoid_reduce(const std::vector<KeyedPoint>& sorted, std::vector<Point>& out) {
  const KeyedPoint* run = sorted.data();
  const KeyedPoint* const end = sorted.data() + sorted.size();
  while (run != end) {
    const KeyedPoint* next = run + 1;
    while (next != end && next->key == run->key) ++next;
    out.push_back(medoid_of_run(run, next));
    run = next;
  }
}

}  // namespace corvane::sync
