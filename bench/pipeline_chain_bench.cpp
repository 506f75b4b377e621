// The whole chain's latency per scan on the 128x1024 simulated hall walk: from handing a cloud to
// the synchronizer (its IMU span already queued) to its odometry result leaving process_scan on
// the processing thread, through preprocessing, the sync worker's propagation and deskew, and
// registration; single-core stages and the worker pool. One scan is in flight at a time.
// Counter: process_scan's own share, in milliseconds per scan.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "corvane_core/config/default_config.h"
#include "corvane_core/config/reader.h"
#include "corvane_reg/pipeline.h"
#include "corvane_sync/synchronizer.h"

#include "hall_walk.h"

namespace corvane::reg {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kDuration = 4.0;  // s of walk, the first second at rest

using Walk = bench::HallWalk;

const Walk& walk() {
  static const Walk w = bench::make_hall_walk(kDuration, "imu");
  return w;
}

core::Result<core::Config> config_for(bool pool) {
  auto defaults = core::CompiledConfig::compile(core::default_config_text(), ".", {.warn_unused = false});
  if (!defaults) return tl::unexpected(defaults.error());
  auto user = core::compile_user_config_text(pool ? "lidar.vendor = Ouster\nparallelism.execution_mode = MultiCore\n"
                                                  : "lidar.vendor = Ouster\nparallelism.execution_mode = SingleCore\n",
                                             ".", {});
  if (!user) return tl::unexpected(user.error());
  return core::build_config(*defaults, *user);
}

// Counts what leaves process_scan and wakes the host on each.
struct Results {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t count = 0;
  Clock::time_point last;
  double last_process_ms = 0.0;  // process_scan of the latest scan
  bool failed = false;

  bool wait_for_count(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return count >= n || failed; }) && !failed;
  }
};

void BM_ChainLatency(benchmark::State& state) {
  const bool pool = state.range(0) != 0;
  const Walk& w = walk();
  auto config = config_for(pool);
  if (!config) {
    state.SkipWithError(config.error().message.c_str());
    return;
  }
  auto pipeline = pipeline_new(*config);
  if (!pipeline) {
    state.SkipWithError(pipeline.error().message.c_str());
    return;
  }
  auto [ack, acks] = sync::Channel<std::uint64_t>::unbounded();
  auto ends = start_synchronizer(**pipeline, std::move(acks));
  if (!ends) {
    state.SkipWithError(ends.error().message.c_str());
    return;
  }
  std::optional<sync::SyncInput> input(std::move(ends->input));
  Results results;
  std::thread processing([&, scans = std::move(ends->scans), ack = std::move(ack)]() mutable {
    while (auto scan = scans.recv_for(60s)) {
      const bool map_only = scan->map_only;
      const std::uint64_t number = scan->scan_number;
      const auto start = Clock::now();
      auto out = process_scan(**pipeline, std::move(*scan), &ack);
      const auto end = Clock::now();
      if (map_only) (void)ack.send(number);
      const std::lock_guard lock(results.mutex);
      results.last_process_ms = std::chrono::duration<double, std::milli>(end - start).count();
      results.failed = results.failed || !out;
      results.last = Clock::now();
      ++results.count;
      results.changed.notify_all();
    }
  });

  const std::size_t startup = static_cast<std::size_t>(config->imu.initial_setup * 200.0) + 1;
  (void)imu_init_hook_new(**pipeline)->on_imu_init(std::span(w.imu.data(), std::min(startup, w.imu.size())));
  std::size_t next_imu = std::min(startup, w.imu.size());
  std::size_t k = 0;
  double process_ms = 0.0;
  auto feed = [&](std::size_t scan) {
    while (next_imu < w.imu.size() && w.imu[next_imu].stamp.seconds() <= w.ends[scan] + 0.02) {
      (void)input->add_imu(w.imu[next_imu++]);
    }
    const auto start = Clock::now();
    (void)input->add_pointcloud(w.clouds[scan]);
    if (!results.wait_for_count(scan + 1)) return std::optional<double>();
    const std::lock_guard lock(results.mutex);
    process_ms += results.last_process_ms;
    return std::optional<double>(std::chrono::duration<double>(results.last - start).count());
  };
  // The map-only scans and a second of walk warm the map and the execution-mode choices.
  bool ok = true;
  for (; k < 10 && ok; ++k) ok = feed(k).has_value();
  process_ms = 0.0;
  for (auto _ : state) {
    if (!ok || k >= w.clouds.size()) {
      state.SkipWithError("the walk ran out of scans or a scan failed");
      break;
    }
    const auto latency = feed(k++);
    if (!latency) {
      ok = false;
      continue;
    }
    state.SetIterationTime(*latency);
  }
  if (state.iterations() > 0) state.counters["process_scan_ms"] = process_ms / static_cast<double>(state.iterations());
  input.reset();
  processing.join();
}

BENCHMARK(BM_ChainLatency)
    ->ArgNames({"pool"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(25)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::reg
