/*
 * Passes a scan and its IMU window to an optional callback, and separately dead-reckons a pose
 * from IMU samples alone. The hand-off moves the clouds into the returned span before the callback
 * sees them, so the callback works on the storage the caller gets back. The two functions share no
 * state.
 */
#include "corvane_sync/deskew_span.h"

#include <utility>

namespace corvane::sync {
namespace {

core::Vec3 vec(const std::array<double, 3>& a) { return {a[0], a[1], a[2]}; }

}  // namespace

DeskewSpan deskew_begin(core::StageTimers& deskew_timers, std::vector<core::Point> points,
                        std::optional<std::vector<core::Point>> full_cloud, const std::vector<ImuMsg>& imu,
                        const std::vector<OdometryMsg>& odometry, const SpanTimes& times,
                        const ImuBatchCallback* callback) {
  const core::ScopedStageTimer timer(deskew_timers, "deskew");
  DeskewSpan span{std::move(points), std::move(full_cloud), {}, {}};
  if (callback && *callback) {
    span.pose = (*callback)(imu, odometry, span.points, times, span.full_cloud ? &*span.full_cloud : nullptr);
  }
  if (!imu.empty()) span.angular_velocity = imu.back().angular_velocity;
  return span;
}

core::Pose preintegrate_imu(const std::vector<ImuMsg>& imu, double start, double gravity) {
  core::Quaternion orientation;
  core::Vec3 velocity = core::Vec3::Zero();
  core::Vec3 position = core::Vec3::Zero();
  const core::Vec3 gravity_vector(0.0, 0.0, gravity);
  double previous_time = start;
  std::optional<core::Vec3> previous_rate;
  for (const ImuMsg& sample : imu) {
    const double t = sample.stamp.seconds();
    // Skipped samples leave the previous time and rate untouched, so the first one used steps from
    // the start time with its own rate. Later samples must be in time order, or dt turns negative.
    if (t < start) continue;
    const double dt = t - previous_time;
    const core::Vec3 rate = vec(sample.angular_velocity);
    const core::Vec3 mean_rate = previous_rate ? core::Vec3(0.5 * (*previous_rate + rate)) : rate;
    // The specific force is taken at the middle of the step.
    const core::Quaternion middle = core::quat_mul(orientation, core::quat_exp(0.5 * dt * mean_rate));
    const core::Vec3 acceleration = core::rotate(middle, vec(sample.linear_acceleration)) - gravity_vector;
    const core::Vec3 dv = acceleration * dt;
    // Uses the velocity from before this step, so it must precede the velocity update. From rest,
    // 2 m/s² over 0.1 s gives dv = 0.2 and a 0.01 m advance.
    position += (velocity + 0.5 * dv) * dt;
    velocity += dv;
    // Normalising at each step keeps rounding errors from accumulating in the quaternion's length.
    orientation = core::quat_mul(orientation, core::quat_exp(dt * mean_rate)).normalized();
    previous_time = t;
    previous_rate = rate;
  }
  return core::Pose{orientation, position};
}

}  // namespace corvane::sync
