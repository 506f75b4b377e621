#pragma once

// Velocity updates between scans: kinematic pseudo-measurements and wheel odometry.

#include <optional>

#include <Eigen/Core>

#include "corvane_core/config/config.h"
#include "corvane_reg/eqf_filter.h"
#include "corvane_sync/records.h"

namespace corvane::reg {

// One scalar Kalman update with row H, innovation z and variance σ²; never moves
// position or orientation, and with `clamp` limits the gain norm to 0.8.
void eqf_scalar_update(EqfFilter& filter, const Tangent& h, bool clamp, double z, double variance);

// Measurement row of the world-frame velocity component `axis`.
Tangent eqf_velocity_row(const NavState& state, int axis);

// Rows (velocity entries only) and innovations of the lateral and vertical
// pseudo-measurements of a wheeled platform (not for Full3D).
struct KinematicRows {
  Tangent lateral;
  Tangent vertical;
  double lateral_innovation = 0.0;
  double vertical_innovation = 0.0;
};
KinematicRows eqf_kinematic_rows(const EqfFilter& filter, const core::KinematicModel& model, const Vec3& gyro);

// Fuses a measured world-frame velocity component (axis 0, 1 or 2).
void eqf_velocity_correction(EqfFilter& filter, int axis, double measured, double variance);

// No lateral or vertical motion of the platform's reference point; `gyro` is the raw
// angular velocity in the IMU frame and `sigma` a standard deviation.
void eqf_apply_kinematic_constraint(EqfFilter& filter, const core::KinematicModel& model, const Vec3& gyro,
                                    double sigma);

// Fuses the linear velocity of one wheel-odometry message (read in the base_link frame).
void eqf_update_wheel_odometry(EqfFilter& filter, const sync::OdometryMsg& msg, const core::KinematicModel& model,
                               std::optional<double> configured_variance);

}  // namespace corvane::reg
