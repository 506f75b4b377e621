// A synthetic 128 x 1024 Ouster cloud shared by the benchmarks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>

#include "corvane_core/pointcloud2/cloud_message.h"

#include "support/hall_room.h"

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
  // Offsets run 0, 4, 8, 12 and 16, so five 4-byte fields fill the 20-byte point_step exactly. The
  // two memcpy calls below rely on this layout: 16 bytes of floats, then t.
  for (std::uint32_t k = 0; k < 5; ++k) {
    cloud.fields.push_back({names[k], 4 * k, k == 4 ? core::point_field::kUint32 : core::point_field::kFloat32, 1});
  }
  cloud.data.resize(static_cast<std::size_t>(kRows) * kCols * 20);
  for (std::uint32_t r = 0; r < kRows; ++r) {
    for (std::uint32_t c = 0; c < kCols; ++c) {
      const fixtures::HallRay ray = fixtures::hall_ray(static_cast<int>(r), kRows, static_cast<int>(c), kCols);
      const double dx = ray.dx, dy = ray.dy, dz = ray.dz, range = ray.range;
      // The intensity wraps to stay within 0 to 255: r = 2, c = 250 gives 264 % 256 = 8.
      const float p[4] = {static_cast<float>(range * dx), static_cast<float>(range * dy),
                          static_cast<float>(range * dz), static_cast<float>((r * 7 + c) % 256)};
      const std::uint32_t t = c * 100'000'000u / kCols;
      // Points are stored row by row, so r = 1, c = 0 starts at byte 1024 * 20 = 20480.
      std::uint8_t* at = cloud.data.data() + (static_cast<std::size_t>(r) * kCols + c) * 20;
      std::memcpy(at, p, 16);
      std::memcpy(at + 16, &t, 4);
    }
  }
  return cloud;
}

}  // namespace corvane::bench
