/*
 * Checks the rotation helpers and the 24-component error coordinates that the filter is built on.
 * The quaternion tests fix the conventions that the later cases rely on, such as the Hamilton
 * product and the shorter rotation from the log. state_retract applies a tangent step to a state,
 * and eqf_state_difference has to recover that step when given the same reference state, extrinsic
 * flag and origin. Because the coordinates are taken about an origin, eqf_reset_origin must
 * re-express the covariance when the origin moves, while the state itself stays as it is.
 */
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "corvane_core/geometry/quaternion.h"
#include "corvane_reg/eqf_filter.h"
#include "corvane_reg/nav_state.h"

#include "eqf_fixtures.h"

namespace corvane::reg {
namespace {

using namespace tangent;
using fixtures::central_jacobian;
using fixtures::default_origin;
using fixtures::random_covariance;
using fixtures::random_tangent;
using fixtures::sample_state;

// Exact comparison with no tolerance, for fields that must come through unchanged. A NaN in a
// vector field makes it return false, even for a state compared with itself.
bool same_bits(const NavState& a, const NavState& b) {
  return a.orientation == b.orientation && a.extrinsic_rotation == b.extrinsic_rotation && a.position == b.position &&
         a.extrinsic_translation == b.extrinsic_translation && a.velocity == b.velocity && a.gyro_bias == b.gyro_bias &&
         a.accel_bias == b.accel_bias && a.gravity == b.gravity;
}

TEST(QuaternionExp, IdentityExactlyAtOrBelowTheHalfAngleThreshold) {
  const double at_threshold = 0x1p-51;  // |a/2|² = 2^-104
  EXPECT_EQ(quat_exp(Vec3(at_threshold, 0.0, 0.0)), Quaternion::identity());
  EXPECT_EQ(quat_exp(Vec3(0.0, -at_threshold, 0.0)), Quaternion::identity());
  EXPECT_EQ(quat_exp(Vec3::Zero()), Quaternion::identity());
  // The next double above 2^-51 must leave the identity branch, so the threshold itself is
  // inclusive. At this size w still rounds to 1, which leaves the vector part as the visible sign
  // of a rotation.
  const Quaternion above = quat_exp(Vec3(std::nextafter(at_threshold, 1.0), 0.0, 0.0));
  EXPECT_GT(above.x(), 0.0);
}

TEST(QuaternionExp, RotatesByTheVectorAndLogInvertsIt) {
  const Vec3 a(0.3, -1.1, 0.7);
  const Quaternion q = quat_exp(a);
  EXPECT_NEAR(q.xyzw().norm(), 1.0, 1e-15);
  EXPECT_TRUE((quat_to_matrix(q) * a).isApprox(a, 1e-14));  // the axis is fixed
  // w is cos(|a|/2), and |a| = sqrt(1.79), about 1.338 rad, is below pi, so acos gives back the
  // full angle.
  EXPECT_NEAR(std::acos(q.w()) * 2.0, a.norm(), 1e-14);
  EXPECT_TRUE(quat_log(q).isApprox(a, 1e-14));
  EXPECT_TRUE(quat_log(-q).isApprox(a, 1e-14));  // w < 0 is the same rotation
  EXPECT_EQ(quat_log(Quaternion::identity()), Vec3::Zero());
}

TEST(QuaternionLog, ReturnsTheShorterRotation) {
  const Vec3 axis = Vec3(1.0, 2.0, -2.0).normalized();
  // 3.5 rad is past pi, so w = cos(1.75), about -0.178, and the log has to answer with 2*pi - 3.5,
  // about 2.783 rad, around the opposite axis.
  const Vec3 r = quat_log(quat_exp(3.5 * axis));  // w < 0: the long way round
  EXPECT_NEAR(r.norm(), 2.0 * std::numbers::pi - 3.5, 1e-12);
  EXPECT_TRUE(r.isApprox(-(2.0 * std::numbers::pi - 3.5) * axis, 1e-12));
}

TEST(QuaternionMatrix, MatchesHamiltonRotationOfVectors) {
  const Quaternion q = fixtures::unit(0.2, -0.3, 0.4, 0.8);
  const Vec3 v(0.5, -1.0, 2.0);
  const Quaternion rotated = quat_mul(quat_mul(q, Quaternion::from_xyzw(v.x(), v.y(), v.z(), 0.0)), quat_conj(q));
  EXPECT_TRUE((quat_to_matrix(q) * v).isApprox(rotated.vec(), 1e-14));
  // Composition order: R(p ⊗ q) = R(p) R(q).
  const Quaternion p = fixtures::unit(-0.1, 0.6, 0.2, 0.7);
  EXPECT_TRUE(quat_to_matrix(quat_mul(p, q)).isApprox(quat_to_matrix(p) * quat_to_matrix(q), 1e-14));
}

TEST(EqfStateNew, StartsAtRestWithIdentityCovariance) {
  core::Pose base_link;
  base_link.translation.x() = 0.3;
  const EqfFilter f = eqf_state_new(base_link, 9.79);
  // Gravity is passed as a positive magnitude and stored as a vector along negative z.
  EXPECT_EQ(f.state.gravity, Vec3(0.0, 0.0, -9.79));
  EXPECT_EQ(f.state.orientation, Quaternion::identity());
  EXPECT_EQ(f.covariance, Mat24::Identity());
  EXPECT_EQ(f.base_link.translation.x(), 0.3);
  EXPECT_FALSE(f.initialised);
  EXPECT_FALSE(f.estimate_extrinsic);
  EXPECT_EQ(state_default().gravity, Vec3(0.0, 0.0, -9.81));
}

struct RoundTripCase {
  const char* name;
  Tangent delta;
};

std::vector<RoundTripCase> round_trip_cases() {
  Tangent near_pi = random_tangent(3, 0.1);
  near_pi.segment<3>(kRotation) = 3.0 * Vec3(0.0, 0.6, 0.8);
  near_pi.segment<3>(kExtrinsicRotation) = 3.1 * Vec3(0.8, 0.0, -0.6);
  Tangent biases_only = Tangent::Zero();
  biases_only.segment<3>(kGyroBias) = Vec3(0.02, -0.01, 0.03);
  biases_only.segment<3>(kAccelBias) = Vec3(-0.1, 0.2, 0.05);
  return {{"small", random_tangent(1, 1e-3)},
          {"large", random_tangent(2, 0.8)},
          {"near_pi", near_pi},
          {"biases_only", biases_only}};
}

TEST(StateRetract, DifferenceInvertsRetractWithExtrinsicEstimated) {
  const NavState y = sample_state();
  const Vec3 o = default_origin();
  for (const RoundTripCase& c : round_trip_cases()) {
    const NavState x = state_retract(y, c.delta, true, o);
    const Tangent back = eqf_state_difference(x, y, true, o);
    EXPECT_LT((back - c.delta).cwiseAbs().maxCoeff(), 1e-12) << c.name << "\n" << (back - c.delta).transpose();
  }
}

TEST(StateRetract, DifferenceInvertsRetractWithExtrinsicInert) {
  const NavState y = sample_state();
  const Vec3 o = default_origin();
  for (const RoundTripCase& c : round_trip_cases()) {
    const NavState x = state_retract(y, c.delta, false, o);
    EXPECT_EQ(x.extrinsic_rotation, y.extrinsic_rotation) << c.name;
    EXPECT_EQ(x.extrinsic_translation, y.extrinsic_translation) << c.name;
    Tangent expected = c.delta;
    expected.segment<6>(kExtrinsicRotation).setZero();  // ignored on the way in
    const Tangent back = eqf_state_difference(x, y, false, o);
    EXPECT_LT((back - expected).cwiseAbs().maxCoeff(), 1e-12) << c.name << "\n" << (back - expected).transpose();
  }
}

TEST(StateRetract, ZeroStepKeepsEverythingButRebuildsPosition) {
  const NavState y = sample_state();
  const NavState x = state_retract(y, Tangent::Zero(), false, default_origin());
  NavState expected = y;
  // Position is recomputed from its offset to the origin, which can round in the last bits. Taking
  // it from x lets the exact comparison cover the other fields, and position gets its own
  // tolerance below.
  expected.position = x.position;
  EXPECT_TRUE(same_bits(x, expected));
  EXPECT_TRUE(x.position.isApprox(y.position, 1e-15));
  for (const bool flag : {false, true}) {
    const Tangent self = eqf_state_difference(y, y, flag, default_origin());
    EXPECT_LT(self.cwiseAbs().maxCoeff(), 1e-15) << self.transpose();
    EXPECT_EQ(self.segment<3>(kRotation), Vec3::Zero());
  }
}

TEST(StateRetract, RotationTurnsPositionAndVelocityAboutTheOrigin) {
  NavState y = sample_state();
  const Vec3 o = default_origin();
  Tangent delta = Tangent::Zero();
  delta.segment<3>(kRotation) = Vec3(0.0, 0.0, std::numbers::pi / 2.0);
  const NavState x = state_retract(y, delta, false, o);
  // A quarter turn about z maps (x, y, z) to (-y, x, z). For the position this applies to the
  // offset from the origin, while the velocity is turned as a free vector.
  const Vec3 d = y.position - o;
  EXPECT_TRUE((x.position - o).isApprox(Vec3(-d.y(), d.x(), d.z()), 1e-14));
  EXPECT_TRUE(x.velocity.isApprox(Vec3(-y.velocity.y(), y.velocity.x(), y.velocity.z()), 1e-14));
  EXPECT_TRUE(quat_to_matrix(x.orientation)
                  .isApprox(quat_to_matrix(quat_exp(delta.segment<3>(kRotation))) * quat_to_matrix(y.orientation),
                            1e-14));  // perturbation from the left
}

// Bias steps are given in world axes and turned into body axes by the transposed orientation. The
// gyro-bias step also adds its cross product with the velocity to the accelerometer bias, a term
// that vanishes for a state at rest.
TEST(StateRetract, GyroBiasStepCouplesIntoAccelBiasThroughVelocity) {
  const NavState y = sample_state();
  Tangent delta = Tangent::Zero();
  const Vec3 dbg(0.02, -0.01, 0.03);
  delta.segment<3>(kGyroBias) = dbg;
  const NavState x = state_retract(y, delta, false, default_origin());
  const Mat3 rt = quat_to_matrix(y.orientation).transpose();
  EXPECT_TRUE(x.gyro_bias.isApprox(y.gyro_bias + rt * dbg, 1e-14));
  EXPECT_TRUE((x.accel_bias - y.accel_bias).isApprox(rt * dbg.cross(y.velocity), 1e-12));
}

TEST(StateRetract, ExtrinsicStepMovesTheLidarAboutTheOrigin) {
  const NavState y = sample_state();
  const Vec3 o = default_origin();
  Tangent delta = Tangent::Zero();
  delta.segment<3>(kExtrinsicRotation) = Vec3(0.1, -0.2, 0.3);
  delta.segment<3>(kExtrinsicTranslation) = Vec3(0.05, 0.0, -0.02);
  const NavState x = state_retract(y, delta, true, o);
  const Mat3 r = quat_to_matrix(y.orientation);
  const Mat3 dphi = quat_to_matrix(quat_exp(delta.segment<3>(kExtrinsicRotation)));
  // The lidar's world position is the body position plus the rotated extrinsic translation. The
  // step turns that point about the origin and then shifts it. Its position and rotation
  // components are zero, so the body pose stays put and r still holds for the stepped state.
  const Vec3 lidar_y = y.position + r * y.extrinsic_translation;
  const Vec3 lidar_x = x.position + quat_to_matrix(x.orientation) * x.extrinsic_translation;
  EXPECT_TRUE(lidar_x.isApprox(o + dphi * (lidar_y - o) + delta.segment<3>(kExtrinsicTranslation), 1e-14));
  EXPECT_TRUE(
      (r * quat_to_matrix(x.extrinsic_rotation)).isApprox(dphi * r * quat_to_matrix(y.extrinsic_rotation), 1e-14));
}

// Tangent coordinates about o mapped to those about o', by central differences.
Mat24 numeric_origin_transport(const NavState& y, bool flag, const Vec3& o, const Vec3& o_new) {
  Mat24 j = central_jacobian(
      [&](const Tangent& d) { return eqf_state_difference(state_retract(y, d, flag, o), y, flag, o_new); }, 1e-6);
  if (!flag) {
    // With the flag off, the extrinsic components are ignored going in and zero coming out, so the
    // numeric block is zero. Left that way, J P Jᵀ would erase the extrinsic covariance; the
    // identity block carries it through unchanged.
    j.middleRows<6>(kExtrinsicRotation).setZero();
    j.middleCols<6>(kExtrinsicRotation).setZero();
    j.block<6, 6>(kExtrinsicRotation, kExtrinsicRotation).setIdentity();
  }
  return j;
}

TEST(EqfResetOrigin, TransportMatchesNumericTransportForBothFlags) {
  for (const bool flag : {false, true}) {
    EqfFilter f = eqf_state_new(core::Pose{}, 9.81);
    f.state = sample_state();
    f.estimate_extrinsic = flag;
    f.origin = default_origin();
    f.covariance = random_covariance(7);
    const Mat24 p = f.covariance;
    const Vec3 o_new = f.state.position + Vec3(0.3, -1.2, 0.5);
    // Has to be computed before the reset, which overwrites f.origin.
    const Mat24 j = numeric_origin_transport(f.state, flag, f.origin, o_new);
    const NavState before = f.state;

    eqf_reset_origin(f, o_new);

    EXPECT_EQ(f.origin, o_new);
    // The state must not move: what changes is the coordinates of its error, so the covariance
    // follows as J P Jᵀ.
    EXPECT_TRUE(same_bits(f.state, before));
    const Mat24 expected = j * p * j.transpose();
    EXPECT_LT((f.covariance - expected).cwiseAbs().maxCoeff(), 1e-8) << "estimate_extrinsic " << flag;
  }
}

TEST(EqfResetOrigin, ZeroShiftLeavesCovarianceUntouched) {
  EqfFilter f = eqf_state_new(core::Pose{}, 9.81);
  f.origin = default_origin();
  f.covariance = random_covariance(8);
  const Mat24 p = f.covariance;
  eqf_reset_origin(f, default_origin());
  EXPECT_EQ(f.covariance, p);
}

TEST(EqfResetOrigin, WithExtrinsicInertOnlyPositionRowsAndColumnsChange) {
  EqfFilter f = eqf_state_new(core::Pose{}, 9.81);
  f.covariance = random_covariance(9);
  const Mat24 p = f.covariance;
  eqf_reset_origin(f, Vec3(1.0, 2.0, 3.0));
  // Position takes the first three coordinates, which leaves a 21 by 21 block for the rest. The !=
  // on matrices is true as soon as one entry differs, so the two checks below ask for some change,
  // not a change in every entry. The extra parentheses keep the template commas from splitting the
  // macro arguments.
  EXPECT_TRUE((f.covariance.bottomRightCorner<21, 21>() == p.bottomRightCorner<21, 21>()));
  EXPECT_TRUE((f.covariance.topLeftCorner<3, 3>() != p.topLeftCorner<3, 3>()));
  EXPECT_TRUE((f.covariance.block<3, 21>(0, 3) != p.block<3, 21>(0, 3)));
}

}  // namespace
}  // namespace corvane::reg
