// The CPU voxel map: one grid keyed by the 32-bit voxel hash, bounded by replacement, or
// after enable_multiresolution the four-level map behind the same operations.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <Eigen/Core>

#include "corvane_core/geometry/point.h"
#include "corvane_core/geometry/pose.h"
#include "corvane_core/result.h"
#include "corvane_localmap/lru_cache.h"
#include "corvane_localmap/map_settings.h"
#include "corvane_localmap/multires_map.h"
#include "corvane_localmap/plane_fit.h"

namespace corvane::localmap {

struct LocalMap {
  LruCache cache;
  std::uint64_t current_scan = 0;
  std::optional<MultiresLevels> levels;  // present in multi-resolution mode
  float inverse_resolution = 2.0f;
  float resolution = 0.5f;
  std::uint8_t neighbour_code = 3;
};

LocalMap localmap_new(std::uint64_t capacity, std::uint8_t neighbour_code, float resolution, float sensitivity);

// Switches an empty map to four levels; fails on a non-empty map, a bad resolution or a
// capacity below 4.
core::Status enable_multiresolution(LocalMap& map, std::uint64_t capacity, float sensitivity);

// The map the settings select (single or multi-resolution); fails on settings no map can use.
core::Result<LocalMap> make_local_map(const MapSettings& settings);

// Voxel key of a world point: hash of its saturated cell indices.
std::int32_t voxel_key(const Eigen::Vector3f& p, float inverse_resolution);

// Inserts one registered scan; `pose` places the points in the world. Non-finite points are
// skipped. Single-resolution mode returns the time of the key sort and the order rebuild
// (the steps `parallel` selects) in nanoseconds per input point; multi-resolution mode nothing.
std::optional<double> add_to_map(LocalMap& map, std::span<const core::Point> points, const core::Pose& pose,
                                 std::uint64_t scan, bool parallel);

// Plane through the neighbourhood of a world point. Safe to call from many threads at once
// while nothing inserts.
std::optional<Plane> find_plane(const LocalMap& map, const Eigen::Vector3f& p);

// Single-resolution mode: the stored voxels around the point's cell pooled in neighbourhood order.
VoxelDistribution pool_neighbourhood(const LocalMap& map, const Eigen::Vector3f& p);

bool localmap_is_empty(const LocalMap& map);

// Neighbourhood offsets pooled by the single-resolution query, in pooling order.
std::span<const Eigen::Vector3i> neighbour_offsets(std::uint8_t neighbour_code);

}  // namespace corvane::localmap
