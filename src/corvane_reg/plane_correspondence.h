#pragma once

// Pairs each scan point with the map plane around its predicted world position.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "corvane_core/geometry/point.h"
#include "corvane_localmap/local_map.h"
#include "corvane_reg/gpu_backend.h"
#include "corvane_reg/nav_state.h"
#include "corvane_reg/plane_match.h"
#include "corvane_reg/shared_stages.h"

namespace corvane::reg {

// Everything the correspondence step of one scan needs, built by register_scan.
struct CorrespondenceContext {
  SharedTimers& timers;
  const GpuPath* gpu = nullptr;  // the GPU path exactly when present
  const PointBuffer& points;
  SharedSelector& selector;
  std::vector<PlaneMatch>& matches;
  const localmap::LocalMap& map;
  GpuBuffer* gpu_planes = nullptr;
  std::size_t capacity_target = 0;
  Vec3 origin = Vec3::Zero();
  bool estimate_extrinsic = false;
  // Per point, what its query of the previous iterate left (multi-resolution map).
  std::vector<localmap::LevelWalk> walks = {};
};

// LiDAR-to-world transform of one iterate in 32-bit floats, the rotations projected onto the
// nearest rotation.
struct MatchTransform {
  core::QuaternionF orientation;
  Eigen::Vector3f position;
  core::QuaternionF extrinsic_rotation;
  Eigen::Vector3f extrinsic_translation;
};

MatchTransform match_transform(const NavState& state);

// Score below which (or when not finite) a plane is not used for a point.
inline constexpr float kMinPlaneScore = 0.9f;

// The point's plane when the map has one near it and its score passes.
std::optional<PlaneMatch> plane_match_point(const MatchTransform& transform, const localmap::LocalMap& map,
                                            const core::Point& point);
// The same match; `walk` is the point's own, kept from one iterate to the next.
std::optional<PlaneMatch> plane_match_point(const MatchTransform& transform, const localmap::LocalMap& map,
                                            const core::Point& point, localmap::LevelWalk& walk);

// Appends the matches of `points` to `out` in point order, on the worker pool.
void collect_plane_matches_parallel(const MatchTransform& transform, const localmap::LocalMap& map,
                                    std::span<const core::Point> points, std::vector<PlaneMatch>& out);

// Fills the context's list for the iterate `state`, on the GPU, one core or the worker pool.
void collect_plane_matches(CorrespondenceContext& context, const NavState& state);

}  // namespace corvane::reg
