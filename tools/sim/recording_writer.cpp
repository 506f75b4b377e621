/*
 * Writes a simulated recording in a fixed order: directories, parameters, IMU samples with their
 * ground truth, wheel samples, clouds, then the cloud index with the LiDAR ground truth. Each text
 * file is built in memory and written in one go, while the clouds are generated and written by
 * parallel tasks. The first failed step ends the run and leaves the files already written in
 * place. The index comes after the clouds because it needs their point counts.
 */
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "io/pcd.h"
#include "sim/cloud.h"
#include "sim/params.h"
#include "sim/recording.h"

namespace corvane::sim {
namespace {

namespace fs = std::filesystem;

core::Status write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so a full disk may show up just here. A failed open also leaves
  // the stream in a failed state, which lets one check after close cover opening, writing and
  // flushing.
  out.close();
  if (!out) return core::fail("cannot write {}", path.string());
  return {};
}

void append_pose(fmt::memory_buffer& out, double t, const Eigen::Isometry3d& pose) {
  const Eigen::Quaterniond q(pose.linear());
  const Eigen::Vector3d p = pose.translation();
  // Nine decimals keep the time at nanosecond resolution: 12345678901 ns is written as
  // 12.345678901. The plain fields use the shortest digits that read back as the same double.
  fmt::format_to(std::back_inserter(out), "{:.9f} {} {} {} {} {} {} {}\n", t, p.x(), p.y(), p.z(), q.x(), q.y(), q.z(),
                 q.w());
}

// Both the writing task and the index row take the name from here, so they agree. Six digits is a
// minimum width: 42 gives clouds/000042.pcd.
std::string cloud_file(std::size_t index) { return fmt::format("clouds/{:06}.pcd", index); }

}  // namespace

core::Status write_tum(const fs::path& path, std::span<const StampedPose> poses) {
  fmt::memory_buffer out;
  for (const StampedPose& s : poses) append_pose(out, s.t, s.pose);
  return write_text(path, std::string_view(out.data(), out.size()));
}

core::Status write_recording(const Simulation& sim, const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir / "clouds", ec);
  if (ec) return core::fail("cannot create {}: {}", (dir / "clouds").string(), ec.message());

  CORVANE_TRY(write_text(dir / "params.json", config_to_json(sim.config())));

  const std::vector<ImuSample> imu = sim.imu();
  fmt::memory_buffer imu_text, gt_imu;
  fmt::format_to(std::back_inserter(imu_text), "stamp_ns,gyro_x,gyro_y,gyro_z,accel_x,accel_y,accel_z\n");
  for (const ImuSample& m : imu) {
    const Eigen::Vector3d& w = m.angular_velocity;
    const Eigen::Vector3d& a = m.linear_acceleration;
    fmt::format_to(std::back_inserter(imu_text), "{},{},{},{},{},{},{}\n", m.stamp_ns, w.x(), w.y(), w.z(), a.x(),
                   a.y(), a.z());
    const double t = 1e-9 * static_cast<double>(m.stamp_ns);
    // The pose is taken at the sample's own stamp, so line n of the ground truth belongs to sample
    // n.
    append_pose(gt_imu, t, sim.imu_pose(t));
  }
  CORVANE_TRY(write_text(dir / "imu.csv", std::string_view(imu_text.data(), imu_text.size())));
  if (auto ok = write_text(dir / "ground_truth_imu.tum", std::string_view(gt_imu.data(), gt_imu.size())); !ok)
    return ok;

  fmt::memory_buffer wheel_text;
  fmt::format_to(std::back_inserter(wheel_text), "stamp_ns,vx,vy,vz,wx,wy,wz\n");
  for (const WheelSample& m : sim.wheel()) {
    const Eigen::Vector3d& v = m.linear_velocity;
    const Eigen::Vector3d& w = m.angular_velocity;
    fmt::format_to(std::back_inserter(wheel_text), "{},{},{},{},{},{},{}\n", m.stamp_ns, v.x(), v.y(), v.z(), w.x(),
                   w.y(), w.z());
  }
  if (auto ok = write_text(dir / "wheel_odometry.csv", std::string_view(wheel_text.data(), wheel_text.size())); !ok)
    return ok;

  // Clouds in parallel; each task generates, writes and forgets its scan.
  const std::size_t count = sim.scan_count();
  // Sized up front so that each task writes its own element without a lock; the vector must not
  // grow while tasks run.
  std::vector<std::size_t> sizes(count, 0);
  std::mutex error_mutex;
  std::optional<core::Error> first_error;
  tbb::parallel_for(std::size_t{0}, count, [&](std::size_t k) {
    const Scan scan = sim.scan(k);
    sizes[k] = scan.points.size();
    if (auto ok = io::write_pcd(dir / cloud_file(k), to_cloud_message(scan)); !ok) {
      const std::lock_guard lock(error_mutex);
      // Keeps the error of whichever task takes the lock first, not necessarily the lowest index.
      // The other tasks carry on.
      if (!first_error) first_error = ok.error();
    }
  });
  if (first_error) return core::wrap(*first_error, "cannot write a cloud: {}");

  fmt::memory_buffer index, gt_lidar;
  fmt::format_to(std::back_inserter(index), "index,stamp_ns,end_ns,points,file\n");
  for (std::size_t k = 0; k < count; ++k) {
    const std::int64_t stamp = sim.scan_stamp_ns(k);
    // Columns count from zero, so the last of 1024 is column 1023, and its time is the scan's end.
    const std::int64_t end = stamp + sim.config().lidar.column_time_ns(sim.config().lidar.columns - 1);
    fmt::format_to(std::back_inserter(index), "{},{},{},{},{}\n", k, stamp, end, sizes[k], cloud_file(k));
    const double t = 1e-9 * static_cast<double>(end);
    append_pose(gt_lidar, t, sim.lidar_pose(t));
  }
  CORVANE_TRY(write_text(dir / "clouds.csv", std::string_view(index.data(), index.size())));
  return write_text(dir / "ground_truth_lidar.tum", std::string_view(gt_lidar.data(), gt_lidar.size()));
}

}  // namespace corvane::sim
