// The result moved into the output frame: pose and twist of `output.base_link`, covariances
// carried over only with a configured frame id.
#include "corvane/output_frame.h"

#include <cmath>
#include <numbers>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "corvane_core/geometry/rotation.h"

namespace corvane {
namespace {

using core::Mat3;
using core::Quaternion;
using core::Vec3;
using Mat6 = Eigen::Matrix<double, 6, 6>;

// The array is row-major with six entries to a row, so entry (3, 0), the first of the rotation
// rows, comes from a[18].
Mat6 matrix_of(const std::array<double, 36>& a) {
  Mat6 m;
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 6; ++c) m(r, c) = a[static_cast<std::size_t>(6 * r + c)];
  }
  return m;
}

Vec3 vec_of(const std::array<double, 3>& a) { return {a[0], a[1], a[2]}; }

// The output array puts w first, whereas from_xyzw, used in the last test, takes it last.
Quaternion quat_of_wxyz(const std::array<double, 4>& a) { return Quaternion::from_wxyz(a); }

// A symmetric positive definite matrix with every entry distinct.
Mat6 spd(double scale) {
  // The product b·bᵀ is symmetric and has no negative eigenvalue, and adding 0.1 to the diagonal
  // lifts every eigenvalue to about 0.1 or more. The scale changes the step between columns, so
  // 0.7 and 1.3 give different matrices and a swap of the pose and twist covariances would show.
  Mat6 b;
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 6; ++c) b(r, c) = std::sin(1.0 + r * 6 + c * scale);
  }
  return b * b.transpose() + 0.1 * Mat6::Identity();
}

// The vectors differ from one another and the pose is turned about all three axes, so a mixed-up
// field or a skipped rotation changes the numbers. The extrinsic is left at its default; a test
// that needs one sets it itself.
reg::OdometryResult sample_result() {
  reg::OdometryResult r;
  r.points = {{1.0f, 2.0f, 3.0f, 40.0f, 0.05f}, {-1.0f, 0.5f, 0.0f, 7.0f, 0.0f}};
  r.frame_id = "lidar";
  r.scan_id = 42;
  r.stamp = {17, 250'000'000};
  r.pose = {core::quat_exp(Vec3(0.3, -0.2, 0.9)), Vec3(4.0, -1.0, 0.5)};
  r.pose_covariance = spd(0.7);
  r.linear_velocity = Vec3(0.8, -0.3, 0.1);
  r.angular_velocity = Vec3(0.05, 0.2, -0.4);
  r.accel_bias = Vec3(0.01, 0.02, 0.03);
  r.gyro_bias = Vec3(-0.001, 0.002, -0.003);
  r.twist_covariance = spd(1.3);
  return r;
}

// Passing nullopt still sets the transform, which separates a moved pose from a renamed frame.
core::Config config_with(std::optional<std::string> frame_id, const Quaternion& rotation, const Vec3& translation) {
  core::Config c;
  c.output.base_link.frame_id = std::move(frame_id);
  c.output.base_link.from_lidar_transform.rotation = rotation;
  c.output.base_link.from_lidar_transform.translation = translation;
  return c;
}

TEST(OutputFrame, DefaultsKeepTheResultApartFromOrderAndTheRateAxes) {
  reg::OdometryResult r = sample_result();
  // The extrinsic turns LiDAR vectors into IMU axes, so the rate is multiplied by its transpose:
  // (0.05, 0.2, -0.4) becomes (0.2, -0.05, -0.4). Its translation must show up neither in the
  // position nor in the velocities expected below.
  r.extrinsic = {core::quat_exp(Vec3(0.0, 0.0, std::numbers::pi / 2)), Vec3(0.1, 0.2, 0.3)};
  const OdometryOutput out = odometry_to_output_frame(r, core::Config{});

  EXPECT_EQ(out.frame_id, "lidar");
  // Exact comparison is meant here: with a default config the pose must come through without any
  // rounding.
  EXPECT_EQ(out.orientation[0], r.pose.rotation.w());
  EXPECT_EQ(out.orientation[1], r.pose.rotation.x());
  EXPECT_EQ(out.orientation[2], r.pose.rotation.y());
  EXPECT_EQ(out.orientation[3], r.pose.rotation.z());
  EXPECT_EQ(vec_of(out.position), r.pose.translation);
  // The velocity comes from the world into the LiDAR axes.
  EXPECT_LT(
      (vec_of(out.linear_velocity) - core::quat_to_matrix(r.pose.rotation).transpose() * r.linear_velocity).norm(),
      1e-12);
  // The rate comes from the IMU axes into the LiDAR axes: a LiDAR turned 90° about the IMU's z.
  EXPECT_LT((vec_of(out.angular_velocity) - Vec3(0.2, -0.05, -0.4)).norm(), 1e-12);
  EXPECT_EQ(matrix_of(out.pose_covariance), r.pose_covariance);
  EXPECT_EQ(matrix_of(out.twist_covariance), r.twist_covariance);
  EXPECT_EQ(vec_of(out.accel_bias), r.accel_bias);
  EXPECT_EQ(vec_of(out.gyro_bias), r.gyro_bias);
  EXPECT_EQ(out.scan_number, 42u);
  EXPECT_EQ(out.stamp, r.stamp);
  ASSERT_EQ(out.points.size(), 2u);
  EXPECT_EQ(out.points[0].x, 1.0f);
  EXPECT_EQ(out.points[0].y, 2.0f);
  EXPECT_EQ(out.points[0].z, 3.0f);
  EXPECT_EQ(out.points[0].intensity, 40.0f);
  EXPECT_EQ(out.points[1].intensity, 7.0f);

  // A result without points is valid input and must give an output without points.
  r.points.clear();
  EXPECT_TRUE(odometry_to_output_frame(r, core::Config{}).points.empty());
}

// The pose of the output frame as a function of the LiDAR pose, perturbed as the covariance is
// laid out: position in the world, rotation in the LiDAR's own axes.
struct PoseMap {
  Quaternion qc;
  Vec3 tc;

  std::pair<Vec3, Quaternion> operator()(const Vec3& p, const Quaternion& q) const {
    // The transform takes a LiDAR point x to R(qc)·x + tc, so the output frame's origin, which
    // maps to zero, lies at c in LiDAR axes. With no turn and tc = (1, 0, 0), c is (-1, 0, 0).
    const Vec3 c = -core::quat_to_matrix(qc).transpose() * tc;
    return {p + core::quat_to_matrix(q) * c, core::quat_mul(q, core::quat_conj(qc))};
  }
};

// Forward differences: each column is the change of the output pose for a small step in one input
// coordinate, divided by that step. The first three columns step the position, the last three the
// rotation.
Mat6 numerical_jacobian(const PoseMap& f, const Vec3& p, const Quaternion& q) {
  const auto [p0, q0] = f(p, q);
  Mat6 j;
  const double h = 1e-6;
  for (int k = 0; k < 6; ++k) {
    // For k = 4 the step goes into dtheta[1], and dp stays zero.
    Vec3 dp = Vec3::Zero(), dtheta = Vec3::Zero();
    (k < 3 ? dp : dtheta)[k % 3] = h;
    // Multiplying the small rotation on the right applies it in the LiDAR's own axes; on the left
    // it would be a turn in the world and would not match the covariance layout.
    const auto [p1, q1] = f(p + dp, core::quat_mul(q, core::quat_exp(dtheta)));
    j.block<3, 1>(0, k) = (p1 - p0) / h;
    // The difference of two rotations is taken as the log of q0⁻¹·q1, which is a rotation vector
    // in the output frame's own axes.
    j.block<3, 1>(3, k) = core::quat_log(core::quat_mul(core::quat_conj(q0), q1)) / h;
  }
  return j;
}

// The expected pose comes from PoseMap and the expected covariance from its numerical Jacobian, so
// no analytic Jacobian is repeated here.
TEST(OutputFrame, PoseMovesToTheOutputFrameAndItsCovarianceFollowsThePoseMap) {
  struct Case {
    const char* what;
    Quaternion qc;
    Vec3 tc;
    // When false, the pose is still moved by the transform, but the frame name stays "lidar" and
    // both covariances stay as they were.
    bool frame_id;
  };
  const Case cases[] = {
      {"one metre along x", Quaternion::identity(), Vec3(1.0, 0.0, 0.0), true},
      {"turned and shifted", core::quat_exp(Vec3(0.4, -0.7, 1.1)), Vec3(0.3, -1.2, 0.8), true},
      {"turned and shifted, no frame id", core::quat_exp(Vec3(0.4, -0.7, 1.1)), Vec3(0.3, -1.2, 0.8), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const reg::OdometryResult r = sample_result();
    const core::Config config =
        config_with(c.frame_id ? std::optional<std::string>("base_link") : std::nullopt, c.qc, c.tc);
    const OdometryOutput out = odometry_to_output_frame(r, config);
    EXPECT_EQ(out.frame_id, c.frame_id ? "base_link" : "lidar");

    const PoseMap f{c.qc, c.tc};
    const auto [p_out, q_out] = f(r.pose.translation, r.pose.rotation);
    EXPECT_LT((vec_of(out.position) - p_out).norm(), 1e-12);
    // The log of the relative rotation measures the angle between the two orientations instead of
    // comparing components.
    EXPECT_LT(core::quat_log(core::quat_mul(core::quat_conj(q_out), quat_of_wxyz(out.orientation))).norm(), 1e-12);
    if (c.qc == Quaternion::identity()) {
      // The position moves by −R(q)·t.
      EXPECT_LT((vec_of(out.position) - (r.pose.translation - core::quat_to_matrix(r.pose.rotation) * c.tc)).norm(),
                1e-12);
    }

    const Mat6 pose_cov = matrix_of(out.pose_covariance);
    const Mat6 twist_cov = matrix_of(out.twist_covariance);
    // Without a frame id the covariances must be copied exactly, so the propagation checks below
    // do not apply.
    if (!c.frame_id) {
      EXPECT_EQ(pose_cov, r.pose_covariance);
      EXPECT_EQ(twist_cov, r.twist_covariance);
      continue;
    }
    const Mat6 j = numerical_jacobian(f, r.pose.translation, r.pose.rotation);
    const Mat6 expected = j * r.pose_covariance * j.transpose();
    // The bound is relative to the largest entry and looser than the others because the forward
    // differences are themselves only accurate to roughly the step of 1e-6.
    EXPECT_LT((pose_cov - expected).cwiseAbs().maxCoeff(), 1e-5 * expected.cwiseAbs().maxCoeff());
    EXPECT_GT((pose_cov - r.pose_covariance).cwiseAbs().maxCoeff(), 1e-3);  // the cross terms moved it
    // The twist turns with the output axes only.
    Mat6 d = Mat6::Zero();
    // Both diagonal blocks get the same rotation and the other two stay zero: linear and angular
    // parts turn alike and do not mix, even when tc is not zero.
    d.block<3, 3>(0, 0) = d.block<3, 3>(3, 3) = core::quat_to_matrix(c.qc);
    EXPECT_LT((twist_cov - d * r.twist_covariance * d.transpose()).cwiseAbs().maxCoeff(), 1e-12);
  }
}

TEST(OutputFrame, AQuarterTurnAboutZTurnsTheTwist) {
  reg::OdometryResult r = sample_result();
  // With the pose unrotated, world and LiDAR axes coincide, so the only turn left in the result is
  // the configured one.
  r.pose.rotation = Quaternion::identity();
  r.linear_velocity = Vec3(1.0, 0.0, 0.0);   // along the LiDAR's x
  r.angular_velocity = Vec3(0.5, 0.0, 0.0);  // about the LiDAR's x (IMU and LiDAR aligned)
  // Half of 90° has sine and cosine √0.5, so this is a quarter turn about z. It takes x to y,
  // hence (1, 0, 0) becomes (0, 1, 0) and (0.5, 0, 0) becomes (0, 0.5, 0).
  const core::Config config =
      config_with("base_link", Quaternion::from_xyzw(0.0, 0.0, std::sqrt(0.5), std::sqrt(0.5)), Vec3::Zero());
  const OdometryOutput out = odometry_to_output_frame(r, config);
  EXPECT_LT((vec_of(out.linear_velocity) - Vec3(0.0, 1.0, 0.0)).norm(), 1e-12);
  EXPECT_LT((vec_of(out.angular_velocity) - Vec3(0.0, 0.5, 0.0)).norm(), 1e-12);
}

}  // namespace
}  // namespace corvane
