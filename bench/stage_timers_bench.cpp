#include <benchmark/benchmark.h>

#include "corvane_core/stage_timers.h"

namespace {

using namespace corvane::core;

// One start/stop pair in a registry holding a scan's usual handful of stages.
void BM_StageTimersStartStop(benchmark::State& state) {
  StageTimers timers;
  for (const char* name : {"filter_downsample", "filter_downsample/keyed_sort", "deskew", "ekf_correct",
                           "ekf_correct/it/model", "plane_search"}) {
    timers.start(name);
    (void)timers.stop(name);
  }
  for (auto _ : state) {
    timers.start("map_update");
    benchmark::DoNotOptimize(timers.stop("map_update"));
  }
}
BENCHMARK(BM_StageTimersStartStop);

}  // namespace
