// Conversion, filters and downsampling of one 128 x 1024 Ouster cloud with the downsampling on
// the GPU: the Metal device where there is one, else the emulated device (which times the
// kernels run on the CPU, not a GPU).
#include <benchmark/benchmark.h>

#include "corvane_metal/device.h"
#include "corvane_metal/downsample_backend.h"
#include "corvane_metal/emulated_device.h"
#include "corvane_sync/preprocessing.h"

#include "ouster_hall_cloud.h"

namespace {

using namespace corvane;

void BM_FilterDownsampleOnTheGpu128x1024(benchmark::State& state) {
  const bool metal = metal::metal_system_device() != nullptr;
  if (!metal) metal::use_emulated_device(metal::EmulationOptions{});
  state.SetLabel(metal ? "metal" : "emulated");
  const sync::CloudMessageSource source(bench::ouster_hall_cloud());
  core::IntakeConfig config;
  config.preprocessing.downsample.backend = core::PreprocessingBackend::Backend;
  core::StageTimers timers;
  sync::ConversionScratch scratch;
  sync::GpuDownsampleContext gpu(metal::downsample_backend());
  std::size_t kept = 0;
  for (auto _ : state) {
    auto result = sync::filter_downsample(source, config, static_cast<std::uint8_t>(core::LidarVendor::Ouster), timers,
                                          scratch, false, gpu);
    if (!result || !*result || (*result)->timing_valid) {
      state.SkipWithError("the cloud was not downsampled on the GPU");
      break;
    }
    kept = (*result)->points.size();
    benchmark::DoNotOptimize((*result)->points.data());
  }
  state.counters["downsampled"] = static_cast<double>(kept);
  state.SetItemsProcessed(state.iterations() * 128 * 1024);
  if (!metal) metal::use_emulated_device(std::nullopt);
}
BENCHMARK(BM_FilterDownsampleOnTheGpu128x1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
