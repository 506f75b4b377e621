#pragma once

// Planar scenes and scripted correspondences for the registration tests.

#include <random>
#include <vector>

#include <Eigen/Core>

#include "corvane_core/geometry/point.h"
#include "corvane_reg/nav_state.h"
#include "corvane_reg/plane_match.h"

namespace corvane::reg::fixtures {

// World point of a LiDAR-frame point for a state (exact, 64-bit).
inline Vec3 world_point(const NavState& s, const Vec3& x) {
  return s.position +
         quat_to_matrix(s.orientation) * (quat_to_matrix(s.extrinsic_rotation) * x + s.extrinsic_translation);
}

// A state off `truth` by `metres` along a fixed direction and `degrees` about a fixed axis.
inline NavState offset_state(const NavState& truth, double metres, double degrees) {
  NavState s = truth;
  s.position += metres * Vec3(1.0, -2.0, 1.5).normalized();
  s.orientation = quat_mul(quat_exp(degrees * M_PI / 180.0 * Vec3(0.3, 1.0, -0.6).normalized()), truth.orientation);
  return s;
}

// Correspondences of LiDAR points on planes of random orientation, exact for `truth`.
inline std::vector<PlaneMatch> exact_matches(const NavState& truth, int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<PlaneMatch> out;
  for (int k = 0; k < count; ++k) {
    const Vec3 x = 8.0 * Vec3(u(rng), u(rng), u(rng));
    const Vec3 n = Vec3(u(rng), u(rng), u(rng)).normalized();
    const Vec3 y = world_point(truth, x);
    const double d = -n.dot(y);
    out.push_back(PlaneMatch{static_cast<float>(x.x()), static_cast<float>(x.y()), static_cast<float>(x.z()),
                             static_cast<float>(d), static_cast<float>(n.x()), static_cast<float>(n.y()),
                             static_cast<float>(n.z()), 0.0f});
  }
  return out;
}

inline double rotation_error_deg(const Quaternion& a, const Quaternion& b) {
  return quat_log(quat_mul(a, quat_conj(b))).norm() * 180.0 / M_PI;
}

}  // namespace corvane::reg::fixtures
