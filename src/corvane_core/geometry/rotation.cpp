/*
 * Turns matrices that are only nearly rotations into proper ones and converts them to quaternions.
 * quat_project chains the steps: quaternion to matrix, nearest rotation by SVD, and back, which
 * also removes a scale from q.
 */
#include "corvane_core/geometry/rotation.h"

#include <cmath>

#include <Eigen/LU>
#include <Eigen/SVD>

namespace corvane::core {

// R = U diag(1, 1, det(U V^T)) V^T: the rotation nearest to m in the Frobenius norm.
Mat3 rotation_orthonormalize(const Mat3& m) {
  const Eigen::JacobiSVD<Mat3> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Mat3 u = svd.matrixU();
  const Mat3 v = svd.matrixV();
  // U V^T can be a reflection. Eigen sorts singular values in decreasing order, so flipping the
  // last column changes the direction that matters least.
  Vec3 signs(1.0, 1.0, (u * v.transpose()).determinant() < 0.0 ? -1.0 : 1.0);
  return u * signs.asDiagonal() * v.transpose();
}

// Each branch divides by four times the component it takes from the diagonal, chosen to stay well
// away from zero. A half turn about x, diag(1, -1, -1), has trace -1 and takes the second branch:
// s = 4, x = 1, w = 0.
Quaternion rotation_to_quaternion(const Mat3& m) {
  const double t = m(0, 0) + m(1, 1) + m(2, 2);
  double x, y, z, w;
  if (t > 0.0) {
    const double s = 2.0 * std::sqrt(t + 1.0);
    w = s / 4.0;
    x = (m(2, 1) - m(1, 2)) / s;
    y = (m(0, 2) - m(2, 0)) / s;
    z = (m(1, 0) - m(0, 1)) / s;
  } else if (m(0, 0) > m(1, 1) && m(0, 0) > m(2, 2)) {
    const double s = 2.0 * std::sqrt(1.0 + m(0, 0) - m(1, 1) - m(2, 2));
    x = s / 4.0;
    y = (m(0, 1) + m(1, 0)) / s;
    z = (m(0, 2) + m(2, 0)) / s;
    w = (m(2, 1) - m(1, 2)) / s;
  } else if (m(1, 1) > m(2, 2)) {
    const double s = 2.0 * std::sqrt(1.0 + m(1, 1) - m(0, 0) - m(2, 2));
    x = (m(0, 1) + m(1, 0)) / s;
    y = s / 4.0;
    z = (m(1, 2) + m(2, 1)) / s;
    w = (m(0, 2) - m(2, 0)) / s;
  } else {
    const double s = 2.0 * std::sqrt(1.0 + m(2, 2) - m(0, 0) - m(1, 1));
    x = (m(0, 2) + m(2, 0)) / s;
    y = (m(1, 2) + m(2, 1)) / s;
    z = s / 4.0;
    w = (m(1, 0) - m(0, 1)) / s;
  }
  return Quaternion::from_xyzw(x, y, z, w);
}

Quaternion quat_from_rotation(const Mat3& m) { return rotation_to_quaternion(rotation_orthonormalize(m)); }

Quaternion quat_project(const Quaternion& q) { return quat_from_rotation(quat_to_matrix(q)); }

bool mat3_equals(const Mat3& a, const Mat3& b) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (a(i, j) != b(i, j)) return false;
    }
  }
  return true;
}

}  // namespace corvane::core
