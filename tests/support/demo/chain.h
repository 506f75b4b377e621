// The offline chain: a synthetic recording run through configuration, preprocessing, IMU start-up,
// per-scan propagation and deskew, and registration, scored against the ground truth. The threaded
// pipeline's end-to-end tests compare with it on the same walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "corvane_core/config/config.h"
#include "corvane_core/result.h"

#include "sim/metrics.h"
#include "sim/simulation.h"

namespace corvane::demo {

struct ChainOptions {
  double duration = 7.0;    // s, stationary start included
  double stationary = 2.0;  // s at rest at the start
  int beams = 32;
  std::uint64_t seed = 1;
  double range_noise = 0.01;  // m
  double accel_noise = 0.01;  // m/s², per sample
  double gyro_noise = 0.001;  // rad/s, per sample
  // Read the clouds as Ouster ones (per-point times, deskewed); clear: keep the default vendor,
  // NoTimestamp, whose scans are neither timed per point nor deskewed and end at their stamp.
  bool point_times = true;
  bool multi_resolution = true;  // the default map type; clear: the single-resolution map
};

struct ChainReport {
  std::size_t scans = 0;       // sweeps in the recording
  std::size_t map_only = 0;    // scans that only built the map
  std::size_t registered = 0;  // scans that yielded a pose
  std::size_t startup_samples = 0;
  double points_mean = 0.0;  // per scan after downsampling
  std::size_t points_min = 0, points_max = 0;
  double first_point_time_max = 0.0;  // s after the stamp, over all scans
  double registration_ms_mean = 0.0, registration_ms_max = 0.0;
  double deskew_ns_per_point = 0.0;            // mean over the deskewed scans
  std::vector<sim::StampedPose> estimate;      // world-from-LiDAR at each registered scan's end
  std::vector<sim::StampedPose> ground_truth;  // the true LiDAR pose at the same times
  sim::AteResult ate;
  std::optional<sim::RpeResult> rpe;  // over 1 s; none when the estimate spans less
  // The error of the last pose once the first estimate is put onto the first true pose.
  double drift_position = 0.0;      // m
  double drift_rotation_deg = 0.0;  // deg
  // The same for the last scan of the stationary start, where the sensor has not moved yet.
  double rest_drift_position = 0.0;      // m
  double rest_drift_rotation_deg = 0.0;  // deg
  // The same estimate stamped with its scan's last IMU sample instead of the instant it was propagated to.
  sim::AteResult ate_at_imu_stamp;
};

// The recording the chain runs on: a hall walked with a handheld sensor, mounted as the
// configuration's extrinsic says.
sim::SimConfig recording_config(const ChainOptions& options, const core::Config& config);

core::Result<ChainReport> run_chain(const ChainOptions& options);

}  // namespace corvane::demo
