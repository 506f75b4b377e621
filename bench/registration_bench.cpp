// Per-scan registration (correspondences, iterated correction, map update) of a 128x1024
// simulated hall scan after the default downsampling, against a map of other scans of the
// hall; single- and multi-resolution map, on 1 thread, the built-in configuration's pool of 3
// and every core. Two scenes:
// - scene: the hall map alone (the map never fills) and a prior 10 cm / 2° off, 5 iterations;
// - walk: the same map behind an older, far-away block of cells that fills the default capacity,
//   so every map update evicts as on a long walk, and a prior 1 cm / 0.2° off, as a walk's
//   prediction leaves it (about 4 passes rather than 5).
// Counters: the stage means of the scan's timers in microseconds (planes: per pass), the passes per scan.
#include <memory>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include "corvane_reg/registration.h"

#include "support/registration_scene.h"

namespace corvane::reg {
namespace {

const sim::Simulation& hall() { return corvane::fixtures::hall_128(); }
const corvane::fixtures::SceneScans& data() { return corvane::fixtures::hall_128_scans(); }

double mean_us(const core::StageTimers& timers, std::string_view name) {
  for (const auto& e : timers.entries()) {
    if (e.name == name) return e.mean;
  }
  return 0.0;
}

std::uint64_t timer_count(const core::StageTimers& timers, std::string_view name) {
  for (const auto& e : timers.entries()) {
    if (e.name == name) return e.count;
  }
  return 0;
}

// One point at the centre of every cell of a block far from the hall: more cells than the map's
// default capacity holds (the multi-resolution map: at every level).
std::vector<core::Point> filler_block(bool multi_resolution) {
  const float spacing = multi_resolution ? 2.0f : 0.5f;
  const int nx = multi_resolution ? 41 : 70, ny = nx, nz = multi_resolution ? 40 : 56;
  std::vector<core::Point> out;
  out.reserve(static_cast<std::size_t>(nx) * ny * nz);
  for (int i = 0; i < nx; ++i) {
    for (int j = 0; j < ny; ++j) {
      for (int k = 0; k < nz; ++k) {
        out.push_back(core::Point{1000.0f + spacing * (i + 0.5f), spacing * (j + 0.5f), spacing * (k + 0.5f), 0, 0});
      }
    }
  }
  return out;
}

// The scene's registration (filter at the true state of the scan); with `full`, the filler block
// goes into the map first, so it is the oldest part of a full map.
std::unique_ptr<Registration> make_registration(const core::Config& config, bool full, std::uint64_t& scan_id) {
  localmap::LocalMap map = *localmap::make_local_map(localmap::map_settings_from(config));
  scan_id = 1;
  if (full) map.add(filler_block(config.registration.map.multi_resolution), core::Pose{}, scan_id++, true);
  for (std::size_t k = 0; k < std::size(corvane::fixtures::kSceneMapTimes); ++k) {
    map.add(data().map[k], sim::to_pose(hall().lidar_pose(corvane::fixtures::kSceneMapTimes[k])), scan_id++, true);
  }
  const core::Pose extrinsic = corvane::fixtures::scene_extrinsic(hall());
  auto reg = std::make_unique<Registration>(registration_new(std::move(map), config, extrinsic, core::Pose{}));
  const sim::TrajectoryState truth = hall().state(corvane::fixtures::kSceneScanTime);
  reg->filter.state.orientation = core::Quaternion::from_xyzw(truth.orientation.coeffs());
  reg->filter.state.position = truth.position;
  reg->filter.state.extrinsic_rotation = extrinsic.rotation;
  reg->filter.state.extrinsic_translation = extrinsic.translation;
  return reg;
}

// Args: multi-resolution, threads (0: every core), walk scene.
void BM_RegisterScan(benchmark::State& state) {
  const bool multi_resolution = state.range(0) != 0;
  const int threads = static_cast<int>(state.range(1));
  const bool walk = state.range(2) != 0;
  const int pool_size = threads == 0 ? tbb::info::default_concurrency() : threads;
  std::optional<tbb::global_control> limit;
  if (pool_size > 1) limit.emplace(tbb::global_control::max_allowed_parallelism, pool_size);

  core::Config config;
  config.registration.map.multi_resolution = multi_resolution;
  config.intake.parallelism.execution_mode =
      pool_size > 1 ? core::ExecutionPolicy::MultiCore : core::ExecutionPolicy::SingleCore;
  std::uint64_t scan_id = 0;
  auto reg = make_registration(config, walk, scan_id);
  const core::Pose extrinsic = corvane::fixtures::scene_extrinsic(hall());

  const double degrees = walk ? 0.2 : 2.0, metres = walk ? 0.01 : 0.06;
  NavState prior = reg->filter.state;
  prior.orientation = quat_mul(quat_exp(Vec3(0.0, 0.0, degrees * M_PI / 180.0)), prior.orientation);
  prior.position += Vec3(metres, -metres, 0.8 * metres);
  const Mat24 prior_covariance = reg->filter.covariance;

  const PointBuffer points = data().scan;
  core::StageTimers timers;
  std::uint64_t scans = 0;
  for (auto _ : state) {
    reg->filter.state = prior;
    reg->filter.covariance = prior_covariance;
    auto out = register_scan(*reg, {points, extrinsic, corvane::fixtures::kSceneScanTime, scan_id++, false}, nullptr,
                             timers, nullptr);
    benchmark::DoNotOptimize(out);
    ++scans;
  }
  state.counters["threads"] = pool_size;
  state.counters["points"] = static_cast<double>(data().scan.size());
  state.counters["matches"] = static_cast<double>(reg->correspondences.size());
  state.counters["iterations"] = static_cast<double>(timer_count(timers, "ekf_correct/it/model")) /
                                 static_cast<double>(std::max<std::uint64_t>(scans, 1));
  state.counters["planes_us"] = mean_us(timers, "ekf_correct/model/planes");
  state.counters["correct_us"] = mean_us(timers, "ekf_correct");
  state.counters["map_update_us"] = mean_us(timers, "map_update");
}

BENCHMARK(BM_RegisterScan)
    ->ArgNames({"multires", "threads", "walk"})
    ->ArgsProduct({{0, 1}, {1, 3, 0}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace corvane::reg
