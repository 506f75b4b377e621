// Span walk rules of the per-scan IMU processing on a level IMU moving at constant velocity.
#include "corvane_reg/imu_scan.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "corvane_core/log.h"

#include "eqf_fixtures.h"
#include "imu_fixtures.h"

namespace corvane::reg {
namespace {

using core::LidarVendor;
using fixtures::stamp_of_ns;

// Times are kept in integer nanoseconds and turned into seconds only at the call, so sample stamps
// can be compared exactly.
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kT0 = 10 * kSecond;  // scan time base
const Vec3 kVelocity(1.0, 0.0, 0.0);
const core::KinematicModel kFull3D{};

// An accelerometer measures specific force, so a level IMU without acceleration reads +9.81 along
// z. Added to the filter gravity of -9.81 that moving_start sets, this leaves zero acceleration,
// which is why the expected motion is a plain velocity times time.
sync::ImuMsg level_sample(std::int64_t ns) {
  return fixtures::to_msg(sim::ImuSample{ns, Vec3::Zero(), Vec3(0.0, 0.0, 9.81)});
}

// Samples every 5 ms with from < stamp <= to (ns).
std::vector<sync::ImuMsg> level_samples(std::int64_t from, std::int64_t to) {
  std::vector<sync::ImuMsg> out;
  // The sample at `from` itself is left out because moving_start already holds it as the previous
  // sample. From kT0 - 50 ms to kT0 + 100 ms this gives 30 samples, the first at kT0 - 45 ms and
  // the last exactly on kT0 + 100 ms.
  for (std::int64_t t = from + 5'000'000; t <= to; t += 5'000'000) out.push_back(level_sample(t));
  return out;
}

sync::OdometryMsg wheel_at(std::int64_t ns, double forward) {
  sync::OdometryMsg msg;
  msg.stamp = stamp_of_ns(ns);
  msg.linear_velocity = {forward, 0.0, 0.0};
  return msg;
}

// Level, identity extrinsic, moving along x at kVelocity; filter time `start_ns`.
fixtures::TruthStart moving_start(std::int64_t start_ns) {
  // The initialised state is written by hand instead of being estimated from a batch. Filter and
  // model carry separate initialised flags, so both are set, and the previous sample must bear the
  // same time as the filter or the first step would get a wrong length.
  fixtures::TruthStart s{imu_model_new(core::Config{}, core::Pose{}, core::Pose{}), eqf_state_new(core::Pose{}, 9.81)};
  s.filter.state.velocity = kVelocity;
  s.filter.state.gravity = Vec3(0.0, 0.0, -9.81);
  s.filter.time = 1e-9 * static_cast<double>(start_ns);
  s.filter.initialised = true;
  s.model.initialised = true;
  s.model.mean_acceleration = Vec3(0.0, 0.0, 9.81);
  s.model.previous_sample = level_sample(start_ns);
  s.model.last_acceleration = Vec3::Zero();
  return s;
}

// `points` is taken by mutable reference because deskewing writes into the caller's vector, which
// the tests inspect afterwards. The span may start before the time base: `span_start` is where the
// filter stands, while point times count from kT0.
ImuScanInput scan_input(const std::vector<sync::ImuMsg>& imu, std::vector<core::Point>& points, std::int64_t span_start,
                        double scan_span, LidarVendor vendor = LidarVendor::Ouster) {
  return ImuScanInput{imu,       {}, points, 1e-9 * static_cast<double>(span_start), 1e-9 * static_cast<double>(kT0),
                      scan_span, {}, vendor};
}

TEST(ImuScan, UninitialisedModelMovesNeitherFilterNorPoints) {
  // A debounce of zero lets repeated warnings through, so the sink's counts reflect each
  // occurrence.
  const fixtures::ScopedWarningDebounce debounce(0.0);
  log::CapturingSink sink(log::Level::Warn);
  ImuModel model = imu_model_new(core::Config{}, core::Pose{}, core::Pose{});
  EqfFilter filter = eqf_state_new(core::Pose{}, 9.81);
  filter.time = 9.0;
  const EqfFilter before = filter;
  std::vector<core::Point> points = {{1.0f, 2.0f, 3.0f, 4.0f, 0.05f}};
  const auto imu = level_samples(kT0 - 50'000'000, kT0 + 100'000'000);
  const auto cost =
      imu_process_scan(model, filter, scan_input(imu, points, kT0 - 50'000'000, 0.1), kFull3D, false, 0.001);
  EXPECT_FALSE(cost.has_value());
  EXPECT_EQ(points.front(), (core::Point{1.0f, 2.0f, 3.0f, 4.0f, 0.05f}));
  EXPECT_EQ(filter.time, before.time);
  EXPECT_EQ(filter.state.position, before.state.position);
  EXPECT_EQ(filter.covariance, before.covariance);
  // The stamp is still the default one, so the samples were not even remembered as predecessors
  // for a later scan.
  EXPECT_EQ(model.previous_sample.stamp, core::Stamp{});
  EXPECT_EQ(sink.count("IMU model not initialised yet"), 1u);
}

TEST(ImuScan, ScanEndAndDeskewFollowThePointTimes) {
  struct Case {
    const char* name;
    LidarVendor vendor;
    bool point_times;
    // With usable point times this is the scan's duration, counted from the time base (10.0 + 0.1
    // = 10.1). Without them it is the absolute end time, here 10.0.
    double scan_span;
    double end;  // seconds
    bool deskewed;
  };
  const Case cases[] = {
      {"per-point times", LidarVendor::Ouster, true, 0.1, 10.1, true},
      {"no timestamps", LidarVendor::NoTimestamp, true, 10.0, 10.0, false},
      {"row without point times", LidarVendor::Livox, false, 10.0, 10.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t start = kT0 - 50'000'000;
    auto [model, filter] = moving_start(start);
    // Rounding matters here: if the product fell just below the whole nanosecond, a plain cast
    // would cut it by one and level_samples would drop the sample that lies exactly on the scan
    // end.
    const auto end_ns = static_cast<std::int64_t>(std::llround(c.end * 1e9));
    const auto imu = level_samples(start, end_ns);
    // Captured at the time base, 4 m ahead; the sensor moves on until the scan end.
    std::vector<core::Point> points = {{4.0f, 0.0f, 0.0f, 1.0f, 0.0f}};
    ImuScanInput input = scan_input(imu, points, start, c.scan_span, c.vendor);
    input.point_times = c.point_times;
    const auto cost = imu_process_scan(model, filter, input, kFull3D, false, 0.001);

    EXPECT_EQ(cost.has_value(), c.deskewed);
    EXPECT_NEAR(filter.time, c.end, 1e-9);
    // The filter starts at x = 0 at 9.95 s and moves at 1 m/s, so it ends at 0.15 m in the first
    // case and at 0.05 m in the other two.
    EXPECT_NEAR(filter.state.position.x(), kVelocity.x() * (c.end - (10.0 - 0.05)), 1e-9);
    // A fixed point seen 4 m ahead at 10.0 s is only 3.9 m ahead once the sensor has moved on for
    // 0.1 s. Without deskewing the coordinate stays at 4.
    const double expected_x = c.deskewed ? 4.0 - kVelocity.x() * (c.end - 10.0) : 4.0;
    EXPECT_NEAR(points.front().x, expected_x, 1e-6);
    EXPECT_EQ(model.previous_sample.stamp, imu.back().stamp);
  }
}

TEST(ImuScan, SpanOfRepeatedStampsKeepsTheLastReadingsAndWarnsDebounced) {
  const fixtures::ScopedWarningDebounce debounce(0.0);
  log::CapturingSink sink(log::Level::Warn);
  auto [model, filter] = moving_start(kT0);
  // moving_start(kT0) already stored a sample with this stamp, so even the first of the three
  // counts as a repeat, which gives three warnings and not two.
  const std::vector<sync::ImuMsg> imu(3, level_sample(kT0));  // every stamp equals its predecessor's
  std::vector<core::Point> points;
  ASSERT_TRUE(imu_process_scan(model, filter, scan_input(imu, points, kT0, 0.1), kFull3D, false, 0.001).has_value());
  EXPECT_EQ(sink.count("Found the same stamps from IMU, skipping a msg", log::Level::Warn), 3u);
  // The final step uses the level reading: no free fall.
  EXPECT_NEAR((filter.state.velocity - kVelocity).norm(), 0.0, 1e-12);
  // None of the samples advances time, so the whole 0.1 s is covered by the final step to the scan
  // end at 1 m/s.
  EXPECT_NEAR(filter.state.position.x(), 0.1, 1e-12);

  // The same three repeats occur in the second run, but within the 60 s window they stay silent,
  // so the count remains at 3.
  core::set_warning_debounce(60.0);
  ASSERT_TRUE(imu_process_scan(model, filter, scan_input(imu, points, kT0, 0.1), kFull3D, false, 0.001).has_value());
  EXPECT_EQ(sink.count("Found the same stamps from IMU, skipping a msg", log::Level::Warn), 3u);
}

TEST(ImuScan, WheelOdometryIsFusedWhereItIsStamped) {
  const std::int64_t start = kT0 - 50'000'000;
  struct Case {
    const char* name;
    std::int64_t stamp;
    std::int64_t last_sample;
    // The filter moves at 1 m/s and the wheels report 2 m/s, so the final velocity alone shows
    // whether the message was fused.
    double expected_velocity;
    const char* warning;
  };
  // The first stamp falls between the samples at 20 and 25 ms, the second between the last sample
  // at 95 ms and the scan end at 100 ms. The third lies 50 ms before the filter time, hence the dt
  // in its warning; the fourth lies 20 ms past the scan end and is passed over silently.
  const Case cases[] = {
      {"inside the span", kT0 + 22'000'000, kT0 + 100'000'000, 2.0, nullptr},
      {"after the last sample", kT0 + 97'000'000, kT0 + 95'000'000, 2.0, nullptr},
      {"before the span", start - 50'000'000, kT0 + 100'000'000, 1.0,
       "Skipping odom fusion with non-positive dt: -0.050000"},
      {"after the scan end", kT0 + 120'000'000, kT0 + 100'000'000, 1.0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fixtures::ScopedWarningDebounce debounce(0.0);
    log::CapturingSink sink(log::Level::Warn);
    auto [model, filter] = moving_start(start);
    const auto imu = level_samples(start, c.last_sample);
    const std::vector<sync::OdometryMsg> odometry = {wheel_at(c.stamp, 2.0)};
    std::vector<core::Point> points;
    ImuScanInput input = scan_input(imu, points, start, 0.1);
    input.odometry = odometry;
    ASSERT_TRUE(imu_process_scan(model, filter, input, kFull3D, false, 0.001).has_value());
    EXPECT_NEAR(filter.state.velocity.x(), c.expected_velocity, 0.01);
    // The filter reaches the scan end whether or not the odometry was used.
    EXPECT_NEAR(filter.time, 10.1, 1e-9);
    if (c.warning != nullptr) {
      EXPECT_EQ(sink.count(c.warning), 1u);
    } else {
      EXPECT_EQ(sink.records().size(), 0u);
    }
  }
}

TEST(ImuScan, NonFiniteSamplesAndLateSamplesNeverReachThePoints) {
  const fixtures::ScopedWarningDebounce debounce(0.0);
  log::CapturingSink sink(log::Level::Warn);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto [model, filter] = moving_start(kT0);
  std::vector<sync::ImuMsg> imu = level_samples(kT0, kT0 + 120'000'000);  // runs past the scan end
  // Index 4 is the sample at kT0 + 25 ms, index 7 the one at kT0 + 40 ms. One is broken in the
  // acceleration and one in the angular velocity, so both fields have to be checked.
  imu[4].linear_acceleration[1] = nan;
  imu[7].angular_velocity[2] = std::numeric_limits<double>::infinity();
  std::vector<core::Point> points = {{4.0f, 1.0f, 0.0f, 1.0f, 0.02f}, {-3.0f, 2.0f, 1.0f, 1.0f, 0.09f}};
  ASSERT_TRUE(imu_process_scan(model, filter, scan_input(imu, points, kT0, 0.1), kFull3D, false, 0.001).has_value());
  EXPECT_EQ(sink.count("Non-finite IMU sample"), 2u);
  EXPECT_EQ(sink.count("Scan end 10.100000 lies before the filter time 10.120000; no final propagation"), 1u);
  EXPECT_NEAR(filter.time, 10.12, 1e-9);  // never propagated backwards
  EXPECT_TRUE(filter.state.position.allFinite());
  EXPECT_TRUE(filter.covariance.allFinite());
  for (const core::Point& p : points) EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
  // The late samples carry the filter to 10.12 s, and this point was taken at 10.02 s, so it
  // shifts by 0.1 m. Referring it to the nominal scan end at 10.1 s would give only 0.08 m.
  EXPECT_NEAR(points[0].x, 4.0 - 0.1, 1e-5);  // deskewed into the pose at the filter time
}

}  // namespace
}  // namespace corvane::reg
