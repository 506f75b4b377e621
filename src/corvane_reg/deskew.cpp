#include "corvane_reg/deskew.h"

#include <algorithm>

#include "corvane_core/parallel.h"

namespace corvane::reg {

void deskew_point(const DeskewContext& context, core::Point& point) {
  const std::vector<DeskewKnot>& knots = context.knots;
  if (knots.empty()) return;
  const double t = static_cast<double>(point.t);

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
  const Vec3 p_t = k0.position + dt * k0.velocity + 0.5 * dt * dt * k1.acceleration;

  const Vec3 x(point.x, point.y, point.z);
  const Vec3 in_imu = context.extrinsic_rotation * x + context.extrinsic_translation;
  const Vec3 in_world = quat_to_matrix(q_t) * in_imu + p_t;
  const Vec3 in_end_imu = context.end_rotation_t * (in_world - context.end_position);
  const Vec3 out = context.extrinsic_rotation_t * (in_end_imu - context.extrinsic_translation);
  point.x = static_cast<float>(out.x());
  point.y = static_cast<float>(out.y());
  point.z = static_cast<float>(out.z());
}

void deskew_points(const DeskewContext& context, std::span<core::Point> points, bool multi_core) {
  core::parallel_for(points.size(), multi_core, [&](std::size_t begin, std::size_t end) {
    for (core::Point& p : points.subspan(begin, end - begin)) deskew_point(context, p);
  });
}

}  // namespace corvane::reg
