#include "corvane_reg/deskew.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "corvane_core/parallel.h"

namespace corvane::reg {

namespace {

// Sensor pose at one point time.
struct TimedPose {
  Mat3 rotation;
  Vec3 position;
};

TimedPose pose_at(const std::vector<DeskewKnot>& knots, double t) {
  // First knot whose time is not less than t; outside the knots the nearest one serves.
  const auto it =
      std::lower_bound(knots.begin(), knots.end(), t, [](const DeskewKnot& k, double time) { return k.time < time; });
  const std::size_t c = static_cast<std::size_t>(it - knots.begin());
  const std::size_t i1 = std::min(c, knots.size() - 1);
  const std::size_t i0 = c == 0 ? 0 : c - 1;
  const DeskewKnot& k0 = knots[i0];
  const DeskewKnot& k1 = knots[i1];
  double dt = t - k0.time;
  if (!(dt > 0.0)) dt = 0.0;  // also for a NaN time

  const Quaternion q_t = quat_mul(k0.orientation, quat_exp(dt * k1.angular_velocity));
  return {quat_to_matrix(q_t), k0.position + dt * k0.velocity + 0.5 * dt * dt * k1.acceleration};
}

// A rotation and a translation as plain numbers, row by row.
struct Rigid {
  double r[3][3];
  double t[3];
};

Rigid rigid(const Mat3& rotation, const Vec3& translation) {
  Rigid m;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) m.r[i][j] = rotation(i, j);
    m.t[i] = translation(i);
  }
  return m;
}

// One row of a rotation times x, summed left to right as Mat3 * Vec3 sums it.
[[gnu::always_inline]] inline double row(const double (&r)[3], const double (&x)[3]) {
  return r[0] * x[0] + r[1] * x[1] + r[2] * x[2];
}

// The fixed parts of the move: LiDAR to IMU (R_x, t_x), the IMU at the scan end (R_eᵀ, p_e), and R_xᵀ.
struct EndFrame {
  Rigid to_imu;
  Rigid end;
  Rigid to_lidar;  // its translation is unused
};

EndFrame end_frame(const DeskewContext& context) {
  return {rigid(context.extrinsic_rotation, context.extrinsic_translation),
          rigid(context.end_rotation_t, context.end_position), rigid(context.extrinsic_rotation_t, Vec3::Zero())};
}

// R_xᵀ (R_eᵀ (R(t) (R_x x + t_x) + p(t) - p_e) - t_x), in double.
[[gnu::always_inline]] inline void move_point(const EndFrame& f, const Rigid& pose, core::Point& point) {
  const double x[3] = {point.x, point.y, point.z};
  const double* const t = f.to_imu.t;
  const double in_imu[3] = {row(f.to_imu.r[0], x) + t[0], row(f.to_imu.r[1], x) + t[1], row(f.to_imu.r[2], x) + t[2]};
  const double from_end[3] = {(row(pose.r[0], in_imu) + pose.t[0]) - f.end.t[0],
                              (row(pose.r[1], in_imu) + pose.t[1]) - f.end.t[1],
                              (row(pose.r[2], in_imu) + pose.t[2]) - f.end.t[2]};
  const double from_lidar[3] = {row(f.end.r[0], from_end) - t[0], row(f.end.r[1], from_end) - t[1],
                                row(f.end.r[2], from_end) - t[2]};
  point.x = static_cast<float>(row(f.to_lidar.r[0], from_lidar));
  point.y = static_cast<float>(row(f.to_lidar.r[1], from_lidar));
  point.z = static_cast<float>(row(f.to_lidar.r[2], from_lidar));
}

std::uint32_t time_bits(const core::Point& point) { return std::bit_cast<std::uint32_t>(point.t); }

}  // namespace

void deskew_point(const DeskewContext& context, core::Point& point) {
  if (context.knots.empty()) return;
  const TimedPose pose = pose_at(context.knots, static_cast<double>(point.t));
  move_point(end_frame(context), rigid(pose.rotation, pose.position), point);
}

void deskew_points(const DeskewContext& context, std::span<core::Point> points, bool multi_core) {
  if (context.knots.empty()) return;
  const EndFrame frame = end_frame(context);
  core::parallel_for(points.size(), multi_core, [&](std::size_t begin, std::size_t end) {
    // Points of one firing share a time: the pose is recomputed only when the time changes.
    std::size_t k = begin;
    while (k != end) {
      const std::uint32_t time = time_bits(points[k]);
      const TimedPose at = pose_at(context.knots, static_cast<double>(points[k].t));
      const Rigid pose = rigid(at.rotation, at.position);
      for (; k != end && time_bits(points[k]) == time; ++k) move_point(frame, pose, points[k]);
    }
  });
}

}  // namespace corvane::reg
