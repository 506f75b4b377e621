/*
 * Runs raw clouds through filter_downsample, which gives an error, a success without a scan, or a
 * scan, and then through preprocessing_thread_loop on a real thread. The direct tests call run_one
 * with fresh state and compare single-core with pooled results. The thread tests use Harness,
 * which holds the outer ends of two bounded queues while the thread owns the inner ends, so the
 * closing of a queue tells the other side to stop. Log lines caught by CapturingSink show why a
 * cloud gave no scan or why the thread ended.
 */
#include "corvane_sync/preprocessing.h"

#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane_core/log.h"
#include "corvane_core/log_debouncer.h"

#include "cloud_builder.h"

#ifdef CORVANE_HAVE_IO
#include "io/pcd.h"
#endif

namespace corvane::sync {
namespace {

using core::LidarVendor;
using fixtures::build_cloud;
using fixtures::FieldSpec;
using fixtures::PointValues;
using ::testing::HasSubstr;

constexpr std::uint8_t F32 = core::point_field::kFloat32;
constexpr std::uint8_t F64 = core::point_field::kFloat64;
constexpr std::uint8_t U32 = core::point_field::kUint32;

// Must stay above kGood: ouster_cloud reads this list while kGood is being initialized before
// main, and objects in one source file are initialized in order of definition.
const std::vector<FieldSpec> kOusterFields = {{"x", F32}, {"y", F32}, {"z", F32}, {"intensity", F32}, {"t", U32}};

// Points differ in x and t, with y fixed at 1. The t values are nanoseconds after the header stamp
// of 100.5 s, so 60'000'000 is read back as 0.06 s.
core::CloudMessage ouster_cloud(std::vector<std::pair<float, std::uint32_t>> x_and_t) {
  std::vector<PointValues> raw;
  for (const auto& [x, t] : x_and_t) raw.push_back({{"x", x}, {"y", 1.0}, {"intensity", 10}, {"t", t}});
  auto cloud = build_cloud(kOusterFields, raw);
  cloud.header.frame_id = "os_sensor";
  cloud.header.stamp = {100, 500'000'000};
  cloud.header.seq = 3;
  return cloud;
}

// Names the CPU backend outright and leaves the other settings at their defaults, on which the
// tests rely for the 4 m minimum range and for the full cloud being kept. With 0.5 m voxels,
// points 1 m or more apart in x cannot share a voxel, so the expected sizes can be counted by
// hand.
core::IntakeConfig cpu_config() {
  core::IntakeConfig config;
  config.preprocessing.downsample.backend = core::PreprocessingBackend::Cpu;
  config.preprocessing.downsample.voxel_size = 0.5f;
  return config;
}

// Timers, scratch and GPU context are new for each call, so a result cannot depend on buffers or
// state left by an earlier cloud.
FilteredScan run_one(const core::CloudMessage& cloud, std::uint8_t vendor, const core::IntakeConfig& config,
                     bool multi = false) {
  core::StageTimers timers;
  ConversionScratch scratch;
  GpuDownsampleContext gpu(null_gpu_downsample_backend());
  return filter_downsample(CloudMessageSource(cloud), config, vendor, timers, scratch, multi, gpu);
}

constexpr auto kOuster = static_cast<std::uint8_t>(LidarVendor::Ouster);
constexpr auto kNoTimestamp = static_cast<std::uint8_t>(LidarVendor::NoTimestamp);

TEST(FilterDownsample, OutcomesOfOneCloud) {
  const auto zero_times = ouster_cloud({{5, 0}, {6, 0}, {7, 0}});
  auto huge = ouster_cloud({});
  // The product of the two sizes, about 1.8e19, just fits into 64 bits, but multiplying it by a
  // point size of 2 bytes or more does not. The length check has to refuse such a cloud before the
  // declared size is used for reading.
  huge.width = 0xFFFFFFFFu;
  huge.height = 0xFFFFFFFFu;
  struct Case {
    const char* name;
    core::CloudMessage cloud;
    std::uint8_t vendor;
    // Out is a success holding an empty optional, Error a failed result, and Scan a success with a
    // value. The thread logs the first two differently, so they must not be merged.
    enum { Out, Error, Scan } outcome;
  };
  const std::vector<Case> cases = {
      {"zero points", ouster_cloud({}), kOuster, Case::Error},
      {"huge declared size without data", huge, kOuster, Case::Error},
      {"every point inside the 4 m minimum", ouster_cloud({{1, 1}, {2, 2}}), kOuster, Case::Out},
      {"Ouster with every t 0", zero_times, kOuster, Case::Out},
      {"NoTimestamp with the same cloud", zero_times, kNoTimestamp, Case::Scan},
      {"vendor byte 9 reads as NoTimestamp", zero_times, 9, Case::Scan},
      {"vendor byte 255 reads as NoTimestamp", zero_times, 255, Case::Scan},
  };
  for (const Case& c : cases) {
    // The outcome must not depend on the execution mode, so both modes face the same cases.
    for (const bool multi : {false, true}) {
      const FilteredScan result = run_one(c.cloud, c.vendor, cpu_config(), multi);
      switch (c.outcome) {
        case Case::Out:
          ASSERT_TRUE(result) << c.name;
          EXPECT_FALSE(result->has_value()) << c.name;
          break;
        case Case::Error:
          ASSERT_FALSE(result) << c.name;
          // A cloud with zero points is also reported as a length mismatch, not as filtered out.
          EXPECT_THAT(result.error().message, HasSubstr("does not match the expected length"));
          break;
        case Case::Scan: {
          ASSERT_TRUE(result && result->has_value()) << c.name;
          const auto& scan = **result;
          // NoTimestamp accepts a cloud without positive times and reports 0 for both ends. For
          // Ouster the same cloud counts as out, because a vendor with times needs at least one
          // positive time.
          EXPECT_EQ(scan.first_point_time, 0.0) << c.name;
          EXPECT_EQ(scan.last_point_time, 0.0) << c.name;
          EXPECT_EQ(scan.points.size(), 3u) << c.name;
          break;
        }
      }
    }
  }
}

TEST(FilterDownsample, ScanCarriesHeaderTimesAndFullCloud) {
  // The second point is thinned away by point_skip 2 but keeps the full cloud's times positive.
  auto config = cpu_config();
  // Keeps the points at x = 5 and x = 13, both with t = 0. The 0.06 s expected below can therefore
  // come only from the full cloud.
  config.preprocessing.downsample.point_skip = 2;
  const auto cloud = ouster_cloud({{5, 0}, {9, 60'000'000}, {13, 0}, {17, 20'000'000}});
  for (const bool multi : {false, true}) {
    const FilteredScan result = run_one(cloud, kOuster, config, multi);
    ASSERT_TRUE(result && result->has_value());
    const auto& scan = **result;
    EXPECT_EQ(scan.points.size(), 2u);  // both with t = 0
    ASSERT_TRUE(scan.full_cloud.has_value());
    ASSERT_EQ(scan.full_cloud->size(), 4u);
    EXPECT_EQ(scan.first_point_time, 0.0);
    // Point times are stored as float seconds, so 60'000'000 ns becomes 0.06f. Widened to double,
    // that differs from the literal 0.06 by more than EXPECT_DOUBLE_EQ tolerates.
    EXPECT_DOUBLE_EQ(scan.last_point_time, static_cast<double>(0.06f));
    EXPECT_EQ(scan.frame_id, "os_sensor");
    EXPECT_EQ(scan.stamp, (core::Stamp{100, 500'000'000}));
    EXPECT_EQ(scan.seq, 3u);
    EXPECT_TRUE(scan.timing_valid);
  }
  // Without the full cloud the same scan has nothing with a positive time.
  config.preprocessing.downsample.bypass_output_downsample = false;
  const FilteredScan filtered_out = run_one(cloud, kOuster, config);
  ASSERT_TRUE(filtered_out);
  EXPECT_FALSE(filtered_out->has_value());
}

TEST(FilterDownsample, TimeBaseIsTheHeaderStamp) {
  const std::vector<FieldSpec> hesai = {{"x", F32}, {"y", F32}, {"z", F32}, {"intensity", F32}, {"timestamp", F64}};
  // Against the stamp of 100.5 s, the first point lies at +0.25 s and the second at -0.5 s, which
  // is reported as 0. Measured from the earliest point, the last time would be 0.75 instead. The
  // input is in reverse time order, so the ends also depend on sorting.
  auto cloud = build_cloud(hesai, {{{"x", 5}, {"timestamp", 100.75}}, {{"x", 9}, {"timestamp", 100.0}}});
  cloud.header.stamp = {100, 500'000'000};
  const FilteredScan result = run_one(cloud, static_cast<std::uint8_t>(LidarVendor::Hesai), cpu_config());
  ASSERT_TRUE(result && result->has_value());
  const auto& scan = **result;
  EXPECT_EQ(scan.first_point_time, 0.0);
  EXPECT_DOUBLE_EQ(scan.last_point_time, 0.25);
}

#ifdef CORVANE_HAVE_IO
TEST(FilterDownsample, RealOusterScanIsTheSameSingleCoreAndOnTheWorkerPool) {
  auto cloud = io::read_pcd(std::string(CORVANE_TEST_DATA_DIR) + "/ouster/os0-32-1frame/frame_000_515816892860.pcd");
  ASSERT_TRUE(cloud.has_value()) << cloud.error().message;
  const core::IntakeConfig config = cpu_config();  // default filters, 0.5 m voxels, full cloud kept
  const FilteredScan single = run_one(*cloud, kOuster, config, false);
  const FilteredScan pooled = run_one(*cloud, kOuster, config, true);
  ASSERT_TRUE(single && single->has_value());
  ASSERT_TRUE(pooled && pooled->has_value());
  const auto& a = **single;
  const auto& b = **pooled;
  // Compares bytes, so a different order of points with equal times or a different rounding on the
  // pool counts as a failure.
  auto same = [](const std::vector<Point>& x, const std::vector<Point>& y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(Point)) == 0;
  };
  ASSERT_TRUE(a.full_cloud && b.full_cloud);
  EXPECT_TRUE(same(a.points, b.points));
  EXPECT_TRUE(same(*a.full_cloud, *b.full_cloud));
  // Two empty or unthinned results would also be equal; these bounds show that the filters left a
  // real scan and that the voxels reduced it.
  EXPECT_GT(a.points.size(), 100u);
  EXPECT_LT(a.points.size(), a.full_cloud->size());
  EXPECT_EQ(a.first_point_time, a.points.front().t);
  EXPECT_EQ(a.last_point_time, a.points.back().t);
  EXPECT_GT(a.last_point_time, 0.09);
  EXPECT_LT(a.last_point_time, 0.1);
}
#endif

// A running preprocessing thread with its queues.
struct Harness {
  Sender<PointCloudInput> clouds;
  Receiver<PreprocessedScan> scans;
  // Shared with the thread, which lowers it as it takes clouds. The default initializer runs
  // before the constructor body, so the pointer is set when it is copied into the settings.
  SharedQueueLength len = std::make_shared<QueueLength>();
  std::thread thread;

  // Creates both channels as arguments of the delegated constructor, where each can be split
  // between this object and the thread. The backend is passed as a plain pointer and must outlive
  // the thread.
  explicit Harness(core::IntakeConfig config, std::uint8_t vendor = kOuster,
                   GpuDownsampleBackend* gpu = &null_gpu_downsample_backend())
      : Harness(Channel<PointCloudInput>::bounded(8), Channel<PreprocessedScan>::bounded(8), std::move(config), vendor,
                gpu) {}

  // The input receiver and the output sender move into the thread's settings. They go away when
  // the thread ends, which is what lets a test see Disconnected on scans. The thread starts in the
  // body, after the members it shares are ready.
  Harness(ChannelEnds<PointCloudInput> in, ChannelEnds<PreprocessedScan> out, core::IntakeConfig config,
          std::uint8_t vendor, GpuDownsampleBackend* gpu)
      : clouds(std::move(in.sender)), scans(std::move(out.receiver)) {
    PreprocessingSettings settings{std::move(config), std::move(in.receiver), std::move(out.sender), len, vendor, gpu};
    thread = std::thread(preprocessing_thread_loop, std::move(settings));
  }

  // The input has to be closed before joining, since a thread waiting for a cloud would otherwise
  // never return. A test may have joined already, hence the check.
  ~Harness() {
    close_input();
    if (thread.joinable()) thread.join();
  }

  void send(std::unique_ptr<PointCloudSource> source, std::uint64_t number) {
    // Counted before the offer because the thread may take the cloud and lower the count before
    // try_send returns.
    len->add_before_offer();
    ASSERT_TRUE(clouds.try_send(PointCloudInput{std::move(source), number, std::chrono::steady_clock::now()}));
  }
  void send(const core::CloudMessage& cloud, std::uint64_t number) {
    send(std::make_unique<CloudMessageSource>(cloud), number);
  }
  // The sender moves into a local that dies at the closing brace, which closes the queue but
  // leaves queued clouds to be processed. The destructor calls this again after a test has done
  // so.
  void close_input() { auto gone = std::move(clouds); }
  void join() { thread.join(); }
};

// Single-core, so that ThreadSanitizer sees only the thread and its queues.
core::IntakeConfig single_core_config() {
  auto config = cpu_config();
  config.parallelism.execution_mode = core::ExecutionPolicy::SingleCore;
  return config;
}

// Gives a scan of three points: they lie beyond the minimum range, 4 m apart, and the last time is
// 30'000'000 ns, or 0.03 s.
const core::CloudMessage kGood = ouster_cloud({{5, 1'000}, {9, 2'000}, {13, 30'000'000}});

TEST(PreprocessingThreadConcurrency, DrainsAClosedQueueAndSkipsCloudsItCannotUse) {
  log::CapturingSink sink;
  // Declared after the sink, so it is destroyed first: the thread has been joined before the sink
  // it logs to goes away.
  Harness h(single_core_config());
  h.send(kGood, 1);
  h.send(ouster_cloud({}), 2);                // no points: reader error
  h.send(ouster_cloud({{1, 5}, {2, 5}}), 3);  // filtered out
  h.send(kGood, 4);
  h.close_input();
  h.join();  // ends on its own once the closed queue is empty

  std::vector<std::uint64_t> numbers;
  while (auto scan = h.scans.try_recv()) {
    numbers.push_back(scan->scan_number);
    EXPECT_EQ(scan->points.size(), 3u);
    EXPECT_DOUBLE_EQ(scan->last_point_time, static_cast<double>(0.03f));
    EXPECT_FALSE(scan->timers.entries().empty());
  }
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 4}));
  // The thread's sender is gone after the join, so the drained queue reports Disconnected and not
  // merely empty.
  EXPECT_EQ(h.scans.try_recv().error(), RecvError::Disconnected);
  // Clouds 2 and 3 gave no scan but still had to be taken off the count.
  EXPECT_EQ(h.len->load(), 0u);
  EXPECT_EQ(sink.count("Error processing pointcloud: The length of the byte buffer", log::Level::Error), 1u);
  EXPECT_EQ(sink.count("Pointcloud was filtered out", log::Level::Info), 1u);
}

TEST(PreprocessingThreadConcurrency, EndsWhenTheSyncWorkerIsGone) {
  log::CapturingSink sink;
  Harness h(single_core_config());
  { auto gone = std::move(h.scans); }
  // A usable cloud is needed: the thread notices the missing receiver when it tries to send a
  // scan.
  h.send(kGood, 1);
  h.join();  // the input queue is still open
  EXPECT_EQ(sink.count("Closing filtering Thread: sending on a closed channel", log::Level::Info), 1u);
}

// Not a Concurrency suite: the worker pool is not instrumented for ThreadSanitizer.
TEST(PreprocessingThread, DecisionIsLoggedOnceAndNeverForGpuScans) {
  struct Case {
    bool gpu;
    std::size_t decisions;
  };
  for (const Case c : {Case{false, 1}, Case{true, 0}}) {
    log::CapturingSink sink;
    auto config = cpu_config();
    // Two samples for each of two modes need at least four timed scans. Eight clouds leave some
    // after the decision, where a repeated message would show.
    config.parallelism.decision_samples_per_mode = 2;
    // With a threshold of 0, noise in the timings cannot put off the decision.
    config.parallelism.decision_threshold_stddevs = 0.0;
    // Set in both cases, so that device_available alone picks the path: without a device the CPU
    // path runs and yields timings for the decision.
    config.preprocessing.downsample.backend = core::PreprocessingBackend::Backend;
    struct AlwaysGpu final : GpuDownsampleBackend, GpuDownsampleStream {
      bool present;
      explicit AlwaysGpu(bool p) : present(p) {}
      bool device_available() override { return present; }
      core::Result<std::unique_ptr<GpuDownsampleStream>> stream_new() override {
        // Returns a separate object because the caller owns the stream, while the backend itself
        // lives on the test's stack.
        return std::make_unique<AlwaysGpu>(present);
      }
      core::Result<GpuDownsampleResult> downsample(std::span<const core::Point> p, std::uint64_t, float) override {
        return GpuDownsampleResult{{p.begin(), p.end()}, {1.0}};
      }
    } backend(c.gpu);
    {
      Harness h(config, kOuster, &backend);
      for (std::uint64_t n = 1; n <= 8; ++n) h.send(kGood, n);
      // The time limit turns a stuck thread into a failure. Leaving this block joins the thread,
      // so its log is complete before it is searched.
      for (int k = 0; k < 8; ++k) ASSERT_TRUE(h.scans.recv_for(std::chrono::seconds(30)));
    }
    const auto decisions = sink.matching("preprocessing: using ");
    ASSERT_EQ(decisions.size(), c.decisions) << (c.gpu ? "gpu" : "cpu");
    for (const auto& r : decisions) {
      // The ratio with two decimals, whatever its size.
      EXPECT_THAT(r.message,
                  ::testing::MatchesRegex(
                      "preprocessing: using (single-core|MultiCore) \\(([0-9]+\\.[0-9][0-9]|inf)x faster\\)"));
      EXPECT_EQ(r.level, log::Level::Info);
      EXPECT_EQ(r.target, "corvane_sync");
    }
  }
}

// Sources that fail while being read.
class ThrowingSource final : public PointCloudSource {
 public:
  explicit ThrowingSource(bool out_of_memory) : out_of_memory_(out_of_memory), view_(cloud_) {}
  // Throws while the thread reads the source, not while the test builds or sends it.
  core::CloudHeader cloud_header() const override {
    if (out_of_memory_) throw std::bad_alloc();
    throw std::runtime_error("device lost");
  }
  const PointCloudView& cloud_view() const override { return view_; }

 private:
  bool out_of_memory_;
  // Must stay above view_, which is constructed from it.
  core::CloudMessage cloud_;
  core::CloudMessageView view_;
};

TEST(PreprocessingThreadConcurrency, NothingThrownEscapesTheThread) {
  log::CapturingSink sink;
  core::set_warning_debounce(0.0);  // an earlier test of this process may have used the warning's interval
  Harness h(single_core_config());
  h.send(std::make_unique<ThrowingSource>(true), 1);  // out of memory: this scan fails, the thread goes on
  h.send(kGood, 2);
  h.send(std::make_unique<ThrowingSource>(false), 3);  // anything else: the thread logs and ends
  // Returns although the input queue is still open, because the third source ends the thread.
  h.join();
  auto scan = h.scans.try_recv();
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(scan->scan_number, 2u);
  EXPECT_EQ(h.scans.try_recv().error(), RecvError::Disconnected);
  EXPECT_EQ(sink.count("Error processing pointcloud: out of memory", log::Level::Error), 1u);
  EXPECT_EQ(sink.count("Closing filtering Thread after a failure: device lost", log::Level::Error), 1u);
  // The interval is process-wide, so it is put back for later tests.
  core::set_warning_debounce(1.0);
}

}  // namespace
}  // namespace corvane::sync
