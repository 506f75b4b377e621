#include "corvane_reg/plane_correspondence.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "corvane_core/geometry/rotation.h"
#include "corvane_core/parallel.h"

namespace corvane::reg {
namespace {

// Appends the matches of `points` to `out` in point order, in one loop or on the worker pool;
// with `walks` (one per point), each point's query starts from its own.
void gather_matches(const MatchTransform& transform, const localmap::LocalMap& map, std::span<const core::Point> points,
                    bool multi_core, std::span<localmap::LevelWalk> walks, std::vector<PlaneMatch>& out) {
  core::parallel_gather(points.size(), multi_core, out,
                        [&](std::size_t begin, std::size_t end, std::vector<PlaneMatch>& part) {
                          for (std::size_t i = begin; i != end; ++i) {
                            const auto m = walks.empty() ? plane_match_point(transform, map, points[i])
                                                         : plane_match_point(transform, map, points[i], walks[i]);
                            if (m) part.push_back(*m);
                          }
                        });
}

void collect_on_gpu(CorrespondenceContext& context, core::StageTimers& timers, const NavState& state) {
  GpuMap& map = context.gpu->map;
  if (const auto timings = map.last_timings()) {
    if (timings->first > 0.0) timers.record("ekf_correct/model/planes/gpu", timings->first);
    if (timings->second > 0.0) timers.record("map_update/gpu", timings->second);
  }
  context.matches.clear();
  const GpuBuffer* cloud = gpu_points(context.points);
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
  if (context.map.multi_resolution() != nullptr && context.walks.size() != cloud.size()) {
    context.walks.assign(cloud.size(), localmap::LevelWalk{});
  }
  core::run_stage(context.selector, core::StageKey::PlaneCorrespondence, kRegistrationTarget, [&](bool multi_core) {
    gather_matches(match_transform(state), context.map, cloud, multi_core, context.walks, context.matches);
    return core::StageCost::per_point(cloud.size());
  });
}

}  // namespace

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
  const Eigen::Vector3f y =
      rotate(transform.orientation, rotate(transform.extrinsic_rotation, x) + transform.extrinsic_translation) +
      transform.position;
  const auto plane = find(y);
  if (!plane) return std::nullopt;

  const float distance = std::abs(plane->normal.dot(y) + plane->d);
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

void collect_plane_matches_parallel(const MatchTransform& transform, const localmap::LocalMap& map,
                                    std::span<const core::Point> points, std::vector<PlaneMatch>& out) {
  gather_matches(transform, map, points, true, {}, out);
}

void collect_plane_matches(CorrespondenceContext& context, const NavState& state) {
  // The timers' mutex is held for the whole step; the selector's is taken inside it.
  const std::lock_guard lock(context.timers.mutex);
  core::StageTimers& timers = context.timers.timers;
  const core::ScopedStageTimer planes(timers, "ekf_correct/model/planes");
  if (context.gpu != nullptr) {
    collect_on_gpu(context, timers, state);
  } else {
    collect_on_cpu(context, state);
  }
}

}  // namespace corvane::reg
