// Orientation (AHRS) filter: a complementary filter with a start-up gain ramp and
// accelerometer feedback, in 32-bit floats, north-west-up, no magnetometer.
#pragma once

#include <cstdint>

#include <Eigen/Core>

namespace corvane::sync {

struct AhrsState {
  // Orientation quaternion.
  float w = 1.0f, x = 0.0f, y = 0.0f, z = 0.0f;

  // Settings (fixed after construction).
  float gain = 0.5f;
  float gyroscope_range = 0.0f;  // 0: no limit
  float acceleration_rejection = 90.0f;
  float magnetic_rejection = 90.0f;
  std::int32_t recovery_trigger_period = 0;
  std::uint8_t convention = 0;  // north-west-up

  Eigen::Vector3f accelerometer = Eigen::Vector3f::Zero();  // last input, g
  float ramped_gain = 10.0f;
  float ramped_gain_step = 3.1666667f;  // (10 - gain) / 3 per second
  Eigen::Vector3f half_accelerometer_feedback = Eigen::Vector3f::Zero();
  Eigen::Vector3f half_magnetometer_feedback = Eigen::Vector3f::Zero();
  std::int32_t acceleration_recovery_trigger = 0;
  std::int32_t acceleration_recovery_timeout = 0;
  std::int32_t magnetic_recovery_trigger = 0;
  std::int32_t magnetic_recovery_timeout = 0;
  bool initialising = true;
  bool angular_rate_recovery = false;
  bool accelerometer_ignored = false;
  bool magnetometer_ignored = false;
};

// 1/sqrt(s) by the bit-pattern approximation used for every normalisation.
float fast_inv_sqrt(float s);

// One update without magnetic feedback: gyroscope in deg/s, accelerometer in g (zero
// skips the accelerometer feedback), dt in seconds.
void ahrs_update(AhrsState& state, const Eigen::Vector3f& gyroscope, const Eigen::Vector3f& accelerometer, float dt);

// ahrs_update, then the heading is held at zero while initialising.
void ahrs_update_no_magnetometer(AhrsState& state, const Eigen::Vector3f& gyroscope,
                                 const Eigen::Vector3f& accelerometer, float dt);

// Last accelerometer input minus the gravity direction of the current orientation, in g.
Eigen::Vector3f ahrs_gravity_free_acceleration(const AhrsState& state);

}  // namespace corvane::sync
