#pragma once

// Pairs each scan point with the map plane around its predicted world position.

#include <cstddef>
#include <cstdint>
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

// LiDAR-to-world transform of one iterate in 32-bit floats, the rotations projected onto the
// nearest rotation.
struct MatchTransform {
  core::QuaternionF orientation;
  Eigen::Vector3f position;
  core::QuaternionF extrinsic_rotation;
  Eigen::Vector3f extrinsic_translation;
};

// A scan's points in query order: by their block of cells, then cell, at the first iterate, so
// consecutive queries read the same part of the map. Matches still come out in point order.
struct PlaneQueries {
  std::vector<std::uint32_t> order;  // position in the scan of each query
  std::vector<core::Point> points;   // points[j] is the scan's point order[j]
  // Per query, what its query of the previous iterate left (one of the two, by map kind).
  std::vector<localmap::LevelWalk> walks;
  std::vector<localmap::CellWalk> cell_walks;
  std::vector<PlaneMatch> slots;    // by position in the scan
  std::vector<std::uint8_t> found;  // by position in the scan: slots holds its match
};

// Fills `queries` for `points` in query order at the iterate `transform`, reusing its storage;
// nothing of what it held before is used.
void order_plane_queries(const MatchTransform& transform, const localmap::LocalMap& map,
                         std::span<const core::Point> points, PlaneQueries& queries);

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
  // The scan's queries, ordered at its first iterate and kept for the next ones; the storage may
  // come from an earlier scan.
  PlaneQueries queries = {};
  bool ordered = false;  // queries holds this scan's order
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
std::optional<PlaneMatch> plane_match_point(const MatchTransform& transform, const localmap::LocalMap& map,
                                            const core::Point& point, localmap::CellWalk& walk);

// Appends the matches of `points` to `out` in point order, on the worker pool.
void collect_plane_matches_parallel(const MatchTransform& transform, const localmap::LocalMap& map,
                                    std::span<const core::Point> points, std::vector<PlaneMatch>& out);

// Fills the context's list for the iterate `state`, on the GPU, one core or the worker pool.
void collect_plane_matches(CorrespondenceContext& context, const NavState& state);

}  // namespace corvane::reg
