#include "corvane_reg/deskew.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>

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

void move_point(const DeskewContext& context, const TimedPose& pose, core::Point& point) {
  const Vec3 x(point.x, point.y, point.z);
  const Vec3 in_imu = context.extrinsic_rotation * x + context.extrinsic_translation;
  const Vec3 in_world = pose.rotation * in_imu + pose.position;
  const Vec3 in_end_imu = context.end_rotation_t * (in_world - context.end_position);
  const Vec3 out = context.extrinsic_rotation_t * (in_end_imu - context.extrinsic_translation);
  point.x = static_cast<float>(out.x());
  point.y = static_cast<float>(out.y());
  point.z = static_cast<float>(out.z());
}

std::uint32_t time_bits(const core::Point& point) { return std::bit_cast<std::uint32_t>(point.t); }

}  // namespace

void deskew_point(const DeskewContext& context, core::Point& point) {
  if (context.knots.empty()) return;
  move_point(context, pose_at(context.knots, static_cast<double>(point.t)), point);
}

void deskew_points(const DeskewContext& context, std::span<core::Point> points, bool multi_core) {
  if (context.knots.empty()) return;
  core::parallel_for(points.size(), multi_core, [&](std::size_t begin, std::size_t end) {
    // Points of one firing share a time: the pose is recomputed only when the time changes.
    std::optional<std::uint32_t> time;
    TimedPose pose;
    for (core::Point& p : points.subspan(begin, end - begin)) {
      if (time != time_bits(p)) {
        time = time_bits(p);
        pose = pose_at(context.knots, static_cast<double>(p.t));
      }
      move_point(context, pose, p);
    }
  });
}

}  // namespace corvane::reg
