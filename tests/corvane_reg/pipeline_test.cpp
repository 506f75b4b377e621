/*
 * Drives a whole pipeline through its public calls, on the CPU and against a fake GPU device, with
 * simulated scans and IMU batches. The usual order is to build the pipeline from configuration
 * text, initialise the filter through the start-up hook, lay down a map with a map-only scan, and
 * then register further scans against it. Filter, IMU model and CPU map sit behind one lock, which
 * the tests also take to inspect or alter the state. Scans come back with a result, without one,
 * or with an error, and acknowledgements travel over a separate channel. Once a failure has struck
 * inside the estimation state, the pipeline keeps refusing later work.
 */
#include "corvane_reg/pipeline.h"

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvane_reg/imu_scan.h"
#include "corvane_sync/channel.h"

#include "fake_gpu.h"
#include "imu_fixtures.h"
#include "pipeline_fixtures.h"
#include "scan_fixtures.h"
#include "support/registration_scene.h"

namespace corvane::reg {
namespace {

using fixtures::config_of;
using fixtures::filter_of;
using fixtures::pipeline_of;
using fixtures::synced_scan;

// Downsampled sweeps of the simulated hall, cast from the sensor's pose at the start of the walk
// (the origin) with a little range noise.
class PipelineScans : public ::testing::Test {
 protected:
  // Casting the sweeps is done once for the suite. The three differ only in the noise seed, so
  // registering one against another should leave the pose near the origin.
  static void SetUpTestSuite() {
    const sim::Simulation hall = corvane::fixtures::scene_hall(16);
    for (unsigned seed = 1; seed <= 3; ++seed) {
      std::vector<core::Point> scan = corvane::fixtures::static_scan(hall, 0.0, 0.005, seed, false);
      // Into the frame of the LiDAR at the world origin, where the filter starts.
      const Eigen::Isometry3d pose = hall.lidar_pose(0.0);
      for (core::Point& p : scan) {
        const Eigen::Vector3d w = pose * Eigen::Vector3d(p.x, p.y, p.z);
        p.x = static_cast<float>(w.x());
        p.y = static_cast<float>(w.y());
        p.z = static_cast<float>(w.z());
      }
      scans_.push_back(std::move(scan));
    }
  }
  // Shared by the tests of the suite, so it has to stay unchanged: synced_scan takes its points by
  // value, and each test thereby works on a copy.
  static inline std::vector<std::vector<core::Point>> scans_;
};

double distance(const core::Pose& a, const core::Pose& b) { return (a.translation - b.translation).norm(); }

double angle_deg(const Quaternion& a, const Quaternion& b) { return fixtures::rotation_error_deg(a, b); }

// A rotation that is not its own inverse: roll 10°, pitch 20°, yaw 60° (IMU from LiDAR).
Mat3 mount_rotation() {
  const double d = std::numbers::pi / 180.0;
  return (Eigen::AngleAxisd(60 * d, Vec3::UnitZ()) * Eigen::AngleAxisd(20 * d, Vec3::UnitY()) *
          Eigen::AngleAxisd(10 * d, Vec3::UnitX()))
      .toRotationMatrix();
}

std::string mount_text(const Mat3& r) {
  // Seventeen significant digits bring a double back exactly after parsing, which the 1e-9
  // comparisons of the mount rely on. The # flag keeps the decimal point, so whole values such as
  // 0 and 1 are still written as floating-point numbers.
  return fmt::format(
      "imu.from_lidar_transform.rotation = [[{:#.17g}, {:#.17g}, {:#.17g}], [{:#.17g}, {:#.17g}, {:#.17g}], [{:#.17g}, "
      "{:#.17g}, {:#.17g}]]\nimu.from_lidar_transform.translation = [0.1m, -0.05m, 0.2m]\n",
      r(0, 0), r(0, 1), r(0, 2), r(1, 0), r(1, 1), r(1, 2), r(2, 0), r(2, 1), r(2, 2));
}

TEST(PipelineNew, WithoutADeviceBothMapTypesGetTheCpuPath) {
  struct Case {
    const char* user;
    bool cpu_only;
    bool fake_device;
    bool gpu;
  };
  // The GPU path needs both a device and cpu_only left off. Rows three and four offer a device
  // that the setting overrules, and rows one and two have none to offer.
  const Case cases[] = {
      {"registration.map.resolution.type = Single\n", false, false, false},
      {"registration.map.resolution.type = Multi\n", false, false, false},
      {"registration.map.resolution.type = Single\nparallelism.cpu_only = true\n", true, true, false},
      {"registration.map.resolution.type = Multi\nparallelism.cpu_only = true\n", true, true, false},
      {"registration.map.resolution.type = Single\n", false, true, true},
      {"registration.map.resolution.type = Multi\n", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    // Declared before the pipeline so that it is destroyed after it, as the pipeline holds on to
    // the backend's objects.
    fixtures::FakeGpuBackend device;
    const auto pipeline =
        pipeline_of(config_of(c.user), c.fake_device ? static_cast<GpuBackend&>(device) : null_gpu_backend());
    EXPECT_EQ(pipeline->stream != nullptr, c.gpu);
    EXPECT_EQ(pipeline->gpu_map != nullptr, c.gpu);
    EXPECT_EQ(device.maps.size(), c.gpu ? 1u : 0u);
    // The device copy of the cloud is not made at creation; it appears with the first scan that is
    // uploaded.
    EXPECT_FALSE(pipeline->gpu_cloud.has_value());
    auto lock = pipeline->registration->lock();
    // The resolution type decides the kind of the CPU map even when the GPU path is in use.
    EXPECT_EQ((*lock)->map.multi_resolution() != nullptr, std::string(c.user).find("Multi") != std::string::npos);
  }
}

TEST(PipelineNew, ExtrinsicAtCreationIsTheFiltersOwn) {
  // IMU mode: the identity until the start-up batch brings the configured transform in.
  const auto imu_mode = pipeline_of(config_of(mount_text(mount_rotation())));
  // In IMU mode the configured mount is already known here, yet the filter does not show it before
  // initialisation. A reader of the extrinsic thus gets the identity until then.
  const core::Pose before = *current_extrinsic(*imu_mode);
  EXPECT_EQ(distance(before, core::Pose{}), 0.0);
  EXPECT_EQ(angle_deg(before.rotation, Quaternion::identity()), 0.0);
  EXPECT_FALSE(filter_of(*imu_mode).initialised);

  // Lidar-only: initialised at rest at creation, with the transform reset to the identity.
  const auto lidar_only = pipeline_of(config_of(mount_text(mount_rotation()) + "imu.lidar_only = true\n"));
  // No hook call comes before this: lidar-only mode has no start-up batch to wait for.
  const EqfFilter filter = filter_of(*lidar_only);
  EXPECT_TRUE(filter.initialised);
  EXPECT_NEAR((filter.state.gravity - Vec3(0.0, 0.0, -9.81)).norm(), 0.0, 1e-12);
  const core::Pose extrinsic = *current_extrinsic(*lidar_only);
  EXPECT_EQ(distance(extrinsic, core::Pose{}), 0.0);
  EXPECT_LT(angle_deg(extrinsic.rotation, Quaternion::identity()), 1e-12);
}

TEST_F(PipelineScans, MapOnlyScanUpdatesTheMapWithoutResultOrAcknowledgement) {
  for (const char* type : {"Single", "Multi"}) {
    SCOPED_TRACE(type);
    auto pipeline = pipeline_of(config_of(fmt::format("registration.map.resolution.type = {}\n", type)));
    // Without this step the scan would be dropped and the map would stay empty.
    fixtures::init_at_rest(*pipeline);
    auto [ack, acks] = sync::Channel<std::uint64_t>::unbounded();
    const auto out = process_scan(*pipeline, synced_scan(scans_[0], 1, true), &ack);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_FALSE(out->has_value());
    // A map-only scan is not acknowledged, so whoever waits for acknowledgements must not expect
    // one for it.
    EXPECT_FALSE(acks.try_recv().has_value());
    auto lock = pipeline->registration->lock();
    EXPECT_FALSE((*lock)->map.is_empty());
  }
}

TEST_F(PipelineScans, ScansBeforeTheFilterIsInitialisedAreDroppedWithoutTouchingTheMap) {
  for (const bool map_only : {true, false}) {
    SCOPED_TRACE(map_only);
    auto pipeline = pipeline_of(config_of(""));
    auto [ack, acks] = sync::Channel<std::uint64_t>::unbounded();
    const auto out = process_scan(*pipeline, synced_scan(scans_[0], 3, map_only), &ack);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    // Dropping the scan is not an error: the call succeeds with an empty result, which the caller
    // has to tell apart from a failure.
    EXPECT_FALSE(out->has_value());
    EXPECT_FALSE(acks.try_recv().has_value());  // the processing thread acknowledges it
    EXPECT_TRUE((*pipeline->registration->lock())->map.is_empty());
    // Once the start-up batch has initialised the filter, the same scan builds the map.
    fixtures::init_at_rest(*pipeline);
    ASSERT_TRUE(process_scan(*pipeline, synced_scan(scans_[0], 4, map_only), &ack).has_value());
    EXPECT_FALSE((*pipeline->registration->lock())->map.is_empty());
  }
}

TEST_F(PipelineScans, ScanOnAnEmptyMapIsReportedAtItsPropagatedPoseAndAcknowledgedOnce) {
  auto pipeline = pipeline_of(config_of(""));
  fixtures::init_at_rest(*pipeline);
  // Read before the scan is processed, since the comparison needs the pose as it was before any
  // correction could act.
  const core::Pose propagated = filter_lidar_pose(filter_of(*pipeline));
  auto [ack, acks] = sync::Channel<std::uint64_t>::unbounded();
  const auto out = process_scan(*pipeline, synced_scan(scans_[0], 7), &ack);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  ASSERT_TRUE(out->has_value());
  // The distance is compared with exactly zero: with no map to match against, no correction may
  // touch the pose.
  EXPECT_EQ(distance((*out)->pose, propagated), 0.0);
  // The acknowledgement carries the scan number. The second receive finds the channel empty, so it
  // was sent just once.
  EXPECT_EQ(acks.try_recv(), 7u);
  EXPECT_FALSE(acks.try_recv().has_value());
}

TEST_F(PipelineScans, ResultCarriesTheScanAndTheFilterAfterTheCorrection) {
  for (const char* type : {"Single", "Multi"}) {
    SCOPED_TRACE(type);
    auto pipeline = pipeline_of(config_of(fmt::format("registration.map.resolution.type = {}\n", type)));
    fixtures::init_at_rest(*pipeline);
    // This scan only lays down the map for the next one to be registered against. Passing no
    // acknowledgement channel is allowed.
    ASSERT_TRUE(process_scan(*pipeline, synced_scan(scans_[0], 1, true), nullptr));

    // Without a full cloud the registration cloud comes back, as it went in.
    sync::SyncedScan scan = synced_scan(scans_[1], 2);
    scan.angular_velocity = {0.1, -0.2, 0.3};
    auto out = process_scan(*pipeline, std::move(scan), nullptr);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    ASSERT_TRUE(out->has_value());
    const OdometryResult& r = **out;
    EXPECT_TRUE(r.points == scans_[1]);
    EXPECT_EQ(r.frame_id, "lidar");
    EXPECT_EQ(r.scan_id, 2u);
    EXPECT_EQ(r.stamp, (core::Stamp{2, 500'000'000}));
    EXPECT_EQ(r.angular_velocity, Vec3(0.1, -0.2, 0.3));
    // The same sweep pose with fresh noise: the correction stays where the map is.
    EXPECT_LT(distance(r.pose, core::Pose{}), 0.01);
    // No other scan runs between the result and this read, so the filter still holds the values
    // the result was built from, and exact equality can be asked for.
    const EqfFilter filter = filter_of(*pipeline);
    EXPECT_EQ(r.linear_velocity, filter.state.velocity);
    EXPECT_EQ(r.gyro_bias, filter.state.gyro_bias);
    EXPECT_EQ(r.accel_bias, filter.state.accel_bias);
    EXPECT_EQ(r.pose_covariance, pose_covariance(filter, core::Pose{}));
    // The twist covariance takes the pose because the linear velocity's covariance is expressed in
    // the LiDAR axes that the pose defines.
    EXPECT_EQ(r.twist_covariance, twist_covariance(filter, r.pose));

    // A full cloud, when the scan carries one, is what the result returns.
    sync::SyncedScan with_full = synced_scan(scans_[2], 3);
    // The full cloud differs from the registered points, so the check below can tell which of the
    // two came back.
    with_full.full_cloud = scans_[0];
    out = process_scan(*pipeline, std::move(with_full), nullptr);
    ASSERT_TRUE(out.has_value() && out->has_value());
    EXPECT_TRUE((*out)->points == scans_[0]);
  }
}

// The result carries the filter's extrinsic, with which the IMU-axes angular velocity turns
// into the LiDAR axes.
TEST_F(PipelineScans, ResultCarriesTheFiltersExtrinsicForARotatedMount) {
  const Mat3 mount = mount_rotation();
  // Guards the test itself: if the matrix were close to its transpose, applying it the wrong way
  // round would give nearly the same rate and the last check would prove nothing.
  ASSERT_GT((mount - mount.transpose()).norm(), 0.5);
  auto pipeline = pipeline_of(config_of(mount_text(mount)));
  fixtures::init_at_rest(*pipeline);
  // After the start-up batch the filter has taken over the configured mount, whereas before it the
  // extrinsic is the identity.
  const core::Pose extrinsic = *current_extrinsic(*pipeline);
  EXPECT_LT(angle_deg(extrinsic.rotation, quat_from_rotation(mount)), 1e-9);
  EXPECT_LT((extrinsic.translation - Vec3(0.1, -0.05, 0.2)).norm(), 1e-12);

  ASSERT_TRUE(process_scan(*pipeline, synced_scan(scans_[0], 1, true), nullptr));
  const Vec3 lidar_rate(0.3, -0.1, 0.7);  // rad/s about the LiDAR axes
  sync::SyncedScan scan = synced_scan(scans_[1], 2);
  // The mount maps LiDAR axes to IMU axes, so this is the rate a gyroscope on that mount would
  // report.
  const Vec3 imu_rate = mount * lidar_rate;
  scan.angular_velocity = {imu_rate.x(), imu_rate.y(), imu_rate.z()};
  const auto out = process_scan(*pipeline, std::move(scan), nullptr);
  ASSERT_TRUE(out.has_value() && out->has_value());
  const Mat3 carried = quat_to_matrix((*out)->extrinsic.rotation);
  // The result keeps the rate in IMU axes. A consumer gets the LiDAR rate by applying the
  // transposed extrinsic rotation, as done here.
  EXPECT_LT((carried.transpose() * (*out)->angular_velocity - lidar_rate).norm(), 1e-9);
  // The inverse rotation would give another rate.
  EXPECT_GT((carried * (*out)->angular_velocity - lidar_rate).norm(), 0.1);
}

TEST(PipelineCallbacks, StateQueryIsTheFilterSnapshot) {
  auto pipeline = pipeline_of(config_of(""));
  fixtures::init_at_rest(*pipeline);
  {
    // The inner scope releases the lock before the query runs, because the callback reads the same
    // guarded state.
    auto lock = pipeline->registration->lock();
    (*lock)->filter.state.position = Vec3(1.0, 2.0, 3.0);
    (*lock)->filter.state.velocity = Vec3(-0.5, 0.25, 0.125);
  }
  const auto query = state_query_callback_new(*pipeline);
  const std::array<double, 13> s = (*query)(0.0, 0.0, 0.0, {});
  // Holds the lock just long enough to copy the output state.
  const OutputState out = [&] {
    auto lock = pipeline->registration->lock();
    return current_output_state(**lock);
  }();
  // The array's layout is orientation with the scalar last in 0 to 3, position in 4 to 6 and
  // velocity in 7 to 9. The last three entries are zero here.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s[static_cast<std::size_t>(i)], out.orientation.xyzw()[i]);
  EXPECT_EQ(Vec3(s[4], s[5], s[6]), Vec3(1.0, 2.0, 3.0));
  EXPECT_EQ(Vec3(s[7], s[8], s[9]), Vec3(-0.5, 0.25, 0.125));
  EXPECT_EQ(Vec3(s[10], s[11], s[12]), Vec3::Zero());
}

TEST(PipelineCallbacks, StartUpHookInitialisesOnlyInImuMode) {
  // A batch at rest under a tilt: the filter's gravity follows it in IMU mode.
  std::vector<sync::ImuMsg> tilted = stationary_imu_samples("imu", 9.81, 200.0, 0, 10);
  // A tilt of 0.3 rad about x with the magnitude kept at 9.81, so the direction changes but not
  // the strength.
  for (sync::ImuMsg& m : tilted) m.linear_acceleration = {0.0, 9.81 * std::sin(0.3), 9.81 * std::cos(0.3)};

  auto imu_mode = pipeline_of(config_of(""));
  ASSERT_TRUE(imu_init_hook_new(*imu_mode)->on_imu_init(tilted).has_value());
  EqfFilter filter = filter_of(*imu_mode);
  EXPECT_TRUE(filter.initialised);
  // The filter's gravity opposes the measured force, so its z share is -cos(0.3), about -0.955,
  // and not -1.
  EXPECT_NEAR(filter.state.gravity.normalized().dot(Vec3::UnitZ()), -std::cos(0.3), 1e-9);
  // A batch without gravity leaves an initialised filter as it was.
  std::vector<sync::ImuMsg> zeros = tilted;
  // Zero acceleration gives no direction for gravity. The hook still reports success, and the
  // gravity found earlier stays in place.
  for (sync::ImuMsg& m : zeros) m.linear_acceleration = {0.0, 0.0, 0.0};
  ASSERT_TRUE(imu_init_hook_new(*imu_mode)->on_imu_init(zeros).has_value());
  EXPECT_EQ(filter_of(*imu_mode).state.gravity, filter.state.gravity);

  auto lidar_only = pipeline_of(config_of("imu.lidar_only = true\n"));
  const Vec3 gravity = filter_of(*lidar_only).state.gravity;
  // In lidar-only mode the hook accepts the batch and succeeds but leaves the filter's gravity
  // alone, so a caller can invoke it in either mode.
  ASSERT_TRUE(imu_init_hook_new(*lidar_only)->on_imu_init(tilted).has_value());
  EXPECT_EQ(filter_of(*lidar_only).state.gravity, gravity);
}

// The batch callback on a sweep taken while turning at 90°/s: the span times say where point time 0
// lies and where the scan ends.
class PipelineBatch : public ::testing::Test {
 protected:
  // Built once for the suite, since the tests only read it. It brings the raw points, their true
  // positions, the IMU samples and the trajectory they derive from.
  static void SetUpTestSuite() { sweep_ = fixtures::turning_sweep(std::numbers::pi / 2.0, 8, 256, kStampNs); }

  static double stamp() { return 1e-9 * static_cast<double>(kStampNs); }
  static double end_time() { return 1e-9 * static_cast<double>(sweep_.scan.end_ns); }

  // A pipeline whose filter and IMU model sit on the truth at `t`, with the simulator's mount.
  static std::unique_ptr<Pipeline> on_truth(double t) {
    // The mount goes through the configuration as well as into the filter, so the pipeline is
    // built with the same geometry that the simulated samples were made with.
    const Mat3 r = sweep_.lidar.rotation.toRotationMatrix();
    const Vec3& x = sweep_.lidar.translation;
    auto pipeline = pipeline_of(config_of(fmt::format(
        "lidar.vendor = Ouster\nimu.from_lidar_transform.rotation = [[{:#.17g}, {:#.17g}, {:#.17g}], [{:#.17g}, "
        "{:#.17g}, "
        "{:#.17g}], [{:#.17g}, {:#.17g}, {:#.17g}]]\nimu.from_lidar_transform.translation = [{:#.17g}m, {:#.17g}m, "
        "{:#.17g}m]\n",
        r(0, 0), r(0, 1), r(0, 2), r(1, 0), r(1, 1), r(1, 2), r(2, 0), r(2, 1), r(2, 2), x.x(), x.y(), x.z())));
    // Model and filter are replaced together under the lock. They have to describe the same
    // instant, or the first IMU step would start from a sample that does not fit the filter time.
    auto start = fixtures::start_on_truth(sweep_.trajectory, sweep_.lidar, t);
    auto lock = pipeline->registration->lock();
    (*lock)->imu = start.model;
    (*lock)->filter = start.filter;
    return pipeline;
  }

  // Compares by index, so it relies on the callback keeping the number and order of the points.
  static double max_residual(const std::vector<core::Point>& points) {
    double worst = 0.0;
    for (std::size_t i = 0; i < points.size(); ++i) {
      worst = std::max(worst, (Vec3(points[i].x, points[i].y, points[i].z) - sweep_.truth[i]).norm());
    }
    return worst;
  }

  static constexpr std::int64_t kStampNs = 500'000'000;
  static inline fixtures::TurningSweep sweep_;
};

TEST_F(PipelineBatch, SpanTimesPlaceThePointsAndTheScanEnd) {
  // The span opens 12.5 ms before the stamp, at 0.4875 s. The filter must first travel to the
  // stamp, where point time 0 lies, before the points' own times begin.
  const double span_start = stamp() - 0.0125;  // the previous scan's end
  auto pipeline = on_truth(span_start);
  const auto callback = imu_batch_callback_new(*pipeline);
  const std::vector<sync::ImuMsg> span = fixtures::samples_between(sweep_.imu, span_start, end_time());
  std::vector<core::Point> points = sweep_.raw;
  std::vector<core::Point> full = sweep_.raw;
  // With point times present the third value is a duration, measured from the stamp to the scan
  // end.
  const sync::SpanTimes times{span_start, stamp(), end_time() - stamp(), true};
  const core::Pose pose = (*callback)(span, {}, points, times, &full);

  ASSERT_GT(sweep_.raw.size(), 1000u);
  // Shows that the raw sweep really is distorted. More than 0.3 m before against less than 3 mm
  // after makes the deskewing visible beyond doubt.
  EXPECT_GT(max_residual(sweep_.raw), 0.3);
  EXPECT_LT(max_residual(points), 3e-3);
  // Both clouds started out equal, so the full one must have received the same correction, down to
  // the last bit.
  EXPECT_TRUE(full == points);
  const sim::TrajectoryState truth = sweep_.trajectory.state(end_time());
  EXPECT_LT((pose.translation - truth.position).norm(), 1e-3);
  EXPECT_DOUBLE_EQ(filter_of(*pipeline).time, end_time());

  // Without point times the scan end is the span value itself and the points stay as they are.
  auto untimed = on_truth(span_start);
  std::vector<core::Point> kept = sweep_.raw;
  // Here the third value is an absolute time, so end_time() is passed whole instead of its
  // difference from the stamp.
  const core::Pose end_pose =
      (*imu_batch_callback_new(*untimed))(span, {}, kept, {span_start, stamp(), end_time(), false}, nullptr);
  EXPECT_TRUE(kept == sweep_.raw);
  EXPECT_DOUBLE_EQ(filter_of(*untimed).time, end_time());
  EXPECT_LT((end_pose.translation - truth.position).norm(), 1e-3);
}

TEST(PipelineBatchLidarOnly, HandedInSamplesAreIgnored) {
  auto pipeline = pipeline_of(config_of("imu.lidar_only = true\nlidar.vendor = Ouster\n"));
  const auto callback = imu_batch_callback_new(*pipeline);
  // A violent sample that would throw the filter far off if it were used.
  std::vector<sync::ImuMsg> imu = stationary_imu_samples("imu", 9.81, 200.0, 10, 30);
  // If used, 200 m/s² over the 0.1 s scan would add 20 m/s and move the filter by about 1 m, far
  // beyond the 1e-9 tolerance.
  for (sync::ImuMsg& m : imu) m.linear_acceleration = {200.0, 0.0, 9.81};
  std::vector<core::Point> points{{5.0f, 0.0f, 0.0f, 1.0f, 0.05f}};
  const core::Pose pose = (*callback)(imu, {}, points, {0.05, 0.05, 0.1, true}, nullptr);
  // The first scan synthesises rest: the filter stays put.
  EXPECT_LT(pose.translation.norm(), 1e-9);
  const EqfFilter filter = filter_of(*pipeline);
  // The scan starts at 0.05 s and lasts 0.1 s, so time advances even though the samples passed in
  // are ignored.
  EXPECT_DOUBLE_EQ(filter.time, 0.15);
  EXPECT_LT(filter.state.velocity.norm(), 1e-9);
}

TEST_F(PipelineScans, NonFiniteStateIsNeverReportedAndFailsThePipeline) {
  auto pipeline = pipeline_of(config_of(""));
  fixtures::init_at_rest(*pipeline);
  // The map is built first, so that the failing scan is a registered one and not a scan on an
  // empty map.
  ASSERT_TRUE(process_scan(*pipeline, synced_scan(scans_[0], 1, true), nullptr));
  {
    // Only the accelerometer bias is made NaN; the pose is still finite at this point. The failure
    // must be noticed all the same.
    auto lock = pipeline->registration->lock();
    (*lock)->filter.state.accel_bias.x() = std::nan("");
  }
  auto out = process_scan(*pipeline, synced_scan(scans_[1], 2), nullptr);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message, "Scan 2 produced a non-finite state; no odometry is reported");

  // Every later call sees the failure.
  const std::string failed = "Registration has failed: the filter state is not finite since scan 2";
  out = process_scan(*pipeline, synced_scan(scans_[2], 3), nullptr);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message, failed);
  EXPECT_EQ(current_extrinsic(*pipeline).error().message, failed);
  // The hook fails before it looks at the batch, so an empty one is enough to show it.
  EXPECT_EQ(imu_init_hook_new(*pipeline)->on_imu_init({}).error().message, failed);
  // This callback returns a plain array and has no way to report an error, so after a failure it
  // answers with zeros.
  EXPECT_EQ((*state_query_callback_new(*pipeline))(0.0, 0.0, 0.0, {}), (std::array<double, 13>{}));
  std::vector<core::Point> points = scans_[2];
  const core::Pose pose = (*imu_batch_callback_new(*pipeline))(stationary_imu_samples("imu", 9.81, 200.0, 200, 220), {},
                                                               points, {1.0, 1.0, 0.1, true}, nullptr);
  // The batch callback has no error to return either: it leaves the points untouched and gives the
  // identity pose.
  EXPECT_TRUE(points == scans_[2]);
  EXPECT_EQ(distance(pose, core::Pose{}), 0.0);
}

TEST_F(PipelineScans, ExceptionInsideTheLockFailsThePipelineWithoutEscaping) {
  fixtures::FakeGpuBackend device;
  auto pipeline = pipeline_of(config_of(""), device);
  fixtures::init_at_rest(*pipeline);
  auto& map = *device.maps.at(0);
  // The fake map now throws in the middle of an update, while the pipeline holds the registration
  // lock.
  map.throw_on_insert = true;
  const auto out = process_scan(*pipeline, synced_scan(scans_[0], 4, true), nullptr);
  // The exception is turned into an error value that names the scan, so the calling thread does
  // not have to catch anything.
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message, "Registration of scan 4 failed: device lost");
  // The device works again from here on, but the pipeline stays failed: the interrupted update may
  // have left the state half changed.
  map.throw_on_insert = false;
  const auto later = process_scan(*pipeline, synced_scan(scans_[0], 5, true), nullptr);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message, "Registration has failed: a failure interrupted an update of the estimation state");
}

TEST_F(PipelineScans, GpuPathUploadsIntoOneGrowingCopyAfterTheStreamIsIdle) {
  fixtures::FakeGpuBackend device;
  auto pipeline =
      pipeline_of(config_of("registration.map.resolution.type = Single\nregistration.map.resolution = 40cm\n"), device);
  ASSERT_NE(pipeline->stream, nullptr);
  fixtures::FakeGpuMap& map = *device.maps.at(0);
  fixtures::init_at_rest(*pipeline);
  auto [ack, acks] = sync::Channel<std::uint64_t>::unbounded();

  // The first scan may hold no registration point: a copy with room for one and a count of 0.
  ASSERT_TRUE(process_scan(*pipeline, synced_scan({}, 1, true), &ack));
  // Room for one point is allocated even for an empty scan, while the length read back below is 0.
  ASSERT_EQ(device.buffer_counts, (std::vector<std::size_t>{1}));
  EXPECT_EQ(gpu_points(*pipeline->gpu_cloud)->len(), 0u);
  ASSERT_EQ(map.inits.size(), 1u);
  const GpuMapSettings& s = map.inits[0];
  EXPECT_EQ(s.capacity, 262144u);
  EXPECT_EQ(s.neighbour_code, 3);
  EXPECT_FALSE(s.multi_resolution);
  EXPECT_EQ(s.resolution, 0.4f);
  EXPECT_EQ(s.sensitivity, 10.0f);
  // The minimum distance is a quarter of the resolution, 0.1 m for 40 cm cells. The product is
  // formed in float, as exact equality needs the same rounding.
  EXPECT_EQ(s.min_dist, 0.25f * 0.4f);

  // A larger scan replaces it by one of ⌊1.2·n⌋; a smaller one reuses it.
  const std::size_t n = scans_[0].size();
  ASSERT_TRUE(process_scan(*pipeline, synced_scan(scans_[0], 2, true), &ack));
  ASSERT_EQ(device.buffer_counts.size(), 2u);
  // The extra fifth leaves room for scans that vary in size: 1000 points would get a buffer for
  // 1200. The expected value is computed in float to match the rounding of the size under test.
  EXPECT_EQ(device.buffer_counts[1], static_cast<std::size_t>(std::floor(1.2f * static_cast<float>(n))));
  // The map was still empty after the empty scan, so it was initialised again.
  EXPECT_EQ(map.inits.size(), 2u);
  // Half of a scan fits into the existing buffer, so it must be uploaded without a new allocation.
  std::vector<core::Point> fewer(scans_[1].begin(), scans_[1].begin() + static_cast<std::ptrdiff_t>(n / 2));
  auto out = process_scan(*pipeline, synced_scan(fewer, 3), &ack);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ(device.buffer_counts.size(), 3u);  // the planes buffer of the first correction
  // The length follows the current scan and not the capacity; otherwise leftover points of the
  // larger scan would be registered too.
  EXPECT_EQ(gpu_points(*pipeline->gpu_cloud)->len(), fewer.size());
  EXPECT_TRUE((*out)->points == fewer);
  EXPECT_LT(distance((*out)->pose, core::Pose{}), 0.01);
  // The map holds points by now, so it is not initialised a third time, which would have thrown
  // them away.
  EXPECT_EQ(map.inits.size(), 2u);
  // One insert per scan: the empty one, the full one and the registered one.
  EXPECT_EQ(map.inserts.size(), 3u);
  EXPECT_FALSE(map.query_rotations.empty());
  // Only scan 3 was a registered scan. The two map-only scans before it used the same channel
  // without sending anything.
  EXPECT_EQ(acks.try_recv(), 3u);
  EXPECT_FALSE(acks.try_recv().has_value());

  // Every upload waited for the stream first.
  const std::vector<std::string> expected{
      "sync", "write 0", "sync", fmt::format("write {}", n), "sync", fmt::format("write {}", fewer.size())};
  EXPECT_EQ(device.events, expected);
  // The CPU map of the registration was never used.
  auto lock = pipeline->registration->lock();
  EXPECT_TRUE((*lock)->map.is_empty());
}

TEST_F(PipelineScans, TwoPipelinesOnOneDeviceKeepTheirOwnMaps) {
  fixtures::FakeGpuBackend device;
  auto first = pipeline_of(config_of(""), device);
  auto second = pipeline_of(config_of(""), device);
  // Each pipeline asks the device for its own map, in creation order, so index 0 belongs to the
  // first and index 1 to the second.
  ASSERT_EQ(device.maps.size(), 2u);
  fixtures::init_at_rest(*first);
  ASSERT_TRUE(process_scan(*first, synced_scan(scans_[0], 1, true), nullptr));
  EXPECT_EQ(device.maps[0]->inserts.size(), 1u);
  EXPECT_NE(device.maps[0]->len(), 0u);
  EXPECT_EQ(device.maps[1]->len(), 0u);
  // The second handle's first scan meets its own empty map: reported at its own pose, not
  // registered against the first handle's map.
  fixtures::init_at_rest(*second);
  auto out = process_scan(*second, synced_scan(scans_[1], 1), nullptr);
  ASSERT_TRUE(out.has_value() && out->has_value());
  // No query reached the second map, so the scan was not matched against anything; the insert
  // checked next shows that it still became the start of that map.
  EXPECT_TRUE(device.maps[1]->query_rotations.empty());
  EXPECT_EQ(device.maps[1]->inserts.size(), 1u);
}

}  // namespace
}  // namespace corvane::reg
