#pragma once

// Hamilton quaternions stored x, y, z, w, and the rotation helpers of the filter.

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace corvane::reg {

using Vec3 = Eigen::Vector3d;
using Mat3 = Eigen::Matrix3d;
using Quat = Eigen::Vector4d;  // x, y, z, w

inline Quat quat_identity() { return Quat(0.0, 0.0, 0.0, 1.0); }

// Hamilton product p ⊗ q.
inline Quat quat_mul(const Quat& p, const Quat& q) {
  const double pw = p.w(), px = p.x(), py = p.y(), pz = p.z();
  const double qw = q.w(), qx = q.x(), qy = q.y(), qz = q.z();
  return Quat(pw * qx + qw * px + (py * qz - pz * qy),  //
              pw * qy + qw * py + (pz * qx - px * qz),  //
              pw * qz + qw * pz + (px * qy - py * qx),  //
              pw * qw - (px * qx + py * qy + pz * qz));
}

inline Quat quat_conj(const Quat& q) { return Quat(-q.x(), -q.y(), -q.z(), q.w()); }

// Rotation matrix in the homogeneous form (exact for unit q, no normalisation).
inline Mat3 quat_to_matrix(const Quat& q) {
  const double w = q.w(), x = q.x(), y = q.y(), z = q.z();
  Mat3 r;
  r << w * w + x * x - y * y - z * z, 2.0 * (x * y - w * z), 2.0 * (x * z + w * y),  //
      2.0 * (x * y + w * z), w * w - x * x + y * y - z * z, 2.0 * (y * z - w * x),   //
      2.0 * (x * z - w * y), 2.0 * (y * z + w * x), w * w - x * x - y * y + z * z;
  return r;
}

// Cross-product matrix: skew(a) * b == a × b.
inline Mat3 skew(const Vec3& a) {
  Mat3 m;
  m << 0.0, -a.z(), a.y(),  //
      a.z(), 0.0, -a.x(),   //
      -a.y(), a.x(), 0.0;
  return m;
}

// Exponential of a rotation vector; the exact identity for tiny half-angles.
Quat quat_exp(const Vec3& a);

// Rotation vector of q, always the shorter rotation (angle at most π).
Vec3 quat_log(const Quat& q);

}  // namespace corvane::reg
