#include "corvane_reg/quat_projection.h"

#include <Eigen/SVD>

#include "corvane_core/config_reader.h"

namespace corvane::reg {

Quat quat_project(const Quat& q) {
  const Eigen::JacobiSVD<Mat3> svd(quat_to_matrix(q), Eigen::ComputeFullU | Eigen::ComputeFullV);
  Mat3 d = Mat3::Identity();
  d(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0.0 ? -1.0 : 1.0;
  return core::rotation_to_quaternion(svd.matrixU() * d * svd.matrixV().transpose());
}

}  // namespace corvane::reg
