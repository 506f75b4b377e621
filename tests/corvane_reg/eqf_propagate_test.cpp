/*
 * Checks the propagation step of the filter against independent references: Jacobians taken by
 * finite differences, and a covariance worked out with explicit matrix products. The numeric
 * Jacobians run the real step on copies of a filter, perturb its start or its input, and read the
 * result in tangent coordinates. They vouch for the two analytic matrices, which the covariance
 * test then uses to predict a step. The remaining tests cover exact no-op cases, rejected input,
 * and the separate transport of the covariance after a correction.
 */
#include "corvane_reg/eqf_propagate.h"

#include <gtest/gtest.h>

#include "corvane_core/log.h"

#include "eqf_fixtures.h"

namespace corvane::reg {
namespace {

using namespace tangent;
using fixtures::central_jacobian;
using fixtures::default_origin;
using fixtures::random_covariance;
using fixtures::sample_state;

const ImuInput kInput{Vec3(0.4, -0.3, 9.6), Vec3(0.2, -0.5, 0.3)};

// The covariance seed is fixed, so each call yields the same matrix; the last test depends on this
// when it compares against random_covariance(11).
EqfFilter sample_filter(bool estimate_extrinsic) {
  EqfFilter f = eqf_state_new(core::Pose{}, 9.81);
  f.state = sample_state();
  f.origin = default_origin();
  f.estimate_extrinsic = estimate_extrinsic;
  f.initialised = true;
  f.covariance = random_covariance(11);
  return f;
}

// One Euler step of the state alone.
NavState step(const EqfFilter& filter, const NavState& from, const ImuInput& input, double dt) {
  // Works on a copy, so the caller's filter stays as it was. The copy's covariance is propagated
  // as well, but only the state is returned.
  EqfFilter f = filter;
  f.state = from;
  eqf_propagate(f, Mat12::Zero(), input, dt);
  return f.state;
}

// d/dt of the tangent coordinates after one step, differentiated in `perturb` and
// centred in dt so that the second-order terms of the step cancel.
template <int N>
Eigen::Matrix<double, 24, N> rate_jacobian(const EqfFilter& f,
                                           const std::function<NavState(int, double, double)>& perturbed_step) {
  constexpr double h = 1e-5;
  constexpr double dt = 1e-4;
  Eigen::Matrix<double, 24, N> rate;
  for (int c = 0; c < N; ++c) {
    Tangent at[2];
    for (int k = 0; k < 2; ++k) {
      // Also steps backwards in time. The reference takes the same signed step, so each difference
      // measures the perturbation alone and not the motion.
      const double t = k == 0 ? dt : -dt;
      const NavState ref = perturbed_step(c, 0.0, t);
      at[k] = (eqf_state_difference(perturbed_step(c, h, t), ref, f.estimate_extrinsic, f.origin) -
               eqf_state_difference(perturbed_step(c, -h, t), ref, f.estimate_extrinsic, f.origin)) /
              (2.0 * h);
    }
    // To second order the sensitivity after a step t is D0 + R t + S t². Subtracting the values at
    // t = 1e-4 and t = -1e-4 removes D0 and S and leaves 2e-4 R, and the division by 2e-4 gives
    // the rate R.
    rate.col(c) = (at[0] - at[1]) / (2.0 * dt);
  }
  return rate;
}

TEST(EqfStateMatrixA, MatchesCentralDifferencesOfOneStep) {
  for (const bool flag : {false, true}) {
    const EqfFilter f = sample_filter(flag);
    // The perturbation goes into the state before the step, so the derivative includes how the
    // dynamics carry it forward.
    const Mat24 numeric = rate_jacobian<24>(f, [&](int c, double eps, double dt) {
      Tangent d = Tangent::Zero();
      d[c] = eps;
      return step(f, state_retract(f.state, d, flag, f.origin), kInput, dt);
    });
    const Mat24 a = eqf_state_matrix_a(f.state, kInput, flag, f.origin);
    EXPECT_LT((a - numeric).cwiseAbs().maxCoeff(), 1e-5) << "estimate_extrinsic " << flag << "\n" << (a - numeric);
    // A tolerance of 0.0 demands exact zeros: with the flag off, these six components neither
    // drive the others nor are driven by them.
    if (!flag) {
      EXPECT_TRUE(a.middleRows<6>(kExtrinsicRotation).isZero(0.0));
      EXPECT_TRUE(a.middleCols<6>(kExtrinsicRotation).isZero(0.0));
    }
  }
}

TEST(EqfInputMatrixB, MatchesCentralDifferencesOfOneStep) {
  const EqfFilter f = sample_filter(true);
  // Columns: noise added to the gyro and accel readings, subtracted from the bias rates.
  const Eigen::Matrix<double, 24, 12> numeric = rate_jacobian<12>(f, [&](int c, double eps, double dt) {
    ImuInput input = kInput;
    if (c < 3) input.gyro[c] += eps;
    if (c >= 3 && c < 6) input.accel[c - 3] += eps;
    NavState s = step(f, f.state, input, dt);
    // Bias noise has no place in ImuInput, so it is added to the stepped state as a rate times dt.
    // On the backward step dt is negative and the shift changes sign, as the centred difference
    // needs.
    if (c >= 6 && c < 9) s.gyro_bias[c - 6] -= eps * dt;
    if (c >= 9) s.accel_bias[c - 9] -= eps * dt;
    return s;
  });
  const Mat24x12 b = eqf_input_matrix_b(f.state, f.origin);
  EXPECT_LT((b - numeric).cwiseAbs().maxCoeff(), 1e-6) << (b - numeric);
}

TEST(EqfPropagate, CovarianceFollowsTheLinearisedStep) {
  EqfFilter f = sample_filter(true);
  const double dt = 0.005;
  Mat12 q = Mat12::Zero();
  // The order follows the columns of B: gyro, accel, gyro bias, accel bias.
  q.diagonal() << Vec3::Constant(0.1), Vec3::Constant(0.2), Vec3::Constant(1e-3), Vec3::Constant(2e-3);
  // Both matrices must be taken before eqf_propagate, which overwrites the state they are
  // linearised at.
  const Mat24 phi = Mat24::Identity() + eqf_state_matrix_a(f.state, kInput, true, f.origin) * dt;
  // The factor dt sits in g, so the noise enters the covariance with dt²: at dt = 0.005 a variance
  // of 0.1 is scaled by 2.5e-5.
  const Mat24x12 g = eqf_input_matrix_b(f.state, f.origin) * dt;
  const Mat24 expected = phi * f.covariance * phi.transpose() + g * q * g.transpose();
  const double t0 = f.time;
  eqf_propagate(f, q, kInput, dt);
  EXPECT_DOUBLE_EQ(f.time, t0 + dt);
  EXPECT_LT((f.covariance - expected).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(EqfPropagate, ZeroStepChangesNothingEvenWithLargeNoise) {
  EqfFilter f = sample_filter(true);
  f.time = 12.5;
  const EqfFilter before = f;
  // With dt = 0 the transition is the identity and the noise term vanishes; noise added without
  // the dt factor would show at once at 1e6.
  eqf_propagate(f, Mat12::Identity() * 1e6, kInput, 0.0);
  EXPECT_EQ(f.time, before.time);
  EXPECT_EQ(f.state.orientation, before.state.orientation);
  EXPECT_EQ(f.state.position, before.state.position);
  EXPECT_EQ(f.state.velocity, before.state.velocity);
  EXPECT_EQ(f.covariance, before.covariance);
}

TEST(EqfPropagate, GyroEqualToBiasKeepsOrientationBitForBit) {
  EqfFilter f = sample_filter(false);
  const Quaternion q0 = f.state.orientation;
  // The rate left after removing the bias is exactly zero, so the comparison can be exact and
  // would catch rounding from a needless renormalisation.
  eqf_propagate(f, Mat12::Identity(), ImuInput{kInput.accel, f.state.gyro_bias}, 0.01);
  EXPECT_EQ(f.state.orientation, q0);
}

TEST(EqfPropagate, PositionUsesTheVelocityBeforeTheStep) {
  EqfFilter f = eqf_state_new(core::Pose{}, 9.81);
  f.state.orientation = fixtures::unit(0.1, 0.2, -0.3, 0.9);
  const Vec3 a_m(0.5, -0.2, 10.3);
  const Vec3 a_w = quat_to_matrix(f.state.orientation) * a_m + f.state.gravity;
  eqf_propagate(f, Mat12::Zero(), ImuInput{a_m, Vec3::Zero()}, 0.01);
  // The velocity starts at zero, so the position must not move at all in the first step. Using the
  // updated velocity would shift it by a_w * 1e-4.
  EXPECT_EQ(f.state.position, Vec3::Zero());
  EXPECT_TRUE(f.state.velocity.isApprox(a_w * 0.01, 1e-14));
}

TEST(EqfPropagate, InertExtrinsicBlockStaysUntouched) {
  EqfFilter f = sample_filter(false);
  f.covariance.middleRows<6>(kExtrinsicRotation).setZero();
  f.covariance.middleCols<6>(kExtrinsicRotation).setZero();
  // Must follow the two setZero calls, which also clear this diagonal block.
  f.covariance.block<6, 6>(kExtrinsicRotation, kExtrinsicRotation) = Eigen::Matrix<double, 6, 6>::Identity();
  for (int i = 0; i < 50; ++i) eqf_propagate(f, Mat12::Identity() * 0.01, kInput, 0.005);
  // The three checks together span all 24 columns of these rows (6 + 6 + 12), and they are exact,
  // so not even rounding may build up over 50 steps.
  EXPECT_TRUE((f.covariance.middleRows<6>(kExtrinsicRotation).leftCols<6>().isZero(0.0)));
  EXPECT_TRUE(
      (f.covariance.block<6, 6>(kExtrinsicRotation, kExtrinsicRotation) == Eigen::Matrix<double, 6, 6>::Identity()));
  EXPECT_TRUE((f.covariance.middleRows<6>(kExtrinsicRotation).rightCols<12>().isZero(0.0)));
}

TEST(EqfPropagate, NonFiniteInputIsSkipped) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    ImuInput input;
    double dt;
  };
  const Case cases[] = {
      {"accel", ImuInput{Vec3(nan, 0.0, 9.8), kInput.gyro}, 0.01},
      {"gyro", ImuInput{kInput.accel, Vec3(0.0, inf, 0.0)}, 0.01},
      {"dt", kInput, nan},
  };
  // The 60 s interval outlasts the loop, so three rejected inputs leave one warning in the sink.
  const fixtures::ScopedWarningDebounce debounce(60.0);
  log::CapturingSink sink;
  for (const Case& c : cases) {
    EqfFilter f = sample_filter(true);
    const EqfFilter before = f;
    eqf_propagate(f, Mat12::Identity(), c.input, c.dt);
    EXPECT_EQ(f.time, before.time) << c.name;
    EXPECT_EQ(f.state.orientation, before.state.orientation) << c.name;
    EXPECT_EQ(f.state.position, before.state.position) << c.name;
    EXPECT_EQ(f.state.velocity, before.state.velocity) << c.name;
    EXPECT_EQ(f.covariance, before.covariance) << c.name;
  }
  EXPECT_EQ(sink.count("Non-finite IMU input", log::Level::Warn), 1u);  // debounced
}

TEST(EqfNumericJacobian, IdentityAtZeroStep) {
  EqfFilter f = sample_filter(true);
  const Mat24 p = f.covariance;
  // The prior equals the current state and the step is zero, so the transport is the identity up
  // to the error of numeric differentiation.
  eqf_numeric_jacobian(f, f.state, Tangent::Zero());
  EXPECT_LT((f.covariance - p).cwiseAbs().maxCoeff(), 1e-8);
}

TEST(EqfNumericJacobian, MatchesTheTransportOfTheAppliedStep) {
  for (const bool flag : {false, true}) {
    EqfFilter f = sample_filter(flag);
    const NavState prior = f.state;
    const Tangent delta = fixtures::random_tangent(5, 0.3);
    // The step is applied first: eqf_numeric_jacobian expects the corrected state in the filter
    // and gets the state before it as an argument.
    f.state = state_retract(prior, delta, flag, f.origin);
    // The map is zero at e = 0, where both states coincide; its slope there carries errors around
    // the prior into coordinates around the corrected state.
    Mat24 j = central_jacobian(
        [&](const Tangent& e) {
          return eqf_state_difference(state_retract(prior, delta + e, flag, f.origin), f.state, flag, f.origin);
        },
        1e-5);
    // With the flag off, the reference passes these six components through unchanged and
    // uncoupled.
    if (!flag) {
      j.middleRows<6>(kExtrinsicRotation).setZero();
      j.middleCols<6>(kExtrinsicRotation).setZero();
      j.block<6, 6>(kExtrinsicRotation, kExtrinsicRotation).setIdentity();
    }
    const Mat24 expected = j * f.covariance * j.transpose();
    eqf_numeric_jacobian(f, prior, delta);
    EXPECT_LT((f.covariance - expected).cwiseAbs().maxCoeff(), 1e-7) << "estimate_extrinsic " << flag;
    // Compares with the starting covariance, so a transport that did nothing could not pass the
    // check above.
    EXPECT_GT((expected - random_covariance(11)).cwiseAbs().maxCoeff(), 1e-2);  // the step matters
  }
}

}  // namespace
}  // namespace corvane::reg
