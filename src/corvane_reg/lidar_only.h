#pragma once

// IMU samples made up from LiDAR poses when the system runs without an IMU: stationary
// samples that initialise the filter, and per scan a train of samples realising the
// constant twist between the last two scan poses.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_core/geometry/pose.h"
#include "corvane_reg/eqf_filter.h"
#include "corvane_sync/records.h"

namespace corvane::reg {

struct SyntheticImuSettings {
  std::string frame_id = "imu_synthetic";
  double rate = 200.0;    // Hz
  double gravity = 9.81;  // m/s², imu.gravity
};

// The IMU pose of the previous scan and its time; empty until the first scan.
struct PreviousScanPose {
  core::Pose pose;
  double time = 0.0;
};
using TwistState = std::optional<PreviousScanPose>;

struct TwistEstimate {
  std::vector<sync::ImuMsg> samples;
  std::optional<Vec3> linear_velocity;  // world frame, from the second scan on
};

// Samples at rest for indices first..last-1, stamped i / rate: zero angular velocity and
// specific force (0, 0, gravity).
std::vector<sync::ImuMsg> stationary_imu_samples(std::string_view frame_id, double gravity, double rate,
                                                 std::size_t first, std::size_t last);

// n samples over `span` from `start`, the last at the span end: angular velocity ω and
// the specific force of rest at the orientation R·exp(τω), against the world gravity
// `gravity_world` (its direction; the magnitude is the settings').
std::vector<sync::ImuMsg> synthesize_imu_samples(double span, std::size_t n, const Mat3& rotation, const Vec3& omega,
                                                 const SyntheticImuSettings& settings, double start,
                                                 const Vec3& gravity_world);

// The body rate and world velocity between the previous scan pose and `imu_pose`, and the
// samples for the span up to t_end; the state then holds (imu_pose, t_now).
TwistEstimate estimate_twist_from_poses(TwistState& state, const core::Pose& imu_pose, double t_now, double t_end,
                                        const SyntheticImuSettings& settings, const Vec3& gravity_world);

// The IMU span of one lidar-only scan from the filter's current pose; the filter velocity
// is replaced by the estimate when there is one. The caller holds the twist state's lock.
std::vector<sync::ImuMsg> lidar_only_imu_span(TwistState& state, EqfFilter& filter, double span_start, double scan_end,
                                              const SyntheticImuSettings& settings);

}  // namespace corvane::reg
