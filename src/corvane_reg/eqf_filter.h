#pragma once

// The filter record and the move of its linearisation origin.

#include <Eigen/Core>

#include "corvane_core/geometry/pose.h"
#include "corvane_reg/nav_state.h"

namespace corvane::reg {

struct EqfFilter {
  NavState state;
  Vec3 origin = Vec3::Zero();  // linearisation origin, world metres
  double time = 0.0;           // seconds, on the sensor stamps' time base
  core::Pose base_link;        // base_link-from-LiDAR
  Mat24 covariance = Mat24::Identity();
  bool initialised = false;
  bool estimate_extrinsic = false;  // when clear, tangent components 6-11 are inert
};

EqfFilter eqf_state_new(const core::Pose& base_link, double gravity_magnitude);

// Moves the origin to `new_origin` and re-expresses the covariance about it.
void eqf_reset_origin(EqfFilter& filter, const Vec3& new_origin);

}  // namespace corvane::reg
