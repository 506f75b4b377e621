/*
 * Converts between rotation vectors and quaternions; both directions work on the half-angle, so
 * 0.3 rad about z becomes z = sin(0.15), w = cos(0.15) and comes back as 2 * 0.15.
 */
#include "corvane_core/geometry/quaternion.h"

#include <cmath>

namespace corvane::core {

Quaternion quat_exp(const Vec3& a) {
  constexpr double kIdentityBelow = 0x1p-104;  // |a/2|² at or below this gives the identity
  const Vec3 h = 0.5 * a;
  const double n2 = h.squaredNorm();
  if (n2 <= kIdentityBelow) return Quaternion::identity();
  const double n = std::sqrt(n2);
  const Vec3 v = h * (std::sin(n) / n);
  return Quaternion::from_xyzw(v.x(), v.y(), v.z(), std::cos(n));
}

Vec3 quat_log(const Quaternion& q) {
  // q and -q are the same rotation; taking the one with w >= 0 keeps the half-angle within π/2.
  const Quaternion p = q.w() < 0.0 ? -q : q;
  const Vec3 u = p.vec();
  const double n2 = u.squaredNorm();
  if (n2 > 0.0) {
    const double n = std::sqrt(n2);
    return u / n * (2.0 * std::atan2(n, std::abs(p.w())));
  }
  return Vec3::Zero();
}

}  // namespace corvane::core
