// process_scan on a 128x1024 simulated hall scan after the default downsampling: registration
// against a map of other scans of the walk from a prior 10 cm / 2° off, the output covariances
// and the result; single- and multi-resolution map, single-core and worker pool.
#include <vector>

#include <benchmark/benchmark.h>

#include "corvane_reg/pipeline.h"

#include "support/registration_scene.h"

namespace corvane::reg {
namespace {

const sim::Simulation& hall() { return corvane::fixtures::hall_128(); }
const corvane::fixtures::SceneScans& data() { return corvane::fixtures::hall_128_scans(); }

void BM_ProcessScan(benchmark::State& state) {
  const bool multi_resolution = state.range(0) != 0;
  const bool pool = state.range(1) != 0;
  core::Config config;
  config.registration.map.multi_resolution = multi_resolution;
  config.intake.parallelism.execution_mode =
      pool ? core::ExecutionPolicy::MultiCore : core::ExecutionPolicy::SingleCore;
  auto pipeline = pipeline_new(config);
  if (!pipeline) {
    state.SkipWithError(pipeline.error().message.c_str());
    return;
  }
  NavState prior;
  Mat24 prior_covariance;
  {
    auto lock = (*pipeline)->registration->lock();
    **lock = std::move(*corvane::fixtures::scene_registration(hall(), data(), config, true));
    (*lock)->filter.initialised = true;  // the scene's state stands for the start-up batch's
    prior = (*lock)->filter.state;
    prior.orientation = quat_mul(quat_exp(Vec3(0.0, 0.0, 2.0 * M_PI / 180.0)), prior.orientation);
    prior.position += Vec3(0.06, -0.06, 0.05);
    prior_covariance = (*lock)->filter.covariance;
  }

  std::uint64_t scan_id = std::size(corvane::fixtures::kSceneMapTimes) + 1;
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto lock = (*pipeline)->registration->lock();
      (*lock)->filter.state = prior;
      (*lock)->filter.covariance = prior_covariance;
    }
    sync::SyncedScan scan;
    scan.points = data().scan;
    scan.frame_id = "lidar";
    scan.scan_number = scan_id++;
    state.ResumeTiming();
    auto out = process_scan(**pipeline, std::move(scan), nullptr);
    if (!out || !out->has_value()) state.SkipWithError("no result");
    benchmark::DoNotOptimize(out);
  }
  state.counters["points"] = static_cast<double>(data().scan.size());
}

BENCHMARK(BM_ProcessScan)
    ->ArgNames({"multires", "pool"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::reg
