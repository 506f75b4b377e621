#include "replay/replay.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <numbers>
#include <sys/resource.h>
#include <thread>

#include "corvane.h"

#include "sim/recording.h"

namespace corvane::replay {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void split_ns(std::int64_t ns, std::int32_t& sec, std::uint32_t& nanosec) {
  std::int64_t s = ns / 1'000'000'000;
  if (ns % 1'000'000'000 < 0) --s;
  sec = static_cast<std::int32_t>(s);
  nanosec = static_cast<std::uint32_t>(ns - s * 1'000'000'000);
}

CorvaneImu imu_record(const sim::ImuSample& s) {
  CorvaneImu imu{};
  split_ns(s.stamp_ns, imu.stamp_sec, imu.stamp_nanosec);
  imu.orientation[0] = 1.0;
  for (int i = 0; i < 3; ++i) {
    imu.angular_velocity[i] = s.angular_velocity[i];
    imu.linear_acceleration[i] = s.linear_acceleration[i];
  }
  return imu;
}

// The recording's wheel twist is in the IMU axes; the library reads it in the output frame's,
// which the replay takes to be the LiDAR's (the default configuration's).
CorvaneWheelOdometry wheel_record(const sim::WheelSample& w, const Eigen::Quaterniond& imu_from_lidar) {
  CorvaneWheelOdometry odometry{};
  split_ns(w.stamp_ns, odometry.stamp_sec, odometry.stamp_nanosec);
  const Eigen::Vector3d linear = imu_from_lidar.conjugate() * w.linear_velocity;
  const Eigen::Vector3d angular = imu_from_lidar.conjugate() * w.angular_velocity;
  for (int i = 0; i < 3; ++i) {
    odometry.linear[i] = linear[i];
    odometry.angular[i] = angular[i];
  }
  return odometry;
}

// What the callback collects, read by the feeding thread.
struct Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::uint64_t, Clock::time_point> handed;  // scan number -> hand-over time, until its result
  std::vector<ScanResult> results;
  std::uint64_t last = 0;  // highest scan number delivered
  Clock::time_point last_at;
};

void on_result(const CorvaneOdometry* odometry, void* user_data) {
  const Clock::time_point now = Clock::now();
  auto& inbox = *static_cast<Inbox*>(user_data);
  ScanResult r;
  r.scan_number = odometry->scan_number;
  r.pose.t = static_cast<double>(odometry->stamp_sec) + 1e-9 * static_cast<double>(odometry->stamp_nanosec);
  const double* q = odometry->orientation;
  r.pose.pose.linear() = Eigen::Quaterniond(q[0], q[1], q[2], q[3]).normalized().toRotationMatrix();
  r.pose.pose.translation() = Eigen::Vector3d(odometry->position[0], odometry->position[1], odometry->position[2]);
  r.points = odometry->point_count;
  std::lock_guard lock(inbox.mutex);
  if (auto it = inbox.handed.find(r.scan_number); it != inbox.handed.end()) {
    r.latency_ms = std::chrono::duration<double, std::milli>(now - it->second).count();
    inbox.handed.erase(inbox.handed.begin(), std::next(it));
  }
  inbox.results.push_back(r);
  inbox.last = std::max(inbox.last, r.scan_number);
  inbox.last_at = now;
  inbox.changed.notify_all();
}

// The handle, destroyed on every path out of the replay.
struct HandleGuard {
  CorvaneHandle* handle = nullptr;
  ~HandleGuard() { corvane_destroy(handle); }
};

std::size_t peak_rss_kib() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
#if defined(__APPLE__)
  return static_cast<std::size_t>(usage.ru_maxrss) / 1024;
#else
  return static_cast<std::size_t>(usage.ru_maxrss);
#endif
}

// The true pose of the LiDAR at t: from the IMU-rate ground truth and the mount when there is one.
std::optional<Eigen::Isometry3d> true_pose(const sim::Recording& recording, double t) {
  if (!recording.ground_truth_imu.empty()) {
    const auto imu = sim::interpolate_pose(recording.ground_truth_imu, t);
    if (!imu) return std::nullopt;
    Eigen::Isometry3d imu_from_lidar = Eigen::Isometry3d::Identity();
    imu_from_lidar.linear() = recording.config.lidar.rotation.normalized().toRotationMatrix();
    imu_from_lidar.translation() = recording.config.lidar.translation;
    return *imu * imu_from_lidar;
  }
  return sim::interpolate_pose(recording.ground_truth_lidar, t);
}

void score(const sim::Recording& recording, ReplayReport& report) {
  std::vector<sim::StampedPose> estimate;
  for (const ScanResult& r : report.results) {
    const auto truth = true_pose(recording, r.pose.t);
    if (!truth) continue;
    estimate.push_back(r.pose);
    report.ground_truth.push_back({r.pose.t, *truth});
  }
  if (estimate.size() < 3) return;
  if (auto ate = sim::absolute_trajectory_error(estimate, report.ground_truth, true)) report.ate = *ate;
  if (auto rpe = sim::relative_pose_error(estimate, report.ground_truth, 1.0)) report.rpe = *rpe;
  const Eigen::Isometry3d anchor = report.ground_truth.front().pose * estimate.front().pose.inverse();
  const Eigen::Isometry3d last = anchor * estimate.back().pose;
  const Eigen::Isometry3d& truth = report.ground_truth.back().pose;
  report.drift_position = (last.translation() - truth.translation()).norm();
  report.drift_rotation_deg =
      Eigen::AngleAxisd(Eigen::Matrix3d(truth.linear().transpose() * last.linear())).angle() * 180.0 / std::numbers::pi;
}

}  // namespace

core::Result<ReplayReport> replay(const ReplayOptions& options) {
  CORVANE_TRY_ASSIGN(const sim::Recording recording, sim::read_recording(options.recording));
  if (recording.clouds.empty()) return core::fail("{}: the recording holds no cloud", options.recording.string());

  CorvaneOptions create{};
  create.config_path = options.config ? options.config->c_str() : nullptr;
  create.use_configured_lidar_vendor = false;  // the recording's clouds are laid out as Ouster ones
  HandleGuard guard{corvane_create_with_options(&create)};
  if (guard.handle == nullptr) {
    return core::fail("the library refused the configuration{} (CORVANE_LOG=error shows why)",
                      options.config ? " '" + *options.config + "'" : std::string());
  }
  Inbox inbox;
  if (corvane_set_callback(guard.handle, on_result, &inbox) != CORVANE_OK) return core::fail("cannot set callback");

  // The recording's point layout: x, y, z, intensity (FLOAT32) and t (UINT32), 20 bytes a point.
  const CorvanePointField fields[] = {{"x", 0, 7}, {"y", 4, 7}, {"z", 8, 7}, {"intensity", 12, 7}, {"t", 16, 6}};
  const Eigen::Quaterniond imu_from_lidar = recording.config.lidar.rotation.normalized();

  ReplayReport report;
  report.clouds = recording.clouds.size();
  std::size_t next_imu = 0, next_wheel = 0;
  // Everything stamped up to t (ns) goes in.
  auto feed_until = [&](std::int64_t t) {
    while (next_imu < recording.imu.size() && recording.imu[next_imu].stamp_ns <= t) {
      const CorvaneImu imu = imu_record(recording.imu[next_imu++]);
      (void)corvane_add_imu(guard.handle, &imu);
    }
    while (next_wheel < recording.wheel.size() && recording.wheel[next_wheel].stamp_ns <= t) {
      const CorvaneWheelOdometry odometry = wheel_record(recording.wheel[next_wheel++], imu_from_lidar);
      (void)corvane_add_odom(guard.handle, &odometry);
    }
  };
  const std::int64_t t0 =
      std::min(recording.clouds.front().stamp_ns,
               recording.imu.empty() ? recording.clouds.front().stamp_ns : recording.imu.front().stamp_ns);
  const Clock::time_point wall0 = Clock::now();
  // At a rate: sleeps until the wall clock reaches recording time t.
  auto wait_for_time = [&](std::int64_t t) {
    if (options.rate <= 0.0) return;
    const auto due = wall0 + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(1e-9 * static_cast<double>(t - t0) / options.rate));
    std::this_thread::sleep_until(due);
  };

  std::uint64_t first_number = 0, last_handed = 0;
  std::optional<Clock::time_point> first_handed;
  // The library delivers results in scan order; a cloud without a result (the map-building ones at
  // the start) is passed once a later result arrives or nothing has come for a while.
  constexpr auto kStall = 3s;
  for (std::size_t k = 0; k < recording.clouds.size(); ++k) {
    const sim::CloudEntry& entry = recording.clouds[k];
    CORVANE_TRY_ASSIGN(const sim::Scan scan, sim::read_cloud(entry));
    // A cloud is complete at its last column; the IMU a little beyond lets its span close.
    if (options.rate > 0.0) {
      // IMU and wheel samples at their own times up to the cloud's end.
      while (true) {
        std::int64_t next = entry.end_ns;
        if (next_imu < recording.imu.size()) next = std::min(next, recording.imu[next_imu].stamp_ns);
        if (next_wheel < recording.wheel.size()) next = std::min(next, recording.wheel[next_wheel].stamp_ns);
        wait_for_time(next);
        feed_until(next);
        if (next == entry.end_ns) break;
      }
    } else {
      feed_until(entry.end_ns + 20'000'000);
      std::unique_lock lock(inbox.mutex);
      while (last_handed >= inbox.last + options.window) {
        const std::uint64_t seen = inbox.last;
        if (!inbox.changed.wait_for(lock, kStall, [&] { return inbox.last != seen; })) break;
      }
    }

    CorvanePointCloud cloud{};
    split_ns(entry.stamp_ns, cloud.stamp_sec, cloud.stamp_nanosec);
    cloud.width = static_cast<std::uint32_t>(scan.points.size());
    cloud.field_count = 5;
    cloud.field = fields;
    cloud.point_step = sizeof(sim::ScanPoint);
    cloud.row_step = cloud.width * cloud.point_step;
    cloud.data = reinterpret_cast<const std::uint8_t*>(scan.points.data());
    cloud.data_len = scan.points.size() * sizeof(sim::ScanPoint);
    cloud.is_dense = true;
    static const std::uint8_t kEmpty = 0;
    if (cloud.data_len == 0) cloud.data = &kEmpty;

    const Clock::time_point handed_at = Clock::now();
    if (!first_handed) first_handed = handed_at;
    std::unique_lock lock(inbox.mutex);
    // Under the lock, so that the result cannot come before its hand-over time is known.
    const std::uint64_t number = corvane_add_pointcloud(guard.handle, &cloud);
    if (number == 0) {
      ++report.refused;
      continue;
    }
    // Scan numbers are drawn process-wide: this replay's count from its first cloud's.
    if (first_number == 0) {
      first_number = number;
      inbox.last = number - 1;
    }
    inbox.handed[number] = handed_at;
    last_handed = number;
    lock.unlock();
    if (options.progress && (k % 10 == 0 || k + 1 == recording.clouds.size())) {
      std::fprintf(stderr, "\rcloud %zu/%zu", k + 1, recording.clouds.size());
      std::fflush(stderr);
    }
  }
  feed_until(INT64_MAX);

  {
    // The last results: until the last cloud's has come, or nothing more comes.
    std::unique_lock lock(inbox.mutex);
    while (inbox.last < last_handed) {
      const std::uint64_t seen = inbox.last;
      if (!inbox.changed.wait_for(lock, kStall, [&] { return inbox.last != seen; })) break;
    }
  }
  if (options.progress) std::fprintf(stderr, "\n");
  (void)corvane_set_callback(guard.handle, nullptr, nullptr);  // returns once no call is running
  corvane_destroy(guard.handle);
  guard.handle = nullptr;

  report.results = std::move(inbox.results);
  std::sort(report.results.begin(), report.results.end(),
            [](const ScanResult& a, const ScanResult& b) { return a.scan_number < b.scan_number; });
  if (!report.results.empty()) {
    const std::uint64_t first = report.results.front().scan_number;
    report.before_first = static_cast<std::size_t>(first - first_number);
    report.missing = static_cast<std::size_t>(last_handed - first + 1) - report.results.size();
    if (first_handed) report.wall_seconds = std::chrono::duration<double>(inbox.last_at - *first_handed).count();
  }
  report.peak_rss_kib = peak_rss_kib();
  score(recording, report);
  return report;
}

}  // namespace corvane::replay
