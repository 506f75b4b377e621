// A synthetic 128 x 1024 Ouster cloud shared by the benchmarks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>

#include "corvane_core/pointcloud2/cloud_message.h"

namespace corvane::bench {

// A rotating 128-beam scan of a 40 m x 30 m hall with a floor 1.8 m below the sensor.
inline core::CloudMessage ouster_hall_cloud() {
  constexpr std::uint32_t kRows = 128, kCols = 1024;
  core::CloudMessage cloud;
  cloud.header.stamp = {1000, 0};
  cloud.height = kRows;
  cloud.width = kCols;
  cloud.point_step = 20;
  cloud.row_step = 20 * kCols;
  const char* names[] = {"x", "y", "z", "intensity", "t"};
  for (std::uint32_t k = 0; k < 5; ++k) {
    cloud.fields.push_back({names[k], 4 * k, k == 4 ? core::point_field::kUint32 : core::point_field::kFloat32, 1});
  }
  cloud.data.resize(static_cast<std::size_t>(kRows) * kCols * 20);
  for (std::uint32_t r = 0; r < kRows; ++r) {
    const double elevation = (-22.5 + 45.0 * r / (kRows - 1)) * M_PI / 180.0;
    for (std::uint32_t c = 0; c < kCols; ++c) {
      const double azimuth = 2.0 * M_PI * c / kCols;
      const double dx = std::cos(elevation) * std::cos(azimuth);
      const double dy = std::cos(elevation) * std::sin(azimuth);
      const double dz = std::sin(elevation);
      double range = 1e9;
      if (dx != 0) range = std::min(range, (dx > 0 ? 25.0 : 15.0) / std::fabs(dx));
      if (dy != 0) range = std::min(range, (dy > 0 ? 12.0 : 18.0) / std::fabs(dy));
      if (dz < 0) range = std::min(range, 1.8 / -dz);
      if (dz > 0) range = std::min(range, 6.0 / dz);
      const float p[4] = {static_cast<float>(range * dx), static_cast<float>(range * dy),
                          static_cast<float>(range * dz), static_cast<float>((r * 7 + c) % 256)};
      const std::uint32_t t = c * 100'000'000u / kCols;
      std::uint8_t* at = cloud.data.data() + (static_cast<std::size_t>(r) * kCols + c) * 20;
      std::memcpy(at, p, 16);
      std::memcpy(at + 16, &t, 4);
    }
  }
  return cloud;
}

}  // namespace corvane::bench
