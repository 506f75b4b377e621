// Propagation and deskew against the simulator's exact motion.
#include <cmath>
#include <cstdio>
#include <numbers>

#include <gtest/gtest.h>

#include "corvane_reg/imu_scan.h"

#include "imu_fixtures.h"
#include "sim/imu.h"
#include "sim/lidar.h"
#include "sim/scene.h"

namespace corvane::reg {
namespace {

using fixtures::samples_between;
using fixtures::start_on_truth;

constexpr double kQuarterTurnPerSecond = std::numbers::pi / 2.0;

const core::KinematicModel kFull3D{};

// Angle in radians of the rotation that takes the estimate to the truth, from the logarithm of the
// relative quaternion.
double rotation_error(const Quaternion& q, const Eigen::Quaterniond& truth) {
  return quat_log(quat_mul(quat_conj(q), fixtures::to_quat(truth))).norm();
}

TEST(ImuScanMotion, PropagationTracksTheTruePose) {
  const sim::Trajectory trajectory = fixtures::constant_turn(kQuarterTurnPerSecond, 1.5, true);
  const sim::LidarConfig lidar;
  const auto imu = sim::simulate_imu(trajectory, sim::ImuConfig{}, 2'000'000'000, 1);
  // The filter is placed on the truth once and then carried through the ten windows, so errors add
  // up over the whole second instead of starting afresh.
  auto [model, filter] = start_on_truth(trajectory, lidar, 0.2);

  // Stays empty: with no points to deskew, the scan call only propagates the filter.
  std::vector<core::Point> points;
  double worst_position = 0.0, worst_rotation = 0.0;
  for (int k = 0; k < 10; ++k) {
    const double start = 0.2 + 0.1 * k, end = start + 0.1;
    // The window leaves out its start and includes its end, so a sample on a boundary, such as 0.3
    // s, is not handed over twice.
    const auto span = samples_between(imu, start, end);
    ImuScanInput input{span, {}, points, start, start, 0.1, {}, core::LidarVendor::Ouster};
    ASSERT_TRUE(imu_process_scan(model, filter, input, kFull3D, false, 0.001).has_value());

    const sim::TrajectoryState truth = trajectory.state(end);
    EXPECT_DOUBLE_EQ(filter.time, end);
    worst_position = std::max(worst_position, (filter.state.position - truth.position).norm());
    worst_rotation = std::max(worst_rotation, rotation_error(filter.state.orientation, truth.orientation));
    EXPECT_NEAR((filter.state.velocity - truth.velocity).norm(), 0.0, 0.02);
  }
  std::printf("propagation over 1 s at 90 deg/s: worst position error %.2e m, rotation %.2e rad\n", worst_position,
              worst_rotation);
  // The worst values are judged after the loop, so the measured errors are printed even when a
  // bound is missed.
  EXPECT_LT(worst_position, 5e-3);
  EXPECT_LT(worst_rotation, 1e-3);
}

struct SweepResiduals {
  double rms = 0.0;
  double max = 0.0;
};

// Distances from each point to where it lies in the LiDAR frame at the scan end.
SweepResiduals residuals(const std::vector<core::Point>& points, const std::vector<Vec3>& truth) {
  // The rms field gathers squared distances until the final square root. Points and truth are
  // paired by index, so deskewing must keep the order, and an empty list would divide zero by
  // zero.
  SweepResiduals r;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double d = (Vec3(points[i].x, points[i].y, points[i].z) - truth[i]).norm();
    r.rms += d * d;
    r.max = std::max(r.max, d);
  }
  r.rms = std::sqrt(r.rms / static_cast<double>(points.size()));
  return r;
}

class DeskewSweep : public ::testing::Test {
 protected:
  // The sweep is simulated once and shared by the tests of this suite, which therefore must not
  // change it; deskewed works on a copy of the raw points.
  static void SetUpTestSuite() { sweep_ = fixtures::turning_sweep(kQuarterTurnPerSecond, 16, 512, kStampNs); }

  static double stamp() { return 1e-9 * static_cast<double>(kStampNs); }
  static double end_time() { return 1e-9 * static_cast<double>(sweep_.scan.end_ns); }

  // Deskews a copy of the raw scan from a filter started on the truth at `span_start`.
  static std::vector<core::Point> deskewed(double span_start, bool multi_core, EqfFilter* filter_out = nullptr) {
    auto [model, filter] = start_on_truth(sweep_.trajectory, sweep_.lidar, span_start);
    std::vector<core::Point> points = sweep_.raw;
    // The sample at span_start itself is excluded here, as start_on_truth already gives the model
    // a reading for that instant as its previous sample.
    const auto span = samples_between(sweep_.imu, span_start, end_time());
    ImuScanInput input{span, {}, points, span_start, stamp(), end_time() - stamp(), {}, core::LidarVendor::Ouster};
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns points.
    EXPECT_TRUE(imu_process_scan(model, filter, input, kFull3D, multi_core, 0.001).has_value());
    if (filter_out != nullptr) *filter_out = filter;
    return points;
  }

  // The scan begins half a second in, which leaves room for a span that starts earlier; the
  // simulated IMU covers only the first second, so the sweep has to end within it.
  static constexpr std::int64_t kStampNs = 500'000'000;
  static inline fixtures::TurningSweep sweep_;
};

TEST_F(DeskewSweep, ScanAtNinetyDegreesPerSecondMapsOntoTheUnskewedScan) {
  // Of the 16 x 512 = 8192 beam directions about half must return a point, so the residuals do not
  // rest on a handful.
  ASSERT_GT(sweep_.raw.size(), 4000u);
  // The span starts before the time base (previous scan end), as between consecutive scans.
  const double span_start = stamp() - 0.0125;
  EqfFilter filter;
  // The span starts at 0.4875 s, between two samples that come 5 ms apart, so the first
  // integration step is a partial one.
  const std::vector<core::Point> points = deskewed(span_start, false, &filter);

  const SweepResiduals before = residuals(sweep_.raw, sweep_.truth);
  const SweepResiduals after = residuals(points, sweep_.truth);
  std::printf("deskew at 90 deg/s, %zu points: residual RMS %.4f m (max %.4f) before, %.2e m (max %.2e) after\n",
              sweep_.raw.size(), before.rms, before.max, after.rms, after.max);
  // Shows that the raw sweep is badly skewed; without this the small residual afterwards would
  // prove little.
  EXPECT_GT(before.rms, 0.5);
  EXPECT_LT(after.max, 2e-3);
  // Points of the first column (time 0) are moved too.
  ASSERT_EQ(sweep_.raw.front().t, 0.0f);
  EXPECT_LT((Vec3(points.front().x, points.front().y, points.front().z) - sweep_.truth.front()).norm(), 2e-3);

  const sim::TrajectoryState truth = sweep_.trajectory.state(end_time());
  EXPECT_DOUBLE_EQ(filter.time, end_time());
  EXPECT_LT((filter.state.position - truth.position).norm(), 1e-3);
}

TEST_F(DeskewSweep, WorkerPoolGivesTheSameBits) {
  // Here the span starts at the scan stamp itself, with no lead-in before the first point.
  const std::vector<core::Point> single = deskewed(stamp(), false);
  const std::vector<core::Point> pool = deskewed(stamp(), true);
  ASSERT_EQ(single.size(), pool.size());
  // Exact equality, with no tolerance: splitting the points among workers may change neither their
  // values nor their order.
  EXPECT_TRUE(single == pool);
}

}  // namespace
}  // namespace corvane::reg
