// A synthetic 128 x 1024 sweep of a 40 m x 30 m hall with a floor and a ceiling, the columns
// spread over 0.1 s, as points and as an Ouster cloud.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "corvane_core/geometry/point.h"
#include "corvane_core/pointcloud2/cloud_message.h"

#include "support/hall_room.h"

namespace corvane::metal::testing {

inline constexpr int kHallRows = 128;
inline constexpr int kHallColumns = 1024;

inline std::vector<core::Point> hall_sweep() {
  std::vector<core::Point> points;
  points.reserve(kHallRows * kHallColumns);
  std::mt19937 random(5);
  std::normal_distribution<double> noise(0.0, 0.01);
  for (int r = 0; r < kHallRows; ++r) {
    for (int c = 0; c < kHallColumns; ++c) {
      const fixtures::HallRay ray = fixtures::hall_ray(r, kHallRows, c, kHallColumns);
      const double dx = ray.dx, dy = ray.dy, dz = ray.dz;
      const double range = ray.range + noise(random);
      // Times in whole nanoseconds, as an Ouster cloud carries them.
      const std::uint32_t t_ns = static_cast<std::uint32_t>(c) * 100'000'000u / kHallColumns;
      points.push_back({static_cast<float>(range * dx), static_cast<float>(range * dy), static_cast<float>(range * dz),
                        static_cast<float>((r * 7 + c) % 256), static_cast<float>(t_ns * 1e-9)});
    }
  }
  return points;
}

// The sweep in the Ouster layout (x, y, z, intensity as floats, t in nanoseconds).
inline core::CloudMessage hall_cloud() {
  const std::vector<core::Point> points = hall_sweep();
  core::CloudMessage cloud;
  cloud.header.stamp = {1000, 0};
  cloud.header.frame_id = "os_sensor";
  cloud.height = kHallRows;
  cloud.width = kHallColumns;
  cloud.point_step = 20;
  cloud.row_step = 20 * kHallColumns;
  const char* names[] = {"x", "y", "z", "intensity", "t"};
  for (std::uint32_t k = 0; k < 5; ++k) {
    cloud.fields.push_back({names[k], 4 * k, k == 4 ? core::point_field::kUint32 : core::point_field::kFloat32, 1});
  }
  cloud.data.resize(points.size() * 20);
  for (std::size_t k = 0; k < points.size(); ++k) {
    const core::Point& p = points[k];
    const std::uint32_t t_ns = static_cast<std::uint32_t>(k % kHallColumns) * 100'000'000u / kHallColumns;
    std::memcpy(cloud.data.data() + k * 20, &p, 16);
    std::memcpy(cloud.data.data() + k * 20 + 16, &t_ns, 4);
  }
  return cloud;
}

}  // namespace corvane::metal::testing
