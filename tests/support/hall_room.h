// The synthetic hall the 128 x 1024 test and benchmark sweeps look at: 40 m x 30 m, a floor
// 1.8 m below the sensor and a ceiling 6 m above it.
#pragma once

#include <algorithm>
#include <cmath>

namespace corvane::fixtures {

// The beam of row `row` (elevations -22.5..22.5 degrees) and column `column` (a full turn), and its
// range to the nearest surface of the hall.
struct HallRay {
  double dx, dy, dz;  // unit direction
  double range;       // m
};

inline HallRay hall_ray(int row, int rows, int column, int columns) {
  const double elevation = (-22.5 + 45.0 * row / (rows - 1)) * M_PI / 180.0;
  const double azimuth = 2.0 * M_PI * column / columns;
  HallRay ray{std::cos(elevation) * std::cos(azimuth), std::cos(elevation) * std::sin(azimuth), std::sin(elevation),
              1e9};
  if (ray.dx != 0) ray.range = std::min(ray.range, (ray.dx > 0 ? 25.0 : 15.0) / std::fabs(ray.dx));
  if (ray.dy != 0) ray.range = std::min(ray.range, (ray.dy > 0 ? 12.0 : 18.0) / std::fabs(ray.dy));
  if (ray.dz < 0) ray.range = std::min(ray.range, 1.8 / -ray.dz);
  if (ray.dz > 0) ray.range = std::min(ray.range, 6.0 / ray.dz);
  return ray;
}

}  // namespace corvane::fixtures
