#include "corvane_reg/deskew.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace corvane::reg {
namespace {

// Constant twist: yaw rate w about z (body = world z), world velocity v, no acceleration.
constexpr double kYawRate = 1.0;
const Vec3 kVelocity(1.0, 0.5, 0.0);

Quaternion orientation_at(double t) { return quat_exp(Vec3(0.0, 0.0, kYawRate * t)); }
Vec3 position_at(double t) { return Vec3(0.2, -0.1, 1.0) + kVelocity * t; }

DeskewKnot knot_at(double t) {
  return DeskewKnot{t, Vec3::Zero(), Vec3(0.0, 0.0, kYawRate), kVelocity, orientation_at(t), position_at(t)};
}

TEST(DeskewPoint, MovesEachPointToTheScanEndFrameInsideAndOutsideTheKnots) {
  const Quaternion q_x = quat_exp(Vec3(0.1, -0.2, 0.3));
  const Vec3 t_x(0.05, -0.02, 0.1);
  const double end = 0.1;
  DeskewContext context;
  context.knots = {knot_at(0.0), knot_at(0.02), knot_at(0.05)};
  context.end_position = position_at(end);
  context.extrinsic_rotation = quat_to_matrix(q_x);
  context.extrinsic_translation = t_x;
  context.extrinsic_rotation_t = context.extrinsic_rotation.transpose();
  context.end_rotation_t = quat_to_matrix(orientation_at(end)).transpose();

  // LiDAR frame at time t to LiDAR frame at the end, from the exact motion.
  const auto expected = [&](const Vec3& x, double t) {
    const Vec3 world = quat_to_matrix(orientation_at(t)) * (quat_to_matrix(q_x) * x + t_x) + position_at(t);
    const Vec3 imu_end = quat_to_matrix(orientation_at(end)).transpose() * (world - position_at(end));
    return Vec3(quat_to_matrix(q_x).transpose() * (imu_end - t_x));
  };

  struct Case {
    const char* name;
    float t;
    double pose_time;  // the instant whose pose the point is expected to take
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"before the first knot", -0.01f, 0.0},
      {"at the first knot", 0.0f, 0.0},
      {"between knots", 0.03f, static_cast<double>(0.03f)},
      {"at a knot", 0.02f, static_cast<double>(0.02f)},
      {"after the last knot", 0.08f, static_cast<double>(0.08f)},
      {"at the scan end", 0.1f, static_cast<double>(0.1f)},
      {"time not a number", nan, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Point p{4.0f, -2.0f, 1.5f, 42.0f, c.t};
    deskew_point(context, p);
    const Vec3 want = expected(Vec3(4.0, -2.0, 1.5), c.pose_time);
    EXPECT_NEAR((Vec3(p.x, p.y, p.z) - want).norm(), 0.0, 2e-6);
    EXPECT_EQ(p.i, 42.0f);
    if (!std::isnan(c.t)) {
      EXPECT_EQ(p.t, c.t);
    }
  }
}

}  // namespace
}  // namespace corvane::reg
