/*
 * Carries the filter's covariance P to the reported quantities to first order, as J·P·Jᵀ, with the
 * linear part in rows 0 to 2 and the angular part in rows 3 to 5. State and covariance are read
 * together, so the filter must not change during a call.
 */
#include "corvane_reg/output_covariance.h"

namespace corvane::reg {

using namespace tangent;

Mat6 pose_covariance(const EqfFilter& filter, const core::Pose& transform) {
  const NavState& s = filter.state;
  const Mat3 r = quat_to_matrix(s.orientation);
  const Mat3 r_x = quat_to_matrix(s.extrinsic_rotation);
  const Mat3 r_t = quat_to_matrix(transform.rotation);
  const Vec3 t_t = transform.translation;
  // Rotation errors turn about filter.origin, so this offset is their lever arm: at 10 m, 0.001
  // rad moves the position by 1 cm.
  const Vec3 x = s.position + r * (r_x * t_t + s.extrinsic_translation) - filter.origin;
  const Mat3 r_w_t = (r * r_x * r_t).transpose();

  Eigen::Matrix<double, 6, 24> j = Eigen::Matrix<double, 6, 24>::Zero();
  j.block<3, 3>(0, kPosition) = Mat3::Identity();
  j.block<3, 3>(0, kRotation) = -skew(x);
  j.block<3, 3>(3, kRotation) = r_w_t;
  if (filter.estimate_extrinsic) {
    j.block<3, 3>(0, kExtrinsicRotation) = -skew(x);
    j.block<3, 3>(0, kExtrinsicTranslation) = Mat3::Identity();
    j.block<3, 3>(3, kExtrinsicRotation) = r_w_t;
  }
  return j * filter.covariance * j.transpose();
}

Mat6 twist_covariance(const EqfFilter& filter, const core::Pose& lidar) {
  const Mat3 r_l_t = quat_to_matrix(lidar.rotation).transpose();
  Eigen::Matrix<double, 3, 24> j = Eigen::Matrix<double, 3, 24>::Zero();
  // A small left rotation δ changes the velocity by δ × v, which is -skew(v)·δ.
  j.block<3, 3>(0, kRotation) = -r_l_t * skew(filter.state.velocity);
  j.block<3, 3>(0, kVelocity) = r_l_t;

  Mat6 c = Mat6::Zero();
  c.topLeftCorner<3, 3>() = j * filter.covariance * j.transpose();
  c.bottomRightCorner<3, 3>().setConstant(0.0001);
  return c;
}

}  // namespace corvane::reg
