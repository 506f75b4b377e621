/*
 * Moves a navigation state along a 24-number tangent vector and recovers that vector from two
 * states. state_retract applies rotations from the left, in world axes and about a chosen origin,
 * and eqf_state_difference undoes each of those steps. The two share their coupling terms, so a
 * change to one needs the matching change in the other, and both must be given the same origin and
 * flag.
 */
#include "corvane_reg/nav_state.h"

namespace corvane::reg {

using namespace tangent;

NavState state_default() {
  NavState s;
  s.gravity = Vec3(0.0, 0.0, -9.81);
  return s;
}

NavState state_retract(const NavState& y, const Tangent& delta, bool estimate_extrinsic, const Vec3& origin) {
  const Quaternion dq = quat_exp(delta.segment<3>(kRotation));
  const Mat3 r_dq = quat_to_matrix(dq);
  const Mat3 r_y = quat_to_matrix(y.orientation);
  const Vec3 d_gyro_bias = delta.segment<3>(kGyroBias);

  NavState x;
  x.orientation = quat_mul(dq, y.orientation);
  // The rotation swings the position about the origin: with the origin at zero and no shift, a 90°
  // yaw takes (1, 0, 0) to (0, 1, 0). A position at the origin only shifts.
  x.position = origin + delta.segment<3>(kPosition) + r_dq * (y.position - origin);
  x.velocity = delta.segment<3>(kVelocity) + r_dq * y.velocity;
  // Bias steps are given in world axes and brought into the IMU frame by Y's orientation, not by
  // the updated one.
  x.gyro_bias = y.gyro_bias + r_y.transpose() * d_gyro_bias;
  x.accel_bias = y.accel_bias + r_y.transpose() * (delta.segment<3>(kAccelBias) + d_gyro_bias.cross(y.velocity));
  x.gravity = y.gravity + delta.segment<3>(kGravity);

  if (estimate_extrinsic) {
    // The LiDAR rotation turns by dφ from the left; the LiDAR origin turns about o and shifts.
    const Quaternion dphi = quat_exp(delta.segment<3>(kExtrinsicRotation));
    // Conjugating by Y's orientation turns the world-axes step dphi into one in the IMU frame.
    x.extrinsic_rotation =
        quat_mul(quat_mul(quat_mul(quat_conj(y.orientation), dphi), y.orientation), y.extrinsic_rotation);
    const Vec3 lidar_origin = y.position + r_y * y.extrinsic_translation;
    x.extrinsic_translation = r_y.transpose() * (quat_to_matrix(dphi) * (lidar_origin - origin) +
                                                 delta.segment<3>(kExtrinsicTranslation) - (y.position - origin));
  } else {
    x.extrinsic_rotation = y.extrinsic_rotation;
    x.extrinsic_translation = y.extrinsic_translation;
  }
  return x;
}

Tangent eqf_state_difference(const NavState& x, const NavState& y, bool estimate_extrinsic, const Vec3& origin) {
  const Quaternion dq = quat_mul(x.orientation, quat_conj(y.orientation));
  const Mat3 r_dq = quat_to_matrix(dq);
  const Mat3 r_y = quat_to_matrix(y.orientation);

  Tangent delta;
  delta.segment<3>(kRotation) = quat_log(dq);
  delta.segment<3>(kPosition) = x.position - origin - r_dq * (y.position - origin);
  delta.segment<3>(kVelocity) = x.velocity - r_dq * y.velocity;
  const Vec3 d_gyro_bias = r_y * (x.gyro_bias - y.gyro_bias);
  delta.segment<3>(kGyroBias) = d_gyro_bias;
  // Removes the gyro bias and velocity coupling that state_retract adds; without it the round trip
  // would not close.
  delta.segment<3>(kAccelBias) = r_y * (x.accel_bias - y.accel_bias) - d_gyro_bias.cross(y.velocity);
  delta.segment<3>(kGravity) = x.gravity - y.gravity;

  if (estimate_extrinsic) {
    const Quaternion c =
        quat_mul(quat_mul(quat_mul(y.orientation, x.extrinsic_rotation), quat_conj(y.extrinsic_rotation)),
                 quat_conj(y.orientation));
    const Mat3 r_c = quat_to_matrix(c);
    delta.segment<3>(kExtrinsicRotation) = quat_log(c);
    delta.segment<3>(kExtrinsicTranslation) = (Mat3::Identity() - r_c) * (y.position - origin) +
                                              r_y * x.extrinsic_translation - r_c * r_y * y.extrinsic_translation;
  } else {
    // With the extrinsic held fixed this is a plain difference in the LiDAR and IMU frames.
    // state_retract ignores these six entries when the flag is clear.
    delta.segment<3>(kExtrinsicRotation) = quat_log(quat_mul(quat_conj(y.extrinsic_rotation), x.extrinsic_rotation));
    delta.segment<3>(kExtrinsicTranslation) = x.extrinsic_translation - y.extrinsic_translation;
  }
  return delta;
}

}  // namespace corvane::reg
