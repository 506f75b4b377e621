// Scans built voxel by voxel for the GPU map tests, and the map's contents read back by key.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_core/geometry/voxel_key.h"
#include "corvane_metal/stream.h"
#include "corvane_metal/voxel_map.h"

namespace corvane::metal::testing {

inline constexpr float kResolution = 0.5f;

struct Cell {
  int x = 0, y = 0, z = 0;
};

inline std::int32_t key_of(const Cell& c) { return core::hash_grid(c.x, c.y, c.z); }

// n points inside the voxel of cell c (resolution 0.5), on a small grid at height z_in_cell
// (0..1 of the voxel edge) spread over x and y.
inline std::vector<core::Point> voxel_points(const Cell& c, int n, float z_in_cell = 0.2f) {
  std::vector<core::Point> out;
  for (int i = 0; i < n; ++i) {
    const float u = 0.1f + 0.8f * static_cast<float>(i % 4) / 3.0f;
    const float v = 0.1f + 0.8f * static_cast<float>((i / 4) % 4) / 3.0f;
    const float w = z_in_cell + 0.01f * static_cast<float>(i / 16);
    out.push_back({(static_cast<float>(c.x) + u) * kResolution, (static_cast<float>(c.y) + v) * kResolution,
                   (static_cast<float>(c.z) + w) * kResolution, 1.0f, 0.0f});
  }
  return out;
}

inline void append(std::vector<core::Point>& to, const std::vector<core::Point>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

inline Buffer upload(const Stream& stream, std::span<const core::Point> points) {
  auto buffer = buffer_new(stream, sizeof(core::Point), points.size());
  EXPECT_TRUE(buffer);
  EXPECT_TRUE(buffer->write_points(points));
  return std::move(*buffer);
}

inline GpuVoxelMap make_map(Stream& stream, std::uint64_t capacity, SlotAssignment assignment,
                            bool parity_trace = false) {
  VoxelMapSettings s;
  s.capacity = capacity;
  s.resolution = kResolution;
  s.parity_trace = parity_trace;
  auto map = GpuVoxelMap::create(stream, s);
  EXPECT_TRUE(map) << map.error().message;
  map->set_slot_assignment(assignment);
  return std::move(*map);
}

// Inserts at the identity pose.
inline double insert(GpuVoxelMap& map, Stream& stream, std::span<const core::Point> points, std::uint32_t scan) {
  const Buffer cloud = upload(stream, points);
  auto ms = map.add(stream, cloud, Eigen::Vector3d::Zero(), core::Quaternion::identity(), scan);
  EXPECT_TRUE(ms) << ms.error().message;
  return ms ? *ms : 0.0;
}

struct Voxel {
  GpuVoxelDist d;
  bool operator==(const Voxel& o) const { return std::memcmp(&d, &o.d, sizeof(d)) == 0; }
};

// Key -> voxel of every slot in use; a key held by two slots fails the test.
inline std::map<std::int32_t, Voxel> stored(const GpuVoxelMap& map) {
  std::map<std::int32_t, Voxel> out;
  const auto keys = map.slot_keys();
  const auto voxels = map.voxels();
  for (std::uint32_t s = 0; s < map.len(); ++s) {
    if (keys[s] == kEmptyKey) continue;
    EXPECT_TRUE(out.emplace(keys[s], Voxel{voxels[s]}).second) << "key " << keys[s] << " in two slots";
  }
  return out;
}

inline std::uint32_t slot_of(const GpuVoxelMap& map, std::int32_t key) {
  const auto keys = map.slot_keys();
  for (std::uint32_t s = 0; s < map.len(); ++s) {
    if (keys[s] == key) return s;
  }
  return kNotFound;
}

}  // namespace corvane::metal::testing
