// Small scan builders for the map tests.
#pragma once

#include <random>
#include <vector>

#include <Eigen/Core>

#include "corvane_core/geometry/point.h"
#include "corvane_core/geometry/pose.h"

namespace corvane::localmap::fixtures {

inline core::Point pt(float x, float y, float z) { return core::Point{x, y, z, 0.0f, 0.0f}; }

inline core::Point pt(const Eigen::Vector3f& p) { return pt(p.x(), p.y(), p.z()); }

// n x n points spanning `size` metres in the plane z = z0, centred on (cx, cy).
inline std::vector<core::Point> flat_patch(float cx, float cy, float z0, float size, int n) {
  std::vector<core::Point> pts;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      pts.push_back(pt(cx + size * (static_cast<float>(i) / (n - 1) - 0.5f),
                       cy + size * (static_cast<float>(j) / (n - 1) - 0.5f), z0));
    }
  }
  return pts;
}

// A random scan of a box room (walls and floor) seen from near the origin, with some noise.
inline std::vector<core::Point> room_scan(std::mt19937& rng, int n, float half_size) {
  std::uniform_real_distribution<float> u(-half_size, half_size);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::uniform_int_distribution<int> face(0, 4);
  std::vector<core::Point> pts;
  pts.reserve(n);
  for (int k = 0; k < n; ++k) {
    const float a = u(rng), b = u(rng), e = noise(rng);
    switch (face(rng)) {
      case 0:
        pts.push_back(pt(half_size + e, a, b));
        break;
      case 1:
        pts.push_back(pt(-half_size + e, a, b));
        break;
      case 2:
        pts.push_back(pt(a, half_size + e, b));
        break;
      case 3:
        pts.push_back(pt(a, -half_size + e, b));
        break;
      default:
        pts.push_back(pt(a, b, -half_size + e));
        break;
    }
  }
  return pts;
}

inline core::Pose translation(double x, double y, double z) {
  core::Pose p;
  p.translation = Eigen::Vector3d(x, y, z);
  return p;
}

}  // namespace corvane::localmap::fixtures
