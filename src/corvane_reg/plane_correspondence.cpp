#include "corvane_reg/plane_correspondence.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "corvane_reg/quat_projection.h"

namespace corvane::reg {
namespace {

constexpr std::size_t kChunk = 1024;

void append_matches(const MatchTransform& transform, const localmap::LocalMap& map, std::span<const core::Point> points,
                    std::vector<PlaneMatch>& out) {
  for (const core::Point& p : points) {
    if (auto m = plane_match_point(transform, map, p)) out.push_back(*m);
  }
}

void collect_on_gpu(CorrespondenceContext& context, core::StageTimers& timers, const NavState& state) {
  GpuBackend& backend = context.stream->backend();
  if (const auto timings = backend.gpu_last_timings()) {
    if (timings->first > 0.0) core::timer_record(timers, "ekf_correct/model/planes/gpu", timings->first);
    if (timings->second > 0.0) core::timer_record(timers, "map_update/gpu", timings->second);
  }
  context.matches.clear();
  const GpuBuffer* cloud = gpu_points(context.points);
  if (context.gpu_planes == nullptr || cloud == nullptr) return;
  backend.gpu_map_planes(*context.stream, *cloud, state.position, quat_wxyz(quat_project(state.orientation)),
                         state.extrinsic_translation, quat_wxyz(quat_project(state.extrinsic_rotation)),
                         context.matches, *context.gpu_planes);
}

void collect_on_cpu(CorrespondenceContext& context, const NavState& state) {
  context.matches.clear();
  const RamPoints* points = ram_points(context.points);
  const std::span<const core::Point> cloud =
      points ? std::span<const core::Point>(*points) : std::span<const core::Point>();
  const bool multi_core = exec_mode_choose(context.selector, core::stage_key::kPlaneSearch);

  const auto start = std::chrono::steady_clock::now();
  const MatchTransform transform = match_transform(state);
  if (multi_core) {
    collect_plane_matches_parallel(transform, context.map, cloud, context.matches);
  } else {
    append_matches(transform, context.map, cloud, context.matches);
  }
  const auto elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  exec_mode_record(context.selector, core::stage_key::kPlaneSearch, multi_core,
                   elapsed / static_cast<double>(std::max<std::size_t>(cloud.size(), 1)));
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

std::optional<PlaneMatch> plane_match_point(const MatchTransform& transform, const localmap::LocalMap& map,
                                            const core::Point& point) {
  const Eigen::Vector3f x(point.x, point.y, point.z);
  const Eigen::Vector3f y =
      rotate_f32(transform.orientation, rotate_f32(transform.extrinsic_rotation, x) + transform.extrinsic_translation) +
      transform.position;
  const auto plane = map.find_plane(y);
  if (!plane) return std::nullopt;

  const float distance = std::abs(plane->normal.dot(y) + plane->d);
  const float score = 1.0f - 0.9f * distance / std::sqrt(std::sqrt(std::max(x.squaredNorm(), 1e-9f)));
  // A score that is not a number never passes.
  if (!(score > kMinPlaneScore) || !std::isfinite(score)) return std::nullopt;
  return PlaneMatch{point.x, point.y, point.z, plane->d, plane->normal.x(), plane->normal.y(), plane->normal.z(), 0.0f};
}

void collect_plane_matches_parallel(const MatchTransform& transform, const localmap::LocalMap& map,
                                    std::span<const core::Point> points, std::vector<PlaneMatch>& out) {
  const std::size_t chunks = (points.size() + kChunk - 1) / kChunk;
  std::vector<std::vector<PlaneMatch>> parts(chunks);
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t c = r.begin(); c != r.end(); ++c) {
        const std::size_t begin = c * kChunk;
        append_matches(transform, map, points.subspan(begin, std::min(kChunk, points.size() - begin)), parts[c]);
      }
    });
  });
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  out.reserve(out.size() + total);
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
}

void collect_plane_matches(CorrespondenceContext& context, const NavState& state) {
  const std::lock_guard lock(context.timers.mutex);
  core::StageTimers& timers = context.timers.timers;
  core::timer_start(timers, "ekf_correct/model/planes");
  if (context.stream != nullptr) {
    collect_on_gpu(context, timers, state);
  } else {
    collect_on_cpu(context, state);
  }
  timer_stop_checked(timers, "ekf_correct/model/planes");
}

}  // namespace corvane::reg
