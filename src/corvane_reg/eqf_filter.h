#pragma once

// The filter record and the move of its linearisation origin.

#include <Eigen/Core>

#include "corvane_core/geometry/pose.h"
#include "corvane_reg/nav_state.h"

namespace corvane::reg {

using MatX12 = Eigen::Matrix<double, Eigen::Dynamic, 12>;

// Working matrices of the filter's operations; contents are meaningless between calls.
struct EqfScratch {
  // propagation
  Mat24 phi;
  Mat24 p_phi_t;
  Mat24 product;
  Eigen::Matrix<double, 12, 24> q_g_t;
  // scalar update
  Mat24 identity = Mat24::Identity();
  Tangent gain;
  Eigen::Matrix<double, 1, 24> row;
  Mat24 joseph;
  Mat24 joseph_p;
  Mat24 jacobian;
  Mat24 jacobian_p;
  // scan correction: rows beyond the current correspondence count are unused
  Eigen::VectorXd residuals;
  MatX12 measurement_jacobian;
  Mat24 gain_product = Mat24::Zero();
  Mat24 information;
};

struct EqfFilter {
  NavState state;
  Vec3 origin = Vec3::Zero();  // linearisation origin, world metres
  double time = 0.0;           // seconds, on the sensor stamps' time base
  core::Pose base_link;        // base_link-from-LiDAR
  Mat24 covariance = Mat24::Identity();
  EqfScratch scratch;
  bool initialised = false;
  bool estimate_extrinsic = false;  // when clear, tangent components 6-11 are inert
};

EqfFilter eqf_state_new(const core::Pose& base_link, double gravity_magnitude);

// Moves the origin to `new_origin` and re-expresses the covariance about it.
void eqf_reset_origin(EqfFilter& filter, const Vec3& new_origin);

// Rotation and translation of a pose.
inline Quat pose_rotation(const core::Pose& pose) { return Quat(pose.qx, pose.qy, pose.qz, pose.qw); }
inline Vec3 pose_translation(const core::Pose& pose) { return Vec3(pose.x, pose.y, pose.z); }

}  // namespace corvane::reg
