// A recording on disk: the directory layout, its writer and its reader.
//
//   params.json             every parameter (see params.h)
//   clouds.csv              index,stamp_ns,end_ns,points,file
//   clouds/NNNNNN.pcd       binary PCD, fields x y z intensity (F4) and t (U4, ns after stamp_ns)
//   imu.csv                 stamp_ns,gyro_x,gyro_y,gyro_z,accel_x,accel_y,accel_z   (IMU frame, rad/s, m/s^2)
//   wheel_odometry.csv      stamp_ns,vx,vy,vz,wx,wy,wz                               (IMU frame, m/s, rad/s)
//   ground_truth_imu.tum    t x y z qx qy qz qw, world-from-IMU at every IMU sample
//   ground_truth_lidar.tum  t x y z qx qy qz qw, world-from-LiDAR at every scan end
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "corvane_core/result.h"

#include "sim/metrics.h"
#include "sim/simulation.h"

namespace corvane::sim {

struct CloudEntry {
  std::size_t index = 0;
  std::int64_t stamp_ns = 0;  // sweep start; point times are relative to it
  std::int64_t end_ns = 0;    // last column, the time of the scan's ground-truth LiDAR pose
  std::size_t points = 0;
  std::filesystem::path file;  // absolute, or relative to the working directory
};

// Everything but the clouds' points, which read_cloud loads one at a time.
struct Recording {
  std::filesystem::path directory;
  SimConfig config;
  std::vector<CloudEntry> clouds;
  std::vector<ImuSample> imu;
  std::vector<WheelSample> wheel;
  std::vector<StampedPose> ground_truth_imu;
  std::vector<StampedPose> ground_truth_lidar;
};

// Generates and writes the whole recording (clouds in parallel) into the directory, creating it.
core::Status write_recording(const Simulation& simulation, const std::filesystem::path& directory);

core::Result<Recording> read_recording(const std::filesystem::path& directory);
core::Result<Scan> read_cloud(const CloudEntry& entry);

// TUM trajectories: one pose a line, "t x y z qx qy qz qw", t in seconds.
core::Status write_tum(const std::filesystem::path& path, std::span<const StampedPose> poses);
core::Result<std::vector<StampedPose>> read_tum(const std::filesystem::path& path);

}  // namespace corvane::sim
