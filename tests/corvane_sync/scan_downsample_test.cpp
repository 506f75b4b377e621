/*
 * Drives downsample_scan, which takes filtered points from a ConversionScratch and returns a
 * thinned list, with the full cloud beside it when bypass is on. CPU results must be the same bits
 * on one core and on the worker pool, and fake backends stand in for the GPU and count their
 * calls. The labels in StageTimers show which steps ran, and timing_valid shows whether a scan's
 * time may be used to compare execution modes. GpuDownsampleContext remembers its stream and any
 * failure between scans, so the GPU tests reuse one context where that memory matters.
 */
#include "corvane_sync/scan_downsample.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane_core/log.h"

namespace corvane::sync {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
using ::testing::Not;

std::vector<std::string> labels(const core::StageTimers& timers) {
  std::vector<std::string> names;
  for (const auto& e : timers.entries()) names.push_back(e.name);
  return names;
}

// Returns null for a stage that was not recorded. The pointer leads into the timers' own entries,
// so it must not outlive them.
const core::TimerEntry* entry(const core::StageTimers& timers, const std::string& name) {
  for (const auto& e : timers.entries()) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// The fixed seed makes calls with the same n return the same points, so separate runs can be
// compared. Coordinates span 60 m by 60 m by 6 m, and times lie within 0.1 s.
std::vector<Point> random_scan(std::size_t n) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> coord(-30.0f, 30.0f);
  std::uniform_real_distribution<float> time(0.0f, 0.1f);
  std::vector<Point> points;
  for (std::size_t k = 0; k < n; ++k) points.push_back({coord(rng), coord(rng), coord(rng) * 0.1f, 7.0f, time(rng)});
  return points;
}

// bypass keeps the full cloud next to the thinned one. The voxel size of 1 m must match the one
// given to voxel_key in the test of the untimed order.
core::IntakeConfig cpu_config(bool bypass, std::uint64_t skip) {
  core::IntakeConfig config;
  config.preprocessing.downsample.backend = core::PreprocessingBackend::Cpu;
  config.preprocessing.downsample.bypass_output_downsample = bypass;
  config.preprocessing.downsample.point_skip = skip;
  config.preprocessing.downsample.voxel_size = 1.0f;
  return config;
}

// Compares bytes, so order and rounding count too. The check for empty lists keeps memcmp from
// being handed null pointers.
bool same_bits(const std::vector<Point>& a, const std::vector<Point>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Point)) == 0);
}

// Hands the scratch back as well, so a test can see whether its point list was moved out or kept.
struct DownsampleRun {
  DownsampledScan scan;
  core::StageTimers timers;
  ConversionScratch scratch;
};

DownsampleRun run(const std::vector<Point>& points, const core::IntakeConfig& config, bool time_sorted, bool multi,
                  GpuDownsampleBackend& backend = null_gpu_downsample_backend()) {
  DownsampleRun r{{}, core::StageTimers(), {}};
  // Copies the input, because downsampling may take the list out of the scratch and the tests
  // compare against the original.
  r.scratch.points = points;
  GpuDownsampleContext gpu(backend);
  auto scan = downsample_scan(r.scratch, config, time_sorted, r.timers, multi, gpu);
  // EXPECT and not ASSERT, which cannot be used in a function that returns a value. After a
  // failure the caller gets an empty scan.
  EXPECT_TRUE(scan.has_value());
  if (scan) r.scan = std::move(*scan);
  return r;
}

TEST(ScanDownsample, BypassCarriesEveryFilteredPointSortedByTime) {
  const auto points = random_scan(5000);
  for (const std::uint64_t skip : {1u, 4u}) {
    const DownsampleRun single = run(points, cpu_config(true, skip), true, false);
    const DownsampleRun multi = run(points, cpu_config(true, skip), true, true);
    ASSERT_TRUE(single.scan.full_cloud.has_value());
    ASSERT_TRUE(multi.scan.full_cloud.has_value());
    EXPECT_EQ(single.scan.full_cloud->size(), points.size());
    EXPECT_TRUE(std::is_sorted(single.scan.full_cloud->begin(), single.scan.full_cloud->end(),
                               [](const Point& a, const Point& b) { return a.t < b.t; }));
    // Sorting by time alone leaves points with equal times in an open order; equal bits show that
    // both modes settle such ties alike.
    EXPECT_TRUE(same_bits(*single.scan.full_cloud, *multi.scan.full_cloud));
    EXPECT_TRUE(same_bits(single.scan.points, multi.scan.points));
    // Skipping bounds the result before voxels reduce it further: with skip 4, 5000 / 4 + 1 =
    // 1251, so at most 1250 points.
    EXPECT_LT(single.scan.points.size(), points.size() / skip + 1);
    EXPECT_TRUE(single.scan.timing_valid);
    EXPECT_TRUE(single.scratch.points.empty());  // the scratch list left as the full cloud
    for (const DownsampleRun* r : {&single, &multi}) {
      EXPECT_THAT(labels(r->timers),
                  IsSupersetOf({"filter_downsample/filter_map_down", "filter_downsample/keyed_sort",
                                "filter_downsample/medoid_reduce", "filter_downsample/timestamp_sort",
                                "filter_downsample/bypass_sort"}));
      for (const auto& e : r->timers.entries()) {
        // One scan must start and stop each stage once; a timer left running would spoil later
        // totals.
        EXPECT_EQ(e.count, 1u) << e.name;
        EXPECT_FALSE(e.running) << e.name;
      }
    }
  }
}

TEST(ScanDownsample, WithoutTimesOrBypassNothingIsTimeSorted) {
  const auto points = random_scan(2000);
  // Times alone still sort the thinned points. Without bypass there is no full cloud to sort, and
  // the scratch keeps its buffer.
  const DownsampleRun no_bypass = run(points, cpu_config(false, 1), true, false);
  EXPECT_FALSE(no_bypass.scan.full_cloud.has_value());
  EXPECT_FALSE(no_bypass.scratch.points.empty());  // kept for reuse
  EXPECT_THAT(labels(no_bypass.timers), Not(Contains("filter_downsample/bypass_sort")));
  EXPECT_TRUE(std::is_sorted(no_bypass.scan.points.begin(), no_bypass.scan.points.end(), compare_points_by_time));

  for (const bool multi : {false, true}) {
    const DownsampleRun untimed = run(points, cpu_config(true, 1), false, multi);
    EXPECT_THAT(labels(untimed.timers), Not(Contains("filter_downsample/timestamp_sort")));
    EXPECT_THAT(labels(untimed.timers), Not(Contains("filter_downsample/bypass_sort")));
    // Voxel-key order, and the full cloud in input order.
    ASSERT_TRUE(untimed.scan.full_cloud.has_value());
    EXPECT_TRUE(same_bits(*untimed.scan.full_cloud, points));
    std::vector<std::int32_t> keys;
    // Recomputes the keys from the output points. They come out ascending because the keyed sort
    // is the last ordering step when times are not sorted.
    for (const Point& p : untimed.scan.points) keys.push_back(voxel_key(p, 1.0f));
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  }
}

class FakeGpu final : public GpuDownsampleBackend, public GpuDownsampleStream {
 public:
  bool device = true;
  int streams = 0;
  int calls = 0;
  bool device_available() override { return device; }
  core::Result<std::unique_ptr<GpuDownsampleStream>> stream_new() override {
    ++streams;
    // The caller owns the stream it receives, so this small object passes calls on to the FakeGpu
    // on the test's stack, whose counters the test reads.
    struct Forward final : GpuDownsampleStream {
      FakeGpu* gpu;
      explicit Forward(FakeGpu* g) : gpu(g) {}
      core::Result<GpuDownsampleResult> downsample(std::span<const Point> p, std::uint64_t s, float r) override {
        return gpu->downsample(p, s, r);
      }
    };
    return std::make_unique<Forward>(this);
  }
  core::Result<GpuDownsampleResult> downsample(std::span<const Point> points, std::uint64_t, float) override {
    ++calls;
    GpuDownsampleResult result;
    // Returning a single point makes the GPU's output easy to tell from a CPU result. The input
    // must not be empty.
    result.points.assign(points.begin(), points.begin() + 1);
    // The first value is the total, and the rest are stage times in milliseconds. After conversion
    // 2.5, 0.25 and 1.0 remain as 2500, 250 and 1000 microseconds and the others become 0, which
    // leaves the three GPU labels expected below.
    result.times_ms = {2.5, 0.0, 0.25, -1.0, std::numeric_limits<double>::quiet_NaN(), 0.0004, 0.0, 0.0, 0.0, 0.0, 1.0};
    return result;
  }
};

TEST(ScanDownsample, GpuPathRecordsItsStageTimesAndIsNotTimedForTheSelector) {
  FakeGpu gpu_backend;
  core::IntakeConfig config = cpu_config(true, 1);
  config.preprocessing.downsample.backend = core::PreprocessingBackend::Backend;
  const auto points = random_scan(100);

  core::StageTimers timers;
  GpuDownsampleContext gpu(gpu_backend);
  for (int scan = 0; scan < 2; ++scan) {
    // Made anew for each scan, since bypass moves the points out; timers and context stay outside
    // the loop to gather both scans.
    ConversionScratch scratch;
    scratch.points = points;
    auto result = downsample_scan(scratch, config, true, timers, false, gpu);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->timing_valid);
    EXPECT_EQ(result->points.size(), 1u);
    ASSERT_TRUE(result->full_cloud.has_value());
    EXPECT_EQ(result->full_cloud->size(), points.size());
  }
  EXPECT_EQ(gpu_backend.streams, 1);  // one stream per thread, made on first use
  EXPECT_EQ(gpu_backend.calls, 2);
  // Zero times (also from negative, NaN and sub-microsecond values) are not recorded; the total always is.
  EXPECT_THAT(labels(timers), ElementsAre("filter_downsample/gpu_downsample", "filter_downsample/gpu_key_build",
                                          "filter_downsample/gpu_download", "filter_downsample/bypass_sort"));
  const auto* total = entry(timers, "filter_downsample/gpu_downsample");
  ASSERT_NE(total, nullptr);
  EXPECT_EQ(total->count, 2u);
  // last holds the second scan's 2.5 ms, not the 5 ms sum of both.
  EXPECT_EQ(total->last, std::chrono::microseconds(2500));

  // With the backend option but no device, the CPU path runs.
  gpu_backend.device = false;
  ConversionScratch scratch;
  scratch.points = points;
  auto cpu = downsample_scan(scratch, config, true, timers, false, gpu);
  ASSERT_TRUE(cpu.has_value());
  EXPECT_TRUE(cpu->timing_valid);
  EXPECT_EQ(gpu_backend.calls, 2);
  // The null backend reports no device.
  EXPECT_FALSE(null_gpu_downsample_backend().device_available());
}

// A GPU that fails at the stream or at the first downsampling.
class FailingGpu final : public GpuDownsampleBackend, public GpuDownsampleStream {
 public:
  explicit FailingGpu(bool fail_stream) : fail_stream_(fail_stream) {}
  int calls = 0;
  bool device_available() override { return true; }
  core::Result<std::unique_ptr<GpuDownsampleStream>> stream_new() override {
    // Counts stream requests and downsampling together: a failed stream gives 1, a failed
    // downsampling gives 1 + 1 = 2.
    ++calls;
    if (fail_stream_) return core::fail("Failed to create command queue");
    struct Forward final : GpuDownsampleStream {
      FailingGpu* gpu;
      explicit Forward(FailingGpu* g) : gpu(g) {}
      core::Result<GpuDownsampleResult> downsample(std::span<const Point> p, std::uint64_t s, float r) override {
        return gpu->downsample(p, s, r);
      }
    };
    return std::make_unique<Forward>(this);
  }
  core::Result<GpuDownsampleResult> downsample(std::span<const Point>, std::uint64_t, float) override {
    ++calls;
    return core::fail("cb");
  }

 private:
  bool fail_stream_;
};

TEST(ScanDownsample, GpuFailureRedoesTheScanOnTheCpuAndTurnsTheGpuOffForTheThread) {
  const auto points = random_scan(3000);
  core::IntakeConfig config = cpu_config(true, 2);
  // The reference is taken before the backend option changes; otherwise the settings are the same,
  // so the fallback must reproduce it bit for bit.
  const DownsampleRun cpu = run(points, config, true, false);
  config.preprocessing.downsample.backend = core::PreprocessingBackend::Backend;
  for (const bool fail_stream : {true, false}) {
    SCOPED_TRACE(fail_stream ? "no stream" : "failed downsampling");
    log::CapturingSink sink;
    FailingGpu backend(fail_stream);
    GpuDownsampleContext gpu(backend);
    core::StageTimers timers;
    for (int scan = 0; scan < 3; ++scan) {
      ConversionScratch scratch;
      scratch.points = points;
      auto result = downsample_scan(scratch, config, true, timers, false, gpu);
      // The GPU's error goes to the log and not to the caller, who still gets a complete scan.
      ASSERT_TRUE(result.has_value());
      EXPECT_TRUE(same_bits(result->points, cpu.scan.points));
      ASSERT_TRUE(result->full_cloud.has_value());
      EXPECT_TRUE(same_bits(*result->full_cloud, *cpu.scan.full_cloud));
      // The failed scan's time includes the attempt; later scans are plain CPU scans.
      EXPECT_EQ(result->timing_valid, scan > 0);
    }
    // The backend still claims a device; it is the context that has turned the GPU off.
    EXPECT_FALSE(gpu.available());
    EXPECT_EQ(backend.calls, fail_stream ? 1 : 2);  // never asked again
    const auto warnings = sink.matching("GPU downsampling failed, downsampling on the CPU from now on: ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    EXPECT_THAT(warnings[0].message, ::testing::EndsWith(fail_stream ? "Failed to create command queue" : "cb"));
    // The total is not recorded for a failed attempt, so GPU time does not appear for scans done
    // on the CPU.
    EXPECT_THAT(labels(timers), Not(Contains("filter_downsample/gpu_downsample")));
  }
}

// Fractions are cut, not rounded: 0.0019 ms is 1.9 microseconds and gives 1. NaN, negative and
// infinite values need their own handling, because converting a double outside the integer's range
// is undefined in C++; they become 0, 0 and the largest value.
TEST(ScanDownsample, GpuTimesConvertToWholeMicroseconds) {
  struct Case {
    double ms;
    std::uint64_t us;
  };
  for (const Case& c : std::vector<Case>{{1.5, 1500},
                                         {0.0004, 0},
                                         {0.0019, 1},
                                         {-1.0, 0},
                                         {std::numeric_limits<double>::quiet_NaN(), 0},
                                         {std::numeric_limits<double>::infinity(), UINT64_MAX}}) {
    EXPECT_EQ(milliseconds_to_micros(c.ms), c.us) << c.ms;
  }
}

}  // namespace
}  // namespace corvane::sync
