/*
 * Carries the filter across one IMU reading and, after a correction, moves the covariance onto the
 * corrected state. Propagation builds the state and input matrices from the state before the step,
 * advances the state from those same old values, then transports the covariance. The numeric
 * Jacobian changes only the covariance and needs filter.state to hold the corrected state already.
 */
#include "corvane_reg/eqf_propagate.h"

#include "corvane_core/log.h"
#include "corvane_core/log_debouncer.h"

namespace corvane::reg {

using namespace tangent;

namespace {

// The error dynamics are in world axes: w is the bias-free rate turned by r, d the lever from the
// origin. A row left at zero becomes an identity row in Φ, as gravity's does, and the extrinsic
// ones unless they are estimated.
void fill_state_matrix_a(Mat24& a, const NavState& s, const ImuInput& input, bool estimate_extrinsic,
                         const Vec3& origin) {
  const Mat3 r = quat_to_matrix(s.orientation);
  const Vec3 d = s.position - origin;
  const Vec3 w = r * (input.gyro - s.gyro_bias);
  const Mat3 w_x = skew(w);
  const Mat3 eye = Mat3::Identity();

  a.setZero();
  a.block<3, 3>(kPosition, kVelocity) = eye;
  a.block<3, 3>(kPosition, kGyroBias) = -skew(d);
  a.block<3, 3>(kRotation, kGyroBias) = -eye;
  if (estimate_extrinsic) {
    a.block<3, 3>(kExtrinsicRotation, kExtrinsicRotation) = w_x;
    a.block<3, 3>(kExtrinsicTranslation, kExtrinsicRotation) = skew(s.velocity - w.cross(d));
    a.block<3, 3>(kExtrinsicTranslation, kExtrinsicTranslation) = w_x;
  }
  a.block<3, 3>(kVelocity, kRotation) = skew(s.gravity);
  a.block<3, 3>(kVelocity, kAccelBias) = -eye;
  a.block<3, 3>(kVelocity, kGravity) = eye;
  a.block<3, 3>(kGyroBias, kGyroBias) = w_x;
  a.block<3, 3>(kAccelBias, kGyroBias) = skew(s.gravity + r * (input.accel - s.accel_bias) - w.cross(s.velocity));
  a.block<3, 3>(kAccelBias, kAccelBias) = w_x;
}

// Gravity and the extrinsic get no row, so they receive no process noise.
void fill_input_matrix_b(Mat24x12& b, const NavState& s, const Vec3& origin) {
  const Mat3 r = quat_to_matrix(s.orientation);
  const Mat3 v_x_r = skew(s.velocity) * r;
  b.setZero();
  b.block<3, 3>(kPosition, 0) = skew(s.position - origin) * r;
  b.block<3, 3>(kRotation, 0) = r;
  b.block<3, 3>(kVelocity, 0) = v_x_r;
  b.block<3, 3>(kVelocity, 3) = r;
  b.block<3, 3>(kGyroBias, 6) = -r;
  b.block<3, 3>(kAccelBias, 6) = -v_x_r;
  b.block<3, 3>(kAccelBias, 9) = -r;
}

}  // namespace

Mat24 eqf_state_matrix_a(const NavState& state, const ImuInput& input, bool estimate_extrinsic, const Vec3& origin) {
  Mat24 a;
  fill_state_matrix_a(a, state, input, estimate_extrinsic, origin);
  return a;
}

Mat24x12 eqf_input_matrix_b(const NavState& state, const Vec3& origin) {
  Mat24x12 b;
  fill_input_matrix_b(b, state, origin);
  return b;
}

void eqf_propagate(EqfFilter& filter, const Mat12& q, const ImuInput& input, double dt) {
  // Checked before anything is written, so a skipped reading leaves time, state and covariance as
  // they were.
  if (!input.accel.allFinite() || !input.gyro.allFinite() || !std::isfinite(dt)) {
    if (core::should_warn("eqf_non_finite_imu")) {
      CORVANE_LOG_WARN("corvane_reg::eqf", "Non-finite IMU input (dt {}). Skipping propagation.", dt);
    }
    return;
  }
  NavState& s = filter.state;

  filter.time += dt;

  // A and B from the state before the step; Φ = I + A·dt.
  Mat24 phi;
  fill_state_matrix_a(phi, s, input, filter.estimate_extrinsic, filter.origin);
  phi *= dt;
  phi.diagonal().array() += 1.0;
  Mat24x12 g;
  fill_input_matrix_b(g, s, filter.origin);
  g *= dt;

  // Uses the orientation before its update, just as position below must move before velocity. At
  // 10 m/s, 2 m/s² and dt 0.01 the position gains 0.1 m and the velocity becomes 10.02 m/s.
  const Vec3 accel_world = quat_to_matrix(s.orientation) * (input.accel - s.accel_bias) + s.gravity;
  s.position += s.velocity * dt;
  s.orientation = quat_mul(s.orientation, quat_exp((input.gyro - s.gyro_bias) * dt));
  s.velocity += accel_world * dt;

  // P := Φ (P Φᵀ) + G (Q Gᵀ)
  Mat24 p_phi_t, product;
  Eigen::Matrix<double, 12, 24> q_g_t;
  p_phi_t.noalias() = filter.covariance * phi.transpose();
  product.noalias() = phi * p_phi_t;
  // g already carries dt, so the added noise grows with dt²: half the step adds a quarter of it.
  q_g_t.noalias() = q * g.transpose();
  product.noalias() += g * q_g_t;
  filter.covariance = product;
}

// Each column nudges one component of δ by ±1e-6, retracts both from `prior` and differences the
// results about filter.state.
void eqf_numeric_jacobian(EqfFilter& filter, const NavState& prior, const Tangent& delta) {
  constexpr double kStep = 1e-6;
  const bool flag = filter.estimate_extrinsic;
  const Vec3& o = filter.origin;
  Mat24 j;
  for (int c = 0; c < 24; ++c) {
    Tangent plus = delta;
    Tangent minus = delta;
    plus[c] += kStep;
    minus[c] -= kStep;
    const NavState x_plus = state_retract(prior, plus, flag, o);
    const NavState x_minus = state_retract(prior, minus, flag, o);
    j.col(c) =
        (eqf_state_difference(x_plus, filter.state, flag, o) - eqf_state_difference(x_minus, filter.state, flag, o)) /
        (2.0 * kStep);
  }
  // Identity here keeps the covariance of the inert extrinsic unchanged, whatever the differences
  // gave.
  if (!flag) {
    j.middleRows<6>(kExtrinsicRotation).setZero();
    j.middleCols<6>(kExtrinsicRotation).setZero();
    j.block<6, 6>(kExtrinsicRotation, kExtrinsicRotation).setIdentity();
  }
  Mat24 jp;
  jp.noalias() = j * filter.covariance;
  filter.covariance.noalias() = jp * j.transpose();
}

}  // namespace corvane::reg
