// The handle as a host drives it. Per-scan latency on the 128x1024 simulated hall walk, from
// handing a cloud to the handle (its IMU span already in) to its result out of a blocking receive,
// single-core stages and the worker pool, one scan in flight; and the cost of each input call on
// the host's thread (each handle takes at most what its queues hold, so none is dropped).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "corvane/handle.h"

#include "hall_walk.h"
#include "ouster_hall_cloud.h"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A handle from a user text (written to a file of its own, removed again).
std::unique_ptr<Handle> handle_with(const std::string& text) {
  const auto file =
      std::filesystem::temp_directory_path() / ("corvane_handle_bench_" + std::to_string(::getpid()) + ".cfg");
  std::ofstream(file) << text;
  auto handle = Handle::create(file.string(), false);
  std::filesystem::remove(file);
  return handle ? std::move(*handle) : nullptr;
}

sync::ImuMsg imu_at(double t) {
  sync::ImuMsg m;
  m.stamp = core::Stamp::from_seconds(t);
  m.linear_acceleration = {0.0, 0.0, 9.81};
  return m;
}

// The host's view of a cloud message: one row.
HostCloud host_cloud(const core::CloudMessage& m) {
  HostCloud c;
  c.stamp = m.header.stamp;
  c.width = m.width * m.height;
  c.point_step = m.point_step;
  c.row_step = m.point_step * c.width;
  for (const core::CloudField& f : m.fields) c.fields.push_back({f.name, f.offset, f.datatype});
  c.data = m.data;
  c.is_dense = m.is_dense;
  return c;
}

using Walk = bench::HallWalk;

const Walk& walk() {
  static const Walk w = bench::make_hall_walk(4.0);
  return w;
}

void BM_HandleScanLatency(benchmark::State& state) {
  const bool pool = state.range(0) != 0;
  const Walk& w = walk();
  auto handle = handle_with(std::string("parallelism.execution_mode = ") + (pool ? "MultiCore" : "SingleCore") + "\n");
  if (!handle) {
    state.SkipWithError("handle creation failed");
    return;
  }
  std::size_t next_imu = 0, k = 0;
  // One scan: its IMU span, then the cloud, then (after the map-only ones) its result.
  auto feed = [&]() -> std::optional<double> {
    while (next_imu < w.imu.size() && w.imu[next_imu].stamp.seconds() <= w.ends[k] + 0.02) {
      (void)handle->add_imu(w.imu[next_imu++]);
    }
    const auto start = Clock::now();
    (void)handle->add_pointcloud(host_cloud(w.clouds[k]));
    if (k++ < 3) return 0.0;
    auto result = handle->recv();
    if (!result) return std::nullopt;
    return seconds(Clock::now() - start);
  };
  // The map-only scans and a second of walk warm the map and the execution-mode choices.
  bool ok = true;
  while (k < 10 && ok) ok = feed().has_value();
  for (auto _ : state) {
    if (!ok || k >= w.clouds.size()) {
      state.SkipWithError("the walk ran out of scans or a scan failed");
      break;
    }
    const auto latency = feed();
    if (!latency) {
      ok = false;
      continue;
    }
    state.SetIterationTime(*latency);
  }
}
BENCHMARK(BM_HandleScanLatency)
    ->ArgNames({"pool"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(25)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// add_imu after the start-up window: the window check, the slot lock and the offer to the queue.
void BM_HandleAddImu(benchmark::State& state) {
  constexpr std::size_t kPerHandle = 16000;  // within the IMU queue
  std::unique_ptr<Handle> handle;
  std::size_t left = 0;
  double t = 0.0;
  for (auto _ : state) {
    if (left == 0) {
      state.PauseTiming();
      handle.reset();
      handle = handle_with("");
      for (t = 0.0; t <= 0.2; t += 0.005) (void)handle->add_imu(imu_at(t));  // the start-up window
      left = kPerHandle;
      state.ResumeTiming();
    }
    t += 0.005;
    benchmark::DoNotOptimize(handle->add_imu(imu_at(t)));
    --left;
  }
}
BENCHMARK(BM_HandleAddImu);

void BM_HandleAddOdom(benchmark::State& state) {
  constexpr std::size_t kPerHandle = 8000;  // within the odometry queue
  std::unique_ptr<Handle> handle;
  std::size_t left = 0;
  sync::OdometryMsg msg;
  for (auto _ : state) {
    if (left == 0) {
      state.PauseTiming();
      handle.reset();
      handle = handle_with("");
      left = kPerHandle;
      state.ResumeTiming();
    }
    msg.stamp.nanosec += 1000;
    benchmark::DoNotOptimize(handle->add_odom(msg));
    --left;
  }
}
BENCHMARK(BM_HandleAddOdom);

// A 128 x 1024 cloud: the copy of its bytes and fields, the numbering and the offer; or the same
// points as an array, encoded first.
void BM_HandleAddCloud(benchmark::State& state) {
  const bool array = state.range(0) != 0;
  constexpr std::size_t kPerHandle = 8;  // the cloud queue
  const core::CloudMessage message = bench::ouster_hall_cloud();
  const HostCloud cloud = host_cloud(message);
  std::vector<PointXyzit> points(cloud.width);
  std::memcpy(points.data(), message.data.data(), message.data.size());
  std::unique_ptr<Handle> handle;
  std::size_t left = 0;
  for (auto _ : state) {
    if (left == 0) {
      handle.reset();
      handle = handle_with("");
      left = kPerHandle;
    }
    const auto t0 = Clock::now();
    if (array) {
      benchmark::DoNotOptimize(handle->add_points_xyzit(cloud.stamp, points));
    } else {
      benchmark::DoNotOptimize(handle->add_pointcloud(cloud));
    }
    state.SetIterationTime(seconds(Clock::now() - t0));
    --left;
  }
}
BENCHMARK(BM_HandleAddCloud)
    ->ArgNames({"array"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(400)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane
