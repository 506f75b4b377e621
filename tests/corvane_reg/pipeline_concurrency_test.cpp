// The pipeline's callables on the threads that call them: a worker that propagates and deskews
// each scan and waits for the previous scan's acknowledgement, a processing thread registering,
// and the host reading the extrinsic, all at once.
#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_reg/lidar_only.h"
#include "corvane_reg/pipeline.h"
#include "corvane_sync/channel.h"

#include "fake_gpu.h"
#include "pipeline_fixtures.h"
#include "support/registration_scene.h"

namespace corvane::reg {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kScans = 12;
constexpr std::uint64_t kMapOnly = 3;
constexpr double kPeriod = 0.1;  // s between scans

struct ThreadRun {
  std::vector<std::uint64_t> results;
  std::vector<std::uint64_t> acks_seen;
  std::vector<std::string> errors;
  std::size_t queries = 0;
};

// Mimics the sync worker against `pipeline`'s callables: map-only scans first, then each scan only
// after the previous one's acknowledgement.
ThreadRun run_threads(Pipeline& pipeline, const std::vector<core::Point>& sweep) {
  ThreadRun run;
  auto [scan_tx, scan_rx] = sync::Channel<sync::SyncedScan>::bounded(8);
  auto [ack_tx, ack_rx] = sync::Channel<std::uint64_t>::unbounded();
  const auto batch = imu_batch_callback_new(pipeline);
  const auto query = state_query_callback_new(pipeline);
  std::atomic<bool> done{false};
  std::atomic<bool> initialised{false};

  std::thread worker([&, scan_tx = std::move(scan_tx), ack_rx = std::move(ack_rx)]() mutable {
    for (std::uint64_t n = 1; n <= kScans; ++n) {
      sync::SyncedScan scan = fixtures::synced_scan(sweep, n, n <= kMapOnly);
      if (!scan.map_only) {
        // As the sync worker's IMU spans do, the first registered scan waits for the start-up batch
        // (the pipeline drops scans that come before it); the map-only ones run alongside it.
        for (int k = 0; k < 10000 && !initialised; ++k) std::this_thread::sleep_for(1ms);
        if (n > kMapOnly + 1) {
          const auto ack = ack_rx.recv_for(10s);
          if (!ack) {
            run.errors.emplace_back("no acknowledgement");
            return;
          }
          run.acks_seen.push_back(*ack);
        }
        const double start = kPeriod * static_cast<double>(n - 1);
        const auto imu = stationary_imu_samples("imu", 9.81, 200.0, 20 * (n - 1) + 1, 20 * n + 1);
        const std::array<double, 13> state = (*query)(start, start, start + kPeriod, imu);
        if (state[10] == 0.0 && state[11] == 0.0 && state[12] == 0.0) ++run.queries;
        (*batch)(imu, {}, scan.points, {start, start, kPeriod, true}, nullptr);
      }
      if (!scan_tx.send(std::move(scan))) return;
    }
  });

  std::thread processing([&, scan_rx = std::move(scan_rx), ack_tx = std::move(ack_tx)]() mutable {
    while (true) {
      auto scan = scan_rx.recv_for(10s);
      if (!scan) break;
      auto out = process_scan(pipeline, std::move(*scan), &ack_tx);
      if (!out) {
        run.errors.push_back(out.error().message);
        break;
      }
      if (out->has_value()) run.results.push_back((*out)->scan_id);
    }
    done = true;
  });

  // The host meanwhile hands the start-up batch in and reads the extrinsic.
  (void)imu_init_hook_new(pipeline)->on_imu_init(stationary_imu_samples("imu", 9.81, 200.0, 0, 1));
  initialised = true;
  std::size_t reads = 0;
  while (!done) {
    if (current_extrinsic(pipeline)) ++reads;
    std::this_thread::sleep_for(1ms);
  }
  worker.join();
  processing.join();
  EXPECT_GT(reads, 0u);
  return run;
}

std::vector<core::Point> timed_sweep() {
  const sim::Simulation hall = corvane::fixtures::scene_hall(8);
  std::vector<core::Point> sweep = corvane::fixtures::static_scan(hall, 0.0, 0.005, 1, false);
  for (std::size_t i = 0; i < sweep.size(); ++i) {
    sweep[i].t = static_cast<float>(kPeriod * static_cast<double>(i) / static_cast<double>(sweep.size()));
  }
  return sweep;
}

TEST(PipelineConcurrency, WorkerProcessingAndHostShareTheRegistration) {
  const std::vector<core::Point> sweep = timed_sweep();
  struct Case {
    const char* user;
    bool gpu;
  };
  const Case cases[] = {
      {"", false},
      {"registration.map.resolution.type = Single\n", true},
      {"imu.lidar_only = true\n", false},
  };
  // Single-core stages: the threads under test are the pipeline's, and the worker pool's own
  // synchronisation is invisible to the race detector.
  const std::string common = "lidar.vendor = Ouster\nparallelism.execution_mode = SingleCore\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    fixtures::FakeGpuBackend device;
    auto pipeline = fixtures::pipeline_of(fixtures::config_of(common + c.user),
                                          c.gpu ? static_cast<GpuBackend&>(device) : null_gpu_backend());
    ASSERT_EQ(pipeline->stream != nullptr, c.gpu);
    const ThreadRun run = run_threads(*pipeline, sweep);
    EXPECT_TRUE(run.errors.empty()) << run.errors.front();
    std::vector<std::uint64_t> expected_results, expected_acks;
    for (std::uint64_t n = kMapOnly + 1; n <= kScans; ++n) expected_results.push_back(n);
    for (std::uint64_t n = kMapOnly + 1; n < kScans; ++n) expected_acks.push_back(n);
    EXPECT_EQ(run.results, expected_results);
    EXPECT_EQ(run.acks_seen, expected_acks);
    EXPECT_EQ(run.queries, kScans - kMapOnly);
  }
}

}  // namespace
}  // namespace corvane::reg
