// A spinning LiDAR: every column fires at its own time within the sweep, from the pose at that time.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Geometry>

#include "sim/scene.h"
#include "sim/trajectory.h"

namespace corvane::sim {

struct LidarConfig {
  int beams = 64;      // rows, spread evenly over the vertical field of view
  int columns = 1024;  // azimuth steps per sweep, counter-clockwise from +x about +z
  double rate_hz = 10.0;
  double vertical_fov_deg = 45.0;  // symmetric about the horizontal plane
  double range_noise = 0.01;       // standard deviation along the ray, metres
  double min_range = 0.5;
  double max_range = 120.0;
  // IMU-from-LiDAR: p_imu = rotation * p_lidar + translation (the LiDAR origin in the IMU frame).
  Eigen::Quaterniond rotation = Eigen::Quaterniond::Identity();
  Eigen::Vector3d translation{-0.006253, 0.011775, 0.028535};

  [[nodiscard]] std::int64_t period_ns() const;
  // Time of column j after the sweep start.
  [[nodiscard]] std::int64_t column_time_ns(int column) const;
  [[nodiscard]] Eigen::Isometry3d imu_from_lidar() const;
  // Unit direction of (beam, column) in the LiDAR frame.
  [[nodiscard]] Eigen::Vector3d direction(int beam, int column) const;
};

// The OusterPoint layout: x, y, z, intensity as 32-bit floats, t in nanoseconds after the scan stamp.
struct ScanPoint {
  float x, y, z;
  float intensity;
  std::uint32_t t;
};
static_assert(sizeof(ScanPoint) == 20);

// One sweep. Points are in the LiDAR frame at their own time, ordered by column, then beam.
struct Scan {
  std::int64_t stamp_ns = 0;  // sweep start (column 0)
  std::int64_t end_ns = 0;    // time of the last column: the ground truth's LiDAR pose is taken here
  std::vector<ScanPoint> points;

  [[nodiscard]] double point_time(const ScanPoint& p) const { return 1e-9 * static_cast<double>(stamp_ns + p.t); }
};

// World-from-LiDAR at time t (seconds).
Eigen::Isometry3d lidar_pose(const Trajectory& trajectory, const LidarConfig& lidar, double t);

// Casts one sweep starting at stamp_ns; the range noise is drawn from noise_seed.
Scan simulate_scan(const Scene& scene, const Trajectory& trajectory, const LidarConfig& lidar, std::int64_t stamp_ns,
                   std::uint64_t noise_seed);

}  // namespace corvane::sim
