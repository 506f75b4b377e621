// A smooth analytic trajectory of the IMU frame with exact first and second derivatives.
#pragma once

#include <Eigen/Geometry>

#include "sim/signal.h"

namespace corvane::sim {

// Everything the sensors see at one instant. The world has gravity along -z.
struct TrajectoryState {
  double t = 0.0;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();               // IMU origin in the world
  Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();  // world-from-IMU
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();               // world frame
  Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();           // world frame
  Eigen::Vector3d angular_velocity = Eigen::Vector3d::Zero();       // IMU frame
  Eigen::Vector3d angular_acceleration = Eigen::Vector3d::Zero();   // IMU frame

  [[nodiscard]] Eigen::Isometry3d pose() const {
    Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
    T.linear() = orientation.toRotationMatrix();
    T.translation() = position;
    return T;
  }
};

// Maps time t to the path parameter tau: tau' = 0 until `stationary`, rises to 1 over `ramp` seconds
// (quintic smoothstep, so tau'' is continuous) and stays 1 after.
struct TimeWarp {
  double stationary = 2.0;
  double ramp = 2.0;

  struct Value {
    double tau, rate, accel;  // tau, dtau/dt, d2tau/dt2
  };
  [[nodiscard]] Value at(double t) const;
};

// The path: position signals of tau and orientation as Z-Y-X Euler angles (yaw, pitch, roll) of tau.
// With heading_from_path, yaw adds the heading of the horizontal path tangent to the yaw signal.
struct PathSignals {
  Signal x, y, z;
  Signal yaw, pitch, roll;
  bool heading_from_path = true;
};

class Trajectory {
 public:
  Trajectory() = default;
  Trajectory(PathSignals path, TimeWarp warp) : path_(std::move(path)), warp_(warp) {}

  [[nodiscard]] TrajectoryState state(double t) const;
  [[nodiscard]] Eigen::Isometry3d pose(double t) const { return state(t).pose(); }
  [[nodiscard]] const TimeWarp& warp() const { return warp_; }
  [[nodiscard]] const PathSignals& path() const { return path_; }

 private:
  PathSignals path_;
  TimeWarp warp_;
};

// A trajectory that stays at one pose of the IMU frame forever (for scans of a scene from a given pose).
Trajectory fixed_pose(const Eigen::Isometry3d& pose);

}  // namespace corvane::sim
