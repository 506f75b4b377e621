// Host images of the records the kernels exchange with the host, byte for byte, and the
// constants both sides share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "corvane_core/geometry/point.h"

namespace corvane::metal {

// Marks a free hash-table slot and a never-used voxel slot; no voxel with this key is stored.
inline constexpr std::int32_t kEmptyKey = INT32_MIN;
// A hash-table lookup that found nothing.
inline constexpr std::uint32_t kNotFound = 0xFFFFFFFFu;

// Plane-query neighbourhoods by neighbour code 0..3.
inline constexpr std::uint32_t kNearby6 = 6;
inline constexpr std::uint32_t kNearby18 = 18;
inline constexpr std::uint32_t kNearby26 = 26;
inline constexpr std::uint32_t kNeighbourTypes[4] = {0, kNearby6, kNearby18, kNearby26};

// A point with the normal of its matched plane.
struct alignas(16) PointNormal {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  float intensity = 0.0f;
  float nx = 0.0f;
  float ny = 0.0f;
  float nz = 0.0f;
  float _pad = 0.0f;
};

// One voxel slot of the GPU map; point_count 0 marks an empty slot.
struct GpuVoxelDist {
  std::int32_t lock_flag = 0;
  float transform[9] = {};  // lower Cholesky factor of cov, row-major
  std::uint32_t point_count = 0;
  float mean[3] = {};
  float cov[9] = {};  // row-major
  std::uint32_t last_scan = 0;
};

// Parameters of the single-resolution map's kernels.
struct BuildVoxelsParams {
  float pose_quat[4] = {0.0f, 0.0f, 0.0f, 1.0f};  // x, y, z, w
  float pose_trans[3] = {};
  float _pad0 = 0.0f;
  float resolution = 0.0f;
  std::uint32_t scan_number = 0;
  float sensitivity = 0.0f;
  float min_dist = 0.0f;
  std::uint32_t unique_key_count = 0;
  std::uint32_t table_cap = 0;
  std::uint32_t dist_cap = 0;
  std::uint32_t n_points = 0;
};

// Parameters of the downsampling kernels.
struct DownsampleParams {
  float voxel_size = 0.0f;
  std::uint32_t selected_count = 0;
  std::uint32_t point_skip = 1;
  std::uint32_t unique_count = 0;  // unused: the kernels read the run count from the counter
};

// Parameters of slot assignment: the pass (0 or 1) and the insertion's claim stamp.
struct AssignParams {
  std::uint32_t phase = 0;
  std::uint32_t stamp = 0;
};

// Parameters of the plane query.
struct PlanesParams {
  float lidar_to_imu_quat[4] = {0.0f, 0.0f, 0.0f, 1.0f};  // x, y, z, w
  float lidar_to_imu_pos[3] = {};
  float _pad0 = 0.0f;
  float pose_quat[4] = {0.0f, 0.0f, 0.0f, 1.0f};  // x, y, z, w
  float pose_pos[3] = {};
  float _pad1 = 0.0f;
  std::uint32_t cloud_size = 0;
  std::uint32_t table_cap = 0;
  float resolution = 0.0f;
  float sphericity_threshold = 0.5f;
  std::uint32_t nbtype = 0;
};

static_assert(sizeof(core::Point) == 20 && offsetof(core::Point, t) == 16);

static_assert(sizeof(PointNormal) == 32 && alignof(PointNormal) == 16);
static_assert(offsetof(PointNormal, intensity) == 12 && offsetof(PointNormal, nx) == 16 &&
              offsetof(PointNormal, nz) == 24 && offsetof(PointNormal, _pad) == 28);

static_assert(sizeof(GpuVoxelDist) == 96);
static_assert(offsetof(GpuVoxelDist, transform) == 4 && offsetof(GpuVoxelDist, point_count) == 40 &&
              offsetof(GpuVoxelDist, mean) == 44 && offsetof(GpuVoxelDist, cov) == 56 &&
              offsetof(GpuVoxelDist, last_scan) == 92);

static_assert(sizeof(BuildVoxelsParams) == 64);
static_assert(offsetof(BuildVoxelsParams, pose_trans) == 16 && offsetof(BuildVoxelsParams, _pad0) == 28 &&
              offsetof(BuildVoxelsParams, resolution) == 32 && offsetof(BuildVoxelsParams, scan_number) == 36 &&
              offsetof(BuildVoxelsParams, sensitivity) == 40 && offsetof(BuildVoxelsParams, min_dist) == 44 &&
              offsetof(BuildVoxelsParams, unique_key_count) == 48 && offsetof(BuildVoxelsParams, table_cap) == 52 &&
              offsetof(BuildVoxelsParams, dist_cap) == 56 && offsetof(BuildVoxelsParams, n_points) == 60);

static_assert(sizeof(DownsampleParams) == 16);
static_assert(offsetof(DownsampleParams, selected_count) == 4 && offsetof(DownsampleParams, point_skip) == 8 &&
              offsetof(DownsampleParams, unique_count) == 12);
static_assert(sizeof(AssignParams) == 8);
static_assert(sizeof(PlanesParams) == 84);
static_assert(offsetof(PlanesParams, lidar_to_imu_pos) == 16 && offsetof(PlanesParams, _pad0) == 28 &&
              offsetof(PlanesParams, pose_quat) == 32 && offsetof(PlanesParams, pose_pos) == 48 &&
              offsetof(PlanesParams, _pad1) == 60 && offsetof(PlanesParams, cloud_size) == 64 &&
              offsetof(PlanesParams, table_cap) == 68 && offsetof(PlanesParams, resolution) == 72 &&
              offsetof(PlanesParams, sphericity_threshold) == 76 && offsetof(PlanesParams, nbtype) == 80);

// The multi-resolution map's records.
inline constexpr std::uint32_t kMrEmptySlot = 0xffffffffu;
inline constexpr std::uint32_t kMrFcFree = 0;
inline constexpr std::uint32_t kMrFcWriting = 1;
inline constexpr std::uint32_t kMrFcGenBias = 2;
inline constexpr std::uint32_t kMrFitCacheCap = 131072;

struct Cell {
  std::int32_t key[3] = {};
  std::uint32_t scan = 0;
  std::uint64_t count = 0;
  float mean[3] = {};
  float cov[9] = {};  // row-major, divided by count
};

// status: 0 insufficient support, 1 conflicting or degenerate, 2 usable.
struct Fit {
  std::uint32_t status = 0;
  float mean[3] = {};
  float normal[3] = {};
  float tangent[6] = {};
  float extent[2] = {};
  float quality = 0.0f;
  float d = 0.0f;
};

struct QueryParams {
  float lidar_to_imu_quat[4] = {0.0f, 0.0f, 0.0f, 1.0f};  // x, y, z, w
  float lidar_to_imu_pos[3] = {};
  float _pad0 = 0.0f;
  float pose_quat[4] = {0.0f, 0.0f, 0.0f, 1.0f};  // x, y, z, w
  float pose_trans[3] = {};
  float _pad1 = 0.0f;
  float resolution = 0.0f;
  std::uint32_t table_cap = 0;
  std::uint32_t n = 0;
  std::uint32_t level_sizes[4] = {};
  std::uint32_t fitcache_cap = kMrFitCacheCap;
  std::uint32_t fitcache_gen = 0;
  std::uint32_t fitcache_epoch = 0;
  std::uint32_t _pad2 = 0;
};

struct CacheParams {
  std::uint32_t n = 0;
  float resolution = 0.0f;
  std::uint32_t cap = 0;
  std::uint32_t _pad = 0;
};

static_assert(sizeof(Cell) == 72 && alignof(Cell) == 8);
static_assert(offsetof(Cell, scan) == 12 && offsetof(Cell, count) == 16 && offsetof(Cell, mean) == 24 &&
              offsetof(Cell, cov) == 36);
static_assert(sizeof(Fit) == 68);
static_assert(offsetof(Fit, mean) == 4 && offsetof(Fit, normal) == 16 && offsetof(Fit, tangent) == 28 &&
              offsetof(Fit, extent) == 52 && offsetof(Fit, quality) == 60 && offsetof(Fit, d) == 64);
static_assert(sizeof(QueryParams) == 108);
static_assert(offsetof(QueryParams, lidar_to_imu_pos) == 16 && offsetof(QueryParams, pose_quat) == 32 &&
              offsetof(QueryParams, pose_trans) == 48 && offsetof(QueryParams, resolution) == 64 &&
              offsetof(QueryParams, table_cap) == 68 && offsetof(QueryParams, n) == 72 &&
              offsetof(QueryParams, level_sizes) == 76 && offsetof(QueryParams, fitcache_cap) == 92 &&
              offsetof(QueryParams, fitcache_gen) == 96 && offsetof(QueryParams, fitcache_epoch) == 100 &&
              offsetof(QueryParams, _pad2) == 104);
static_assert(sizeof(CacheParams) == 16);

}  // namespace corvane::metal
