// Hamilton quaternions, stored x, y, z, w, and the rotation maths on them.
//
//   const Quaternion q = quat_exp(Vec3(0.0, 0.0, 0.3));  // 0.3 rad about z
//   const Vec3 v = rotate(q, Vec3::UnitX());
//   const auto wxyz = q.to_wxyz();  // scalar first, only where an interface asks for it
#pragma once

#include <array>
#include <type_traits>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace corvane::core {

using Vec3 = Eigen::Vector3d;
using Mat3 = Eigen::Matrix3d;

// A quaternion is made and read only through functions that name the component order, so
// the scalar-first order of some interfaces cannot be mixed up with the stored one.
template <typename Scalar>
class BasicQuaternion {
 public:
  using Vector3 = Eigen::Matrix<Scalar, 3, 1>;
  using Vector4 = Eigen::Matrix<Scalar, 4, 1>;

  BasicQuaternion() : xyzw_(Scalar(0), Scalar(0), Scalar(0), Scalar(1)) {}

  static BasicQuaternion identity() { return {}; }
  static BasicQuaternion from_xyzw(Scalar x, Scalar y, Scalar z, Scalar w) {
    return BasicQuaternion(Vector4(x, y, z, w));
  }
  static BasicQuaternion from_xyzw(const Vector4& xyzw) { return BasicQuaternion(xyzw); }
  static BasicQuaternion from_wxyz(Scalar w, Scalar x, Scalar y, Scalar z) {
    return BasicQuaternion(Vector4(x, y, z, w));
  }
  static BasicQuaternion from_wxyz(const Vector4& wxyz) { return from_wxyz(wxyz[0], wxyz[1], wxyz[2], wxyz[3]); }
  static BasicQuaternion from_wxyz(const std::array<Scalar, 4>& wxyz) {
    return from_wxyz(wxyz[0], wxyz[1], wxyz[2], wxyz[3]);
  }

  Scalar x() const { return xyzw_.x(); }
  Scalar y() const { return xyzw_.y(); }
  Scalar z() const { return xyzw_.z(); }
  Scalar w() const { return xyzw_.w(); }
  Vector3 vec() const { return xyzw_.template head<3>(); }  // the vector part x, y, z
  const Vector4& xyzw() const { return xyzw_; }
  Vector4 to_wxyz() const { return Vector4(w(), x(), y(), z()); }

  BasicQuaternion operator-() const { return BasicQuaternion(Vector4(-xyzw_)); }
  BasicQuaternion normalized() const { return BasicQuaternion(xyzw_.normalized()); }
  template <typename Other>
  BasicQuaternion<Other> cast() const {
    return BasicQuaternion<Other>::from_xyzw(xyzw_.template cast<Other>());
  }

  bool operator==(const BasicQuaternion& other) const { return xyzw_ == other.xyzw_; }

 private:
  explicit BasicQuaternion(const Vector4& xyzw) : xyzw_(xyzw) {}

  Vector4 xyzw_;
};

using Quaternion = BasicQuaternion<double>;
using QuaternionF = BasicQuaternion<float>;

// q applied to v: v + w·t + u × t with t = 2·(u × v), u the vector part and w the scalar part.
template <typename Scalar>
inline Eigen::Matrix<Scalar, 3, 1> rotate(const BasicQuaternion<Scalar>& q,
                                          const std::type_identity_t<Eigen::Matrix<Scalar, 3, 1>>& v) {
  const Eigen::Matrix<Scalar, 3, 1> u = q.vec();
  const Eigen::Matrix<Scalar, 3, 1> t = Scalar(2) * u.cross(v);
  return v + q.w() * t + u.cross(t);
}

// Hamilton product p ⊗ q.
inline Quaternion quat_mul(const Quaternion& p, const Quaternion& q) {
  const double pw = p.w(), px = p.x(), py = p.y(), pz = p.z();
  const double qw = q.w(), qx = q.x(), qy = q.y(), qz = q.z();
  return Quaternion::from_xyzw(pw * qx + qw * px + (py * qz - pz * qy),  //
                               pw * qy + qw * py + (pz * qx - px * qz),  //
                               pw * qz + qw * pz + (px * qy - py * qx),  //
                               pw * qw - (px * qx + py * qy + pz * qz));
}

inline Quaternion quat_conj(const Quaternion& q) { return Quaternion::from_xyzw(-q.x(), -q.y(), -q.z(), q.w()); }

// Rotation matrix in the homogeneous form (exact for unit q, no normalisation).
inline Mat3 quat_to_matrix(const Quaternion& q) {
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
Quaternion quat_exp(const Vec3& a);

// Rotation vector of q, always the shorter rotation (angle at most π).
Vec3 quat_log(const Quaternion& q);

}  // namespace corvane::core
