// Voxel keys shared by the CPU maps and the downsampling.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include <Eigen/Core>

namespace corvane::core {

// floor(v) as a signed 32-bit cell index, saturating at the integer limits; NaN gives 0.
inline std::int32_t floor_to_cell(float v) {
  if (std::isnan(v)) return 0;
  const float f = std::floor(v);
  if (f >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (f < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(f);
}

// Cell of a point for a grid of the given inverse edge length (32-bit float products).
inline Eigen::Vector3i grid_cell(float x, float y, float z, float inverse_resolution) {
  return {floor_to_cell(x * inverse_resolution), floor_to_cell(y * inverse_resolution),
          floor_to_cell(z * inverse_resolution)};
}

// x*73856093 + y*471943 + z*83492791 in wrapping 32-bit arithmetic, the x term added to the y term first.
inline std::int32_t hash_grid(std::int32_t x, std::int32_t y, std::int32_t z) {
  const std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093u + static_cast<std::uint32_t>(y) * 471943u +
                          static_cast<std::uint32_t>(z) * 83492791u;
  return static_cast<std::int32_t>(h);
}

inline std::int32_t hash_grid(const Eigen::Vector3i& cell) { return hash_grid(cell.x(), cell.y(), cell.z()); }

}  // namespace corvane::core
