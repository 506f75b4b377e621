/*
 * Checks simulated IMU samples against the trajectory they are derived from, first by integrating
 * them back into poses, then at rest, then statistically. A trajectory supplies the true state at
 * a time, the simulator turns it into stamped gyro and accelerometer readings, and the tests
 * invert that step. The noise test separates noise from motion by subtracting a second run without
 * noise or bias over the same path. Fixed seeds make the outcomes repeatable.
 */
#include "sim/imu.h"

#include <cmath>

#include <gtest/gtest.h>

#include "sim/simulation.h"

namespace corvane::sim {
namespace {

// Rotation vector to quaternion: the length is the angle, the direction the axis. A zero vector,
// as from a sensor standing still, has no direction and would divide by zero, hence the identity
// for tiny angles.
Eigen::Quaterniond exp_quat(const Eigen::Vector3d& v) {
  const double angle = v.norm();
  if (angle < 1e-15) return Eigen::Quaterniond::Identity();
  return Eigen::Quaterniond(Eigen::AngleAxisd(angle, v / angle));
}

// Dead reckoning from the first sample's true state, trapezoidal in the rates and in the world accelerations.
TEST(Imu, IntegratingNoiseFreeSamplesReproducesTheTrajectory) {
  for (const SceneKind scene : {SceneKind::Hall, SceneKind::Street, SceneKind::Corridor}) {
    for (const Profile profile : {Profile::Handheld, Profile::Vehicle}) {
      SCOPED_TRACE(std::string(scene_name(scene)) + "/" + std::string(profile_name(profile)));
      const Trajectory tr = make_trajectory(scene, profile, TimeWarp{.stationary = 1.5, .ramp = 2.0});
      ImuConfig config;
      config.rate_hz = 200.0;
      const double duration = 8.0;
      const auto samples = simulate_imu(tr, config, std::llround(duration * 1e9), 7);
      // 8 s at 200 Hz are 1600 intervals, and both end points are sampled, which makes 1601.
      ASSERT_EQ(samples.size(), 1601u);

      // An accelerometer measures acceleration minus gravity. Adding this downward vector to the
      // rotated reading gives back the world acceleration.
      const Eigen::Vector3d g(0, 0, -config.gravity);
      TrajectoryState s0 = tr.state(0.0);
      Eigen::Quaterniond q = s0.orientation;
      Eigen::Vector3d p = s0.position, v = s0.velocity;
      double worst_position = 0.0, worst_angle = 0.0;
      for (std::size_t k = 1; k < samples.size(); ++k) {
        const ImuSample& a = samples[k - 1];
        const ImuSample& b = samples[k];
        // The stamps are subtracted as integers before scaling, so the interval carries no
        // rounding from large times.
        const double dt = 1e-9 * static_cast<double>(b.stamp_ns - a.stamp_ns);
        // The mean of the two body rates is applied on the right because the gyro measures in the
        // IMU frame. Normalizing stops rounding from building up over the 1600 steps.
        const Eigen::Quaterniond q_next =
            (q * exp_quat(0.5 * (a.angular_velocity + b.angular_velocity) * dt)).normalized();
        // Each reading is rotated by the orientation at its own time, so q may be replaced only
        // after both accelerations are formed.
        const Eigen::Vector3d acc_a = q * a.linear_acceleration + g;
        const Eigen::Vector3d acc_b = q_next * b.linear_acceleration + g;
        // Twice integrating an acceleration that runs linearly from a to b gives a/3 + b/6 times
        // dt². For a = b = 3 that is 1.5, the familiar half. The position is advanced first
        // because it needs the velocity at the start of the interval.
        p += v * dt + (acc_a / 3.0 + acc_b / 6.0) * dt * dt;
        v += 0.5 * (acc_a + acc_b) * dt;
        q = q_next;
        const TrajectoryState truth = tr.state(1e-9 * static_cast<double>(b.stamp_ns));
        worst_position = std::max(worst_position, (p - truth.position).norm());
        worst_angle = std::max(worst_angle, q.angularDistance(truth.orientation));
      }
      EXPECT_LT(worst_position, 0.005);
      EXPECT_LT(worst_angle * 180.0 / M_PI, 0.01);
    }
  }
}

TEST(Imu, AtRestReadsGravityUpwardsInTheImuFrame) {
  const Trajectory tr = make_trajectory(SceneKind::Hall, Profile::Handheld, TimeWarp{});
  const TrajectoryState s = tr.state(0.5);
  const ImuSample m = ideal_imu(s, 9.81);
  EXPECT_NEAR(m.linear_acceleration.norm(), 9.81, 1e-12);
  // The length alone would accept a wrong sign or frame; turned into the world, the reading must
  // point straight up.
  EXPECT_LT((s.orientation * m.linear_acceleration - Eigen::Vector3d(0, 0, 9.81)).norm(), 1e-12);
  EXPECT_EQ(m.angular_velocity, Eigen::Vector3d::Zero());
}

TEST(Imu, NoiseAndBiasesHaveTheConfiguredStatistics) {
  const Trajectory tr = make_trajectory(SceneKind::Street, Profile::Vehicle, TimeWarp{});
  ImuConfig config;
  config.rate_hz = 1000.0;
  config.accel_noise = 0.05;
  config.gyro_noise = 0.002;
  config.accel_bias = {0.1, -0.2, 0.3};
  config.gyro_bias = {-0.01, 0.02, 0.005};
  const std::int64_t end = 20'000'000'000;
  const auto noisy = simulate_imu(tr, config, end, 3);
  const auto clean = simulate_imu(tr, ImuConfig{.rate_hz = 1000.0}, end, 3);
  ASSERT_EQ(noisy.size(), clean.size());

  Eigen::Vector3d sum_a = Eigen::Vector3d::Zero(), sum_w = Eigen::Vector3d::Zero();
  Eigen::Vector3d sq_a = Eigen::Vector3d::Zero(), sq_w = Eigen::Vector3d::Zero();
  for (std::size_t k = 0; k < noisy.size(); ++k) {
    // Both runs share the true motion, so what is left after removing the bias is noise.
    const Eigen::Vector3d da = noisy[k].linear_acceleration - clean[k].linear_acceleration - config.accel_bias;
    const Eigen::Vector3d dw = noisy[k].angular_velocity - clean[k].angular_velocity - config.gyro_bias;
    sum_a += da;
    sum_w += dw;
    sq_a += da.cwiseProduct(da);
    sq_w += dw.cwiseProduct(dw);
  }
  const double n = static_cast<double>(noisy.size());
  for (int i = 0; i < 3; ++i) {
    // Four standard errors of the mean: with 20001 samples, 4 * 0.05 / 141.4, or about 0.0014 for
    // the accelerometer.
    EXPECT_NEAR(sum_a[i] / n, 0.0, 4 * config.accel_noise / std::sqrt(n));
    EXPECT_NEAR(sum_w[i] / n, 0.0, 4 * config.gyro_noise / std::sqrt(n));
    EXPECT_NEAR(std::sqrt(sq_a[i] / n), config.accel_noise, 0.05 * config.accel_noise);
    EXPECT_NEAR(std::sqrt(sq_w[i] / n), config.gyro_noise, 0.05 * config.gyro_noise);
  }
  // Same seed, same samples; another seed, other noise.
  const auto again = simulate_imu(tr, config, end, 3);
  const auto other = simulate_imu(tr, config, end, 4);
  EXPECT_EQ(again[100].linear_acceleration, noisy[100].linear_acceleration);
  EXPECT_NE(other[100].linear_acceleration, noisy[100].linear_acceleration);
}

}  // namespace
}  // namespace corvane::sim
