#include "demo/chain.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <numbers>
#include <span>
#include <tuple>
#include <utility>

#include "corvane_core/config/default_config.h"
#include "corvane_core/config/reader.h"
#include "corvane_core/stage_timers.h"
#include "corvane_localmap/map_settings.h"
#include "corvane_reg/imu_scan.h"
#include "corvane_reg/registration.h"
#include "corvane_sync/gpu_downsample.h"
#include "corvane_sync/preprocessing.h"

#include "sim/cloud.h"
#include "sim/simulation.h"

namespace corvane::demo {
namespace {

// The built-in default configuration, with nothing given by the user.
core::Result<core::Config> default_config() {
  auto defaults = core::CompiledConfig::compile(core::default_config_text(), ".", {.warn_unused = false});
  if (!defaults) return core::wrap(defaults.error(), "default configuration: {}");
  auto user = core::compile_user_config_text("", ".", {});
  if (!user) return core::wrap(user.error(), "user configuration: {}");
  return core::build_config(*defaults, *user);
}

core::Stamp stamp_of_ns(std::int64_t ns) {
  const std::int64_t sec = ns >= 0 ? ns / 1'000'000'000 : (ns - 999'999'999) / 1'000'000'000;
  return {static_cast<std::int32_t>(sec), static_cast<std::uint32_t>(ns - sec * 1'000'000'000)};
}

std::vector<sync::ImuMsg> imu_messages(const std::vector<sim::ImuSample>& samples) {
  std::vector<sync::ImuMsg> out;
  out.reserve(samples.size());
  for (const sim::ImuSample& s : samples) {
    sync::ImuMsg msg;
    msg.frame_id = "imu";
    for (int i = 0; i < 3; ++i) {
      msg.angular_velocity[static_cast<std::size_t>(i)] = s.angular_velocity[i];
      msg.linear_acceleration[static_cast<std::size_t>(i)] = s.linear_acceleration[i];
    }
    msg.stamp = stamp_of_ns(s.stamp_ns);
    out.push_back(msg);
  }
  return out;
}

core::Pose pose_of(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation) {
  const Eigen::Quaterniond q(rotation);
  return {core::Quaternion::from_xyzw(q.coeffs()), translation};
}

Eigen::Isometry3d isometry_of(const core::Pose& pose) {
  Eigen::Isometry3d t = Eigen::Isometry3d::Identity();
  t.linear() = Eigen::Quaterniond(pose.rotation.xyzw()).normalized().toRotationMatrix();
  t.translation() = pose.translation;
  return t;
}

// The IMU-from-LiDAR transform the filter currently holds.
core::Pose output_extrinsic(const reg::Registration& registration) {
  const reg::OutputState out = reg::current_output_state(registration);
  return {out.extrinsic_rotation, out.extrinsic_translation};
}

// Hands out the IMU samples window by window, as the sync worker does: samples before the window
// start are dropped, those up to its end are taken, the rest wait for the next window.
class ImuCursor {
 public:
  explicit ImuCursor(std::span<const sync::ImuMsg> samples) : samples_(samples) {}

  std::span<const sync::ImuMsg> take(double start, double end) {
    while (next_ < samples_.size() && samples_[next_].stamp.seconds() < start) ++next_;
    const std::size_t first = next_;
    while (next_ < samples_.size() && samples_[next_].stamp.seconds() <= end) ++next_;
    return samples_.subspan(first, next_ - first);
  }

 private:
  std::span<const sync::ImuMsg> samples_;
  std::size_t next_ = 0;
};

// Position and rotation error (m, deg) of pose i once the first estimate is put onto the first true pose.
std::pair<double, double> anchored_error(const ChainReport& report, std::size_t i) {
  const Eigen::Isometry3d anchor = report.ground_truth.front().pose * report.estimate.front().pose.inverse();
  const Eigen::Isometry3d estimate = anchor * report.estimate[i].pose;
  const Eigen::Isometry3d& truth = report.ground_truth[i].pose;
  const Eigen::AngleAxisd rotation(Eigen::Matrix3d(truth.linear().transpose() * estimate.linear()));
  return {(estimate.translation() - truth.translation()).norm(), rotation.angle() * 180.0 / std::numbers::pi};
}

// 7. Scores against the ground truth.
core::Status score(ChainReport& report, double rest_end, std::span<const sim::StampedPose> at_imu_stamp,
                   std::span<const sim::StampedPose> truth_at_imu_stamp) {
  std::tie(report.drift_position, report.drift_rotation_deg) = anchored_error(report, report.estimate.size() - 1);
  std::size_t last_at_rest = 0;
  while (last_at_rest + 1 < report.estimate.size() && report.estimate[last_at_rest + 1].t <= rest_end) {
    ++last_at_rest;
  }
  std::tie(report.rest_drift_position, report.rest_drift_rotation_deg) = anchored_error(report, last_at_rest);
  auto ate = sim::absolute_trajectory_error(report.estimate, report.ground_truth, true);
  if (!ate) return core::wrap(ate.error(), "ATE: {}");
  report.ate = *ate;
  if (auto rpe = sim::relative_pose_error(report.estimate, report.ground_truth, 1.0)) report.rpe = *rpe;
  ate = sim::absolute_trajectory_error(at_imu_stamp, truth_at_imu_stamp, true);
  if (!ate) return core::wrap(ate.error(), "ATE: {}");
  report.ate_at_imu_stamp = *ate;
  return {};
}

}  // namespace

sim::SimConfig recording_config(const ChainOptions& options, const core::Config& config) {
  sim::SimConfig c;
  c.scene = sim::SceneKind::Hall;
  c.profile = sim::Profile::Handheld;
  c.seed = options.seed;
  c.duration = options.duration;
  c.warp.stationary = options.stationary;
  c.lidar.beams = options.beams;
  c.lidar.range_noise = options.range_noise;
  c.lidar.rotation = Eigen::Quaterniond(config.imu.from_lidar_transform.rotation).normalized();
  c.lidar.translation = config.imu.from_lidar_transform.translation;
  c.imu.gravity = config.intake.imu.gravity;
  c.imu.accel_noise = options.accel_noise;
  c.imu.gyro_noise = options.gyro_noise;
  return c;
}

core::Result<ChainReport> run_chain(const ChainOptions& options) {
  // 1. Configuration.
  CORVANE_TRY_ASSIGN(core::Config config, default_config());
  // The default vendor is NoTimestamp (no per-point times); the recording is an Ouster one, and the
  // handle sets the vendor of the sensor it is given, so the chain does the same.
  if (options.point_times) config.intake.lidar.vendor = core::LidarVendor::Ouster;
  config.registration.map.multi_resolution = options.multi_resolution;
  const bool per_point = config.intake.lidar.vendor != core::LidarVendor::NoTimestamp;
  const core::IntakeConfig& intake = config.intake;
  const auto vendor_byte = static_cast<std::uint8_t>(intake.lidar.vendor);
  // Auto takes the worker pool here; the threads of the pipeline decide by measurement.
  const bool multi_core = intake.parallelism.execution_mode != core::ExecutionPolicy::SingleCore;

  // 2. The recording.
  const sim::Simulation sim(recording_config(options, config));
  const std::vector<sync::ImuMsg> imu = imu_messages(sim.imu());
  if (imu.empty()) return core::fail("the recording holds no IMU sample");

  // 3. Start-up: the samples of the first imu.initial_setup seconds initialise the filter.
  auto map = localmap::make_local_map(localmap::map_settings_from(config));
  if (!map) return core::wrap(map.error(), "local map: {}");
  const core::Pose extrinsic =
      pose_of(config.imu.from_lidar_transform.rotation, config.imu.from_lidar_transform.translation);
  const auto& base = config.output.base_link.from_lidar_transform;
  const core::Pose base_link{base.rotation, base.translation};
  auto registration =
      std::make_unique<reg::Registration>(reg::registration_new(std::move(*map), config, extrinsic, base_link));

  const double startup_end = imu.front().stamp.seconds() + config.imu.initial_setup;
  const auto startup_count = static_cast<std::size_t>(
      std::find_if(imu.begin(), imu.end(), [&](const sync::ImuMsg& m) { return m.stamp.seconds() > startup_end; }) -
      imu.begin());
  const std::span<const sync::ImuMsg> startup(imu.data(), startup_count);
  if (auto gravity = reg::imu_init_from_samples(registration->imu, startup, registration->filter); !gravity) {
    return core::wrap(gravity.error(), "IMU start-up: {}");
  }
  ImuCursor cursor(std::span<const sync::ImuMsg>(imu).subspan(startup_count));

  ChainReport report;
  report.scans = sim.scan_count();
  report.startup_samples = startup_count;
  report.points_min = SIZE_MAX;
  core::StageTimers preprocessing_timers;
  core::StageTimers registration_timers;
  sync::ConversionScratch scratch;
  sync::GpuDownsampleContext gpu(sync::null_gpu_downsample_backend());
  double previous_end = 0.0;  // the previous window's end; 0 before the first registered scan
  double registration_ms_sum = 0.0, deskew_sum = 0.0, points_sum = 0.0;
  std::size_t deskewed = 0, preprocessed = 0;
  std::vector<sim::StampedPose> at_imu_stamp, truth_at_imu_stamp;

  for (std::size_t k = 0; k < report.scans; ++k) {
    // 4. Preprocessing of the sweep as a PointCloud2 message.
    const sync::CloudMessageSource source(sim::to_cloud_message(sim.scan(k)));
    sync::FilteredScan filtered =
        sync::filter_downsample(source, intake, vendor_byte, preprocessing_timers, scratch, multi_core, gpu);
    if (!filtered) return core::wrap(filtered.error(), "preprocessing: {}");
    if (!*filtered) continue;  // nothing usable remained of the sweep
    sync::FilteredScanData* scan = &**filtered;
    ++preprocessed;
    points_sum += static_cast<double>(scan->points.size());
    report.points_min = std::min(report.points_min, scan->points.size());
    report.points_max = std::max(report.points_max, scan->points.size());
    report.first_point_time_max = std::max(report.first_point_time_max, scan->first_point_time);

    const std::uint64_t scan_id = k + 1;
    const double stamp = scan->stamp.seconds();
    // The first scans only build the map, undeskewed, as the sync worker hands them over.
    if (report.map_only < intake.preprocessing.initial_scan_accumulate) {
      reg::PointBuffer points = std::move(scan->points);
      auto out = reg::register_scan(*registration, {points, output_extrinsic(*registration), stamp, scan_id, true},
                                    nullptr, registration_timers, nullptr);
      if (!out) return core::wrap(out.error(), "map-only scan: {}");
      ++report.map_only;
      if (!per_point) previous_end = stamp;
      continue;
    }

    // 5. The scan's window. Point times are relative to the header stamp (the Ouster conversion has no
    // other time base), so the stamp is the time base and the last point time the span; the window
    // runs from the previous window's end (or the first point) to the last point. Without point times
    // the window ends at the stamp and the first one starts at the earliest IMU sample.
    double window_start = previous_end > 0.0 ? previous_end : per_point ? stamp + scan->first_point_time : 0.0;
    const double window_end = per_point ? stamp + scan->last_point_time : stamp;
    if (!(window_end > window_start)) continue;
    const std::span<const sync::ImuMsg> span = cursor.take(window_start, window_end);
    if (span.empty()) continue;  // no IMU data in the span: the window grows into the next scan's
    if (previous_end <= 0.0 && !per_point) window_start = span.front().stamp.seconds();

    reg::ImuScanInput input{span,         {},
                            scan->points, window_start,
                            stamp,        per_point ? scan->last_point_time : window_end,
                            {},           intake.lidar.vendor,
                            per_point};
    const std::optional<double> deskew_ns =
        reg::imu_process_scan(registration->imu, registration->filter, input, config.wheel.kinematic_model, multi_core,
                              config.wheel.kinematic_constraint_std);
    if (deskew_ns) {
      deskew_sum += *deskew_ns;
      ++deskewed;
    }
    previous_end = window_end;

    // 6. Registration against the map; the scan's pose is the filter's LiDAR pose at the window end.
    const reg::PointBuffer points = std::move(scan->points);
    const auto t0 = std::chrono::steady_clock::now();
    auto out = reg::register_scan(*registration, {points, output_extrinsic(*registration), window_end, scan_id, false},
                                  nullptr, registration_timers, nullptr);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!out) return core::wrap(out.error(), "registration: {}");
    if (!*out) continue;
    const reg::Registered* registered = &**out;
    ++report.registered;
    registration_ms_sum += ms;
    report.registration_ms_max = std::max(report.registration_ms_max, ms);
    report.estimate.push_back({window_end, isometry_of(registered->pose)});
    report.ground_truth.push_back({window_end, sim.lidar_pose(window_end)});
    const double last_imu = span.back().stamp.seconds();
    at_imu_stamp.push_back({last_imu, isometry_of(registered->pose)});
    truth_at_imu_stamp.push_back({last_imu, sim.lidar_pose(last_imu)});
  }

  if (preprocessed > 0) report.points_mean = points_sum / static_cast<double>(preprocessed);
  if (report.points_min == SIZE_MAX) report.points_min = 0;
  if (report.registered == 0) return core::fail("no scan was registered");
  report.registration_ms_mean = registration_ms_sum / static_cast<double>(report.registered);
  if (deskewed > 0) report.deskew_ns_per_point = deskew_sum / static_cast<double>(deskewed);

  CORVANE_TRY(score(report, options.stationary, at_imu_stamp, truth_at_imu_stamp));
  return report;
}

}  // namespace corvane::demo
