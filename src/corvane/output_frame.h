#pragma once

// A registered scan's result as the host receives it: the pose and twist of the configured
// output frame (`output.base_link`) instead of the LiDAR's, with the covariances carried into
// that frame when an output frame id is configured.
//
// The linear and angular velocity are those of the LiDAR origin, expressed in the output axes;
// the points stay in the LiDAR frame.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "corvane_core/config/config.h"
#include "corvane_core/geometry/pose.h"
#include "corvane_reg/pipeline.h"

namespace corvane {

struct OutputPoint {
  float x, y, z, intensity;
};

struct OdometryOutput {
  std::vector<OutputPoint> points;
  std::string frame_id;
  std::array<double, 3> position{};
  std::array<double, 4> orientation{1.0, 0.0, 0.0, 0.0};  // w, x, y, z
  std::array<double, 36> pose_covariance{};               // row-major, position block first
  std::array<double, 3> linear_velocity{};
  std::array<double, 3> angular_velocity{};
  std::array<double, 3> accel_bias{};
  std::array<double, 3> gyro_bias{};
  std::array<double, 36> twist_covariance{};  // row-major, linear block first
  std::uint64_t scan_number = 0;
  core::Stamp stamp;
};

OdometryOutput odometry_to_output_frame(const reg::OdometryResult& result, const core::Config& config);

}  // namespace corvane
