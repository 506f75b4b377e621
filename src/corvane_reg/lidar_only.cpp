/*
 * Makes up IMU samples from poses the filter already holds. For each scan, lidar_only_imu_span
 * reads the filter's pose, and estimate_twist_from_poses differences it against the one kept in
 * TwistState, which it then overwrites. synthesize_imu_samples spreads the resulting constant body
 * rate over the span. Since the stored pose is replaced on every call, calls must come once per
 * scan and in time order.
 */
#include "corvane_reg/lidar_only.h"

#include <cmath>

#include <Eigen/Geometry>

#include "corvane_core/geometry/rotation.h"

namespace corvane::reg {

namespace {

// Spans are held to at most 1 s below, so this cap is reached only at rates above 4095 Hz.
constexpr std::size_t kMaxSamples = 4096;
constexpr double kFallbackSpan = 0.1;  // s

// Unit direction of the world gravity; straight down when it has none.
Vec3 gravity_direction(const Vec3& gravity_world) {
  const double n = gravity_world.norm();
  if (!std::isfinite(n) || n <= 0.0) return Vec3(0.0, 0.0, -1.0);
  return gravity_world / n;
}

sync::ImuMsg synthetic_sample(std::string_view frame_id, double t, const Vec3& gyro, const Vec3& acc) {
  sync::ImuMsg msg;
  msg.frame_id = std::string(frame_id);
  msg.orientation = {1.0, 0.0, 0.0, 0.0};  // the identity, scalar first as ImuMsg stores it
  for (int i = 0; i < 3; ++i) {
    msg.angular_velocity[i] = gyro[i];
    msg.linear_acceleration[i] = acc[i];
  }
  msg.stamp = core::Stamp::from_seconds(t);
  return msg;
}

// Rotation vector of ΔR (trace method, the scalar part made non-negative).
Vec3 rotation_vector(const Mat3& delta) {
  Quaternion q = core::rotation_to_quaternion(delta);
  // q and -q are the same rotation; a non-negative scalar part picks the one with an angle of at
  // most π.
  if (q.w() < 0.0) q = -q;
  const Vec3 v = q.vec();
  const double n = v.norm();
  // Near zero the axis v/n is undefined, and 2v is the limit of the formula below.
  if (n < 1e-12) return v * 2.0;
  return v * (2.0 * std::atan2(n, q.w()) / n);
}

// Rounds up, so below the cap the spacing is no wider than 1/rate: 0.0975 s at 200 Hz is 19.5,
// giving 20 samples. The negated test also sends NaN to 1, which keeps it away from the integer
// cast.
std::size_t sample_count(double span, double rate) {
  const double n = std::ceil(span * rate);
  if (!(n >= 1.0)) return 1;
  if (n >= static_cast<double>(kMaxSamples)) return kMaxSamples;
  return static_cast<std::size_t>(n);
}

}  // namespace

std::vector<sync::ImuMsg> stationary_imu_samples(std::string_view frame_id, double gravity, double rate,
                                                 std::size_t first, std::size_t last) {
  std::vector<sync::ImuMsg> out;
  for (std::size_t i = first; i < last; ++i) {
    out.push_back(synthetic_sample(frame_id, static_cast<double>(i) / rate, Vec3::Zero(), Vec3(0.0, 0.0, gravity)));
  }
  return out;
}

std::vector<sync::ImuMsg> synthesize_imu_samples(double span, std::size_t n, const Mat3& rotation, const Vec3& omega,
                                                 const SyntheticImuSettings& settings, double start,
                                                 const Vec3& gravity_world) {
  const Vec3 gravity = gravity_direction(gravity_world) * settings.gravity;
  std::vector<sync::ImuMsg> out;
  out.reserve(n);
  for (std::size_t i = 1; i <= n; ++i) {
    const double tau = span * static_cast<double>(i) / static_cast<double>(n);
    const Vec3 turn = tau * omega;
    const double angle = turn.norm();
    // A zero turn has no axis, and turn / angle would be NaN.
    const Mat3 delta = angle == 0.0 ? Mat3::Identity() : Mat3(Eigen::AngleAxisd(angle, turn / angle));
    const Mat3 r_i = rotation * delta;
    out.push_back(synthetic_sample(settings.frame_id, start + tau, omega, -(r_i.transpose() * gravity)));
  }
  return out;
}

TwistEstimate estimate_twist_from_poses(TwistState& state, const core::Pose& imu_pose, double t_now, double t_end,
                                        const SyntheticImuSettings& settings, const Vec3& gravity_world) {
  const Mat3 r = quat_to_matrix(imu_pose.rotation.normalized());
  TwistEstimate estimate;
  Vec3 omega = Vec3::Zero();
  // On the first scan, or when time has not advanced, omega stays zero and linear_velocity empty,
  // so the filter keeps its own velocity.
  if (state && t_now > state->time) {
    const double dt = t_now - state->time;
    const Mat3 r_prev = quat_to_matrix(state->pose.rotation.normalized());
    omega = rotation_vector(r_prev.transpose() * r) / dt;
    estimate.linear_velocity = (imu_pose.translation - state->pose.translation) / dt;
  }
  state = PreviousScanPose{imu_pose, t_now};

  double span = t_end - t_now;
  // An unusable span becomes 0.1 s counted back from t_end, so the last sample still lands on the
  // scan end: t_now 10 and t_end 12 give a start of 11.9.
  if (!std::isfinite(span) || !(span > 0.0) || span > 1.0) span = kFallbackSpan;
  const double start = t_end - span;
  estimate.samples =
      synthesize_imu_samples(span, sample_count(span, settings.rate), r, omega, settings, start, gravity_world);
  return estimate;
}

std::vector<sync::ImuMsg> lidar_only_imu_span(TwistState& state, EqfFilter& filter, double span_start, double scan_end,
                                              const SyntheticImuSettings& settings) {
  // This pose is taken as the one at span_start, so the call must come before the filter is
  // propagated over the scan.
  const core::Pose pose{quat_project(filter.state.orientation), filter.state.position};
  TwistEstimate estimate = estimate_twist_from_poses(state, pose, span_start, scan_end, settings, filter.state.gravity);
  if (estimate.linear_velocity) filter.state.velocity = *estimate.linear_velocity;
  return std::move(estimate.samples);
}

}  // namespace corvane::reg
