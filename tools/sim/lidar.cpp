/*
 * Simulates a sweep by casting one ray per beam and column from the sensor's pose at that column's
 * firing time. simulate_scan first narrows the scene to the shapes within reach, then processes
 * columns in parallel and joins their points in column order. Noise is seeded per column, so the
 * result does not depend on how the work is split between threads.
 */
#include "sim/lidar.h"

#include <cmath>
#include <numbers>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "sim/rng.h"

namespace corvane::sim {

std::int64_t LidarConfig::period_ns() const { return std::llround(1e9 / rate_hz); }

// Multiplying before dividing truncates once instead of adding up the error of a rounded step. At
// 10 Hz with 1024 columns, column 1 fires at 97656 ns and column 1023 at 99902343 ns.
std::int64_t LidarConfig::column_time_ns(int column) const { return period_ns() * column / columns; }

Eigen::Isometry3d LidarConfig::imu_from_lidar() const {
  Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
  // Normalized because toRotationMatrix gives a rotation only for a unit quaternion.
  T.linear() = rotation.normalized().toRotationMatrix();
  T.translation() = translation;
  return T;
}

Eigen::Vector3d LidarConfig::direction(int beam, int column) const {
  const double half = 0.5 * vertical_fov_deg * std::numbers::pi / 180.0;
  // Both edges of the field of view get a beam: 64 beams over 45 degrees run from -22.5 to +22.5.
  // A single beam looks level, which also avoids dividing by zero.
  const double elevation = beams > 1 ? -half + 2.0 * half * beam / (beams - 1) : 0.0;
  // Divided by columns, not columns - 1, since a column at the full turn would repeat column 0.
  const double azimuth = 2.0 * std::numbers::pi * column / columns;
  return {std::cos(elevation) * std::cos(azimuth), std::cos(elevation) * std::sin(azimuth), std::sin(elevation)};
}

Eigen::Isometry3d lidar_pose(const Trajectory& trajectory, const LidarConfig& lidar, double t) {
  return trajectory.pose(t) * lidar.imu_from_lidar();
}

Scan simulate_scan(const Scene& scene, const Trajectory& trajectory, const LidarConfig& lidar, std::int64_t stamp_ns,
                   std::uint64_t noise_seed) {
  Scan scan;
  scan.stamp_ns = stamp_ns;
  scan.end_ns = stamp_ns + lidar.column_time_ns(lidar.columns - 1);
  if (lidar.beams <= 0 || lidar.columns <= 0) return scan;

  // Only shapes that the sweep can reach.
  const Eigen::Isometry3d first = lidar_pose(trajectory, lidar, 1e-9 * static_cast<double>(stamp_ns));
  const Eigen::Isometry3d last = lidar_pose(trajectory, lidar, 1e-9 * static_cast<double>(scan.end_ns));
  // The culling sphere is centred midway between the first and last pose, so its radius needs only
  // half the distance travelled on top of the range, plus a metre of slack.
  const Eigen::Vector3d mid = 0.5 * (first.translation() + last.translation());
  const Scene local =
      scene.around(mid, lidar.max_range + 0.5 * (first.translation() - last.translation()).norm() + 1.0);

  // One slot per column lets threads write without a lock.
  std::vector<std::vector<ScanPoint>> per_column(static_cast<std::size_t>(lidar.columns));
  tbb::parallel_for(tbb::blocked_range<int>(0, lidar.columns), [&](const tbb::blocked_range<int>& range) {
    for (int c = range.begin(); c != range.end(); ++c) {
      const std::int64_t dt = lidar.column_time_ns(c);
      const Eigen::Isometry3d T = lidar_pose(trajectory, lidar, 1e-9 * static_cast<double>(stamp_ns + dt));
      Rng rng(derive_seed(noise_seed, 2, static_cast<std::uint64_t>(c)));
      auto& out = per_column[static_cast<std::size_t>(c)];
      out.reserve(static_cast<std::size_t>(lidar.beams));
      for (int b = 0; b < lidar.beams; ++b) {
        const Eigen::Vector3d d = lidar.direction(b, c);
        const Ray ray{T.translation(), T.linear() * d};
        // Cast from 0 rather than min_range, so a surface that is too close still blocks what lies
        // behind it; its return is dropped below.
        const auto hit = local.cast(ray, 0.0, lidar.max_range);
        const double noise = rng.normal(lidar.range_noise);  // drawn for every ray, so hits never shift the stream
        if (!hit) continue;
        const double range = hit->distance + noise;
        if (range < lidar.min_range || range > lidar.max_range) continue;
        const double incidence = std::abs(hit->normal.dot(ray.direction));
        // Uses the sensor-frame direction d, not the world ray, because points are stored in the
        // LiDAR frame at their own time.
        const Eigen::Vector3d p = range * d;
        // Intensity falls from the full reflectivity at head-on incidence to 0.3 of it at grazing;
        // at 60 degrees from the normal the factor is 0.65.
        out.push_back({static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z()),
                       static_cast<float>(hit->reflectivity * (0.3 + 0.7 * incidence)),
                       static_cast<std::uint32_t>(dt)});
      }
    }
  });
  std::size_t total = 0;
  for (const auto& col : per_column) total += col.size();
  scan.points.reserve(total);
  for (const auto& col : per_column) scan.points.insert(scan.points.end(), col.begin(), col.end());
  return scan;
}

}  // namespace corvane::sim
