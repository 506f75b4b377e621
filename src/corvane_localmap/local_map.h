// The CPU voxel map of one handle, in one of two kinds behind the same operations: one grid
// keyed by the 32-bit voxel hash and bounded by replacement (single resolution), or the
// four-level map of multires_map.h. A map starts single-resolution and may switch to four
// levels once, before anything is added; it never shrinks. The map has no lock: adds are
// serialised by the caller, and plane queries may run on many threads at once while nothing adds.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "corvane_core/geometry/point.h"
#include "corvane_core/geometry/pose.h"
#include "corvane_core/result.h"
#include "corvane_localmap/concurrent_memo.h"
#include "corvane_localmap/lru_cache.h"
#include "corvane_localmap/map_settings.h"
#include "corvane_localmap/multires_map.h"
#include "corvane_localmap/plane_fit.h"

namespace corvane::localmap {

// What every map kind offers the LocalMap.
template <class Map>
concept MapKind = requires(Map& map, const Map& cmap, std::span<const core::Point> points, const core::Pose& pose,
                           std::uint64_t scan, bool parallel, const Eigen::Vector3f& p) {
  // Inserts one registered scan (`pose` places the points in the world); may report the time of the
  // steps `parallel` selects, in nanoseconds per input point.
  { map.add(points, pose, scan, parallel) } -> std::same_as<std::optional<double>>;
  // Plane through the neighbourhood of a world point, or nothing (a non-finite point never has one).
  { cmap.find_plane(p) } -> std::same_as<std::optional<Plane>>;
  { cmap.is_empty() } -> std::same_as<bool>;
  { cmap.resolution() } -> std::same_as<float>;
};

// Voxel key of a world point: hash of its saturated cell indices.
std::int32_t voxel_key(const Eigen::Vector3f& p, float inverse_resolution);

// Neighbourhood offsets pooled by the single-resolution query, in pooling order.
std::span<const Eigen::Vector3i> neighbour_offsets(std::uint8_t neighbour_code);

class SingleResolutionMap;

// What a point's query of the single-resolution map found, kept for its next query: valid while
// the map and its epoch are the ones recorded and the point stays in the cell.
struct CellWalk {
  const SingleResolutionMap* map = nullptr;
  std::uint64_t epoch = 0;
  Eigen::Vector3i cell = Eigen::Vector3i::Zero();
  std::optional<Plane> plane;
};

// Cubic voxels of edge `resolution` in an LruCache. A scan is grouped into voxels by one sort of
// its (key, point) pairs, so each voxel is looked up and updated once per scan.
class SingleResolutionMap {
 public:
  // neighbour_code: cells pooled by the plane query, 0 -> 1, 1 -> 7, 2 -> 19, 3 or more -> 27.
  SingleResolutionMap(std::uint64_t capacity, std::uint8_t neighbour_code, float resolution, float sensitivity);

  // Non-finite world points are skipped. Always returns the time of the key sort and the order
  // rebuild in nanoseconds per input point.
  std::optional<double> add(std::span<const core::Point> points, const core::Pose& pose, std::uint64_t scan,
                            bool parallel);
  // Depends only on the point's cell: the plane of each queried cell is kept until the next add.
  std::optional<Plane> find_plane(const Eigen::Vector3f& p) const;
  // The same plane, reusing and updating what the point's previous query left in `walk`.
  std::optional<Plane> find_plane(const Eigen::Vector3f& p, CellWalk& walk) const;
  // The stored voxels around the point's cell pooled in neighbourhood order.
  VoxelDistribution pool_neighbourhood(const Eigen::Vector3f& p) const;
  bool is_empty() const { return cache_.empty(); }

  float resolution() const { return resolution_; }
  float inverse_resolution() const { return inverse_resolution_; }
  std::uint8_t neighbour_code() const { return neighbour_code_; }
  const LruCache& cache() const { return cache_; }

 private:
  LruCache cache_;
  float inverse_resolution_;  // 1 / resolution in 32-bit arithmetic
  float resolution_;
  std::uint8_t neighbour_code_;
  std::uint64_t epoch_;  // new at construction and by every add, unique in the process

  struct CellHash {
    std::size_t operator()(const Eigen::Vector3i& cell) const;
  };
  struct CellEqual {
    bool operator()(const Eigen::Vector3i& a, const Eigen::Vector3i& b) const { return a == b; }
  };
  VoxelDistribution pool_cell(const Eigen::Vector3i& cell) const;
  // Planes of the cells queried since the last add; filled by concurrent queries, emptied by add.
  mutable ConcurrentMemo<Eigen::Vector3i, std::optional<Plane>, CellHash, CellEqual> planes_;
  // The voxels of the scan being added, kept from scan to scan.
  std::vector<LruSlot> voxels_;
};

static_assert(MapKind<SingleResolutionMap> && MapKind<MultiResolutionMap>);

class LocalMap {
 public:
  // An empty single-resolution map.
  LocalMap(std::uint64_t capacity, std::uint8_t neighbour_code, float resolution, float sensitivity);

  // Switches an empty map to four levels; fails on a non-empty map, a bad resolution or a
  // capacity below 4.
  core::Status enable_multiresolution(std::uint64_t capacity, float sensitivity);

  std::optional<double> add(std::span<const core::Point> points, const core::Pose& pose, std::uint64_t scan,
                            bool parallel);
  // Inline: the per-point query then costs no call beyond the kind's own.
  std::optional<Plane> find_plane(const Eigen::Vector3f& p) const {
    return std::visit([&](const auto& map) { return map.find_plane(p); }, kind_);
  }
  // The same plane; `walk` carries what the point's previous query left (used by the
  // multi-resolution map only), so a point queried again in a scan starts from it.
  std::optional<Plane> find_plane(const Eigen::Vector3f& p, LevelWalk& walk) const {
    if (const auto* levels = std::get_if<MultiResolutionMap>(&kind_)) return levels->find_plane(p, walk);
    return std::get<SingleResolutionMap>(kind_).find_plane(p);
  }
  // The same plane; `walk` carries what the point's previous query left (used by the
  // single-resolution map only).
  std::optional<Plane> find_plane(const Eigen::Vector3f& p, CellWalk& walk) const {
    if (const auto* cells = std::get_if<SingleResolutionMap>(&kind_)) return cells->find_plane(p, walk);
    return std::get<MultiResolutionMap>(kind_).find_plane(p);
  }
  bool is_empty() const;

  std::uint64_t current_scan() const { return current_scan_; }  // of the last add
  // The map of the kind, or null.
  const SingleResolutionMap* single_resolution() const { return std::get_if<SingleResolutionMap>(&kind_); }
  const MultiResolutionMap* multi_resolution() const { return std::get_if<MultiResolutionMap>(&kind_); }

 private:
  std::variant<SingleResolutionMap, MultiResolutionMap> kind_;
  std::uint64_t current_scan_ = 0;
};

// The map the settings select (single or multi-resolution); fails on settings no map can use.
core::Result<LocalMap> make_local_map(const MapSettings& settings);

}  // namespace corvane::localmap
