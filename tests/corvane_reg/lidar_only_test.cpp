/*
 * Checks the IMU data synthesised when only LiDAR poses are available, from single samples up to a
 * filter driven by them. A twist is estimated from two successive scan poses and held constant
 * over the coming span, and samples are generated whose angular velocity and specific force match
 * it. The twist state carries the previous pose from call to call, so the first scan can only
 * assume rest. The later tests feed the synthetic spans through the regular scan processing and
 * compare the filter with a known motion or with standing still.
 */
#include "corvane_reg/lidar_only.h"

#include <cmath>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

#include "corvane_reg/imu_model.h"
#include "corvane_reg/imu_scan.h"

#include "imu_fixtures.h"

namespace corvane::reg {
namespace {

const SyntheticImuSettings kSettings{};
const Vec3 kDown(0.0, 0.0, -9.81);

Vec3 acc_of(const sync::ImuMsg& m) { return imu_acceleration(m); }

TEST(LidarOnly, StationarySamplesAndStamps) {
  // The last two arguments form a half-open index range at 200 Hz, so indices 0 and 1 give stamps
  // of 0 and 5 ms.
  const auto samples = stationary_imu_samples("imu_synthetic", 9.8, 200.0, 0, 2);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].stamp, (core::Stamp{0, 0}));
  EXPECT_EQ(samples[1].stamp, (core::Stamp{0, 5'000'000}));
  EXPECT_EQ(acc_of(samples[1]), Vec3(0.0, 0.0, 9.8));
  EXPECT_EQ(imu_angular_velocity(samples[1]), Vec3::Zero());
  EXPECT_EQ(samples[1].frame_id, "imu_synthetic");
  // Synthetic samples carry the identity orientation, scalar first.
  EXPECT_EQ(core::Quaternion::from_wxyz(samples[1].orientation).xyzw(), core::Quaternion::identity().xyzw());

  struct Case {
    double seconds;
    core::Stamp stamp;
  };
  // Nanoseconds stay non-negative, so -0.25 s becomes -1 s plus 0.75 s. NaN maps to zero, and
  // values beyond 32-bit seconds saturate at the nearest limit. The lowest value is spelled as a
  // subtraction because 2147483648 does not fit an int before the minus sign is applied.
  const Case cases[] = {
      {12.25, {12, 250'000'000}},
      {-0.25, {-1, 750'000'000}},
      {std::numeric_limits<double>::quiet_NaN(), {0, 0}},
      {1e12, {2147483647, 999'999'999}},
      {-1e12, {-2147483647 - 1, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(core::Stamp::from_seconds(c.seconds), c.stamp) << c.seconds;
}

TEST(LidarOnly, FirstScanHasNoRotationNoVelocityAndRestingSpecificForce) {
  // The count is the span times 200 Hz, rounded up: 0.0123 s gives 2.46 and so 3 samples. A span
  // of exactly 1 s is accepted, while a longer, zero, negative or NaN one falls back to 0.1 s and
  // 20 samples.
  struct Case {
    double t_end;  // t_now is 5.0
    std::size_t samples;
    double span;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {5.1, 20, 0.1}, {5.0123, 3, 0.0123}, {6.0, 200, 1.0}, {6.0001, 20, 0.1},
      {5.0, 20, 0.1}, {4.0, 20, 0.1},      {nan, 20, 0.1},
  };
  const Quaternion q = quat_exp(Vec3(0.3, -0.2, 1.0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t_end);
    TwistState state;
    const TwistEstimate e =
        estimate_twist_from_poses(state, core::Pose{q, Vec3(1.0, 2.0, 3.0)}, 5.0, c.t_end, kSettings, kDown);
    EXPECT_FALSE(e.linear_velocity.has_value());
    ASSERT_EQ(e.samples.size(), c.samples);
    ASSERT_TRUE(state.has_value());
    // The pose is stored even though no twist came out of it, since the next scan needs it as its
    // predecessor.
    EXPECT_EQ(state->time, 5.0);
    for (const sync::ImuMsg& m : e.samples) {
      EXPECT_EQ(imu_angular_velocity(m), Vec3::Zero());
      // At rest the specific force is gravity reversed, turned from the world into the body frame
      // by the transposed orientation.
      EXPECT_NEAR((acc_of(m) - quat_to_matrix(q).transpose() * Vec3(0.0, 0.0, 9.81)).norm(), 0.0, 1e-12);
    }
    if (std::isfinite(c.t_end)) {
      EXPECT_NEAR(e.samples.back().stamp.seconds(), c.t_end, 2e-9);
      // Samples sit at the ends of equal steps, counted back from t_end. For 5.1 the first lies at
      // 5.005; for 6.0001 the fallback span begins at 5.9001 and not at t_now.
      EXPECT_NEAR(e.samples.front().stamp.seconds(), c.t_end - c.span + c.span / static_cast<double>(c.samples), 2e-9);
    }
  }
}

TEST(LidarOnly, TwistBetweenTwoScanPoses) {
  const Vec3 omega(0.2, -0.1, 0.8);
  const Vec3 v(1.5, -0.5, 0.1);
  const Quaternion q0 = quat_exp(Vec3(0.1, 0.2, -0.3));
  // Multiplying the increment on the right makes omega a body-frame rate, which is what a
  // gyroscope measures.
  const Quaternion q1 = quat_mul(q0, quat_exp(omega * 0.1));
  TwistState state;
  (void)estimate_twist_from_poses(state, core::Pose{q0, Vec3(1.0, 0.0, 0.0)}, 2.0, 2.1, kSettings, kDown);
  const TwistEstimate e =
      estimate_twist_from_poses(state, core::Pose{q1, Vec3(1.0, 0.0, 0.0) + v * 0.1}, 2.1, 2.2, kSettings, kDown);
  ASSERT_TRUE(e.linear_velocity.has_value());
  EXPECT_NEAR((*e.linear_velocity - v).norm(), 0.0, 1e-12);
  ASSERT_FALSE(e.samples.empty());
  EXPECT_NEAR((imu_angular_velocity(e.samples[0]) - omega).norm(), 0.0, 1e-12);
  // The last sample's specific force is that of rest at the orientation at the span end.
  const Mat3 r_end = quat_to_matrix(quat_mul(q1, quat_exp(omega * 0.1)));
  EXPECT_NEAR((acc_of(e.samples.back()) - r_end.transpose() * Vec3(0.0, 0.0, 9.81)).norm(), 0.0, 1e-12);

  // Same start again: no estimate, but the state is replaced; no turn gives exactly zero.
  const TwistEstimate again =
      estimate_twist_from_poses(state, core::Pose{q1, Vec3(5.0, 5.0, 5.0)}, 2.1, 2.2, kSettings, kDown);
  // Both calls start at 2.1, so the time difference is zero and no velocity can be formed from it.
  EXPECT_FALSE(again.linear_velocity.has_value());
  EXPECT_EQ(state->pose.translation.x(), 5.0);
  const TwistEstimate still =
      estimate_twist_from_poses(state, core::Pose{q1, Vec3(5.0, 5.0, 5.0)}, 2.2, 2.3, kSettings, kDown);
  EXPECT_EQ(imu_angular_velocity(still.samples[0]), Vec3::Zero());
  EXPECT_EQ(*still.linear_velocity, Vec3::Zero());
}

struct TrackErrors {
  double position = 0.0;
  double rotation = 0.0;
  double velocity = 0.0;
};

TEST(LidarOnly, SynthesisFollowsAConstantTwist) {
  const Vec3 omega(0.1, -0.05, 0.6);  // body frame
  const Vec3 v(1.2, 0.4, 0.0);        // world frame
  const Quaternion q0 = quat_exp(Vec3(0.0, 0.0, 0.4));
  const auto truth_q = [&](double t) { return quat_mul(q0, quat_exp(omega * (t - 1.0))); };
  // The explicit Vec3 makes the lambda return a value and not one of Eigen's lazy product
  // expressions.
  const auto truth_p = [&](double t) { return Vec3(v * (t - 1.0)); };

  ImuModel model = imu_model_new(core::Config{}, core::Pose{}, core::Pose{});
  EqfFilter filter = eqf_state_new(core::Pose{}, 9.81);
  ASSERT_TRUE(imu_init_from_samples(model, stationary_imu_samples("imu_synthetic", 9.81, 200.0, 0, 2), filter));

  // The filter is put on the true pose at every scan start, as a registration would.
  TwistState state;
  TrackErrors worst;
  std::vector<core::Point> points;
  for (int k = 0; k < 8; ++k) {
    const double start = 1.0 + 0.1 * k, end = start + 0.1;
    filter.state.orientation = truth_q(start);
    // Only the pose is put on the truth. The velocity is left alone, so the value compared below
    // has to come out of the synthesis and propagation.
    filter.state.position = truth_p(start);
    const auto imu = lidar_only_imu_span(state, filter, start, end, kSettings);
    ImuScanInput input{imu, {}, points, start, start, 0.1, {}, core::LidarVendor::Ouster};
    imu_process_scan(model, filter, input, core::KinematicModel{}, false, 0.001);
    if (k < 2) continue;  // the twist needs two poses, the sample pairing one scan more
    // The truth is taken at the span end, so this measures the 0.1 s prediction and not the pose
    // just set.
    worst.position = std::max(worst.position, (filter.state.position - truth_p(end)).norm());
    const Quaternion error = quat_mul(quat_conj(filter.state.orientation), truth_q(end));
    worst.rotation = std::max(worst.rotation, quat_log(error).norm());
    worst.velocity = std::max(worst.velocity, (filter.state.velocity - v).norm());
  }
  EXPECT_LT(worst.position, 1e-3);
  EXPECT_LT(worst.rotation, 1e-6);
  EXPECT_LT(worst.velocity, 1e-3);
}

TEST(LidarOnly, SpecificForceFollowsTheFilterGravityUnderATiltedBaseLink) {
  const Quaternion tilt = quat_exp(Vec3(std::numbers::pi / 4.0, 0.0, 0.0));
  const core::Pose base_link{tilt, Vec3(0.0, 0.0, 0.5)};
  ImuModel model = imu_model_new(core::Config{}, core::Pose{}, base_link);
  EqfFilter filter = eqf_state_new(base_link, 9.81);
  ASSERT_TRUE(imu_init_from_samples(model, stationary_imu_samples("imu_synthetic", 9.81, 200.0, 0, 2), filter));
  // The start position is read back after initialisation, so the check does not depend on what the
  // base link's offset makes of it.
  const Vec3 p0 = filter.state.position;

  TwistState state;
  std::vector<core::Point> points;
  for (int k = 0; k < 3; ++k) {  // standing still
    const double start = 1.0 + 0.1 * k;
    const auto imu = lidar_only_imu_span(state, filter, start, start + 0.1, kSettings);
    ImuScanInput input{imu, {}, points, start, start, 0.1, {}, core::LidarVendor::Ouster};
    imu_process_scan(model, filter, input, core::KinematicModel{}, false, 0.001);
  }
  // An angle between the synthetic force and the filter's gravity would integrate into speed: 1°
  // leaves about 0.17 m/s², or 0.05 m/s after these 0.3 s.
  EXPECT_LT(filter.state.velocity.norm(), 1e-9);
  EXPECT_LT((filter.state.position - p0).norm(), 1e-9);
}

}  // namespace
}  // namespace corvane::reg
