// The synchronizer: what the sync worker adds to a scan's latency, and the host-side cost
// of the ingest calls.
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "corvane_sync/synchronizer.h"

#include "ouster_hall_cloud.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

sync::ImuMsg imu_at(double t) {
  sync::ImuMsg m;
  m.stamp = core::Stamp{static_cast<std::int32_t>(t), static_cast<std::uint32_t>((t - std::floor(t)) * 1e9 + 0.5)};
  m.linear_acceleration = {0.0, 0.0, 9.81};
  return m;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One downsampled scan of a 128 x 1024 cloud with its full cloud, as the preprocessing
// thread hands it on.
sync::PreprocessedScan preprocessed_128x1024() {
  const sync::CloudMessageSource source(bench::ouster_hall_cloud());
  core::IntakeConfig config;
  config.preprocessing.downsample.backend = core::PreprocessingBackend::Cpu;
  core::StageTimers timers;
  sync::ConversionScratch scratch;
  sync::GpuDownsampleContext gpu(sync::null_gpu_downsample_backend());
  auto result = sync::filter_downsample(source, config, static_cast<std::uint8_t>(core::LidarVendor::Ouster), timers,
                                        scratch, true, gpu);
  sync::FilteredScanData& scan = **result;  // the hall cloud always yields a scan
  sync::PreprocessedScan out;
  out.points = std::move(scan.points);
  out.full_cloud = std::move(scan.full_cloud);
  out.first_point_time = scan.first_point_time;
  out.last_point_time = scan.last_point_time;
  out.frame_id = scan.frame_id;
  out.timers = timers;
  return out;
}

// The worker alone, from the preprocessed scan's send to the synced scan's receipt: window,
// IMU and odometry gathering (20 samples at 200 Hz), sorts, the hand-off to no-op callbacks,
// assembly and both channel hops, with the acknowledgement protocol in place.
void BM_SyncWorkerAddedLatency(benchmark::State& state) {
  auto scans = sync::Channel<sync::PreprocessedScan>::bounded(8);
  auto imu = sync::Channel<sync::ImuMsg>::bounded(16384);
  auto odometry = sync::Channel<sync::OdometryMsg>::bounded(8192);
  auto out = sync::Channel<sync::SyncedScan>::bounded(8);
  auto acks = sync::Channel<std::uint64_t>::unbounded();
  sync::SyncWorkerSettings settings{
      std::move(scans.receiver),
      std::move(imu.receiver),
      std::move(odometry.receiver),
      std::move(out.sender),
      std::move(acks.receiver),
      sync::sync_mode::LidarTrigger{},
      9.81,
      0,
      std::make_shared<sync::ImuBatchCallback>(
          [](const auto&, const auto&, auto&, const auto&, auto*) { return core::Pose{}; }),
      std::make_shared<sync::StateQueryCallback>([](double, double, double, const auto&) {
        return std::array<double, 13>{0, 0, 0, 1};
      }),
      false,
      core::LidarVendor::Ouster,
      {}};
  std::thread worker(sync::sync_worker_loop, std::move(settings));

  const sync::PreprocessedScan scan = preprocessed_128x1024();
  const double period = 0.1;
  std::uint64_t number = 0;
  for (auto _ : state) {
    number += 1;
    const double stamp = 1000.0 + period * static_cast<double>(number);
    for (int k = 0; k < 20; ++k) (void)imu.sender.send(imu_at(stamp + 0.005 * k + 0.0025));
    (void)imu.sender.send(imu_at(stamp + period + 0.0025));  // past the end
    sync::PreprocessedScan next = scan;
    next.stamp = core::Stamp{static_cast<std::int32_t>(stamp),
                             static_cast<std::uint32_t>((stamp - std::floor(stamp)) * 1e9 + 0.5)};
    next.scan_number = next.ingest_sequence = number;

    const auto t0 = Clock::now();
    (void)scans.sender.send(std::move(next));
    auto synced = out.receiver.recv();
    const auto t1 = Clock::now();
    if (!synced || synced->imu.empty()) {
      state.SkipWithError("the worker delivered no synchronized scan");
      break;
    }
    state.SetIterationTime(seconds(t1 - t0));
    (void)acks.sender.send(synced->scan_number);
  }
  state.counters["points"] = static_cast<double>(scan.points.size());
  state.counters["full_cloud"] = static_cast<double>(scan.full_cloud ? scan.full_cloud->size() : 0);
  { auto closing = std::move(scans.sender); }
  worker.join();
}
BENCHMARK(BM_SyncWorkerAddedLatency)->Iterations(500)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The whole synchronizer, from the enqueue of a 128 x 1024 cloud to the synced scan's
// receipt; "preprocessing" is the preprocessing thread's own time for the scan and
// "added" the rest (ingest, three channel hops and the worker).
void BM_SynchronizerEnqueueToDelivery(benchmark::State& state) {
  core::IntakeConfig intake;
  intake.lidar.vendor = core::LidarVendor::Ouster;
  intake.preprocessing.downsample.backend = core::PreprocessingBackend::Cpu;
  intake.preprocessing.initial_scan_accumulate = 0;
  sync::SyncCallbacks callbacks;
  callbacks.imu_batch_callback = std::make_shared<sync::ImuBatchCallback>(
      [](const auto&, const auto&, auto&, const auto&, auto*) { return core::Pose{}; });
  auto input = sync::sync_new(core::MadgwickSetting::Disable, {}, intake, core::LidarVendor::Ouster,
                              sync::sync_mode::LidarTrigger{}, std::move(callbacks), 9.81);
  if (!input) {
    state.SkipWithError(input.error().message.c_str());
    return;
  }
  auto synced_scans = std::move(*input->take_synced_scans());
  const core::CloudMessage cloud = bench::ouster_hall_cloud();
  double preprocessing = 0.0, added = 0.0;
  int k = 0;
  for (auto _ : state) {
    const double stamp = 1000.0 + 0.1 * ++k;
    for (int j = 0; j <= 20; ++j) input->add_imu(imu_at(stamp + 0.005 * j + 0.0025));
    core::CloudMessage next = cloud;
    next.header.stamp = imu_at(stamp).stamp;

    const auto t0 = Clock::now();
    input->add_pointcloud(std::move(next));
    auto synced = synced_scans.recv();
    const auto t1 = Clock::now();
    if (!synced) {
      state.SkipWithError("no synchronized scan");
      break;
    }
    const core::TimerEntry* entry = synced->timers.find("filter_downsample");
    const double p = entry ? std::chrono::duration<double>(entry->last).count() : 0.0;
    preprocessing += p;
    added += seconds(t1 - t0) - p;
    state.SetIterationTime(seconds(t1 - t0));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["preprocessing_ms"] = 1e3 * preprocessing / n;
  state.counters["added_ms"] = 1e3 * added / n;
}
BENCHMARK(BM_SynchronizerEnqueueToDelivery)->UseManualTime()->Unit(benchmark::kMillisecond);

// Host side of sync_add_imu: time offset, timers and the offer to the IMU queue (the queue
// is emptied between batches, outside the timing).
void BM_SyncAddImu(benchmark::State& state) {
  sync::ImuIngest ingest = sync::make_imu_ingest({}, std::nullopt, core::MadgwickSetting::Disable, 9.81);
  auto [tx, rx] = sync::Channel<sync::ImuMsg>::bounded(16384);
  ingest.sender.emplace(std::move(tx));
  double t = 1000.0;
  std::size_t queued = 0;
  for (auto _ : state) {
    if (queued == 16384) {
      state.PauseTiming();
      while (rx.try_recv()) {
      }
      queued = 0;
      state.ResumeTiming();
    }
    t += 0.005;
    benchmark::DoNotOptimize(sync::ingest_imu(ingest, imu_at(t)));
    queued += 1;
  }
}
BENCHMARK(BM_SyncAddImu);

// Host side of sync_add_pointcloud for a 128 x 1024 cloud: numbering, the move into the
// queue's message and the offer; accepted offers, or offers refused by a full queue.
void BM_SyncAddPointcloud(benchmark::State& state) {
  const bool full = state.range(0) != 0;
  auto [tx, rx] = sync::Channel<sync::PointCloudInput>::bounded(sync::kPointCloudQueueCapacity);
  auto queue_len = std::make_shared<sync::QueueLength>();
  sync::PointCloudIngest ingest(std::move(tx), queue_len, false, nullptr);
  const core::CloudMessage cloud = bench::ouster_hall_cloud();
  if (full) {
    for (std::size_t k = 0; k < sync::kPointCloudQueueCapacity; ++k) ingest.enqueue(cloud, Clock::now());
  }
  for (auto _ : state) {
    core::CloudMessage next = cloud;  // the host's message, moved in
    if (!full) {
      while (rx.try_recv()) queue_len->release();  // as the preprocessing thread does
    }
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(ingest.enqueue(std::move(next), t0));
    const auto t1 = Clock::now();
    state.SetIterationTime(seconds(t1 - t0));
  }
}
BENCHMARK(BM_SyncAddPointcloud)
    ->ArgName("queue_full")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(2000)  // each iteration copies the cloud first
    ->UseManualTime()
    ->Unit(benchmark::kNanosecond);

}  // namespace
