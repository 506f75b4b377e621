#pragma once

// The 26-number navigation state, its 24-dimensional tangent and the retraction.

#include <Eigen/Core>

#include "corvane_core/geometry/quaternion.h"
#include "corvane_core/geometry/rotation.h"

namespace corvane::reg {

using core::Mat3;
using core::Quaternion;
using core::Vec3;
// The helpers taking quaternions are found by argument lookup; these take vectors or matrices.
using core::quat_exp;
using core::quat_from_rotation;
using core::skew;

using Tangent = Eigen::Matrix<double, 24, 1>;
using Mat24 = Eigen::Matrix<double, 24, 24>;

// First index of each tangent component; every covariance, Jacobian and gain uses this order.
namespace tangent {
inline constexpr int kPosition = 0;
inline constexpr int kRotation = 3;
inline constexpr int kExtrinsicRotation = 6;
inline constexpr int kExtrinsicTranslation = 9;
inline constexpr int kVelocity = 12;
inline constexpr int kGyroBias = 15;
inline constexpr int kAccelBias = 18;
inline constexpr int kGravity = 21;
}  // namespace tangent

struct NavState {
  Quaternion orientation;                     // world-from-IMU
  Quaternion extrinsic_rotation;              // IMU-from-LiDAR
  Vec3 position = Vec3::Zero();               // IMU in the world, m
  Vec3 extrinsic_translation = Vec3::Zero();  // LiDAR origin in the IMU frame, m
  Vec3 velocity = Vec3::Zero();               // world frame, m/s
  Vec3 gyro_bias = Vec3::Zero();              // rad/s
  Vec3 accel_bias = Vec3::Zero();             // m/s²
  Vec3 gravity = Vec3::Zero();                // world frame, m/s²
};

// Identity rotations, zero vectors and gravity (0, 0, -9.81).
NavState state_default();

// Applies δ to Y about the origin o; with `estimate_extrinsic` clear the extrinsic is copied.
NavState state_retract(const NavState& y, const Tangent& delta, bool estimate_extrinsic, const Vec3& origin);

// The δ with state_retract(Y, δ) = X, about the same origin.
Tangent eqf_state_difference(const NavState& x, const NavState& y, bool estimate_extrinsic, const Vec3& origin);

}  // namespace corvane::reg
