/*
 * Turns a configuration into a synthetic recording. The scene kind and profile select an analytic
 * trajectory, its sampled positions decide where the scene may place objects, and the sensor
 * methods then generate their data from that fixed pair on request. Nothing is cached: each call
 * computes its result again from the stored configuration, trajectory and scene. Sweep times are
 * integer nanoseconds counted from the start of the recording.
 */
#include "sim/simulation.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "sim/rng.h"

namespace corvane::sim {

std::string_view profile_name(Profile profile) { return profile == Profile::Vehicle ? "vehicle" : "handheld"; }

// The match is exact and case-sensitive; any other name, including an empty one, gives nullopt for
// the caller to handle.
std::optional<Profile> parse_profile(std::string_view name) {
  if (name == "handheld") return Profile::Handheld;
  if (name == "vehicle") return Profile::Vehicle;
  return std::nullopt;
}

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// The frequency is in cycles per unit of tau, which equals hertz only once the time warp runs at
// rate 1.
Signal sine(double amplitude, double hz, double phase, double offset = 0.0) {
  return {offset, 0.0, {{amplitude, kTwoPi * hz, phase}}};
}

// Walking: a bob of the hand at step frequency, yaw sweeps and pitch/roll wobble (peaks near 90 deg/s).
void handheld_motion(PathSignals& p) {
  p.z = sine(0.03, 1.8, 0.0, 1.4);
  // The two yaw rates peak at 0.99 and 0.35 rad/s, together at most about 77 deg/s; the turning of
  // the path itself comes on top.
  p.yaw = {0.0, 0.0, {{0.35, kTwoPi * 0.45, 0.0}, {0.05, kTwoPi * 1.1, 0.5}}};
  p.pitch = sine(0.12, 0.9, 1.0);
  p.roll = sine(0.10, 0.7, 2.0);
}

// Driving: roof height, slight body pitch and roll.
void vehicle_motion(PathSignals& p) {
  // Yaw is left at zero, so the vehicle points exactly along its path.
  p.z = {1.8, 0.0, {}};
  p.pitch = sine(0.01, 0.5, 0.0);
  p.roll = sine(0.015, 0.3, 1.0);
}

}  // namespace

Trajectory make_trajectory(SceneKind scene, Profile profile, TimeWarp warp) {
  const bool vehicle = profile == Profile::Vehicle;
  PathSignals p;
  p.heading_from_path = true;
  if (scene == SceneKind::Hall) {
    // An ellipse about the hall centre, counter-clockwise.
    const double a = vehicle ? 18.0 : 10.0, b = vehicle ? 14.0 : 6.0;
    // Speed divided by the mean radius: 1.5 / 8 = 0.1875 rad/s handheld, a loop in about 34 s. The
    // true speed varies around the ellipse, here from 1.125 to 1.875 m/s.
    const double w = (vehicle ? 10.0 : 1.5) / (0.5 * (a + b));
    // The phase of pi/2 turns the sine into a cosine, so the loop starts at (a, 0) heading along
    // +y.
    p.x = {0.0, 0.0, {{a, w, std::numbers::pi / 2}}};
    p.y = {0.0, 0.0, {{b, w, 0.0}}};
  } else {
    const double speed = vehicle ? 10.0 : 1.5;
    const bool corridor = scene == SceneKind::Corridor;
    const double amplitude = corridor ? 0.3 : (vehicle ? 1.5 : 1.0);
    const double hz = vehicle ? 0.03 : 0.06;
    // The constant forward speed keeps the path tangent from vanishing, so the heading is defined
    // everywhere.
    p.x = {0.0, speed, {}};
    p.y = sine(amplitude, hz, 0.0);
  }
  if (vehicle) {
    vehicle_motion(p);
    // Must follow vehicle_motion, which overwrites all of p.z. It lowers the sensor from 1.8 m to
    // half the 2.8 m corridor height.
    if (scene == SceneKind::Corridor) p.z.offset = 1.4;
  } else {
    handheld_motion(p);
  }
  return Trajectory(std::move(p), warp);
}

namespace {

// Positions over the recording, and at least over the first minute, so that a short recording sees
// the same scene (the whole hall loop) as a long one with the same seed.
std::vector<Eigen::Vector3d> sample_path(const Trajectory& trajectory, double duration) {
  std::vector<Eigen::Vector3d> path;
  const double end = std::max(duration, 60.0) + 0.5;
  for (double t = 0.0; t <= end; t += 0.05) path.push_back(trajectory.state(t).position);
  return path;
}

}  // namespace

// Members initialise in declaration order, and each needs the ones before it: config_, then
// trajectory_, then scene_. The initialisers read config_ because the parameter has been moved
// from.
Simulation::Simulation(SimConfig config)
    : config_(std::move(config)),
      trajectory_(make_trajectory(config_.scene, config_.profile, config_.warp)),
      scene_(make_scene(config_.scene, config_.seed, sample_path(trajectory_, config_.duration))) {}

std::int64_t Simulation::end_ns() const { return std::llround(config_.duration * 1e9); }

std::size_t Simulation::scan_count() const {
  const std::int64_t last = config_.lidar.column_time_ns(config_.lidar.columns - 1);
  const std::int64_t period = config_.lidar.period_ns();
  // Without the first test a recording too short for one sweep would count one, as the negative
  // quotient can truncate to 0 before the 1 is added. The second avoids dividing by zero.
  if (end_ns() < last || period <= 0) return 0;
  return static_cast<std::size_t>((end_ns() - last) / period + 1);
}

std::int64_t Simulation::scan_stamp_ns(std::size_t k) const {
  return static_cast<std::int64_t>(k) * config_.lidar.period_ns();
}

Scan Simulation::scan(std::size_t k) const {
  // Mixing k into the seed gives each sweep its own, independent of which sweeps were generated
  // before.
  return simulate_scan(scene_, trajectory_, config_.lidar, scan_stamp_ns(k), derive_seed(config_.seed, 5, k));
}

std::vector<ImuSample> Simulation::imu() const {
  return simulate_imu(trajectory_, config_.imu, end_ns(), config_.seed);
}

std::vector<WheelSample> Simulation::wheel() const {
  return simulate_wheel(trajectory_, config_.wheel, end_ns(), config_.seed);
}

std::vector<core::Point> Simulation::static_sweep(double t, double range_noise, unsigned seed) const {
  const LidarConfig& lidar = config_.lidar;
  const Eigen::Isometry3d pose = lidar_pose(t);
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<core::Point> points;
  for (int c = 0; c < lidar.columns; ++c) {
    for (int b = 0; b < lidar.beams; ++b) {
      const Eigen::Vector3d d = lidar.direction(b, c);
      // Drawn before the hit test, so every beam uses one value and its noise does not depend on
      // what other beams hit.
      const double e = range_noise * noise(rng);
      const auto hit = scene_.cast({pose.translation(), pose.linear() * d}, 0.0, lidar.max_range);
      // The minimum applies to the noisy range, while the maximum limits the cast, so a noisy
      // range can end slightly above max_range.
      if (!hit || hit->distance + e < lidar.min_range) continue;
      // Uses the unrotated direction, which keeps the point in the LiDAR frame; only the cast
      // needs world coordinates.
      const Eigen::Vector3f p = ((hit->distance + e) * d).cast<float>();
      points.push_back({p.x(), p.y(), p.z(), hit->reflectivity, 0.0f});
    }
  }
  return points;
}

}  // namespace corvane::sim
