/*
 * Checks the IMU sensor model built from a Kalibr calibration file. distort() applies the file's
 * equations forwards to known true values, and correct_imu or estimate_gyroscope_bias must then
 * recover those values from the raw readings. The remaining tests cover matrices that cannot be
 * inverted and the error for a file that cannot be read.
 */
#include "corvane_sync/imu_intrinsics.h"

#include <string>

#include <gtest/gtest.h>

namespace corvane::sync {
namespace {

const std::string kChain = std::string(CORVANE_TEST_DATA_DIR) + "/kalibr_imu_chain.yaml";

// Raw readings of a true (a, w) under the file's model.
struct Raw {
  Eigen::Vector3d a, w;
};
// The gyroscope reading contains A * a, the effect of the true acceleration, so the inverse has to
// correct the acceleration first and subtract its share before it solves for the rate.
Raw distort(const core::KalibrImuCalibration& c, const Eigen::Vector3d& a, const Eigen::Vector3d& w) {
  return {c.M_a * a + c.accelerometer_bias, c.M_g * c.C_gyro_i * w + c.A * a + c.gyroscope_bias};
}

TEST(ImuIntrinsics, KnownScaleAndMisalignmentCorrectSamplesToTheTruth) {
  auto loaded = load_kalibr_intrinsics(kChain);
  ASSERT_TRUE(loaded) << loaded.error().message;
  const auto& cal = loaded->calibration;
  ASSERT_FALSE(cal.M_a.isIdentity(1e-3));  // the fixture really distorts
  ASSERT_FALSE(cal.A.isZero(1e-6));
  const Eigen::Vector3d truths[][2] = {
      {{0.0, 0.0, 9.81}, {0.0, 0.0, 0.0}},
      {{1.5, -2.0, 9.0}, {0.3, -0.7, 1.2}},
      {{-9.81, 0.2, 0.1}, {-2.0, 0.05, 0.4}},
  };
  for (const auto& [a, w] : truths) {
    const Raw raw = distort(cal, a, w);
    // Shows that the raw reading really differs from the truth; otherwise a correction that did
    // nothing would pass.
    ASSERT_FALSE(raw.a.isApprox(a, 1e-3));
    const CorrectedImu c = correct_imu(loaded->model, raw.a, raw.w);
    EXPECT_TRUE(c.linear_acceleration.isApprox(a, 1e-12)) << c.linear_acceleration.transpose();
    EXPECT_LT((c.angular_velocity - w).norm(), 1e-12) << c.angular_velocity.transpose();
  }
}

TEST(ImuIntrinsics, StillPeriodGivesTheGyroscopeBias) {
  auto loaded = load_kalibr_intrinsics(kChain);
  ASSERT_TRUE(loaded);
  core::KalibrImuCalibration truth = loaded->calibration;
  // The loaded model keeps the file's bias, so returning that bias or subtracting it from the
  // result would fail the check.
  truth.gyroscope_bias = Eigen::Vector3d(0.01, -0.02, 0.005);
  const Raw still = distort(truth, Eigen::Vector3d(0.3, -0.4, 9.8), Eigen::Vector3d::Zero());
  const Eigen::Vector3d bias = estimate_gyroscope_bias(loaded->model, still.a, still.w);
  EXPECT_LT((bias - truth.gyroscope_bias).norm(), 1e-15);
}

TEST(ImuIntrinsics, SingularMatricesAreRefused) {
  struct Case {
    Eigen::Matrix3d M_a, M_g, C;
    const char* error;
  };
  Eigen::Matrix3d rank2;
  // The third row is the sum of the first two, so the determinant is 0 although the matrix is not
  // zero.
  rank2 << 1, 0, 0, 0, 1, 0, 1, 1, 0;
  const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
  // The fourth case has two singular matrices and expects M_a to be named, which fixes the order
  // of the checks.
  const Case cases[] = {
      {Eigen::Matrix3d::Zero(), I, I, "accelerometer matrix M_a is singular"},
      {rank2, I, I, "accelerometer matrix M_a is singular"},
      {I, rank2, I, "gyroscope matrix M_g is singular"},
      {rank2, rank2, I, "accelerometer matrix M_a is singular"},
      {I, I, rank2, "gyroscope rotation C_gyro_i is singular"},
  };
  for (const auto& c : cases) {
    core::KalibrImuCalibration cal;
    cal.M_a = c.M_a;
    cal.M_g = c.M_g;
    cal.C_gyro_i = c.C;
    auto model = build_intrinsic_model(cal);
    ASSERT_FALSE(model) << c.error;
    EXPECT_EQ(model.error().message, c.error);
  }
  // A default calibration is a usable starting point and must build.
  EXPECT_TRUE(build_intrinsic_model(core::KalibrImuCalibration{}));
}

TEST(ImuIntrinsics, LoadPassesReaderErrorsOn) {
  auto missing = load_kalibr_intrinsics("no/such/file.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "could not read no/such/file.yaml: No such file or directory");
}

}  // namespace
}  // namespace corvane::sync
