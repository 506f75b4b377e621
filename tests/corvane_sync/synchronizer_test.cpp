/*
 * Drives the synchronizer that sync_new builds from the outside: clouds and IMU samples go in
 * through SyncInput, and synced scans come back on a receiver taken from it. Work in between
 * happens on other threads, so the tests wait with timeouts and guard what callbacks record with a
 * mutex or an atomic. The helpers at the top build a config, IMU samples and an in-memory cloud.
 * The tests then cover creation, the choice of downsampling backend, unusable point times, a
 * simulated recording when the simulator is built in, and destruction while clouds are still
 * queued.
 */
#include "corvane_sync/synchronizer.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "corvane_core/log.h"
#include "corvane_core/log_debouncer.h"

#include "cloud_builder.h"

#ifdef CORVANE_HAVE_SIM
#include "sim/cloud.h"
#include "sim/simulation.h"
#endif

namespace corvane::sync {
namespace {

using core::LidarVendor;
using namespace std::chrono_literals;

// A ceiling, not a delay: a receive returns as soon as a scan arrives, so only a failing run
// spends the whole time.
constexpr auto kWait = 30s;

// `accumulate` is the number of leading scans that go out map-only, without the IMU batch
// callback. With 3, the first three skip it and the fourth is the first to reach it.
core::IntakeConfig intake(LidarVendor vendor, std::uint64_t accumulate = 0) {
  core::IntakeConfig c;
  c.lidar.vendor = vendor;
  c.preprocessing.downsample.backend = core::PreprocessingBackend::Cpu;
  c.preprocessing.initial_scan_accumulate = accumulate;
  c.output.warning_debounce = 1.0;
  return c;
}

// Integer division keeps the stamp exact to the nanosecond: 100'005'000'000 becomes 100 s and
// 5'000'000 ns. `ns` must not be negative, since the remainder is cast to an unsigned field. Some
// tests call this only to turn nanoseconds into a Stamp.
ImuMsg imu_at_ns(std::int64_t ns) {
  ImuMsg m;
  m.stamp = Stamp{static_cast<std::int32_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000)};
  m.linear_acceleration = {0.0, 0.0, 9.81};
  return m;
}

// An Ouster-layout cloud of rows x columns points on a 10 m cylinder, the columns spread
// over 0.1 s.
CloudMessage ring_cloud(std::uint32_t rows, std::uint32_t columns, Stamp stamp) {
  CloudMessage c;
  c.header.stamp = stamp;
  c.header.frame_id = "os_sensor";
  const std::uint8_t F32 = core::point_field::kFloat32;
  c.fields = {{"x", 0, F32, 1},
              {"y", 4, F32, 1},
              {"z", 8, F32, 1},
              {"intensity", 12, F32, 1},
              {"t", 16, core::point_field::kUint32, 1}};
  // Four 4-byte floats take bytes 0 to 15 and the 32-bit time takes 16 to 19. The field offsets,
  // this step and the two memcpy calls below must change together.
  c.point_step = 20;
  c.height = rows;
  c.width = columns;
  c.row_step = 20 * columns;
  c.data.resize(static_cast<std::size_t>(rows) * columns * 20);
  std::uint8_t* at = c.data.data();
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t k = 0; k < columns; ++k, at += 20) {
      const float a = 6.2831853f * static_cast<float>(k) / static_cast<float>(columns);
      const float values[4] = {10.0f * std::cos(a), 10.0f * std::sin(a), -2.0f + 0.05f * static_cast<float>(r), 50.0f};
      // Dividing before multiplying keeps the product within 32 bits; 98'000'000 * k would
      // overflow from k = 44 on. With 1024 columns the step is 95'703 ns, so the last column lands
      // at 98'904'169 ns, still inside the 0.1 s sweep.
      const std::uint32_t t = 1'000'000 + 98'000'000u / columns * k;  // ns, first point at 1 ms
      std::memcpy(at, values, 16);
      std::memcpy(at + 16, &t, 4);
    }
  }
  return c;
}

// Runs `f` on a thread of its own and reports whether it finished within `timeout`.
template <class F>
bool finishes_within(std::chrono::seconds timeout, F f) {
  std::packaged_task<void()> task(std::move(f));
  // The future has to be taken before the task is moved into the thread. Unlike one from
  // std::async, it does not block when destroyed, so the timeout path below can really return.
  auto done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(timeout) != std::future_status::ready) {
    runner.detach();  // the test has failed; leave the stuck call behind
    return false;
  }
  runner.join();
  return true;
}

TEST(SyncNew, CalibrationFileAndTheSyncedScanReceiver) {
  const std::string chain = std::string(CORVANE_TEST_DATA_DIR) + "/kalibr_imu_chain.yaml";
  struct Case {
    const char* name;
    SyncMode mode;
    std::string file;
    // None means that creation must succeed.
    std::optional<std::string> error;
  };
  // The first two cases name the same missing file, so the mode alone decides whether it matters.
  const Case cases[] = {
      {"missing file", sync_mode::WaitForImu{}, "/nonexistent/imu.yaml",
       "could not read /nonexistent/imu.yaml: No such file or directory"},
      {"lidar-only never opens it", sync_mode::LidarOnly{}, "/nonexistent/imu.yaml", std::nullopt},
      {"a readable calibration", sync_mode::LidarTrigger{}, chain, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::ImuCalibrationSettings calibration;
    calibration.parameter_file = c.file;
    auto input = sync_new(core::MadgwickSetting::Disable, calibration, intake(LidarVendor::Ouster), LidarVendor::Ouster,
                          c.mode, SyncCallbacks{}, 9.81);
    if (c.error) {
      ASSERT_FALSE(input);
      EXPECT_EQ(input.error().message, *c.error);
      continue;
    }
    ASSERT_TRUE(input) << input.error().message;
    // The receiver is handed out once: the first call yields it, and the second must come back
    // empty.
    EXPECT_TRUE(input->take_synced_scans());
    EXPECT_FALSE(input->take_synced_scans());
  }
}

// The preprocessing thread downsamples on the backend sync_new is given.
TEST(SyncNew, PreprocessingDownsamplesOnTheGivenGpuBackend) {
  // stream_new has to give away an owning pointer, so it returns a small Forward that calls back
  // into this object. The call count therefore stays here and can still be read after the stream
  // is gone.
  struct OnePointGpu final : GpuDownsampleBackend, GpuDownsampleStream {
    // Atomic because the increment happens on the preprocessing thread.
    std::atomic<int> calls{0};
    bool device_available() override { return true; }
    core::Result<std::unique_ptr<GpuDownsampleStream>> stream_new() override {
      struct Forward final : GpuDownsampleStream {
        OnePointGpu* gpu;
        explicit Forward(OnePointGpu* g) : gpu(g) {}
        core::Result<GpuDownsampleResult> downsample(std::span<const core::Point> p, std::uint64_t s,
                                                     float r) override {
          return gpu->downsample(p, s, r);
        }
      };
      return std::make_unique<Forward>(this);
    }
    core::Result<GpuDownsampleResult> downsample(std::span<const core::Point> p, std::uint64_t, float) override {
      ++calls;
      // Shrinks the input to its last point, so a single output point shows that this result was
      // used. `p` must not be empty; the test's cloud has 4 * 64 = 256 points.
      return GpuDownsampleResult{{p.back()}, {1.0}};
    }
  } gpu;
  core::IntakeConfig config = intake(LidarVendor::Ouster, 1);  // the scan goes on at once, map-only
  // Replaces the CPU backend that intake() chose; otherwise `gpu` would not be the one under test.
  config.preprocessing.downsample.backend = core::PreprocessingBackend::Backend;
  {
    // The inner scope destroys the synchronizer, and with it its threads, before the call count is
    // checked and while `gpu` is still alive.
    auto input = sync_new(core::MadgwickSetting::Disable, {}, config, LidarVendor::Ouster, sync_mode::LidarTrigger{},
                          SyncCallbacks{}, 9.81, gpu);
    ASSERT_TRUE(input);
    auto scans = input->take_synced_scans();
    input->add_pointcloud(ring_cloud(4, 64, Stamp{100, 0}));
    auto out = scans->recv_for(kWait);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->points.size(), 1u);
  }
  EXPECT_EQ(gpu.calls.load(), 1);
}

// Point times that are not finite or absurdly late are dropped at conversion, so the
// window ends at the last sane point and the worker, waiting for IMU, is not wedged.
TEST(SyncNew, AbsurdPointTimesCannotWedgeTheWorker) {
  const std::uint8_t F32 = core::point_field::kFloat32;
  std::vector<fixtures::PointValues> points;
  // Twenty usable points, timed from 0.010 s to 0.048 s in steps of 2 ms.
  for (int k = 0; k < 20; ++k) {
    points.push_back({{"x", 10.0 + k}, {"y", 1.0}, {"intensity", 10}, {"time", 0.01 + 0.002 * k}});
  }
  points.push_back({{"x", 40.0}, {"y", 1.0}, {"intensity", 10}, {"time", std::numeric_limits<double>::infinity()}});
  points.push_back({{"x", 41.0}, {"y", 1.0}, {"intensity", 10}, {"time", 1e9}});
  CloudMessage cloud = fixtures::build_cloud(
      {{"x", F32}, {"y", F32}, {"z", F32}, {"intensity", F32}, {"ring", core::point_field::kUint16}, {"time", F32}},
      points);
  cloud.header.stamp = Stamp{100, 0};

  auto input = sync_new(core::MadgwickSetting::Disable, {}, intake(LidarVendor::Velodyne), LidarVendor::Velodyne,
                        sync_mode::WaitForImu{}, SyncCallbacks{}, 9.81);
  ASSERT_TRUE(input);
  auto scans = input->take_synced_scans();
  // The samples run from 100.000 to 100.100 s. The one at 100.050 lies past the last usable point
  // at 100.048 and lets the waiting worker release the scan. Had the 1e9 s point set the end of
  // the window, no sample here would reach it and the receive below would time out.
  for (std::int64_t ms = 0; ms <= 100; ms += 5) input->add_imu(imu_at_ns(100'000'000'000 + ms * 1'000'000));
  const std::uint64_t number = input->add_pointcloud(cloud);
  auto out = scans->recv_for(kWait);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->scan_number, number);
  // Computed in float because the cloud stores its times as 32-bit floats. The double 0.048 can
  // differ by nanoseconds, which this exact comparison would notice.
  EXPECT_EQ(out->stamp, Stamp::from_seconds(100.0 + static_cast<double>(0.01f + 0.002f * 19)));
  // 0.01f is slightly below 0.01, so the sample at 100.010 falls just inside the window's start.
  EXPECT_EQ(out->imu.size(), 8u);  // 100.010 ... 100.045 s
}

#ifdef CORVANE_HAVE_SIM
// A synthetic recording's clouds and IMU samples through ingest, preprocessing and the
// worker to a consumer that acknowledges each scan: every scan arrives once and in order,
// with exactly the IMU samples of its window and stamped at its end.
TEST(SyncNew, SyntheticRecordingEndToEnd) {
  sim::SimConfig config;
  config.duration = 1.6;
  config.lidar.beams = 16;
  config.lidar.columns = 512;
  const sim::Simulation simulation(config);
  const auto samples = simulation.imu();

  struct Span {
    SpanTimes times;
    std::vector<std::int64_t> imu_ns;
  };
  // Guards `spans`, which the callback fills on the worker's thread while the test reads it on its
  // own.
  std::mutex mutex;
  std::vector<Span> spans;
  auto [ack_tx, ack_rx] = Channel<std::uint64_t>::unbounded();
  SyncCallbacks callbacks;
  callbacks.ack_receiver.emplace(std::move(ack_rx));
  callbacks.imu_batch_callback = std::make_shared<ImuBatchCallback>(
      [&](const std::vector<ImuMsg>& imu, const std::vector<OdometryMsg>&, std::vector<core::Point>&,
          const SpanTimes& times, std::vector<core::Point>*) {
        Span span{times, {}};
        // Seconds are widened to 64 bits before scaling, since the product does not fit in 32.
        for (const auto& m : imu) span.imu_ns.push_back(std::int64_t{m.stamp.sec} * 1'000'000'000 + m.stamp.nanosec);
        std::lock_guard lock(mutex);
        spans.push_back(std::move(span));
        return core::Pose{};
      });
  auto input = sync_new(core::MadgwickSetting::Disable, {}, intake(LidarVendor::Ouster, 3), LidarVendor::Ouster,
                        sync_mode::WaitForImu{}, std::move(callbacks), 9.81);
  ASSERT_TRUE(input);
  auto scans = input->take_synced_scans();

  std::size_t next_sample = 0;
  std::vector<std::int64_t> fed;
  std::vector<std::uint64_t> numbers;
  std::vector<SyncedScan> received;
  const std::int64_t period = config.lidar.period_ns();
  for (std::size_t k = 0; k < simulation.scan_count(); ++k) {
    const sim::Scan scan = simulation.scan(k);
    // The samples up to the next sweep's start, so that one lies past this scan's end.
    while (next_sample < samples.size() && samples[next_sample].stamp_ns <= scan.stamp_ns + period) {
      const auto& s = samples[next_sample++];
      // The helper supplies the exact stamp; its default acceleration is overwritten below.
      ImuMsg m = imu_at_ns(s.stamp_ns);
      m.angular_velocity = {s.angular_velocity.x(), s.angular_velocity.y(), s.angular_velocity.z()};
      m.linear_acceleration = {s.linear_acceleration.x(), s.linear_acceleration.y(), s.linear_acceleration.z()};
      ASSERT_TRUE(input->add_imu(m));
      fed.push_back(s.stamp_ns);
    }
    // In WaitForImu mode a scan is held until a sample past its end arrives. Sending one without
    // such a sample would only run into the receive timeout.
    if (fed.empty() || fed.back() <= scan.end_ns) break;  // the recording's IMU ends
    numbers.push_back(input->add_pointcloud(sim::to_cloud_message(scan)));
    auto out = scans->recv_for(kWait);
    ASSERT_TRUE(out) << "scan " << k;
    // The worker wants the previous scan acknowledged before it releases a registered one, so
    // without this the next receive could time out.
    ASSERT_TRUE(ack_tx.send(out->scan_number));
    received.push_back(std::move(*out));
  }
  // Keeps the checks below from passing on too little data: of ten scans three are map-only, which
  // leaves at least seven windows to verify.
  ASSERT_GE(received.size(), 10u);

  std::vector<std::int64_t> taken;
  // Index into `spans`, advanced only for scans that reached the callback, so received[3] pairs
  // with spans[0].
  std::size_t registered = 0;
  for (std::size_t k = 0; k < received.size(); ++k) {
    SCOPED_TRACE(k);
    const SyncedScan& out = received[k];
    EXPECT_EQ(out.scan_number, numbers[k]);
    EXPECT_EQ(out.map_only, k < 3);
    if (out.map_only) continue;
    const sim::Scan scan = simulation.scan(k);
    std::lock_guard lock(mutex);
    ASSERT_LT(registered, spans.size());
    const Span& span = spans[registered++];
    EXPECT_EQ(span.times.time_base, imu_at_ns(scan.stamp_ns).stamp.seconds());
    EXPECT_TRUE(span.times.point_times);
    const double end = span.times.time_base + span.times.scan_span;
    EXPECT_EQ(out.stamp, Stamp::from_seconds(end));
    std::vector<std::int64_t> expected;
    for (std::int64_t ns : fed) {
      const double t = imu_at_ns(ns).stamp.seconds();
      // Both bounds are inclusive, so a sample lying exactly where two windows meet fits both.
      // Requiring it to be later than the last one taken gives it to the earlier window only; this
      // relies on `fed` being in ascending order.
      if (t >= span.times.span_start && t <= end && (taken.empty() || ns > taken.back())) expected.push_back(ns);
    }
    EXPECT_EQ(span.imu_ns, expected);
    ASSERT_EQ(out.imu.size(), expected.size());
    taken.insert(taken.end(), expected.begin(), expected.end());
  }
  EXPECT_EQ(registered, received.size() - 3);
}
#endif

// Destroying the synchronizer with clouds queued stops both threads and returns, whether
// nobody took the synced scans, a consumer acknowledges them, or nobody acknowledges.
TEST(SyncInputConcurrency, DestructionWithCloudsQueued) {
  // None leaves the output unread, Acknowledging keeps the worker moving, and Silent reads the
  // output but leaves the worker waiting for an acknowledgement.
  enum class Consumer { None, Acknowledging, Silent };
  for (Consumer consumer : {Consumer::None, Consumer::Acknowledging, Consumer::Silent}) {
    SCOPED_TRACE(static_cast<int>(consumer));
    auto [ack_tx, ack_rx] = Channel<std::uint64_t>::unbounded();
    SyncCallbacks callbacks;
    callbacks.ack_receiver.emplace(std::move(ack_rx));
    callbacks.imu_batch_callback = std::make_shared<ImuBatchCallback>(
        [](const std::vector<ImuMsg>&, const std::vector<OdometryMsg>&, std::vector<core::Point>&, const SpanTimes&,
           std::vector<core::Point>*) { return core::Pose{}; });
    core::IntakeConfig config = intake(LidarVendor::Ouster, 1);
    // Single-core: the worker pool's own synchronisation is outside what is checked here.
    config.parallelism.execution_mode = core::ExecutionPolicy::SingleCore;
    auto created = sync_new(core::MadgwickSetting::Disable, {}, config, LidarVendor::Ouster, sync_mode::LidarTrigger{},
                            std::move(callbacks), 9.81);
    ASSERT_TRUE(created);
    // Held in an optional so that reset() below can run the destructor at a chosen moment and on
    // another thread.
    std::optional<SyncInput> input(std::move(*created));

    std::thread consumer_thread;
    std::atomic<std::size_t> consumed{0};
    if (consumer != Consumer::None) {
      // The closure owns the acknowledgement sender, so in the Silent case that channel stays open
      // while the consumer runs. The worker's wait then has to be ended by the destruction itself,
      // not by a closed channel.
      consumer_thread = std::thread([&, scans = std::move(*input->take_synced_scans()), acks = std::move(ack_tx),
                                     ack = consumer == Consumer::Acknowledging]() mutable {
        while (true) {
          auto out = scans.recv_for(kWait);
          if (!out) return;  // closed once the worker has ended
          consumed += 1;
          if (ack) (void)acks.send(out->scan_number);
        }
      });
    }
    // Covers 100.0 to 102.0 s, beyond the twelve clouds, whose stamps run from 100.0 to 101.1 s.
    for (std::int64_t ms = 0; ms <= 2000; ms += 5) input->add_imu(imu_at_ns(100'000'000'000 + ms * 1'000'000));
    for (int k = 0; k < 12; ++k) {
      input->add_pointcloud(ring_cloud(64, 1024, imu_at_ns(100'000'000'000 + k * 100'000'000).stamp));
    }
    // Runs the destructor under a time limit, so a deadlock shows up as a failed expectation
    // instead of a hung test.
    EXPECT_TRUE(finishes_within(60s, [&] { input.reset(); }));
    // Joined only after the reset, because the consumer's loop ends when the worker closes the
    // output.
    if (consumer_thread.joinable()) consumer_thread.join();
  }
}

}  // namespace
}  // namespace corvane::sync
