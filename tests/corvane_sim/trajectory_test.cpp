/*
 * Checks the simulated motion for consistency between position, velocity, acceleration and their
 * angular counterparts, using finite differences of the trajectory itself as the reference. Two
 * tests run over the table of scene and profile pairs; they also confirm the exact standstill at
 * the start and the peak speeds reached later. The last test covers poses that don't move, where a
 * heading derived from the direction of travel is undefined.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "sim/simulation.h"

namespace corvane::sim {
namespace {

struct Case {
  SceneKind scene;
  Profile profile;
};

// Lists all pairs of the three scenes and two profiles used in this file.
const Case kCases[] = {{SceneKind::Hall, Profile::Handheld},     {SceneKind::Hall, Profile::Vehicle},
                       {SceneKind::Street, Profile::Handheld},   {SceneKind::Street, Profile::Vehicle},
                       {SceneKind::Corridor, Profile::Handheld}, {SceneKind::Corridor, Profile::Vehicle}};

std::string case_name(const Case& c) {
  return std::string(scene_name(c.scene)) + "/" + std::string(profile_name(c.profile));
}

// Body rate from two orientations h apart: log(R(t-h)^T R(t+h)) / 2h.
Eigen::Vector3d body_rate(const Trajectory& tr, double t, double h) {
  // The earlier orientation is inverted on the left, which leaves the rotation expressed in the
  // body frame, as angular_velocity is. Swapping the factors would give world axes.
  const Eigen::Quaterniond dq = tr.state(t - h).orientation.conjugate() * tr.state(t + h).orientation;
  const Eigen::AngleAxisd aa(dq);
  // Without rotation the angle is zero, so the product is zero whatever the axis.
  return aa.axis() * aa.angle() / (2 * h);
}

TEST(Trajectory, DerivativesMatchFiniteDifferences) {
  // Small enough that the error of the central difference, which shrinks with h squared, stays
  // under the 1e-6 limits, yet large enough that rounding divided by 2h does not dominate.
  const double h = 1e-4;
  for (const Case& c : kCases) {
    SCOPED_TRACE(case_name(c));
    const Trajectory tr = make_trajectory(c.scene, c.profile, TimeWarp{});
    // Before, inside and after the ramp.
    for (const double t : {1.0, 2.3, 3.1, 3.97, 5.5, 8.25, 17.0}) {
      SCOPED_TRACE(t);
      const TrajectoryState s = tr.state(t);
      const TrajectoryState a = tr.state(t - h), b = tr.state(t + h);
      // Each quantity is compared with the difference of the one a level below it, so a failure
      // points to the derivative that is wrong.
      EXPECT_LT((s.velocity - (b.position - a.position) / (2 * h)).norm(), 1e-6);
      EXPECT_LT((s.acceleration - (b.velocity - a.velocity) / (2 * h)).norm(), 1e-6);
      EXPECT_LT((s.angular_velocity - body_rate(tr, t, h)).norm(), 1e-6);
      // Differencing body-frame components is valid although the body turns, because the extra
      // term is the cross product of the rate with itself, which is zero.
      EXPECT_LT((s.angular_acceleration - (b.angular_velocity - a.angular_velocity) / (2 * h)).norm(), 1e-6);
    }
  }
}

TEST(Trajectory, StartsAtRestThenReachesTheProfileSpeeds) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(case_name(c));
    const Trajectory tr = make_trajectory(c.scene, c.profile, TimeWarp{.stationary = 1.5, .ramp = 2.0});
    const TrajectoryState start = tr.state(0.0);
    // The last time is the very end of the standstill, which must still count as rest.
    for (const double t : {0.5, 1.0, 1.5}) {
      const TrajectoryState s = tr.state(t);
      EXPECT_EQ(s.position, start.position);
      // A tolerance of zero demands identical orientations, not merely close ones.
      EXPECT_TRUE(s.orientation.isApprox(start.orientation, 0.0));
      // Norms can't be negative, so the sum is zero only if each of them is.
      EXPECT_EQ(s.velocity.norm() + s.acceleration.norm() + s.angular_velocity.norm(), 0.0);
    }
    double max_speed = 0.0, max_rate = 0.0;
    // The ramp ends at 1.5 + 2.0 = 3.5 s, so these samples are all at full speed.
    for (double t = 4.0; t < 30.0; t += 0.01) {
      const TrajectoryState s = tr.state(t);
      max_speed = std::max(max_speed, s.velocity.norm());
      max_rate = std::max(max_rate, s.angular_velocity.norm());
    }
    if (c.profile == Profile::Handheld) {
      // Accepts peaks from 1 to 2 m/s and, below, from 65 to 115 degrees per second. For the
      // vehicle the turning rate has just an upper limit.
      EXPECT_NEAR(max_speed, 1.5, 0.5);
      EXPECT_NEAR(max_rate * 180 / M_PI, 90.0, 25.0);
    } else {
      EXPECT_NEAR(max_speed, 10.0, 2.5);
      EXPECT_LT(max_rate * 180 / M_PI, 60.0);
    }
  }
}

TEST(Trajectory, FixedPoseStaysPutWithFiniteRates) {
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  // A large turn about a skew axis, so that an error in any of the three axes would show.
  pose.linear() = Eigen::AngleAxisd(2.5, Eigen::Vector3d(1, -2, 0.5).normalized()).toRotationMatrix();
  pose.translation() = Eigen::Vector3d(3, -4, 1.5);
  const Trajectory tr = fixed_pose(pose);
  for (const double t : {0.0, 1.0, 100.0}) {
    const TrajectoryState s = tr.state(t);
    EXPECT_TRUE(s.pose().isApprox(pose, 1e-12));
    EXPECT_EQ(s.velocity.norm() + s.acceleration.norm(), 0.0);
    EXPECT_EQ(s.angular_velocity.norm() + s.angular_acceleration.norm(), 0.0);
  }
  // A path that never moves horizontally keeps a finite heading.
  PathSignals still;
  still.z.offset = 1.0;
  // With no standstill, 0.5 s lies halfway through the ramp, so the warp is changing while the
  // horizontal velocity is zero.
  const TrajectoryState s = Trajectory(still, TimeWarp{.stationary = 0.0, .ramp = 1.0}).state(0.5);
  EXPECT_TRUE(s.angular_velocity.allFinite() && s.angular_acceleration.allFinite());
}

}  // namespace
}  // namespace corvane::sim
