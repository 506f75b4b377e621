// Conversion, filters and voxel-medoid downsampling of one 128 x 1024 Ouster cloud.
#include <benchmark/benchmark.h>

#include "corvane_sync/preprocessing.h"

#include "ouster_hall_cloud.h"

namespace {

using namespace corvane;

void BM_FilterDownsample128x1024(benchmark::State& state) {
  const bool multi = state.range(0) != 0;
  const sync::CloudMessageSource source(bench::ouster_hall_cloud());
  core::IntakeConfig config;
  config.preprocessing.downsample.backend = core::PreprocessingBackend::Cpu;
  core::StageTimers timers;
  sync::ConversionScratch scratch;
  // The call takes a GPU context even though the configuration selects the CPU, so it gets one on
  // the null backend.
  sync::GpuDownsampleContext gpu(sync::null_gpu_downsample_backend());
  std::size_t kept = 0;
  for (auto _ : state) {
    auto result = sync::filter_downsample(source, config, static_cast<std::uint8_t>(core::LidarVendor::Ouster), timers,
                                          scratch, multi, gpu);
    // Both layers must hold before the points are reached: the outer result and the value inside
    // it.
    if (!result || !*result) {
      state.SkipWithError("the cloud was not turned into a scan");
      break;
    }
    kept = (*result)->points.size();
    benchmark::DoNotOptimize((*result)->points.data());
  }
  state.counters["downsampled"] = static_cast<double>(kept);
  // The rate counts input points, 131072 per iteration, not the points kept.
  state.SetItemsProcessed(state.iterations() * 128 * 1024);
}
// Wall time is used because the main thread's CPU time would leave out work done on pool threads.
BENCHMARK(BM_FilterDownsample128x1024)
    ->ArgName("worker_pool")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
