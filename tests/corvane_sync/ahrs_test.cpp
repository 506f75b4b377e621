#include "corvane_sync/ahrs.h"

#include <cmath>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

namespace corvane::sync {
namespace {

constexpr double kDegPerRad = 57.29577951308232;

Eigen::Quaterniond quaternion(const AhrsState& s) { return Eigen::Quaterniond(s.w, s.x, s.y, s.z).normalized(); }

double angle_deg(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b) { return a.angularDistance(b) * kDegPerRad; }

TEST(Ahrs, FastInverseSquareRootIsTheBitPatternApproximation) {
  EXPECT_EQ(fast_inv_sqrt(1.0f), 1.0001187f);
  for (float s : {0.25f, 2.0f, 1e-6f, 3.0e4f}) {
    EXPECT_NEAR(fast_inv_sqrt(s) * std::sqrt(s), 1.0f, 1e-3f) << s;
  }
  EXPECT_EQ(fast_inv_sqrt(0.0f) * 0.0f, 0.0f);  // a zero vector stays zero
}

TEST(Ahrs, LevelAndStillAppliesNoFeedback) {
  AhrsState s;
  ahrs_update_no_magnetometer(s, Eigen::Vector3f::Zero(), Eigen::Vector3f(0, 0, 1), 0.01f);
  EXPECT_EQ(s.w, 1.0001187f);  // only the normalisation's rescale
  EXPECT_EQ(s.x, 0.0f);
  EXPECT_EQ(s.y, 0.0f);
  EXPECT_EQ(s.z, 0.0f);
  EXPECT_TRUE(s.half_accelerometer_feedback.isZero(0.0f));
  EXPECT_FALSE(s.accelerometer_ignored);
  EXPECT_TRUE(s.initialising);
  EXPECT_FLOAT_EQ(s.ramped_gain, 10.0f - 3.1666667f * 0.01f);
}

TEST(Ahrs, ZeroAccelerometerIntegratesTheGyroscopeOnly) {
  AhrsState s;
  s.x = 0.6f;  // a tilted start whose gravity would otherwise pull it back
  s.w = 0.8f;
  ahrs_update(s, Eigen::Vector3f(10, 0, 0), Eigen::Vector3f::Zero(), 0.1f);
  EXPECT_TRUE(s.accelerometer_ignored);
  // 10 deg/s for 0.1 s about x: exactly the first-order gyro step, renormalised.
  const float v = 0.1f * (10.0f * 0.008726646f);
  const float w = 0.8f - 0.6f * v, x = 0.6f + 0.8f * v;
  const float k = fast_inv_sqrt(w * w + x * x);
  EXPECT_EQ(s.w, w * k);
  EXPECT_EQ(s.x, x * k);
  EXPECT_EQ(s.y, 0.0f);
  EXPECT_EQ(s.z, 0.0f);
}

TEST(Ahrs, GainRampEndsAfterThreeSecondsAndNeverRestarts) {
  AhrsState s;
  ahrs_update_no_magnetometer(s, Eigen::Vector3f::Zero(), Eigen::Vector3f(0, 0, 1), 2.9f);
  EXPECT_TRUE(s.initialising);
  ahrs_update_no_magnetometer(s, Eigen::Vector3f::Zero(), Eigen::Vector3f(0, 0, 1), 0.2f);
  EXPECT_FALSE(s.initialising);
  EXPECT_EQ(s.ramped_gain, 0.5f);
  ahrs_update_no_magnetometer(s, Eigen::Vector3f::Zero(), Eigen::Vector3f(0, 0, 1), 100.0f);
  EXPECT_EQ(s.ramped_gain, 0.5f);

  // One long step ends it at once. Exactly 3 s does not: 10 - 3.1666667f * 3 rounds to
  // 0.5, which is not below the gain.
  AhrsState exact;
  ahrs_update_no_magnetometer(exact, Eigen::Vector3f::Zero(), Eigen::Vector3f(0, 0, 1), 3.0f);
  EXPECT_TRUE(exact.initialising);
  AhrsState once;
  ahrs_update_no_magnetometer(once, Eigen::Vector3f::Zero(), Eigen::Vector3f(0, 0, 1), 3.001f);
  EXPECT_FALSE(once.initialising);
}

TEST(Ahrs, HeadingIsHeldAtZeroOnlyWhileInitialising) {
  const Eigen::Vector3f yaw_rate(0, 0, 90);  // deg/s
  const Eigen::Vector3f level(0, 0, 1);
  AhrsState s;
  for (int i = 0; i < 10; ++i) ahrs_update_no_magnetometer(s, yaw_rate, level, 0.01f);
  EXPECT_LT(std::abs(s.z), 1e-5f);

  ahrs_update_no_magnetometer(s, Eigen::Vector3f::Zero(), level, 3.5f);  // ends the ramp
  ASSERT_FALSE(s.initialising);
  for (int i = 0; i < 10; ++i) ahrs_update_no_magnetometer(s, yaw_rate, level, 0.01f);
  const double yaw = 2.0 * std::atan2(s.z, s.w) * kDegPerRad;
  EXPECT_NEAR(yaw, 9.0, 0.01);
}

TEST(Ahrs, GravityFreeAccelerationRemovesTheEstimatedGravity) {
  AhrsState s;
  s.accelerometer = Eigen::Vector3f(0.1f, -0.2f, 1.3f);
  EXPECT_TRUE(ahrs_gravity_free_acceleration(s).isApprox(Eigen::Vector3f(0.1f, -0.2f, 0.3f), 1e-6f));
  s.w = std::sqrt(0.5f);  // rolled 90 degrees: gravity along +y in the body frame
  s.x = std::sqrt(0.5f);
  s.accelerometer = Eigen::Vector3f(0.0f, 1.0f, 0.0f);
  EXPECT_TRUE(ahrs_gravity_free_acceleration(s).isZero(1e-6f));
}

// A tilted IMU that first stands still, then rotates about all three axes: the
// filter, started level, finds the tilt during its start-up ramp and then follows
// the true orientation (heading included, since the truth starts at zero heading).
TEST(Ahrs, ConvergesToTheTrueOrientationOfARotatingImu) {
  const double dt = 0.005;
  // Pitch -10 deg, roll 20 deg, zero heading (z-y-x angles).
  Eigen::Quaterniond truth = Eigen::AngleAxisd(-10.0 / kDegPerRad, Eigen::Vector3d::UnitY()) *
                             Eigen::AngleAxisd(20.0 / kDegPerRad, Eigen::Vector3d::UnitX());
  const Eigen::Quaterniond start = truth;
  auto rate = [](double t) -> Eigen::Vector3d {  // body frame, rad/s
    if (t < 4.0) return Eigen::Vector3d::Zero();
    return {0.3 * std::sin(0.5 * t), 0.2 * std::cos(0.3 * t), 0.4};
  };

  AhrsState s;
  double max_error_after_settling = 0.0;
  for (int k = 1; k <= 4000; ++k) {
    const double t = k * dt;
    const Eigen::Vector3d w_mid = rate(t - 0.5 * dt);
    if (w_mid.norm() > 0) {
      truth = truth * Eigen::Quaterniond(Eigen::AngleAxisd(w_mid.norm() * dt, w_mid.normalized()));
    }
    const Eigen::Vector3d gravity_body = truth.conjugate() * Eigen::Vector3d::UnitZ();
    const Eigen::Vector3f gyro = (w_mid * kDegPerRad).cast<float>();
    ahrs_update_no_magnetometer(s, gyro, gravity_body.cast<float>(), static_cast<float>(dt));
    if (t == 4.0) {
      EXPECT_LT(angle_deg(quaternion(s), start), 0.05) << "tilt not found while still";
    }
    if (t > 6.0) max_error_after_settling = std::max(max_error_after_settling, angle_deg(quaternion(s), truth));
  }
  EXPECT_GT(angle_deg(truth, start), 90.0);  // the stream really rotated
  EXPECT_LT(max_error_after_settling, 0.5);
}

}  // namespace
}  // namespace corvane::sync
