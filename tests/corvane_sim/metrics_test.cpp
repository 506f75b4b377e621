/*
 * Checks pose interpolation, absolute trajectory error and relative pose error on a simulated hall
 * walk whose right answers follow from how the estimates are built. The ground truth is sampled
 * densely, estimates are read from it by interpolation and then disturbed in a known way: a rigid
 * offset, one displaced pose, or a steady drift. Each metric must report exactly that disturbance,
 * and give no result where times do not overlap.
 */
#include "sim/metrics.h"

#include <gtest/gtest.h>

#include "sim/simulation.h"

namespace corvane::sim {
namespace {

std::vector<StampedPose> ground_truth(double step) {
  const Trajectory tr = make_trajectory(SceneKind::Hall, Profile::Handheld, TimeWarp{.stationary = 0.5, .ramp = 1.0});
  std::vector<StampedPose> out;
  // The slack keeps the sample at 20 s although repeated addition of the step may land slightly
  // above it.
  for (double t = 0.0; t <= 20.0 + 1e-9; t += step) out.push_back({t, tr.pose(t)});
  return out;
}

// The axis is tilted away from vertical, so the offset turns all three coordinates. AngleAxis
// needs it at unit length.
Eigen::Isometry3d rigid(double yaw, const Eigen::Vector3d& t) {
  Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
  T.linear() = Eigen::AngleAxisd(yaw, Eigen::Vector3d(0.2, 0.3, 1.0).normalized()).toRotationMatrix();
  T.translation() = t;
  return T;
}

TEST(Metrics, InterpolatesWithinTheSamplesOnly) {
  const auto gt = ground_truth(0.005);
  const Trajectory tr = make_trajectory(SceneKind::Hall, Profile::Handheld, TimeWarp{.stationary = 0.5, .ramp = 1.0});
  const std::size_t k = 1400;  // t = 7.0
  const auto mid = interpolate_pose(gt, 0.5 * (gt[k].t + gt[k + 1].t));
  ASSERT_TRUE(mid);
  EXPECT_LT((mid->translation() - 0.5 * (gt[k].pose.translation() + gt[k + 1].pose.translation())).norm(), 1e-12);
  // Rotation from sample k to the midpoint, compared with the one to sample k + 1: half the time
  // must give half the angle.
  const Eigen::AngleAxisd half(Eigen::Quaterniond(gt[k].pose.linear()).conjugate() * Eigen::Quaterniond(mid->linear()));
  const Eigen::AngleAxisd full(Eigen::Quaterniond(gt[k].pose.linear()).conjugate() *
                               Eigen::Quaterniond(gt[k + 1].pose.linear()));
  EXPECT_NEAR(half.angle(), 0.5 * full.angle(), 1e-12);
  EXPECT_LT((mid->translation() - tr.pose(7.0025).translation()).norm(), 1e-4);
  EXPECT_TRUE(interpolate_pose(gt, 0.0));
  // The last stamp is a running sum and may differ from 20.0, so it is read back from the data.
  // Both ends are included; beyond them there is no extrapolation.
  EXPECT_TRUE(interpolate_pose(gt, gt.back().t));
  EXPECT_FALSE(interpolate_pose(gt, -0.001));
  EXPECT_FALSE(interpolate_pose(gt, 20.1));
  EXPECT_FALSE(interpolate_pose({}, 1.0));
}

TEST(Metrics, AteRemovesARigidOffsetAndMeasuresWhatRemains) {
  const auto gt = ground_truth(0.005);
  const Eigen::Isometry3d offset = rigid(0.7, {3.0, -2.0, 1.0});
  std::vector<StampedPose> estimate;
  for (double t = 0.05; t < 20.0; t += 0.1) estimate.push_back({t, offset * *interpolate_pose(gt, t)});

  auto aligned = absolute_trajectory_error(estimate, gt);
  ASSERT_TRUE(aligned);
  EXPECT_EQ(aligned->translation.count, estimate.size());
  EXPECT_LT(aligned->translation.rmse, 1e-6);
  EXPECT_LT(aligned->rotation.max, 1e-4);
  // The alignment maps the estimate onto the ground truth, so it must undo the offset.
  EXPECT_TRUE((aligned->alignment * offset).isApprox(Eigen::Isometry3d::Identity(), 1e-6));

  auto raw = absolute_trajectory_error(estimate, gt, false);
  ASSERT_TRUE(raw);
  EXPECT_GT(raw->translation.rmse, 1.0);
  // Without alignment the offset turns each pose by the same angle, 0.7 rad or about 40.1°, so the
  // median equals it.
  EXPECT_NEAR(raw->rotation.median, 0.7 * 180.0 / M_PI, 1e-6);

  // One pose off by 1 m among n: rmse 1/sqrt(n) before alignment.
  std::vector<StampedPose> one_off;
  for (double t = 0.05; t < 20.0; t += 0.1) one_off.push_back({t, *interpolate_pose(gt, t)});
  // Among 200 poses a single 1 m error gives an rmse of 1/√200, about 0.071 m, while the median
  // stays at zero.
  one_off[10].pose.translation() += Eigen::Vector3d(0, 0, 1.0);
  auto r = absolute_trajectory_error(one_off, gt, false);
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->translation.rmse, 1.0 / std::sqrt(static_cast<double>(one_off.size())), 1e-9);
  EXPECT_NEAR(r->translation.max, 1.0, 1e-9);
  EXPECT_LT(r->translation.median, 1e-9);

  // At 30 s the pose lies outside the ground truth, which leaves nothing to compare.
  EXPECT_FALSE(absolute_trajectory_error(std::vector<StampedPose>{{30.0, {}}}, gt));
}

TEST(Metrics, RpeSeesDriftButNotAGlobalOffset) {
  const auto gt = ground_truth(0.005);
  const Eigen::Isometry3d offset = rigid(-1.2, {10.0, 4.0, -3.0});
  std::vector<StampedPose> moved, drifting;
  for (double t = 0.0; t <= 20.0; t += 0.1) {
    const Eigen::Isometry3d truth = *interpolate_pose(gt, t);
    // An offset on the left cancels in relative motion: (O·A)⁻¹·(O·B) = A⁻¹·B.
    moved.push_back({t, offset * truth});
    Eigen::Isometry3d d = truth;
    d.translation() += Eigen::Vector3d(0.02 * t, 0.0, 0.0);  // 2 cm/s of position drift in the world
    drifting.push_back({t, d});
  }
  auto none = relative_pose_error(moved, gt, 1.0);
  ASSERT_TRUE(none);
  EXPECT_LT(none->translation.max, 1e-9);
  EXPECT_LT(none->rotation.max, 1e-5);

  auto drift = relative_pose_error(drifting, gt, 1.0);
  ASSERT_TRUE(drift);
  // At 0.1 s spacing the last ten poses have no partner 1 s later. The remaining pairs each gain
  // 0.02 m.
  EXPECT_EQ(drift->translation.count, drifting.size() - 10);
  EXPECT_NEAR(drift->translation.mean, 0.02, 1e-9);
  EXPECT_NEAR(drift->translation.max, 0.02, 1e-9);
  EXPECT_LT(drift->rotation.max, 1e-5);

  // An interval of zero, or one longer than the 20 s walk, forms no pairs and gives no result.
  EXPECT_FALSE(relative_pose_error(drifting, gt, 0.0));
  EXPECT_FALSE(relative_pose_error(drifting, gt, 25.0));
}

}  // namespace
}  // namespace corvane::sim
