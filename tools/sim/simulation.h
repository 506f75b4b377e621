// One synthetic recording in memory: configuration, scene, trajectory and the sensors, generated on demand.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "corvane_core/geometry/point.h"

#include "sim/imu.h"
#include "sim/lidar.h"
#include "sim/scene.h"
#include "sim/trajectory.h"

namespace corvane::sim {

// Handheld: about 1.5 m/s with turns near 90 deg/s; vehicle: about 10 m/s, nearly level.
enum class Profile { Handheld, Vehicle };

std::string_view profile_name(Profile profile);
std::optional<Profile> parse_profile(std::string_view name);

// The trajectory used for a scene and profile: a loop in the hall, a gently weaving line along +x elsewhere.
Trajectory make_trajectory(SceneKind scene, Profile profile, TimeWarp warp);

struct SimConfig {
  SceneKind scene = SceneKind::Hall;
  Profile profile = Profile::Handheld;
  std::uint64_t seed = 1;
  double duration = 10.0;  // seconds; sensors run over [0, duration]
  TimeWarp warp;           // stationary start and ramp
  LidarConfig lidar;
  ImuConfig imu;
  WheelConfig wheel;
};

class Simulation {
 public:
  explicit Simulation(SimConfig config);

  [[nodiscard]] const SimConfig& config() const { return config_; }
  [[nodiscard]] const Scene& scene() const { return scene_; }
  [[nodiscard]] const Trajectory& trajectory() const { return trajectory_; }
  [[nodiscard]] std::int64_t end_ns() const;

  // Sweeps that end within the duration; sweep k starts at k / rate.
  [[nodiscard]] std::size_t scan_count() const;
  [[nodiscard]] std::int64_t scan_stamp_ns(std::size_t k) const;
  [[nodiscard]] Scan scan(std::size_t k) const;

  [[nodiscard]] std::vector<ImuSample> imu() const;
  [[nodiscard]] std::vector<WheelSample> wheel() const;

  [[nodiscard]] TrajectoryState state(double t) const { return trajectory_.state(t); }
  [[nodiscard]] Eigen::Isometry3d imu_pose(double t) const { return trajectory_.pose(t); }
  [[nodiscard]] Eigen::Isometry3d lidar_pose(double t) const { return sim::lidar_pose(trajectory_, config_.lidar, t); }

  // A whole sweep cast from the LiDAR pose at time t, as if the sensor stood still for it: points in
  // the LiDAR frame with t = 0, range noise range_noise·N(0, 1) drawn from a generator seeded with seed.
  [[nodiscard]] std::vector<core::Point> static_sweep(double t, double range_noise, unsigned seed) const;

 private:
  SimConfig config_;
  Trajectory trajectory_;
  Scene scene_;
};

}  // namespace corvane::sim
