// Ray casting one full sweep of the synthetic LiDAR.
#include <benchmark/benchmark.h>

#include "sim/simulation.h"

namespace {

using namespace corvane::sim;

void BM_SimulateScan(benchmark::State& state) {
  SimConfig config;
  config.scene = static_cast<SceneKind>(state.range(0));
  config.profile = Profile::Vehicle;
  config.lidar.beams = static_cast<int>(state.range(1));
  const Simulation sim(config);
  std::size_t k = 0, points = 0;
  for (auto _ : state) {
    // Scan numbers cycle through 40 to 79, the 41st iteration starting again at 40, so long runs
    // repeat the same 40 sweeps.
    const Scan scan = sim.scan(40 + k++ % 40);
    points += scan.points.size();
    benchmark::DoNotOptimize(scan.points.data());
  }
  // The points returned are summed rather than worked out from the beam count; kIsRate divides the
  // total by the elapsed time.
  state.counters["points/s"] = benchmark::Counter(static_cast<double>(points), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SimulateScan)
    ->ArgNames({"scene", "beams"})
    ->ArgsProduct({{0, 1, 2}, {32, 128}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
