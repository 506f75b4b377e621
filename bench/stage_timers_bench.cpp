#include <benchmark/benchmark.h>

#include "corvane_core/stage_timers.h"

namespace {

using namespace corvane::core;

// One start/stop pair in a registry holding a scan's usual handful of stages.
void BM_StageTimersStartStop(benchmark::State& state) {
  auto timers = timers_new();
  for (const char* name : {"filter_downsample", "filter_downsample/keyed_sort", "deskew", "ekf_correct",
                           "ekf_correct/it/model", "plane_search"}) {
    timer_start(timers, name);
    (void)timer_stop(timers, name);
  }
  for (auto _ : state) {
    timer_start(timers, "map_update");
    benchmark::DoNotOptimize(timer_stop(timers, "map_update"));
  }
}
BENCHMARK(BM_StageTimersStartStop);

}  // namespace
