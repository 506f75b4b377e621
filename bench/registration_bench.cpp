// Per-scan registration (correspondences, iterated correction, map update) of a 128x1024
// simulated hall scan after the default downsampling, against a map of other scans of the
// hall, from a prior 10 cm / 2° off; single- and multi-resolution map, single-core and
// worker pool. Counters: the stage means of the scan's timers in microseconds.
#include <vector>

#include <benchmark/benchmark.h>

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

void BM_RegisterScan(benchmark::State& state) {
  const bool multi_resolution = state.range(0) != 0;
  const bool pool = state.range(1) != 0;
  core::Config config;
  config.registration.map.multi_resolution = multi_resolution;
  config.intake.parallelism.execution_mode =
      pool ? core::ExecutionPolicy::MultiCore : core::ExecutionPolicy::SingleCore;
  auto reg = corvane::fixtures::scene_registration(hall(), data(), config, true);
  const core::Pose extrinsic = corvane::fixtures::scene_extrinsic(hall());
  std::uint64_t scan_id = std::size(corvane::fixtures::kSceneMapTimes) + 1;

  NavState prior = reg->filter.state;
  prior.orientation = quat_mul(quat_exp(Vec3(0.0, 0.0, 2.0 * M_PI / 180.0)), prior.orientation);
  prior.position += Vec3(0.06, -0.06, 0.05);
  const Mat24 prior_covariance = reg->filter.covariance;

  const PointBuffer points = data().scan;
  core::StageTimers timers;
  for (auto _ : state) {
    reg->filter.state = prior;
    reg->filter.covariance = prior_covariance;
    auto out = register_scan(*reg, {points, extrinsic, corvane::fixtures::kSceneScanTime, scan_id++, false}, nullptr,
                             timers, nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.counters["points"] = static_cast<double>(data().scan.size());
  state.counters["matches"] = static_cast<double>(reg->correspondences.size());
  state.counters["planes_us"] = mean_us(timers, "ekf_correct/model/planes");
  state.counters["correct_us"] = mean_us(timers, "ekf_correct");
  state.counters["map_update_us"] = mean_us(timers, "map_update");
}

BENCHMARK(BM_RegisterScan)
    ->ArgNames({"multires", "pool"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::reg
