/*
 * Tests how the filter uses velocity knowledge, from wheel odometry and from the rule that a
 * vehicle does not slide sideways or lift off. The constraint becomes scalar measurements, each a
 * 24-entry row with an innovation, which eqf_scalar_update applies one after the other. Analytic
 * rows are compared with central differences of the retraction. plain_filter, at rest with unit
 * covariance, gives results that can be worked out by hand, while sample_filter has a correlated
 * covariance that exposes coupling. Rejected input must leave velocity and covariance as they
 * were.
 */
#include "corvane_reg/eqf_velocity.h"

#include <cmath>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

#include "corvane_core/log.h"

#include "eqf_fixtures.h"

namespace corvane::reg {
namespace {

using namespace tangent;
using core::KinematicModel;
using core::KinematicModelKind;
using fixtures::default_origin;
using fixtures::random_covariance;
using fixtures::sample_state;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

KinematicModel model_of(KinematicModelKind kind) {
  KinematicModel m;
  m.kind = kind;
  // Ackermann takes its reference point from the model; for Differential and Holonomic2D it
  // follows from the extrinsic and base_link. The offset is non-zero on all three axes, so the
  // rotation term shows up in the expected velocity.
  if (kind == KinematicModelKind::Ackermann) m.imu_to_rear_axle = Eigen::Vector3d(-0.8, 0.1, -0.3);
  return m;
}

core::Pose sample_base_link() {
  core::Pose p;
  p.rotation = fixtures::unit(0.02, -0.05, 0.3, 0.95);
  p.translation = Vec3(0.4, -0.1, 0.25);
  return p;
}

EqfFilter sample_filter(bool estimate_extrinsic) {
  EqfFilter f = eqf_state_new(sample_base_link(), 9.81);
  f.state = sample_state();
  f.origin = default_origin();
  f.estimate_extrinsic = estimate_extrinsic;
  f.initialised = true;
  f.time = 100.0;
  f.covariance = random_covariance(21);
  return f;
}

// A filter at rest with uncorrelated unit covariance and identity extrinsic and base_link.
EqfFilter plain_filter(double yaw) {
  EqfFilter f = eqf_state_new(core::Pose{}, 9.81);
  // With zero velocity, a rotation error has nothing to turn, so a velocity row has a single 1 and
  // H·P·H is exactly 1 at any yaw.
  f.state.orientation = quat_exp(Vec3(0.0, 0.0, yaw));
  f.initialised = true;
  f.time = 100.0;
  return f;
}

sync::OdometryMsg message_at(double t, const Vec3& linear) {
  sync::OdometryMsg msg;
  msg.stamp.sec = static_cast<std::int32_t>(std::floor(t));
  msg.stamp.nanosec = static_cast<std::uint32_t>(std::llround((t - std::floor(t)) * 1e9));
  msg.linear_velocity = {linear.x(), linear.y(), linear.z()};
  return msg;
}

// Central differences of a scalar measurement under the retraction.
Tangent numeric_row(const EqfFilter& f, const std::function<double(const NavState&)>& measure) {
  constexpr double h = 1e-6;
  Tangent row;
  for (int c = 0; c < 24; ++c) {
    Tangent e = Tangent::Zero();
    e[c] = h;
    // Stepping with the filter's own flag and origin puts the derivative in the coordinates its
    // covariance uses. With the flag off, the extrinsic columns come out as zero.
    row[c] = (measure(state_retract(f.state, e, f.estimate_extrinsic, f.origin)) -
              measure(state_retract(f.state, -e, f.estimate_extrinsic, f.origin))) /
             (2.0 * h);
  }
  return row;
}

TEST(EqfVelocityRow, MatchesCentralDifferencesOfTheRetraction) {
  for (const bool flag : {false, true}) {
    const EqfFilter f = sample_filter(flag);
    for (int axis = 0; axis < 3; ++axis) {
      // The velocity component also depends on the rotation error, because the retraction turns
      // the velocity along with the orientation. The row needs neither flag nor origin, since the
      // retracted velocity depends on neither.
      const Tangent numeric = numeric_row(f, [&](const NavState& s) { return s.velocity[axis]; });
      EXPECT_LT((eqf_velocity_row(f.state, axis) - numeric).cwiseAbs().maxCoeff(), 1e-9)
          << "axis " << axis << " flag " << flag;
    }
  }
}

TEST(EqfKinematicRows, MatchCentralDifferencesOfTheReferencePointVelocity) {
  const Vec3 gyro(0.3, -0.2, 0.6);
  for (const KinematicModelKind kind :
       {KinematicModelKind::Differential, KinematicModelKind::Holonomic2D, KinematicModelKind::Ackermann}) {
    const EqfFilter f = sample_filter(false);
    const KinematicModel model = model_of(kind);
    // The reference point's velocity in base_link axes, as a function of the state.
    const auto base_velocity = [&](const NavState& s) {
      // m takes base_link axes to body axes by combining the extrinsic rotation with the inverse
      // of the base_link rotation.
      const Mat3 m = quat_to_matrix(s.extrinsic_rotation) * quat_to_matrix(f.base_link.rotation).transpose();
      // r is the lever arm from the body origin to the reference point: the configured rear axle
      // for Ackermann, otherwise the base_link origin, found by composing the extrinsic with the
      // inverse base_link pose.
      const Vec3 r = kind == KinematicModelKind::Ackermann
                         ? Vec3(model.imu_to_rear_axle)
                         : Vec3(s.extrinsic_translation - m * f.base_link.translation);
      return Vec3(m.transpose() * (quat_to_matrix(s.orientation).transpose() * s.velocity + gyro.cross(r)));
    };
    const KinematicRows rows = eqf_kinematic_rows(f, model, gyro);
    const Tangent lateral = numeric_row(f, [&](const NavState& s) { return base_velocity(s).y(); });
    const Tangent vertical = numeric_row(f, [&](const NavState& s) { return base_velocity(s).z(); });
    const int k = static_cast<int>(kind);
    EXPECT_LT((rows.lateral - lateral).cwiseAbs().maxCoeff(), 1e-9) << "model " << k;
    EXPECT_LT((rows.vertical - vertical).cwiseAbs().maxCoeff(), 1e-9) << "model " << k;
    // The constraint measures a velocity of zero, so the innovation is zero minus the predicted
    // component.
    EXPECT_NEAR(rows.lateral_innovation, -base_velocity(f.state).y(), 1e-15) << "model " << k;
    EXPECT_NEAR(rows.vertical_innovation, -base_velocity(f.state).z(), 1e-15) << "model " << k;
  }
}

TEST(EqfUpdateWheelOdometry, FusesTheWorldAxesOfItsModel) {
  struct Case {
    KinematicModelKind kind;
    bool fused[3];
  };
  // The flags refer to world axes. At a yaw of pi/2 the velocity (1.0, 0.5, 0.2) becomes (-0.5,
  // 1.0, 0.2), and Differential still corrects world x alone, to -0.5 / 1.001.
  const Case cases[] = {
      {KinematicModelKind::Full3D, {true, true, true}},
      {KinematicModelKind::Differential, {true, false, false}},
      {KinematicModelKind::Holonomic2D, {true, true, false}},
      {KinematicModelKind::Ackermann, {true, false, false}},
  };
  const Vec3 linear(1.0, 0.5, 0.2);  // base_link frame
  for (const Case& c : cases) {
    for (const double yaw : {0.0, std::numbers::pi / 2.0}) {
      EqfFilter f = plain_filter(yaw);
      const Vec3 v_world = quat_to_matrix(f.state.orientation) * linear;
      eqf_update_wheel_odometry(f, message_at(100.0, linear), model_of(c.kind), std::nullopt);
      for (int axis = 0; axis < 3; ++axis) {
        if (c.fused[axis]) {
          // P = I, σ² = 0.001: the estimate moves almost all the way to the measurement.
          EXPECT_NEAR(f.state.velocity[axis], v_world[axis] / 1.001, 1e-12)
              << "model " << static_cast<int>(c.kind) << " yaw " << yaw << " axis " << axis;
        } else {
          EXPECT_EQ(f.state.velocity[axis], 0.0)
              << "model " << static_cast<int>(c.kind) << " yaw " << yaw << " axis " << axis;
        }
      }
    }
  }
}

TEST(EqfUpdateWheelOdometry, VarianceRule) {
  struct Case {
    const char* name;
    double ahead;  // message time minus filter time, s
    double cov_x, cov_y, cov_z;
    std::optional<double> configured;
    double variance;
  };
  // The variance is the largest of the three linear entries, skipping NaN, but at least 0.001; a
  // configured value replaces it even when the message claims more. A message ahead of the filter
  // gets a larger variance: 0.001 becomes 0.002 at 0.2 s.
  const Case cases[] = {
      {"zeros give the floor", 0.0, 0.0, 0.0, 0.0, std::nullopt, 0.001},
      {"largest linear entry", 0.0, 0.02, 0.5, 0.2, std::nullopt, 0.5},
      {"not-a-number entries passed over", 0.0, kNaN, 0.04, kNaN, std::nullopt, 0.04},
      {"all not-a-number", 0.0, kNaN, kNaN, kNaN, std::nullopt, 0.001},
      {"configured wins", 0.0, 9.0, 9.0, 9.0, 0.04, 0.04},
      {"0.2 s ahead doubles it", 0.2, 0.0, 0.0, 0.0, std::nullopt, 0.002},
  };
  for (const Case& c : cases) {
    EqfFilter f = plain_filter(0.0);
    sync::OdometryMsg msg = message_at(100.0 + c.ahead, Vec3(2.0, 0.0, 0.0));
    // Entries 0, 7 and 14 are the first three diagonal elements of a 6 by 6 matrix stored as one
    // array.
    msg.covariance[0] = c.cov_x;
    msg.covariance[7] = c.cov_y;
    msg.covariance[14] = c.cov_z;
    eqf_update_wheel_odometry(f, msg, model_of(KinematicModelKind::Differential), c.configured);
    EXPECT_DOUBLE_EQ(f.time, msg.stamp.seconds()) << c.name;
    // P = I: v = m / (1 + σ²).
    EXPECT_NEAR(2.0 / f.state.velocity.x() - 1.0, c.variance, 1e-12) << c.name;
  }
}

TEST(EqfUpdateWheelOdometry, DropsMessagesBeforeInitialisationSilently) {
  log::CapturingSink sink;
  EqfFilter f = plain_filter(0.0);
  // The message is newer than the filter, so the missing initialisation is the sole reason for
  // dropping it, and time must not advance either.
  f.initialised = false;
  eqf_update_wheel_odometry(f, message_at(100.5, Vec3(1.0, 0.0, 0.0)), model_of(KinematicModelKind::Full3D),
                            std::nullopt);
  EXPECT_EQ(f.time, 100.0);
  EXPECT_EQ(f.state.velocity, Vec3::Zero());
  EXPECT_TRUE(sink.records().empty());
}

TEST(EqfUpdateWheelOdometry, DropsMessagesOlderThanTheFilterWithADebouncedWarning) {
  // A zero period lets the first warning through even if the same one was logged shortly before.
  // The loop then raises it to 60 s, so the second drop must stay silent, and the count of 1
  // covers both halves of the rule.
  const fixtures::ScopedWarningDebounce debounce(0.0);
  log::CapturingSink sink;
  EqfFilter f = plain_filter(0.0);
  const Mat24 p = f.covariance;
  for (int i = 0; i < 2; ++i) {
    eqf_update_wheel_odometry(f, message_at(99.5, Vec3(1.0, 0.0, 0.0)), model_of(KinematicModelKind::Full3D),
                              std::nullopt);
    core::set_warning_debounce(60.0);
  }
  EXPECT_EQ(f.time, 100.0);
  EXPECT_EQ(f.state.velocity, Vec3::Zero());
  EXPECT_EQ(f.covariance, p);
  EXPECT_EQ(sink.count("Odometry message time 99.5 is older than filter time 100. Skipping.", log::Level::Warn), 1u);
}

TEST(EqfUpdateWheelOdometry, NonFiniteVelocityNeverEntersTheState) {
  const fixtures::ScopedWarningDebounce debounce(0.0);
  log::CapturingSink sink;
  EqfFilter f = sample_filter(true);
  const EqfFilter before = f;
  // The stamp is newer than the filter time, so the velocity has to be checked before time moves.
  // NaN and infinity are tried on different axes, and the second attempt falls inside the debounce
  // period.
  for (const Vec3& linear : {Vec3(kNaN, 0.0, 0.0), Vec3(0.0, 0.0, std::numeric_limits<double>::infinity())}) {
    eqf_update_wheel_odometry(f, message_at(100.5, linear), model_of(KinematicModelKind::Full3D), std::nullopt);
    core::set_warning_debounce(60.0);
  }
  EXPECT_EQ(f.time, before.time);
  EXPECT_EQ(f.state.velocity, before.state.velocity);
  EXPECT_EQ(f.covariance, before.covariance);
  EXPECT_EQ(sink.count("Non-finite wheel-odometry velocity", log::Level::Warn), 1u);  // debounced
}

TEST(EqfVelocityCorrection, NonFiniteMeasurementIsSkipped) {
  log::CapturingSink sink;
  EqfFilter f = sample_filter(true);
  const EqfFilter before = f;
  eqf_velocity_correction(f, 2, kNaN, 0.01);
  EXPECT_EQ(f.state.velocity, before.state.velocity);
  EXPECT_EQ(f.covariance, before.covariance);
  EXPECT_EQ(sink.count("Non-finite residual in velocity[2] correction", log::Level::Warn), 1u);
}

TEST(EqfScalarUpdate, NeverMovesOrientationOrPosition) {
  EqfFilter f = sample_filter(true);  // P couples every component to velocity
  const NavState before = f.state;
  eqf_velocity_correction(f, 1, before.velocity.y() + 0.7, 0.01);
  EXPECT_EQ(f.state.orientation, before.orientation);
  // The gain entries for position and rotation are cleared, so cross-covariance cannot pull the
  // pose along. Position still gets a tolerance because the retraction rebuilds it about the
  // origin even for a zero step.
  EXPECT_TRUE(f.state.position.isApprox(before.position, 1e-15));
  EXPECT_GT(std::abs(f.state.velocity.y() - before.velocity.y()), 0.1);
}

TEST(EqfScalarUpdate, ClampedGainIsScaledToNormPointEight) {
  for (const bool clamp : {false, true}) {
    EqfFilter f = sample_filter(true);
    const NavState before = f.state;
    Tangent h = Tangent::Zero();
    h[kVelocity] = 1.0;
    // Unclamped gain norm here is well above 0.8.
    Tangent k = f.covariance * h / (0.001 + h.dot(f.covariance * h));
    // The pose part of the gain is cleared before the norm is taken, and the expected gain must
    // follow the same order. The assertion on the next line makes sure the clamp has something to
    // do.
    k.head<6>().setZero();
    ASSERT_GT(k.norm(), 1.0);
    const double z = 1e-4;  // small, so the step is linear in the gain
    eqf_scalar_update(f, h, clamp, z, 0.001);
    const Tangent step = eqf_state_difference(f.state, before, true, f.origin);
    // Clamping rescales the whole vector to length 0.8 and keeps its direction. The explicit
    // Tangent gives both branches of the conditional one type.
    const Tangent expected = (clamp ? Tangent(k * (0.8 / k.norm())) : k) * z;
    EXPECT_LT((step - expected).cwiseAbs().maxCoeff(), 1e-12) << "clamp " << clamp;
  }
}

TEST(EqfScalarUpdate, InvalidInnovationVarianceChangesNothing) {
  // With H·P·H = 1 these give S = 0, -2, NaN and infinity. The gain divides by S, so S must be
  // positive and finite before anything is written.
  for (const double variance : {-1.0, -3.0, kNaN, std::numeric_limits<double>::infinity()}) {
    log::CapturingSink sink;
    EqfFilter f = plain_filter(0.3);  // H·P·H = 1, so σ² = -1 gives S = 0
    const EqfFilter before = f;
    eqf_velocity_correction(f, 0, 2.0, variance);
    EXPECT_EQ(f.state.velocity, before.state.velocity) << variance;
    EXPECT_EQ(f.covariance, before.covariance) << variance;
    EXPECT_EQ(sink.count("Invalid innovation variance in kinematic constraint", log::Level::Warn), 1u) << variance;
  }
}

TEST(EqfScalarUpdate, NonFiniteInnovationNeverEntersTheState) {
  EqfFilter f = sample_filter(true);
  const EqfFilter before = f;
  Tangent h = Tangent::Zero();
  h[kVelocity + 2] = 1.0;
  // Passing NaN straight to the scalar update bypasses the residual check in
  // eqf_velocity_correction, so the scalar update needs a guard of its own.
  eqf_scalar_update(f, h, true, kNaN, 0.01);
  EXPECT_EQ(f.state.velocity, before.state.velocity);
  EXPECT_EQ(f.covariance, before.covariance);
}

TEST(EqfScalarUpdate, InertExtrinsicCovarianceIsUntouched) {
  // As after the start-up initialisation: the extrinsic is uncorrelated with the rest.
  EqfFilter f = sample_filter(false);
  const Eigen::Matrix<double, 6, 6> block = f.covariance.block<6, 6>(kExtrinsicRotation, kExtrinsicRotation);
  // Clearing the rows and columns also wipes the extrinsic's own block, so it is saved first and
  // put back last.
  f.covariance.middleRows<6>(kExtrinsicRotation).setZero();
  f.covariance.middleCols<6>(kExtrinsicRotation).setZero();
  f.covariance.block<6, 6>(kExtrinsicRotation, kExtrinsicRotation) = block;
  eqf_velocity_correction(f, 0, f.state.velocity.x() + 0.3, 0.01);
  eqf_apply_kinematic_constraint(f, model_of(KinematicModelKind::Differential), Vec3(0.1, 0.2, -0.3), 0.01);
  EXPECT_TRUE((f.covariance.block<6, 6>(kExtrinsicRotation, kExtrinsicRotation) == block));
  // With zero cross-covariance and zero extrinsic entries in the rows, the gain for the extrinsic
  // is zero, so its links to the first six and the last twelve components stay exactly zero.
  EXPECT_TRUE(f.covariance.middleRows<6>(kExtrinsicRotation).leftCols<6>().isZero(0.0));
  EXPECT_TRUE(f.covariance.middleRows<6>(kExtrinsicRotation).rightCols<12>().isZero(0.0));
}

TEST(EqfApplyKinematicConstraint, PseudoMeasurementsPerModel) {
  struct Case {
    KinematicModelKind kind;
    double lateral_after, vertical_after;  // body-frame velocity after one constraint
  };
  // P = I, σ tiny: the clamped gain 0.8 removes 80 % of each constrained component.
  const Case cases[] = {
      {KinematicModelKind::Full3D, 0.5, 0.3},
      {KinematicModelKind::Differential, 0.1, 0.06},
      {KinematicModelKind::Holonomic2D, 0.5, 0.06},
      {KinematicModelKind::Ackermann, 0.1, 0.06},
  };
  for (const Case& c : cases) {
    // Body-frame velocity does not change when orientation and velocity are turned together, so a
    // constraint row keeps just its velocity part and S is 1 + 1e-6. The gain of almost 1 is
    // clamped to 0.8, which takes 0.5 to 0.1 and 0.3 to 0.06.
    EqfFilter f = plain_filter(0.7);
    const Mat3 r = quat_to_matrix(f.state.orientation);
    f.state.velocity = r * Vec3(1.0, 0.5, 0.3);
    const EqfFilter before = f;
    // Zero gyro removes the lever-arm term, so Ackermann gives the same numbers as Differential.
    eqf_apply_kinematic_constraint(f, model_of(c.kind), Vec3::Zero(), 1e-3);
    const Vec3 body = r.transpose() * f.state.velocity;
    // (the second update sees P after the numeric transport of the first: 1e-9)
    EXPECT_NEAR(body.x(), 1.0, 1e-9) << static_cast<int>(c.kind);
    EXPECT_NEAR(body.y(), c.lateral_after, 1e-9) << static_cast<int>(c.kind);
    EXPECT_NEAR(body.z(), c.vertical_after, 1e-9) << static_cast<int>(c.kind);
    if (c.kind == KinematicModelKind::Full3D) {
      EXPECT_EQ(f.covariance, before.covariance);
    }
  }
}

TEST(EqfApplyKinematicConstraint, BothRowsComeFromTheStateBeforeTheFirstUpdate) {
  const Vec3 gyro(0.1, -0.3, 0.4);
  const KinematicModel model = model_of(KinematicModelKind::Differential);
  EqfFilter f = sample_filter(false);  // correlated P: the lateral update moves the vertical component
  EqfFilter by_hand = f;
  EqfFilter recomputed = f;

  eqf_apply_kinematic_constraint(f, model, gyro, 0.05);

  const KinematicRows rows = eqf_kinematic_rows(by_hand, model, gyro);
  // eqf_apply_kinematic_constraint takes a standard deviation, while eqf_scalar_update takes a
  // variance, hence the square.
  eqf_scalar_update(by_hand, rows.lateral, true, rows.lateral_innovation, 0.05 * 0.05);
  eqf_scalar_update(by_hand, rows.vertical, true, rows.vertical_innovation, 0.05 * 0.05);
  EXPECT_EQ(f.state.velocity, by_hand.state.velocity);
  EXPECT_EQ(f.covariance, by_hand.covariance);

  const KinematicRows first = eqf_kinematic_rows(recomputed, model, gyro);
  eqf_scalar_update(recomputed, first.lateral, true, first.lateral_innovation, 0.05 * 0.05);
  // Rebuilding the rows after the lateral update gives a different vertical innovation, because
  // the correlated covariance has already moved that component.
  const KinematicRows second = eqf_kinematic_rows(recomputed, model, gyro);
  eqf_scalar_update(recomputed, second.vertical, true, second.vertical_innovation, 0.05 * 0.05);
  EXPECT_GT((recomputed.state.velocity - f.state.velocity).norm(), 1e-6);  // the order is observable
}

TEST(EqfApplyKinematicConstraint, NonFiniteGyroIsSkipped) {
  EqfFilter f = sample_filter(false);
  const EqfFilter before = f;
  // One NaN rate spreads through the cross product into both innovations, so the whole constraint
  // is skipped, not a single row.
  eqf_apply_kinematic_constraint(f, model_of(KinematicModelKind::Differential), Vec3(0.0, kNaN, 0.0), 0.001);
  EXPECT_EQ(f.state.velocity, before.state.velocity);
  EXPECT_EQ(f.covariance, before.covariance);
}

}  // namespace
}  // namespace corvane::reg
