/*
 * Carries the filter from the start of a scan's IMU span to the scan end, then deskews the clouds
 * with the motion recorded on the way. Neighbouring IMU samples are averaged into propagation
 * inputs, the walk stops at wheel-odometry stamps to fuse them, and knots record the state along
 * the way. SpanWalk follows each propagation with the kinematic constraint. The last sample and
 * last world-frame readings stay in the ImuModel, so consecutive spans join up; start-up
 * initialisation must have succeeded first.
 */
#include "corvane_reg/imu_scan.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "corvane_core/execution_mode.h"
#include "corvane_core/log.h"
#include "corvane_core/log_debouncer.h"
#include "corvane_reg/eqf_velocity.h"

namespace corvane::reg {

namespace {

constexpr const char* kTarget = "corvane_reg::imu";

bool finite_sample(const sync::ImuMsg& msg) {
  return imu_acceleration(msg).allFinite() && imu_angular_velocity(msg).allFinite();
}

// The filter walk over one span; owns nothing but references.
struct SpanWalk {
  const ImuModel& model;
  EqfFilter& filter;
  const core::KinematicModel& kinematic_model;
  double constraint_std;

  // Propagation by dt followed by the kinematic constraint with the raw angular velocity.
  void step(const Vec3& acc, const Vec3& gyro, double dt, const Vec3& constraint_gyro) {
    (void)imu_propagate(model, filter, acc, gyro, dt);  // cannot fail: the filter is initialised
    eqf_apply_kinematic_constraint(filter, kinematic_model, constraint_gyro, constraint_std);
  }

  // Propagates up to the message's stamp, then fuses it.
  void fuse_odometry(const sync::OdometryMsg& msg, const Vec3& acc, const Vec3& gyro, const Vec3& constraint_gyro) {
    const double d = msg.stamp.seconds() - filter.time;
    // A zero gap fuses without a step. A negative one only warns here; eqf_update_wheel_odometry
    // makes the same comparison and drops the message.
    if (d > 0.0) {
      step(acc, gyro, d, constraint_gyro);
    } else if (d < 0.0 && core::should_warn("skip_odom_non_positive_dt")) {
      CORVANE_LOG_WARN(kTarget, "Skipping odom fusion with non-positive dt: {:.6f}", d);
    }
    eqf_update_wheel_odometry(filter, msg, kinematic_model, model.wheel_covariance);
  }

  // Copies the filter state as it is now, so it has to be called after the step that reaches
  // `time`.
  DeskewKnot knot(double time, const Vec3& acceleration, const Vec3& angular_velocity) const {
    return DeskewKnot{
        time, acceleration, angular_velocity, filter.state.velocity, filter.state.orientation, filter.state.position};
  }
};

}  // namespace

bool scan_has_point_times(const ImuScanInput& input) {
  return input.point_times && input.vendor != core::LidarVendor::NoTimestamp;
}

double scan_end_time(const ImuScanInput& input) {
  // With point times, a base of 100.0 and a span of 0.1 end at 100.1; without them scan_span is
  // itself read as the absolute end time.
  return scan_has_point_times(input) ? input.time_base + input.scan_span : input.scan_span;
}

std::optional<double> imu_process_scan(ImuModel& model, EqfFilter& filter, const ImuScanInput& input,
                                       const core::KinematicModel& kinematic_model, bool multi_core,
                                       double kinematic_constraint_std) {
  if (!model.initialised || !filter.initialised) {
    if (core::should_warn("imu_model_not_initialised")) {
      CORVANE_LOG_WARN(kTarget, "IMU model not initialised yet; scan neither propagated nor deskewed");
    }
    return std::nullopt;
  }

  SpanWalk walk{model, filter, kinematic_model, kinematic_constraint_std};
  // Brings readings to m/s² whatever the sensor's unit: a start-up mean of 1.0 gives a factor of
  // 9.81. Successful initialisation guarantees a norm of at least kMinStartupAcceleration, so this
  // never divides by zero.
  const double scale = kImuGravity / model.mean_acceleration.norm();
  const double scan_end = scan_end_time(input);
  const double origin = input.time_base;

  std::vector<DeskewKnot> knots;
  knots.reserve(input.imu.size() + 1);
  // Knot times are relative to time_base, so a span starting 0.02 s before it opens at -0.02. The
  // readings are those left by the previous scan.
  knots.push_back(walk.knot(input.span_start - origin, model.last_acceleration, model.last_angular_velocity));
  filter.time = input.span_start;

  // Points into the model until the loop moves it on, which is why previous_sample is written only
  // after the loop.
  const sync::ImuMsg* previous = &model.previous_sample;
  Vec3 acc_mid = Vec3::Zero();
  Vec3 gyro_mid = Vec3::Zero();
  bool pair_processed = false;
  std::size_t next_odometry = 0;

  for (const sync::ImuMsg& sample : input.imu) {
    if (!finite_sample(sample)) {
      if (core::should_warn("imu_non_finite_skip")) {
        CORVANE_LOG_WARN(kTarget, "Non-finite IMU sample, skipping a msg");
      }
      continue;
    }
    const double t = sample.stamp.seconds();
    if (previous->stamp.seconds() == t) {
      if (core::should_warn("imu_same_stamp_skip")) {
        CORVANE_LOG_WARN(kTarget, "Found the same stamps from IMU, skipping a msg");
      }
      // The later of two samples with equal stamps becomes the partner for the next pair.
      previous = &sample;
      continue;
    }
    // Midpoint of the pair, used as constant input over the interval; bias is still included.
    acc_mid = (imu_acceleration(*previous) + imu_acceleration(sample)) * 0.5 * scale;
    gyro_mid = (imu_angular_velocity(*previous) + imu_angular_velocity(sample)) * 0.5;
    pair_processed = true;
    const Vec3 gyro = imu_angular_velocity(sample);

    // Wheel odometry stamped up to this sample is fused before the propagation passes it.
    while (next_odometry < input.odometry.size() && input.odometry[next_odometry].stamp.seconds() <= t) {
      // Relies on messages sorted by stamp, since the loop stops at the first later one. The index
      // carries on after the sample loop, so no message is fused twice.
      walk.fuse_odometry(input.odometry[next_odometry++], acc_mid, gyro_mid, gyro);
    }
    // Fusing odometry has already moved filter.time, so only the remainder is propagated: a
    // message at 0.004 in a step from 0 to 0.010 leaves 0.006. An out-of-order sample gives a
    // negative rest and no step.
    const double rest = t - filter.time;
    if (rest > 0.0) walk.step(acc_mid, gyro_mid, rest, gyro);

    const NavState& s = filter.state;
    model.last_angular_velocity = gyro - s.gyro_bias;
    // Uses this sample alone rather than the midpoint, with the bias and orientation just
    // propagated; adding gravity leaves the platform's own acceleration.
    model.last_acceleration =
        quat_to_matrix(s.orientation) * (imu_acceleration(sample) * scale - s.accel_bias) + s.gravity;
    // The deskew searches the knots by time: an out-of-order sample adds none.
    if (t - origin >= knots.back().time) {
      knots.push_back(walk.knot(t - origin, model.last_acceleration, model.last_angular_velocity));
    }
    previous = &sample;
  }
  if (!pair_processed) {
    // The last readings seen stand in for the span (zero specific force would be free fall).
    acc_mid = imu_acceleration(*previous) * scale;
    gyro_mid = imu_angular_velocity(*previous);
  }
  // Also holds when no sample was usable: the old one is then kept for the next span.
  model.previous_sample = *previous;

  // Messages after the last sample but within the scan reuse the last midpoint; those stamped past
  // scan_end are not fused here.
  while (next_odometry < input.odometry.size() && input.odometry[next_odometry].stamp.seconds() <= scan_end) {
    walk.fuse_odometry(input.odometry[next_odometry++], acc_mid, gyro_mid, gyro_mid);
  }
  const double d = scan_end - filter.time;
  // Zero still takes the step, so the constraint is applied at the scan end as well.
  if (d >= 0.0) {
    walk.step(acc_mid, gyro_mid, d, gyro_mid);
  } else if (core::should_warn("imu_scan_end_before_filter_time")) {
    CORVANE_LOG_WARN(kTarget, "Scan end {:.6f} lies before the filter time {:.6f}; no final propagation", scan_end,
                     filter.time);
  }

  // The filter has been propagated by now; only the deskew depends on point times.
  if (!scan_has_point_times(input)) return std::nullopt;

  const double elapsed = core::elapsed_ns([&] {
    DeskewContext context;
    context.knots = std::move(knots);
    // Read after the final step, so that the end pose belongs to the scan end and not to the last
    // IMU sample.
    context.end_position = filter.state.position;
    context.extrinsic_rotation = quat_to_matrix(filter.state.extrinsic_rotation);
    context.extrinsic_translation = filter.state.extrinsic_translation;
    context.extrinsic_rotation_t = context.extrinsic_rotation.transpose();
    context.end_rotation_t = quat_to_matrix(filter.state.orientation).transpose();
    deskew_points(context, input.points, multi_core);
    deskew_points(context, input.full_cloud, multi_core);
  });
  // At least 1, so two empty clouds do not divide by zero; the result is nanoseconds per point
  // over both clouds.
  const double count = static_cast<double>(std::max<std::size_t>(input.points.size() + input.full_cloud.size(), 1));
  return elapsed / count;
}

}  // namespace corvane::reg
