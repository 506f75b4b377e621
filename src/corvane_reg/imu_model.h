#pragma once

// The IMU half of the registration state: noise settings, extrinsic and base_link
// transforms, start-up statistics and the last sample seen; start-up initialisation of
// the filter and one propagation step.

#include <optional>
#include <span>

#include "corvane_core/config/config.h"
#include "corvane_core/geometry/pose.h"
#include "corvane_core/result.h"
#include "corvane_reg/eqf_filter.h"
#include "corvane_reg/eqf_propagate.h"
#include "corvane_sync/records.h"

namespace corvane::reg {

struct ImuModel {
  std::optional<double> wheel_covariance;  // handed to every wheel-odometry update
  sync::ImuMsg previous_sample;            // pairs with the first sample of the next span
  Vec3 mean_acceleration = Vec3::Zero();   // start-up batch mean, m/s²
  Vec3 mean_angular_velocity = Vec3::Zero();
  Vec3 extrinsic_translation = Vec3::Zero();  // IMU-from-LiDAR
  Mat3 extrinsic_rotation = Mat3::Identity();
  Vec3 lidar_from_base_translation = Vec3::Zero();  // -R_blᵀ t_bl
  Mat3 base_rotation = Mat3::Identity();            // R_bl, base_link-from-LiDAR
  Vec3 last_angular_velocity = Vec3::Zero();        // last processed sample, bias removed
  Vec3 last_acceleration = Vec3::Zero();            // world frame, gravity included
  Mat3 gyro_noise = Mat3::Zero();
  Mat3 accel_noise = Mat3::Zero();
  Mat3 gyro_bias_noise = Mat3::Zero();
  Mat3 accel_bias_noise = Mat3::Zero();
  bool initialised = false;
};

// Magnitude the accelerometer is rescaled to and the start-up gravity is set from.
inline constexpr double kImuGravity = 9.81;

// A start-up batch whose mean specific force is shorter than this carries no gravity
// direction (a sensor reporting zeros, or free fall) and does not initialise the filter.
inline constexpr double kMinStartupAcceleration = 0.1;  // m/s²

// `extrinsic` is IMU-from-LiDAR, `base_link` base_link-from-LiDAR.
ImuModel imu_model_new(const core::Config& config, const core::Pose& extrinsic, const core::Pose& base_link);

// The start-up batch's mean acceleration; the filter gets gravity, gyroscope bias, initial
// pose and covariance from it. Non-finite samples are left out of the means. An empty
// batch, or one without a usable gravity reading, initialises nothing and fails.
core::Result<Vec3> imu_init_from_samples(ImuModel& model, std::span<const sync::ImuMsg> samples, EqfFilter& filter);

// The 12×12 process noise in the order of the propagation's input matrix.
Mat12 imu_process_noise(const ImuModel& model);

// One propagation step by dt; fails with "EKF not initialized" (filter untouched) before
// initialisation.
core::Status imu_propagate(const ImuModel& model, EqfFilter& filter, const Vec3& acceleration,
                           const Vec3& angular_velocity, double dt);

inline Vec3 imu_acceleration(const sync::ImuMsg& msg) {
  return Vec3(msg.linear_acceleration[0], msg.linear_acceleration[1], msg.linear_acceleration[2]);
}
inline Vec3 imu_angular_velocity(const sync::ImuMsg& msg) {
  return Vec3(msg.angular_velocity[0], msg.angular_velocity[1], msg.angular_velocity[2]);
}

}  // namespace corvane::reg
