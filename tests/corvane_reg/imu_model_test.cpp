/*
 * Checks how the IMU model starts a filter from a batch of readings, and what holds before and
 * after that start. Simulated or hand-written samples are turned into messages and given to
 * imu_init_from_samples with a fresh model and filter, and both are then compared with the known
 * truth. Further tests cover batches that must be refused, propagation on a filter that was not
 * started, and the layout of the process noise. Each test builds its own model and filter, so none
 * depends on the order of the tests.
 */
#include "corvane_reg/imu_model.h"

#include <cmath>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

#include "corvane_core/log.h"

#include "imu_fixtures.h"
#include "sim/imu.h"

namespace corvane::reg {
namespace {

using fixtures::to_msgs;
using fixtures::to_pose;

// A stationary IMU with the given orientation.
sim::Trajectory stationary(double yaw, double pitch, double roll) {
  // Only constant offsets are set, without the slopes and sines that constant_turn uses, so the
  // attitude does not change along the path.
  sim::PathSignals p;
  p.heading_from_path = false;
  p.yaw.offset = yaw;
  p.pitch.offset = pitch;
  p.roll.offset = roll;
  return sim::Trajectory(p, sim::TimeWarp{100.0, 1.0});
}

// The filter state holds the IMU pose; the LiDAR pose follows by applying the extrinsic on the
// right, its translation rotated into the world first.
Vec3 lidar_position(const NavState& s) { return s.position + quat_to_matrix(s.orientation) * s.extrinsic_translation; }
Quaternion lidar_orientation(const NavState& s) { return quat_mul(s.orientation, s.extrinsic_rotation); }

TEST(ImuInit, StationaryBatchGivesGravityAndGyroscopeBias) {
  struct Case {
    double yaw, pitch, roll;
    double gyro_noise, accel_noise;
    // Bound for the gyroscope bias in rad/s; quantities of the size of gravity get ten times as
    // much.
    double tolerance;
  };
  const Case cases[] = {
      {0.0, 0.0, 0.0, 0.0, 0.0, 1e-12},
      {0.7, 0.3, -0.4, 0.0, 0.0, 1e-12},     // tilted mount
      {-1.2, -0.2, 0.5, 0.005, 0.05, 2e-3},  // noisy readings
  };
  for (const Case& c : cases) {
    const sim::Trajectory trajectory = stationary(c.yaw, c.pitch, c.roll);
    sim::ImuConfig imu;
    imu.gyro_bias = Vec3(0.01, -0.02, 0.015);
    imu.gyro_noise = c.gyro_noise;
    imu.accel_noise = c.accel_noise;
    // Averaging 201 independent readings shrinks their noise by about 14, the square root of 201,
    // which is why the noisy case can be held to a bound below its noise settings.
    const auto batch = to_msgs(sim::simulate_imu(trajectory, imu, 1'000'000'000, 7));  // 1 s, 201 samples

    const sim::LidarConfig lidar;
    ImuModel model = fixtures::test_model(lidar);
    EqfFilter filter = eqf_state_new(core::Pose{}, 9.81);
    const auto mean = imu_init_from_samples(model, batch, filter);
    ASSERT_TRUE(mean.has_value());

    const Mat3 r_true = trajectory.state(0.0).orientation.toRotationMatrix();
    // Gravity is compared in the IMU frame because a still accelerometer cannot tell the heading:
    // world orientations may differ while this vector must agree.
    const Vec3 gravity_in_imu = quat_to_matrix(filter.state.orientation).transpose() * filter.state.gravity;
    EXPECT_NEAR((gravity_in_imu - r_true.transpose() * Vec3(0.0, 0.0, -9.81)).norm(), 0.0, 10 * c.tolerance);
    EXPECT_NEAR(filter.state.gravity.norm(), 9.81, 1e-12);
    EXPECT_NEAR((filter.state.gyro_bias - imu.gyro_bias).norm(), 0.0, c.tolerance);
    // The mean reading points up, opposite to gravity, since an accelerometer at rest measures the
    // force that holds it.
    EXPECT_NEAR((*mean - r_true.transpose() * Vec3(0.0, 0.0, 9.81)).norm(), 0.0, 10 * c.tolerance);
    EXPECT_EQ(model.mean_acceleration, *mean);
    EXPECT_TRUE(model.initialised);
    EXPECT_TRUE(filter.initialised);
    EXPECT_EQ(model.previous_sample.stamp, batch.back().stamp);

    // The expected covariance is one on the diagonal except for the two biases and gravity, which
    // start tighter. The comparison is exact, so a change of any of these starting values must be
    // made here too.
    Tangent expected_diagonal = Tangent::Ones();
    expected_diagonal.segment<3>(tangent::kGyroBias).setConstant(0.0001);
    expected_diagonal.segment<3>(tangent::kAccelBias).setConstant(0.001);
    expected_diagonal.segment<3>(tangent::kGravity).setConstant(0.00001);
    EXPECT_EQ(filter.covariance, Mat24(expected_diagonal.asDiagonal()));
    EXPECT_EQ(filter.origin, filter.state.position);
  }
}

TEST(ImuInit, LidarStartsAtTheBaseLinkPose) {
  const Eigen::Quaterniond imu_rotation(Eigen::AngleAxisd(0.4, Vec3(1.0, 2.0, -0.5).normalized()));
  const Eigen::Quaterniond base_rotation(Eigen::AngleAxisd(-0.8, Vec3(0.3, -1.0, 0.2).normalized()));
  struct Case {
    core::Pose extrinsic;
    core::Pose base_link;
  };
  const Case cases[] = {
      {to_pose(Eigen::Quaterniond::Identity(), Vec3(-6.253e-3, 11.775e-3, 28.535e-3)), core::Pose{}},
      {to_pose(imu_rotation, Vec3(0.1, -0.2, 0.05)), core::Pose{}},
      {to_pose(imu_rotation, Vec3(0.1, -0.2, 0.05)), to_pose(base_rotation, Vec3(0.5, 0.0, 1.2))},
  };
  for (const Case& c : cases) {
    ImuModel model = imu_model_new(core::Config{}, c.extrinsic, c.base_link);
    EqfFilter filter = eqf_state_new(c.base_link, 9.81);
    // One reading is enough to start. It is tilted by about 0.037 rad (0.36 / 9.7), yet the LiDAR
    // must still start with the rotation of the base link, so the filter must not level itself on
    // the reading.
    const std::vector<sync::ImuMsg> batch = to_msgs({sim::ImuSample{0, Vec3::Zero(), Vec3(0.3, -0.2, 9.7)}});
    ASSERT_TRUE(imu_init_from_samples(model, batch, filter).has_value());

    const Vec3 p = lidar_position(filter.state);
    const Quaternion q = lidar_orientation(filter.state);
    EXPECT_NEAR((p - c.base_link.translation).norm(), 0.0, 1e-12);
    const Quaternion expected = c.base_link.rotation;
    // A quaternion and its negative are the same rotation, hence the absolute value of the dot
    // product.
    EXPECT_NEAR(std::abs(q.xyzw().dot(expected.xyzw())), 1.0, 1e-12);
    EXPECT_EQ(filter.state.extrinsic_translation, c.extrinsic.translation);
  }
}

TEST(ImuInit, BatchWithoutGravityReadingLeavesFilterUninitialised) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<sim::ImuSample> samples;
  };
  // The last case has two finite readings of full size that average to zero, so testing samples
  // one by one would not catch it. The near-zero reading has a norm of about 0.022.
  const Case cases[] = {
      {"empty", {}},
      {"zeros", {sim::ImuSample{0, Vec3::Zero(), Vec3::Zero()}, sim::ImuSample{5'000'000, Vec3::Zero(), Vec3::Zero()}}},
      {"near zero", {sim::ImuSample{0, Vec3::Zero(), Vec3(0.01, 0.0, 0.02)}}},
      {"not finite", {sim::ImuSample{0, Vec3::Zero(), Vec3(nan, 0.0, 9.8)}}},
      {"opposite readings",
       {sim::ImuSample{0, Vec3::Zero(), Vec3(0.0, 0.0, 9.8)},
        sim::ImuSample{5'000'000, Vec3::Zero(), Vec3(0.0, 0.0, -9.8)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink has to exist before the call in order to capture its warning; exactly one is
    // expected per refused batch.
    log::CapturingSink sink(log::Level::Warn);
    const sim::LidarConfig lidar;
    ImuModel model = fixtures::test_model(lidar);
    EqfFilter filter = eqf_state_new(core::Pose{}, 9.81);
    // Kept to show that a refused batch leaves the gravity vector as it was.
    const NavState before = filter.state;
    const auto result = imu_init_from_samples(model, to_msgs(c.samples), filter);
    EXPECT_FALSE(result.has_value());
    EXPECT_FALSE(model.initialised);
    EXPECT_FALSE(filter.initialised);
    EXPECT_EQ(model.mean_acceleration, Vec3::Zero());
    EXPECT_EQ(filter.state.gravity, before.gravity);
    EXPECT_EQ(sink.count("the filter stays uninitialised"), 1u);
  }
}

TEST(ImuInit, NonFiniteSamplesAreLeftOutOfTheMeans) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<sim::ImuSample> samples = {
      {0, Vec3(0.01, 0.0, 0.0), Vec3(0.0, 0.0, 9.81)},
      {5'000'000, Vec3(inf, 0.0, 0.0), Vec3(0.0, 0.0, 9.81)},
      {10'000'000, Vec3(0.03, 0.0, 0.0), Vec3(0.0, 0.0, 9.81)},
  };
  ImuModel model = fixtures::test_model(sim::LidarConfig{});
  EqfFilter filter = eqf_state_new(core::Pose{}, 9.81);
  ASSERT_TRUE(imu_init_from_samples(model, to_msgs(samples), filter).has_value());
  // The mean of the two finite samples is (0.01 + 0.03) / 2 = 0.02. The infinite one must leave
  // the count as well as the sum, since dividing by three would give about 0.0133.
  EXPECT_NEAR(filter.state.gyro_bias.x(), 0.02, 1e-15);
  EXPECT_EQ(model.previous_sample.stamp.nanosec, 10'000'000u);
}

TEST(ImuPropagate, FailsBeforeInitialisationAndLeavesFilterUntouched) {
  ImuModel model = fixtures::test_model(sim::LidarConfig{});
  EqfFilter filter = eqf_state_new(core::Pose{}, 9.81);
  // A value other than the starting one, so that a reset of the time would show as well as an
  // advance.
  filter.time = 3.0;
  const auto status = imu_propagate(model, filter, Vec3(1.0, 0.0, 9.81), Vec3(0.1, 0.0, 0.0), 0.01);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message, "EKF not initialized");
  EXPECT_EQ(filter.time, 3.0);
  EXPECT_EQ(filter.state.velocity, Vec3::Zero());
  EXPECT_EQ(filter.covariance, Mat24::Identity());
}

TEST(ImuPropagate, ProcessNoiseFollowsTheInputMatrixOrder) {
  // Twelve different values make a swapped block or axis visible: the acceleration's y value 5
  // must land at index 4. The order is gyroscope, acceleration, gyroscope bias, acceleration bias.
  core::Config config;
  config.imu.covariance_gyroscope = Vec3(1.0, 2.0, 3.0);
  config.imu.covariance_acceleration = Vec3(4.0, 5.0, 6.0);
  config.imu.covariance_gyroscope_bias = Vec3(7.0, 8.0, 9.0);
  config.imu.covariance_acceleration_bias = Vec3(10.0, 11.0, 12.0);
  const ImuModel model = imu_model_new(config, core::Pose{}, core::Pose{});
  const Mat12 q = imu_process_noise(model);
  Eigen::Matrix<double, 12, 1> expected;
  expected << 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12;
  EXPECT_EQ(q, Mat12(expected.asDiagonal()));
}

}  // namespace
}  // namespace corvane::reg
