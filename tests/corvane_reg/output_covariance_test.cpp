// Pose and twist covariances against central differences of the quantities they describe.

#include "corvane_reg/output_covariance.h"

#include <gtest/gtest.h>

#include "eqf_fixtures.h"

namespace corvane::reg {
namespace {

using Mat6x24 = Eigen::Matrix<double, 6, 24>;

// Both flag values go through the same fixture calls, so `flag` is the only input that differs
// between the two variants.
EqfFilter filter_with(bool flag) {
  EqfFilter f = eqf_state_new(core::Pose{}, 9.81);
  f.state = fixtures::sample_state();
  f.origin = fixtures::default_origin();
  f.covariance = fixtures::random_covariance(17);
  f.estimate_extrinsic = flag;
  return f;
}

// Position (world) and rotation (output frame) error of the pose LiDAR ∘ transform under a step δ.
Mat6x24 numeric_pose_jacobian(const EqfFilter& f, const core::Pose& transform) {
  // The transform is applied innermost: first the extrinsic, then the IMU orientation and
  // position. Errors of the orientation and of the extrinsic therefore both reach the output
  // position through lever arms.
  const auto output = [&](const NavState& s, Vec3& p, Quaternion& q) {
    p = s.position + quat_to_matrix(s.orientation) *
                         (quat_to_matrix(s.extrinsic_rotation) * transform.translation + s.extrinsic_translation);
    q = quat_mul(quat_mul(s.orientation, s.extrinsic_rotation), transform.rotation);
  };
  Vec3 p0;
  Quaternion q0;
  output(f.state, p0, q0);
  Mat6x24 j;
  // The step is small enough for the retraction to be nearly linear, yet large enough to stand
  // clear of rounding in double precision.
  const double h = 1e-6;
  for (int c = 0; c < 24; ++c) {
    Eigen::Matrix<double, 6, 1> col[2];
    for (int side = 0; side < 2; ++side) {
      Tangent e = Tangent::Zero();
      e[c] = side == 0 ? h : -h;
      Vec3 p;
      Quaternion q;
      // Stepping through state_retract, with the filter's own flag and origin, expresses each
      // column in the error coordinates that the covariance refers to.
      output(state_retract(f.state, e, f.estimate_extrinsic, f.origin), p, q);
      // Conjugating q0 on the left gives the rotation error in the output frame. The position
      // fills rows 0 to 2 and the rotation rows 3 to 5, the order the covariance must share.
      col[side] << p - p0, quat_log(quat_mul(quat_conj(q0), q));
    }
    // Subtracting the two sides cancels the second-order term, so the error shrinks with the
    // square of h.
    j.col(c) = (col[0] - col[1]) / (2.0 * h);
  }
  return j;
}

TEST(PoseCovariance, MapsTheFilterCovarianceThroughThePoseJacobian) {
  // The second transform has a lever arm, so rotation errors also feed the position rows; the
  // identity alone would not exercise that part.
  const core::Pose transforms[] = {core::Pose{}, core::Pose{quat_exp(Vec3(0.2, -0.1, 0.4)), Vec3(0.3, -0.2, 1.1)}};
  for (const bool flag : {true, false}) {
    for (const core::Pose& t : transforms) {
      const EqfFilter f = filter_with(flag);
      const Mat6x24 j = numeric_pose_jacobian(f, t);
      const Mat6 expected = j * f.covariance * j.transpose();
      const Mat6 actual = pose_covariance(f, t);
      EXPECT_LT((actual - expected).cwiseAbs().maxCoeff(), 1e-6) << "flag " << flag;
      EXPECT_LT((actual - actual.transpose()).cwiseAbs().maxCoeff(), 1e-12);
    }
  }
}

TEST(PoseCovariance, InertExtrinsicComponentsAddNothingWithoutEstimation) {
  EqfFilter f = filter_with(false);
  const Mat6 before = pose_covariance(f, core::Pose{});
  // The six components starting at the extrinsic rotation get an extra variance of 1, so even a
  // tiny leak into the output would exceed 1e-12.
  f.covariance.block<6, 6>(tangent::kExtrinsicRotation, tangent::kExtrinsicRotation) += Mat6::Identity();
  EXPECT_LT((pose_covariance(f, core::Pose{}) - before).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(PoseCovariance, WithEstimationRotationRowsMapBothRotationErrorsThroughTheLidarRotation) {
  EqfFilter f = filter_with(true);
  // Clearing everything first removes the cross terms, so the two rotation variances simply add
  // up.
  f.covariance.setZero();
  f.covariance.block<3, 3>(tangent::kRotation, tangent::kRotation) = Mat3::Identity() * 0.04;
  f.covariance.block<3, 3>(tangent::kExtrinsicRotation, tangent::kExtrinsicRotation) = Mat3::Identity() * 0.01;
  // With isotropic errors the rotated block stays isotropic: 0.04 + 0.01 on the diagonal.
  const Mat6 c = pose_covariance(f, core::Pose{});
  EXPECT_LT((c.bottomRightCorner<3, 3>() - 0.05 * Mat3::Identity()).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(TwistCovariance, LinearBlockIsTheVelocityInLidarAxesAndTheAngularBlockIsFixed) {
  for (const bool flag : {true, false}) {
    const EqfFilter f = filter_with(flag);
    const core::Pose lidar{quat_exp(Vec3(-0.3, 0.2, 0.9)), Vec3(4.0, 5.0, 6.0)};
    const Mat3 r_t = quat_to_matrix(lidar.rotation).transpose();
    Eigen::Matrix<double, 3, 24> j;
    for (int c = 0; c < 24; ++c) {
      Tangent e = Tangent::Zero();
      e[c] = 1e-6;
      // The LiDAR rotation is held fixed while the state is perturbed, so only the velocity error
      // is propagated, not that of the axes it is expressed in.
      j.col(c) =
          r_t *
          (state_retract(f.state, e, flag, f.origin).velocity - state_retract(f.state, -e, flag, f.origin).velocity) /
          2e-6;
    }
    const Mat6 c = twist_covariance(f, lidar);
    EXPECT_LT((c.topLeftCorner<3, 3>() - j * f.covariance * j.transpose()).cwiseAbs().maxCoeff(), 1e-6);
    // The blocks are copied into named matrices because the comma in a template argument list such
    // as <3, 3> would split the arguments of the test macros.
    const Mat3 upper_right = c.topRightCorner<3, 3>(), lower_left = c.bottomLeftCorner<3, 3>();
    const Mat3 angular = c.bottomRightCorner<3, 3>();
    EXPECT_TRUE(upper_right.isZero() && lower_left.isZero());
    // Constant fills all nine entries, so the off-diagonal ones are 0.0001 as well; this is not a
    // scaled identity.
    EXPECT_EQ(angular, Mat3::Constant(0.0001));
  }
}

}  // namespace
}  // namespace corvane::reg
