#include "corvane_reg/rotation.h"

#include <Eigen/SVD>

#include "corvane_core/config_reader.h"

namespace corvane::reg {

Mat3 rotation_orthonormalize(const Mat3& m) {
  const Eigen::JacobiSVD<Mat3> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Mat3 d = Mat3::Identity();
  if ((svd.matrixU() * svd.matrixV().transpose()).determinant() < 0.0) d(2, 2) = -1.0;
  return svd.matrixU() * d * svd.matrixV().transpose();
}

Quat quat_from_rotation(const Mat3& m) { return core::rotation_to_quaternion(rotation_orthonormalize(m)); }

}  // namespace corvane::reg
