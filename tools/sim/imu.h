// IMU and wheel-odometry samples derived exactly from the trajectory.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "sim/trajectory.h"

namespace corvane::sim {

struct ImuConfig {
  double rate_hz = 200.0;
  double gravity = 9.81;  // along world -z
  // White noise: standard deviation of each sample; biases: constant offsets added to every sample.
  double accel_noise = 0.0;  // m/s^2
  double gyro_noise = 0.0;   // rad/s
  Eigen::Vector3d accel_bias = Eigen::Vector3d::Zero();
  Eigen::Vector3d gyro_bias = Eigen::Vector3d::Zero();
};

// Specific force and angular rate in the IMU frame.
struct ImuSample {
  std::int64_t stamp_ns = 0;
  Eigen::Vector3d angular_velocity = Eigen::Vector3d::Zero();     // rad/s
  Eigen::Vector3d linear_acceleration = Eigen::Vector3d::Zero();  // m/s^2, reads +g upwards at rest
};

struct WheelConfig {
  double rate_hz = 50.0;
  double linear_noise = 0.0;   // m/s, standard deviation per sample
  double angular_noise = 0.0;  // rad/s
};

// Twist of the IMU frame expressed in the IMU frame.
struct WheelSample {
  std::int64_t stamp_ns = 0;
  Eigen::Vector3d linear_velocity = Eigen::Vector3d::Zero();
  Eigen::Vector3d angular_velocity = Eigen::Vector3d::Zero();
};

// The noise-free measurement of a state.
ImuSample ideal_imu(const TrajectoryState& state, double gravity);
WheelSample ideal_wheel(const TrajectoryState& state);

// Samples at k / rate for every k with k / rate <= end; noise drawn from seed.
std::vector<ImuSample> simulate_imu(const Trajectory& trajectory, const ImuConfig& imu, std::int64_t end_ns,
                                    std::uint64_t seed);
std::vector<WheelSample> simulate_wheel(const Trajectory& trajectory, const WheelConfig& wheel, std::int64_t end_ns,
                                        std::uint64_t seed);

// Nanoseconds between samples of a sensor running at rate_hz.
std::int64_t sample_period_ns(double rate_hz);

}  // namespace corvane::sim
