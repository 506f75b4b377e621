// Registration through the GPU backend on the emulated device: one scan of a simulated hall
// against a map of other scans of the hall, and the pipeline's walk, each against the CPU path.
#if defined(CORVANE_HAVE_SIM)

#include <cstdio>
#include <map>
#include <memory>
#include <string_view>

#include <gtest/gtest.h>

#include "corvane_metal/registration_backend.h"
#include "corvane_reg/registration.h"
#include "corvane_reg/scan_fixtures.h"

#include "emulation_scope.h"
#include "support/registration_scene.h"
#if defined(CORVANE_HAVE_DEMO_CHAIN)
#include "corvane_reg/pipeline_walk.h"
#endif

namespace corvane::metal {
namespace {

namespace scene = corvane::fixtures;

// Built on the first call and kept for the rest of the process, so all registrations see the same
// hall and the setup is paid for once.
const sim::Simulation& hall() {
  static const sim::Simulation simulation = scene::scene_hall(32);
  return simulation;
}

// Scans are generated once for each noise value and then reused, so the CPU and GPU runs get
// identical input. The returned reference stays valid when another noise level is added, since
// std::map does not move its elements.
const scene::SceneScans& scans(double noise) {
  static std::map<double, scene::SceneScans> cache;
  auto [it, inserted] = cache.try_emplace(noise);
  if (inserted) it->second = scene::scene_scans(hall(), noise, 100, false);
  return it->second;
}

// The caller owns the returned buffer.
std::unique_ptr<reg::GpuBuffer> upload(reg::GpuBackend& backend, reg::GpuStream& stream,
                                       const std::vector<core::Point>& points) {
  auto buffer = backend.buffer_new(stream, sizeof(core::Point), points.size());
  backend.buffer_write_points(*buffer, points);
  return buffer;
}

// Registers the scan from the true state moved by (metres, degrees), on the GPU path when asked;
// the LiDAR pose.
core::Pose register_from(bool gpu, double noise, double metres, double degrees) {
  core::Config config;
  // Matches the GPU settings below, which leave multi_resolution untouched, so both paths are
  // meant to work on a single-level map.
  config.registration.map.multi_resolution = false;
  auto reg = scene::scene_registration(hall(), scans(noise), config, false);
  // Moves only the filter's starting state. The scan and the map keep their true poses, so the
  // registration has to recover the offset.
  reg->filter.state = reg::fixtures::offset_state(reg->filter.state, metres, degrees);
  const core::Pose extrinsic = scene::scene_extrinsic(hall());
  // The map scans are numbered from 1, so with N of them the registered scan gets N + 1 and does
  // not share a number with any.
  const std::uint64_t scan_id = std::size(scene::kSceneMapTimes) + 1;
  core::StageTimers timers;
  reg::RegisterScanOutput out;
  if (!gpu) {
    const reg::PointBuffer points = scans(noise).scan;
    out =
        reg::register_scan(*reg, {points, extrinsic, scene::kSceneScanTime, scan_id, false}, nullptr, timers, nullptr);
  } else {
    reg::GpuBackend& backend = registration_backend();
    auto stream = backend.stream_new();
    auto map = backend.map_new(*stream);
    reg::GpuMapSettings settings;
    // Capacity, resolution and sensitivity come from the config the CPU registration was built
    // with. A difference here would make the accuracy comparison one of two different maps.
    settings.capacity = config.registration.map.capacity;
    settings.resolution = static_cast<float>(config.registration.map.resolution);
    settings.sensitivity = config.registration.map.distribution_update_sensitivity;
    settings.min_dist = 0.25f * settings.resolution;
    // True is expected because the map is new. It has to be initialised before the first scan is
    // added.
    EXPECT_TRUE(map->init_if_empty(*stream, settings));
    // Each map scan is inserted at the simulation's true LiDAR pose for its time, so the map
    // carries no registration error of its own.
    for (std::size_t k = 0; k < std::size(scene::kSceneMapTimes); ++k) {
      const core::Pose pose = sim::to_pose(hall().lidar_pose(scene::kSceneMapTimes[k]));
      auto cloud = upload(backend, *stream, scans(noise).map[k]);
      map->add_scan(*stream, *cloud, pose.translation, pose.rotation.to_wxyz(), static_cast<std::uint32_t>(k + 1));
    }
    const reg::PointBuffer points = upload(backend, *stream, scans(noise).scan);
    const reg::GpuPath path{*stream, *map};
    // Differs from the CPU call in its points, which live in a GPU buffer, and in the path
    // argument, which is null there.
    out = reg::register_scan(*reg, {points, extrinsic, scene::kSceneScanTime, scan_id, false}, nullptr, timers, &path);
    EXPECT_TRUE(map->last_timings().has_value());
  }
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
  // Two layers are unwrapped: the call may fail, and a successful call may still hold no
  // registration. Either case is recorded as a failure and ends in a default pose, so the function
  // always returns.
  const reg::Registered* registered = out && *out ? &**out : nullptr;
  EXPECT_NE(registered, nullptr);
  return registered ? registered->pose : core::Pose{};
}

double position_error(const core::Pose& a, const core::Pose& b) { return (a.translation - b.translation).norm(); }
double rotation_error(const core::Pose& a, const core::Pose& b) {
  return reg::fixtures::rotation_error_deg(a.rotation, b.rotation);
}

TEST(GpuRegistration, MilestoneScanReachesTheCpuPathsAccuracy) {
  const core::Pose truth = sim::to_pose(hall().lidar_pose(scene::kSceneScanTime));
  for (const double noise : {0.0, 0.01}) {
    SCOPED_TRACE(noise);
    // Computed once per noise level, outside the emulation scope, and then compared with every
    // device mode.
    const core::Pose cpu = register_from(false, noise, 0.10, 2.0);
    for (const auto& mode : testing::all_modes()) {
      SCOPED_TRACE(mode.name);
      // Must exist before register_from opens its stream and map, since they are made on the
      // device chosen here. It ends with each iteration, so the next mode starts afresh.
      testing::EmulationScope emulation(mode.options);
      const core::Pose gpu = register_from(true, noise, 0.10, 2.0);
      std::printf("noise %.2f, %s: GPU error %.4f m %.4f deg, CPU %.4f m %.4f deg\n", noise, mode.name.c_str(),
                  position_error(gpu, truth), rotation_error(gpu, truth), position_error(cpu, truth),
                  rotation_error(cpu, truth));
      // Two kinds of bound apply: the GPU may be at most 2 mm and 0.01 degrees worse than the CPU
      // run, and it must also meet the absolute limits below, so a poor CPU result cannot excuse a
      // poor GPU one.
      EXPECT_LT(position_error(gpu, truth), position_error(cpu, truth) + 0.002);
      EXPECT_LT(rotation_error(gpu, truth), rotation_error(cpu, truth) + 0.01);
      // The CPU path's own bounds for this map type.
      EXPECT_LT(position_error(gpu, truth), noise > 0.0 ? 0.01 : 0.015);
      EXPECT_LT(rotation_error(gpu, truth), noise > 0.0 ? 0.1 : 0.05);
    }
  }
}

#if defined(CORVANE_HAVE_DEMO_CHAIN)
// With each map type: the default four-level map and the single-resolution one.
TEST(GpuRegistration, PipelineWalkReachesTheCpuPathsAccuracy) {
  for (const std::string_view map_type : {"", "registration.map.resolution.type = Single\n"}) {
    SCOPED_TRACE(map_type.empty() ? "multi-resolution" : "single-resolution");
    const core::Config config = reg::e2e::walk_config(map_type);
    // Both runs replay this one recording, so a difference in error comes from the processing path
    // and not from the input.
    const sim::Simulation sim = reg::e2e::recording(reg::e2e::walk(false), config);
    const reg::e2e::Trajectory cpu = reg::e2e::run_threads(config, sim);
    ASSERT_TRUE(cpu.error.empty()) << cpu.error;
    const double cpu_ate = reg::e2e::ate_rmse(cpu);

    testing::EmulationScope emulation;
    const reg::e2e::Trajectory gpu = reg::e2e::run_threads(config, sim, registration_backend());
    ASSERT_TRUE(gpu.error.empty()) << gpu.error;
    // Checks that every scan was processed. Otherwise a run that dropped scans could show a small
    // error over a shorter path.
    EXPECT_EQ(gpu.scans, sim.scan_count());
    EXPECT_EQ(gpu.estimate.size(), cpu.estimate.size());
    const double gpu_ate = reg::e2e::ate_rmse(gpu);
    std::printf("%s walk: ATE on the GPU path %.4f m, on the CPU path %.4f m\n",
                map_type.empty() ? "multi-resolution" : "single-resolution", gpu_ate, cpu_ate);
    // The bound is relative because the error depends on the walk and the map type: a CPU error of
    // 0.02 m would allow 0.03 m on the GPU path.
    EXPECT_LE(gpu_ate, 1.5 * cpu_ate);
  }
}
#endif

}  // namespace
}  // namespace corvane::metal

#endif
