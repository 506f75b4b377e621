/*
 * Turns the points of a scan into point-to-plane matches for one filter iterate. Each point is
 * carried into the world, the map is asked for a plane there, and a score based on the distance
 * decides whether the pair is kept. On the CPU the first iterate sorts the points by map cell, and
 * later iterates reuse that order and the walks that go with it. The queries write into slots
 * indexed by scan position, which a serial pass then gathers. The GPU path hands the pose to the
 * device map and sorts nothing.
 */
#include "corvane_reg/plane_correspondence.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "corvane_core/geometry/rotation.h"
#include "corvane_core/parallel.h"

namespace corvane::reg {
namespace {

// Queries per task on the pool: small enough that the first iterate's fits, which cluster in
// parts of the scan, spread over every thread.
constexpr std::size_t kQueryGrain = 256;

// The extrinsic translation is added before the outer rotation because it is in IMU axes. With
// identity rotations, extrinsic translation (0, 0, 1) and position (10, 0, 0), the point (2, 0, 0)
// lands at (12, 0, 1).
Eigen::Vector3f world_point(const MatchTransform& transform, const Eigen::Vector3f& x) {
  return rotate(transform.orientation, rotate(transform.extrinsic_rotation, x) + transform.extrinsic_translation) +
         transform.position;
}

// Appends the matches of the queries to `out` in point order, in one loop or on the worker pool;
// with walks, each query starts from its own.
void gather_matches(const MatchTransform& transform, const localmap::LocalMap& map, PlaneQueries& queries,
                    bool multi_core, std::vector<PlaneMatch>& out) {
  const std::size_t n = queries.order.size();
  // `order_plane_queries` sizes one of the two walk lists to n and empties the other, so index j
  // is valid in the list chosen here.
  const bool levels = !queries.walks.empty(), cells = !queries.cell_walks.empty();
  core::parallel_for(n, multi_core, kQueryGrain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j != end; ++j) {
      const core::Point& point = queries.points[j];
      const auto m = levels  ? plane_match_point(transform, map, point, queries.walks[j])
                     : cells ? plane_match_point(transform, map, point, queries.cell_walks[j])
                             : plane_match_point(transform, map, point);
      // Each scan position occurs once in `order`, so tasks write different elements and need no
      // lock. The flag is written for a miss too, which clears a hit left by the previous iterate.
      const std::uint32_t i = queries.order[j];
      queries.found[i] = m.has_value() ? 1 : 0;
      if (m) queries.slots[i] = *m;
    }
  });
  // Gathering serially by scan position makes the output independent of query order and thread
  // count: with order {2, 0, 1} and hits at positions 0 and 2, slot 0 comes out first, then slot
  // 2.
  for (std::size_t i = 0; i < n; ++i) {
    if (queries.found[i] != 0) out.push_back(queries.slots[i]);
  }
}

void collect_on_gpu(CorrespondenceContext& context, core::StageTimers& timers, const NavState& state) {
  GpuMap& map = context.gpu->map;
  // The timings are read before this iterate's query is issued, so they describe earlier work on
  // the map.
  if (const auto timings = map.last_timings()) {
    if (timings->first > 0.0) timers.record("ekf_correct/model/planes/gpu", timings->first);
    if (timings->second > 0.0) timers.record("map_update/gpu", timings->second);
  }
  context.matches.clear();
  const GpuBuffer* cloud = gpu_points(context.points);
  // The list is already cleared, so a missing buffer gives this iterate no matches instead of the
  // previous iterate's.
  if (context.gpu_planes == nullptr || cloud == nullptr) return;
  map.planes(context.gpu->stream, *cloud, state.position, quat_project(state.orientation).to_wxyz(),
             state.extrinsic_translation, quat_project(state.extrinsic_rotation).to_wxyz(), context.matches,
             *context.gpu_planes);
}

void collect_on_cpu(CorrespondenceContext& context, const NavState& state) {
  context.matches.clear();
  const RamPoints* points = ram_points(context.points);
  const std::span<const core::Point> cloud =
      points ? std::span<const core::Point>(*points) : std::span<const core::Point>();
  const MatchTransform transform = match_transform(state);
  // The order is kept even as the pose moves between iterates, because walk j belongs to the point
  // of query j.
  if (!context.ordered) order_plane_queries(transform, context.map, cloud, context.queries);
  context.ordered = true;
  core::run_stage(context.selector, core::StageKey::PlaneCorrespondence, kRegistrationTarget, [&](bool multi_core) {
    gather_matches(transform, context.map, context.queries, multi_core, context.matches);
    return core::StageCost::per_point(cloud.size());
  });
}

}  // namespace

// Each rotation is projected in double precision and only then narrowed to float.
MatchTransform match_transform(const NavState& state) {
  MatchTransform t;
  t.orientation = quat_project(state.orientation).cast<float>();
  t.position = state.position.cast<float>();
  t.extrinsic_rotation = quat_project(state.extrinsic_rotation).cast<float>();
  t.extrinsic_translation = state.extrinsic_translation.cast<float>();
  return t;
}

namespace {

template <class Find>
std::optional<PlaneMatch> match_point(const MatchTransform& transform, const core::Point& point, Find&& find) {
  const Eigen::Vector3f x(point.x, point.y, point.z);
  const Eigen::Vector3f y = world_point(transform, x);
  const auto plane = find(y);
  if (!plane) return std::nullopt;

  const float distance = std::abs(plane->normal.dot(y) + plane->d);
  // Two square roots of the squared norm give the root of the range, so the tolerated distance
  // grows with range: a score above 0.9 means a distance below sqrt(range) / 9. At range 16 a
  // distance of 0.4 scores 0.91 and passes, while 0.5 scores 0.8875 and is dropped. The floor of
  // 1e-9 avoids a division by zero for a point at the sensor.
  const float score = 1.0f - 0.9f * distance / std::sqrt(std::sqrt(std::max(x.squaredNorm(), 1e-9f)));
  // A score that is not a number never passes.
  if (!(score > kMinPlaneScore) || !std::isfinite(score)) return std::nullopt;
  return PlaneMatch{point.x, point.y, point.z, plane->d, plane->normal.x(), plane->normal.y(), plane->normal.z(), 0.0f};
}

}  // namespace

std::optional<PlaneMatch> plane_match_point(const MatchTransform& transform, const localmap::LocalMap& map,
                                            const core::Point& point) {
  return match_point(transform, point, [&](const Eigen::Vector3f& y) { return map.find_plane(y); });
}

std::optional<PlaneMatch> plane_match_point(const MatchTransform& transform, const localmap::LocalMap& map,
                                            const core::Point& point, localmap::LevelWalk& walk) {
  return match_point(transform, point, [&](const Eigen::Vector3f& y) { return map.find_plane(y, walk); });
}

void order_plane_queries(const MatchTransform& transform, const localmap::LocalMap& map,
                         std::span<const core::Point> points, PlaneQueries& queries) {
  const std::size_t n = points.size();
  const localmap::MultiResolutionMap* levels = map.multi_resolution();
  // Sorting uses the cell size of the multi-resolution map's level 0, or the single map's
  // resolution; the map must be one of these two kinds.
  const float edge = levels != nullptr ? levels->levels().levels[0].edge : map.single_resolution()->resolution();
  std::vector<localmap::KeyedIndex> keyed, scratch;
  std::vector<std::uint32_t> unplaced;  // not finite in the world: queried last
  keyed.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Eigen::Vector3f y = world_point(transform, Eigen::Vector3f(points[i].x, points[i].y, points[i].z));
    if (y.allFinite()) {
      keyed.push_back({localmap::cell_of(y, edge), static_cast<std::uint32_t>(i)});
    } else {
      // Such a point has no cell, but it stays in the order so that every scan position still gets
      // a query and a `found` flag.
      unplaced.push_back(static_cast<std::uint32_t>(i));
    }
  }
  // By cell, then (stable) by block of 8x8x8 cells.
  localmap::sort_by_cell(keyed, scratch);
  // Cells 0 to 7 along an axis become block 0, and 8 to 15 block 1. The block sort has to come
  // second: sorting by cell last would make the cell the main order and scatter the blocks.
  for (localmap::KeyedIndex& k : keyed) k.key = {k.key.x >> 3, k.key.y >> 3, k.key.z >> 3};
  localmap::sort_by_cell(keyed, scratch);
  queries.order.clear();
  queries.order.reserve(n);
  for (const localmap::KeyedIndex& k : keyed) queries.order.push_back(k.index);
  queries.order.insert(queries.order.end(), unplaced.begin(), unplaced.end());
  queries.points.resize(n);
  for (std::size_t j = 0; j < n; ++j) queries.points[j] = points[queries.order[j]];
  // Walks kept from an earlier scan start over (a walk without a map is never reused).
  queries.walks.resize(levels != nullptr ? n : 0);
  for (localmap::LevelWalk& walk : queries.walks) walk.map = nullptr;
  queries.cell_walks.resize(levels != nullptr ? 0 : n);
  for (localmap::CellWalk& walk : queries.cell_walks) walk.map = nullptr;
  queries.slots.resize(n);
  // The flags are all reset, while `slots` may keep old matches because it is read only where a
  // flag is set.
  queries.found.assign(n, 0);
}

std::optional<PlaneMatch> plane_match_point(const MatchTransform& transform, const localmap::LocalMap& map,
                                            const core::Point& point, localmap::CellWalk& walk) {
  return match_point(transform, point, [&](const Eigen::Vector3f& y) { return map.find_plane(y, walk); });
}

void collect_plane_matches_parallel(const MatchTransform& transform, const localmap::LocalMap& map,
                                    std::span<const core::Point> points, std::vector<PlaneMatch>& out) {
  // Local queries mean that each call sorts afresh and shares no walks with a scan in progress.
  // Matches already in `out` stay.
  PlaneQueries queries;
  order_plane_queries(transform, map, points, queries);
  gather_matches(transform, map, queries, true, out);
}

void collect_plane_matches(CorrespondenceContext& context, const NavState& state) {
  // The timers' mutex is held for the whole step; the selector's is taken inside it.
  const std::lock_guard lock(context.timers.mutex);
  core::StageTimers& timers = context.timers.timers;
  // Declared after the lock, so it is destroyed while the timers' mutex is still held.
  const core::ScopedStageTimer planes(timers, "ekf_correct/model/planes");
  if (context.gpu != nullptr) {
    collect_on_gpu(context, timers, state);
  } else {
    collect_on_cpu(context, state);
  }
}

}  // namespace corvane::reg
