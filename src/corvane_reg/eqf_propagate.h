#pragma once

// One IMU interval: Euler step of the state and linearised covariance transport.

#include <Eigen/Core>

#include "corvane_reg/eqf_filter.h"

namespace corvane::reg {

using Mat24x12 = Eigen::Matrix<double, 24, 12>;
using Mat12 = Eigen::Matrix<double, 12, 12>;

// Accelerometer (m/s², IMU frame) and gyroscope (rad/s, IMU frame) readings.
struct ImuInput {
  Vec3 accel = Vec3::Zero();
  Vec3 gyro = Vec3::Zero();
};

// Continuous-time state matrix about the origin; extrinsic blocks only when estimated.
Mat24 eqf_state_matrix_a(const NavState& state, const ImuInput& input, bool estimate_extrinsic, const Vec3& origin);

// Input matrix; columns: gyro noise, accel noise, gyro-bias walk, accel-bias walk.
Mat24x12 eqf_input_matrix_b(const NavState& state, const Vec3& origin);

// Advances time, state and covariance by dt with process noise Q (order of B's columns).
// A non-finite reading or dt is skipped with a debounced warning.
void eqf_propagate(EqfFilter& filter, const Mat12& q, const ImuInput& input, double dt);

// P := J P Jᵀ, J the central-difference Jacobian of the tangent coordinates about the
// current state with respect to those about `prior`, at the applied step δ.
void eqf_numeric_jacobian(EqfFilter& filter, const NavState& prior, const Tangent& delta);

}  // namespace corvane::reg
