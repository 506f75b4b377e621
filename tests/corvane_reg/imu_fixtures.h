#pragma once

// Synthetic motion for the IMU-model tests: simulator samples as sensor messages and
// filters placed on the true state.

#include <cstdint>
#include <vector>

#include <Eigen/Geometry>

#include "corvane_core/config/config.h"
#include "corvane_reg/eqf_filter.h"
#include "corvane_reg/imu_model.h"

#include "sim/imu.h"
#include "sim/lidar.h"
#include "sim/scene.h"
#include "sim/trajectory.h"

namespace corvane::reg::fixtures {

inline core::Stamp stamp_of_ns(std::int64_t ns) {
  core::Stamp s;
  s.sec = static_cast<std::int32_t>(ns / 1'000'000'000);
  s.nanosec = static_cast<std::uint32_t>(ns % 1'000'000'000);
  return s;
}

inline sync::ImuMsg to_msg(const sim::ImuSample& sample) {
  sync::ImuMsg msg;
  msg.frame_id = "imu";
  for (int i = 0; i < 3; ++i) {
    msg.angular_velocity[i] = sample.angular_velocity[i];
    msg.linear_acceleration[i] = sample.linear_acceleration[i];
  }
  msg.stamp = stamp_of_ns(sample.stamp_ns);
  return msg;
}

inline std::vector<sync::ImuMsg> to_msgs(const std::vector<sim::ImuSample>& samples) {
  std::vector<sync::ImuMsg> out;
  out.reserve(samples.size());
  for (const sim::ImuSample& s : samples) out.push_back(to_msg(s));
  return out;
}

// Samples with from < stamp <= to (seconds).
inline std::vector<sync::ImuMsg> samples_between(const std::vector<sim::ImuSample>& samples, double from, double to) {
  std::vector<sync::ImuMsg> out;
  for (const sim::ImuSample& s : samples) {
    const double t = 1e-9 * static_cast<double>(s.stamp_ns);
    if (t > from && t <= to) out.push_back(to_msg(s));
  }
  return out;
}

// A scan point with its time in seconds after the scan stamp.
inline core::Point to_point(const sim::ScanPoint& p) {
  return core::Point{p.x, p.y, p.z, p.intensity, static_cast<float>(1e-9 * static_cast<double>(p.t))};
}

inline Quaternion to_quat(const Eigen::Quaterniond& q) { return Quaternion::from_xyzw(q.coeffs()); }

inline core::Pose to_pose(const Eigen::Quaterniond& q, const Eigen::Vector3d& t) { return core::Pose{to_quat(q), t}; }

// A trajectory moving after t = 0 (at rest at 0 itself): yaw at `yaw_rate` (rad/s), velocity `v` along world x,
// plus optional sines on the other axes to excite every reading.
inline sim::Trajectory constant_turn(double yaw_rate, double v, bool wobble = false) {
  sim::PathSignals p;
  p.heading_from_path = false;
  p.x.slope = v;
  p.z.offset = 1.0;
  p.yaw.slope = yaw_rate;
  if (wobble) {
    p.y.sines.push_back({0.2, 3.0, 0.3});
    p.z.sines.push_back({0.05, 5.0, 0.0});
    p.pitch.sines.push_back({0.05, 4.0, 0.1});
    p.roll.sines.push_back({0.08, 3.5, 0.7});
  }
  return sim::Trajectory(p, sim::TimeWarp{0.0, 0.0});
}

// A model with the configuration's default noise and the simulator LiDAR's extrinsic.
inline ImuModel test_model(const sim::LidarConfig& lidar) {
  const core::Config config;
  return imu_model_new(config, to_pose(lidar.rotation, lidar.translation), core::Pose{});
}

// An initialised model and filter placed on the true state at time t (filter time t).
struct TruthStart {
  ImuModel model;
  EqfFilter filter;
};

inline TruthStart start_on_truth(const sim::Trajectory& trajectory, const sim::LidarConfig& lidar, double t,
                                 double gravity = 9.81) {
  TruthStart s{test_model(lidar), eqf_state_new(core::Pose{}, gravity)};
  const sim::TrajectoryState x = trajectory.state(t);
  NavState& n = s.filter.state;
  n.orientation = to_quat(x.orientation);
  n.position = x.position;
  n.velocity = x.velocity;
  n.extrinsic_rotation = to_quat(lidar.rotation);
  n.extrinsic_translation = lidar.translation;
  n.gravity = Vec3(0.0, 0.0, -gravity);
  s.filter.origin = n.position;
  s.filter.time = t;
  s.filter.initialised = true;
  s.model.initialised = true;
  s.model.mean_acceleration = Vec3(0.0, 0.0, kImuGravity);  // no rescaling
  const sim::ImuSample first = sim::ideal_imu(x, gravity);
  s.model.previous_sample = to_msg(first);
  s.model.last_angular_velocity = first.angular_velocity;
  s.model.last_acceleration = x.acceleration;
  return s;
}

// A noise-free sweep of the hall taken while the sensor turns at `yaw_rate`, its IMU samples
// over the first second, the points as read and where each truly lies in the LiDAR frame at
// the scan end.
struct TurningSweep {
  sim::Trajectory trajectory;
  sim::LidarConfig lidar;
  sim::Scan scan;
  std::vector<sim::ImuSample> imu;
  std::vector<core::Point> raw;
  std::vector<Vec3> truth;
};

inline TurningSweep turning_sweep(double yaw_rate, int beams, int columns, std::int64_t stamp_ns) {
  TurningSweep s;
  s.trajectory = constant_turn(yaw_rate, 1.5, true);
  s.lidar.beams = beams;
  s.lidar.columns = columns;
  s.lidar.range_noise = 0.0;
  std::vector<Vec3> path;
  for (double t = 0.0; t <= 1.0; t += 0.05) path.push_back(s.trajectory.state(t).position);
  const sim::Scene scene = sim::make_scene(sim::SceneKind::Hall, 3, path);
  s.scan = sim::simulate_scan(scene, s.trajectory, s.lidar, stamp_ns, 5);
  s.imu = sim::simulate_imu(s.trajectory, sim::ImuConfig{}, 1'000'000'000, 1);
  const double end = 1e-9 * static_cast<double>(s.scan.end_ns);
  const Eigen::Isometry3d end_inverse = sim::lidar_pose(s.trajectory, s.lidar, end).inverse();
  for (const sim::ScanPoint& p : s.scan.points) {
    s.raw.push_back(to_point(p));
    const Vec3 x(p.x, p.y, p.z);
    s.truth.push_back(end_inverse * sim::lidar_pose(s.trajectory, s.lidar, s.scan.point_time(p)) * x);
  }
  return s;
}

}  // namespace corvane::reg::fixtures
