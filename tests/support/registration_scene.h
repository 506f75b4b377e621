// A registration scene on the simulated hall, shared by the registration tests and benchmark:
// downsampled sweeps cast from the true LiDAR pose at a few times, a map built from all but one
// of them, and a registration whose filter sits at the true state of the remaining scan.
#pragma once

#include <memory>
#include <vector>

#include "corvane_core/config/config.h"
#include "corvane_localmap/map_settings.h"
#include "corvane_reg/registration.h"
#include "corvane_sync/downsample.h"

#include "sim/cloud.h"
#include "sim/simulation.h"

namespace corvane::fixtures {

inline constexpr double kSceneScanTime = 5.05;
inline constexpr double kSceneMapTimes[] = {3.0, 3.6, 4.2, 4.8, 5.4, 6.0};

// The hall walk the scene's sweeps are cast in.
inline sim::Simulation scene_hall(int beams) {
  sim::SimConfig c;
  c.duration = 8.0;
  c.lidar.beams = beams;
  c.lidar.columns = 1024;
  return sim::Simulation(c);
}

// A sweep cast from one pose (no motion during it), downsampled as the preprocessing does.
inline std::vector<core::Point> static_scan(const sim::Simulation& s, double t, double range_noise, unsigned seed,
                                            bool multi_core) {
  std::vector<sync::KeyedPoint> keyed;
  sync::key_points(s.static_sweep(t, range_noise, seed), 1, 0.25f, multi_core, keyed);
  sync::sort_keyed_points(keyed, multi_core);
  std::vector<core::Point> out;
  sync::medoid_reduce(keyed, out);
  return out;
}

struct SceneScans {
  std::vector<std::vector<core::Point>> map;  // one per kSceneMapTimes
  std::vector<core::Point> scan;              // at kSceneScanTime
};

// Seeds first_seed, first_seed + 1, ... for the map sweeps, then the next for the scan.
inline SceneScans scene_scans(const sim::Simulation& s, double range_noise, unsigned first_seed, bool multi_core) {
  SceneScans out;
  unsigned seed = first_seed;
  for (const double t : kSceneMapTimes) out.map.push_back(static_scan(s, t, range_noise, seed++, multi_core));
  out.scan = static_scan(s, kSceneScanTime, range_noise, seed, multi_core);
  return out;
}

// The 128-beam hall and its scans at the simulator's range noise, built once per process: the
// scene the registration and pipeline benchmarks time.
inline const sim::Simulation& hall_128() {
  static const sim::Simulation simulation = scene_hall(128);
  return simulation;
}

inline const SceneScans& hall_128_scans() {
  static const SceneScans scans = scene_scans(hall_128(), hall_128().config().lidar.range_noise, 1, true);
  return scans;
}

// The IMU-from-LiDAR extrinsic of the simulated sensor.
inline core::Pose scene_extrinsic(const sim::Simulation& s) { return sim::to_pose(s.config().lidar.imu_from_lidar()); }

// A registration whose map holds the map sweeps at their true poses and whose filter state is the
// true state at the scan time (with the simulator's extrinsic). Scan numbers 1.. go to the map sweeps.
inline std::unique_ptr<reg::Registration> scene_registration(const sim::Simulation& s, const SceneScans& scans,
                                                             const core::Config& config, bool multi_core) {
  localmap::LocalMap map = *localmap::make_local_map(localmap::map_settings_from(config));
  std::uint64_t scan_id = 1;
  for (std::size_t k = 0; k < std::size(kSceneMapTimes); ++k) {
    map.add(scans.map[k], sim::to_pose(s.lidar_pose(kSceneMapTimes[k])), scan_id++, multi_core);
  }
  const core::Pose extrinsic = scene_extrinsic(s);
  auto reg =
      std::make_unique<reg::Registration>(reg::registration_new(std::move(map), config, extrinsic, core::Pose{}));

  const sim::TrajectoryState truth = s.state(kSceneScanTime);
  reg->filter.state.orientation = core::Quaternion::from_xyzw(truth.orientation.coeffs());
  reg->filter.state.position = truth.position;
  reg->filter.state.extrinsic_rotation = extrinsic.rotation;
  reg->filter.state.extrinsic_translation = extrinsic.translation;
  return reg;
}

}  // namespace corvane::fixtures
