/*
 * Corrects the filter's velocity from wheel odometry and from the assumption that a wheeled
 * platform neither slides nor lifts. Each measurement is reduced to a row, an innovation and a
 * variance, and eqf_scalar_update fuses one such scalar at a time, so no matrix has to be
 * inverted. Wheel odometry is rotated into the world frame and fused component by component; the
 * kinematic constraint fuses up to two zero-speed components along the base_link axes. State and
 * covariance live in the EqfFilter passed in, so each fusion starts from what the previous one
 * left.
 */
#include "corvane_reg/eqf_velocity.h"

#include <algorithm>
#include <cmath>

#include "corvane_core/log.h"
#include "corvane_core/log_debouncer.h"
#include "corvane_reg/eqf_propagate.h"

namespace corvane::reg {

using namespace tangent;
using core::KinematicModelKind;

namespace {

constexpr const char* kTarget = "corvane_reg::eqf";
constexpr double kMaxGainNorm = 0.8;
const Mat24 kIdentity = Mat24::Identity();

// The base_link axes in the IMU frame.
Mat3 base_link_axes_in_imu(const EqfFilter& filter) {
  // Read right to left: base_link to LiDAR, then LiDAR to IMU, so column i is base_link axis i in
  // IMU coordinates.
  return quat_to_matrix(filter.state.extrinsic_rotation) * quat_to_matrix(filter.base_link.rotation).transpose();
}

}  // namespace

void eqf_scalar_update(EqfFilter& filter, const Tangent& h, bool clamp, double z, double variance) {
  Mat24& p = filter.covariance;

  Tangent gain;
  gain.noalias() = p * h;  // P·H, the gain once divided by S
  const double s = variance + h.dot(gain);
  // Written as !(s > 0.0) before the division by s; an indefinite covariance can make HᵀPH
  // negative, and returning here leaves state and covariance untouched.
  if (!std::isfinite(s) || !(s > 0.0)) {
    CORVANE_LOG_WARN(kTarget, "Invalid innovation variance in kinematic constraint");
    return;
  }
  if (!std::isfinite(z) || !h.allFinite()) {
    if (core::should_warn("eqf_non_finite_innovation")) {
      CORVANE_LOG_WARN(kTarget, "Non-finite measurement in velocity update. Skipping.");
    }
    return;
  }
  gain /= s;
  gain.head<6>().setZero();  // velocity information never moves position or orientation
  if (clamp) {
    const double norm = gain.norm();
    // Scales the whole vector, so its direction is kept. With P = 0.09 on the one measured entry
    // and variance 0.01, S is 0.1 and the gain 0.9, cut to 0.8; an innovation of 0.5 then moves
    // the state by 0.4.
    if (norm > kMaxGainNorm) gain *= kMaxGainNorm / norm;
  }

  const Tangent delta = gain * z;
  // Copied before the state is overwritten, because the Jacobian step at the end needs the state
  // that delta was applied to.
  const NavState prior = filter.state;
  filter.state = state_retract(prior, delta, filter.estimate_extrinsic, filter.origin);

  // Joseph form with the modified gain: (I - K Hᵀ) P (I - K Hᵀ)ᵀ + σ² K Kᵀ.
  const Eigen::Matrix<double, 1, 24> row = h.transpose();
  // The short form (I - K Hᵀ) P holds only for the optimal gain, and this one may have been zeroed
  // in part or clamped; the Joseph form is valid for any gain. The zeroed gain rows leave the pose
  // block of P as it was in this step.
  Mat24 joseph = kIdentity;
  joseph.noalias() -= gain * row;
  Mat24 joseph_p;
  // The product goes through a temporary because noalias() would otherwise write p while still
  // reading it.
  joseph_p.noalias() = joseph * p;
  p.noalias() = joseph_p * joseph.transpose();
  p.noalias() += variance * (gain * gain.transpose());

  eqf_numeric_jacobian(filter, prior, delta);
}

Tangent eqf_velocity_row(const NavState& state, int axis) {
  // The retraction turns v with the rotation component: ∂v/∂δθ = -[v]×.
  Tangent h = Tangent::Zero();
  h[kVelocity + axis] = 1.0;
  // With v = (2, 0, 0) and axis 1 this gives (0, 0, 2): a rotation error of 0.1 rad about z
  // changes the y velocity by 0.2.
  h.segment<3>(kRotation) = -skew(state.velocity).row(axis).transpose();
  return h;
}

void eqf_velocity_correction(EqfFilter& filter, int axis, double measured, double variance) {
  // Taken from the current state, so when several axes are fused in turn, each innovation already
  // includes the corrections of the axes before it.
  const double z = measured - filter.state.velocity[axis];
  if (!std::isfinite(z)) {
    CORVANE_LOG_WARN(kTarget, "Non-finite residual in velocity[{}] correction", axis);
    return;
  }
  eqf_scalar_update(filter, eqf_velocity_row(filter.state, axis), false, z, variance);
}

KinematicRows eqf_kinematic_rows(const EqfFilter& filter, const core::KinematicModel& model, const Vec3& gyro) {
  const NavState& s = filter.state;
  const Mat3 m = base_link_axes_in_imu(filter);
  // Ackermann steering is constrained at the rear axle, the others at the base_link origin, which
  // the second expression gives in IMU coordinates. The Vec3 wrappers give both branches one type.
  const Vec3 reference = model.kind == KinematicModelKind::Ackermann
                             ? Vec3(model.imu_to_rear_axle)
                             : Vec3(s.extrinsic_translation - m * filter.base_link.translation);
  const Mat3 r = quat_to_matrix(s.orientation);
  // The cross product is the lever arm's share: turning at 0.5 rad/s about z with the reference 1
  // m behind the IMU at (-1, 0, 0) adds (0, -0.5, 0) m/s.
  const Vec3 u = r.transpose() * s.velocity + gyro.cross(reference);  // reference point velocity, IMU frame
  const Vec3 u_base = m.transpose() * u;
  const Mat3 rm = r * m;

  KinematicRows rows;
  rows.lateral.setZero();
  rows.lateral.segment<3>(kVelocity) = rm.col(1);
  rows.vertical.setZero();
  rows.vertical.segment<3>(kVelocity) = rm.col(2);
  // Measured value zero minus predicted speed: a sideways drift of 0.1 m/s gives an innovation of
  // -0.1.
  rows.lateral_innovation = -u_base.y();
  rows.vertical_innovation = -u_base.z();
  return rows;
}

void eqf_apply_kinematic_constraint(EqfFilter& filter, const core::KinematicModel& model, const Vec3& gyro,
                                    double sigma) {
  if (model.kind == KinematicModelKind::Full3D) return;
  if (!gyro.allFinite()) {
    if (core::should_warn("eqf_non_finite_kinematic_gyro")) {
      CORVANE_LOG_WARN(kTarget, "Non-finite angular velocity in kinematic constraint. Skipping.");
    }
    return;
  }
  // Both rows and innovations come from the state before the first update.
  const KinematicRows rows = eqf_kinematic_rows(filter, model, gyro);
  const double variance = sigma * sigma;
  // A holonomic platform may drive sideways, so only its vertical speed is held at zero.
  if (model.kind != KinematicModelKind::Holonomic2D) {
    eqf_scalar_update(filter, rows.lateral, true, rows.lateral_innovation, variance);
  }
  eqf_scalar_update(filter, rows.vertical, true, rows.vertical_innovation, variance);
}

void eqf_update_wheel_odometry(EqfFilter& filter, const sync::OdometryMsg& msg, const core::KinematicModel& model,
                               std::optional<double> configured_variance) {
  if (!filter.initialised) return;
  const double t = msg.stamp.seconds();
  const double dt = t - filter.time;
  if (dt < 0.0) {
    if (core::should_warn("odometry_msg_older_than_filter")) {
      CORVANE_LOG_WARN(kTarget, "Odometry message time {} is older than filter time {}. Skipping.", t, filter.time);
    }
    return;
  }
  const Vec3 linear(msg.linear_velocity[0], msg.linear_velocity[1], msg.linear_velocity[2]);
  if (!linear.allFinite()) {
    if (core::should_warn("eqf_non_finite_wheel_odometry")) {
      CORVANE_LOG_WARN(kTarget, "Non-finite wheel-odometry velocity at time {}. Skipping.", t);
    }
    return;
  }
  // Only the clock moves here, not the state, so the caller has to propagate to t beforehand.
  filter.time = t;

  double base = 0.001;
  if (configured_variance) {
    base = *configured_variance;
  } else {
    // Steps of 7 follow the diagonal of a row-major 6 x 6 matrix. The largest entry serves all
    // axes, with 0.001 as the floor: 0.02, NaN and 0.0005 give 0.02.
    for (const int i : {0, 7, 14}) {
      if (!std::isnan(msg.covariance[i])) base = std::max(base, msg.covariance[i]);
    }
  }
  // Grows with the gap to the filter time: a dt of 0.1 s turns a base of 0.02 into 0.03.
  const double variance = (1.0 + 5.0 * dt) * base;

  const Vec3 v_world = quat_to_matrix(filter.state.orientation) * base_link_axes_in_imu(filter) * linear;

  switch (model.kind) {
    case KinematicModelKind::Full3D:
      for (int axis = 0; axis < 3; ++axis) eqf_velocity_correction(filter, axis, v_world[axis], variance);
      break;
    case KinematicModelKind::Holonomic2D:
      for (int axis = 0; axis < 2; ++axis) eqf_velocity_correction(filter, axis, v_world[axis], variance);
      break;
    case KinematicModelKind::Differential:
    case KinematicModelKind::Ackermann:
      eqf_velocity_correction(filter, 0, v_world[0], variance);
      break;
  }
}

}  // namespace corvane::reg
