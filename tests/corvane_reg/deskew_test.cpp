#include "corvane_reg/deskew.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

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

const Quaternion kExtrinsicRotation = quat_exp(Vec3(0.1, -0.2, 0.3));
const Vec3 kExtrinsicTranslation(0.05, -0.02, 0.1);
constexpr double kScanEnd = 0.1;

DeskewContext three_knots() {
  DeskewContext context;
  context.knots = {knot_at(0.0), knot_at(0.02), knot_at(0.05)};
  context.end_position = position_at(kScanEnd);
  context.extrinsic_rotation = quat_to_matrix(kExtrinsicRotation);
  context.extrinsic_translation = kExtrinsicTranslation;
  context.extrinsic_rotation_t = context.extrinsic_rotation.transpose();
  context.end_rotation_t = quat_to_matrix(orientation_at(kScanEnd)).transpose();
  return context;
}

TEST(DeskewPoint, MovesEachPointToTheScanEndFrameInsideAndOutsideTheKnots) {
  const Quaternion q_x = kExtrinsicRotation;
  const Vec3 t_x = kExtrinsicTranslation;
  const double end = kScanEnd;
  const DeskewContext context = three_knots();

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

// The batch reuses a pose while the time repeats; it must still match the per-point result
// exactly when times repeat, step back, change by one ulp, are NaN, or are -0 and +0. (The
// pool's equality with one core is checked on the simulated sweep.)
TEST(DeskewPoints, BatchMatchesPerPoint) {
  const DeskewContext context = three_knots();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float times[] = {0.0f, -0.0f, 0.01f, std::nextafter(0.01f, 1.0f), 0.04f, 0.02f, nan, 0.07f, -0.01f};
  std::vector<core::Point> raw;
  for (int i = 0; i < 3000; ++i) {
    const float t = times[(i / 7) % std::size(times)];
    raw.push_back({0.01f * static_cast<float>(i % 101) - 0.5f, 3.0f - 0.002f * static_cast<float>(i), 0.7f, 1.0f, t});
  }
  const auto bits = [](const core::Point& p) {
    return std::array{std::bit_cast<std::uint32_t>(p.x), std::bit_cast<std::uint32_t>(p.y),
                      std::bit_cast<std::uint32_t>(p.z)};
  };
  std::vector<core::Point> want = raw;
  for (core::Point& p : want) deskew_point(context, p);
  std::vector<core::Point> got = raw;
  deskew_points(context, got, false);
  for (std::size_t i = 0; i < raw.size(); ++i) ASSERT_EQ(bits(got[i]), bits(want[i])) << "point " << i;
}

}  // namespace
}  // namespace corvane::reg
