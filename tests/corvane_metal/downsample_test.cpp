// GPU downsampling against the CPU downsampler, in every mode of the emulated device.
#include "corvane_metal/downsample.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_metal/emulated_device.h"
#include "corvane_metal/stream.h"
#include "corvane_sync/downsample.h"

#include "emulation_scope.h"
#include "hall_sweep.h"

namespace corvane::metal {
namespace {

using core::Point;

// The CPU downsampler's result, time-sorted as for every vendor with point times.
std::vector<Point> cpu_medoids(const std::vector<Point>& points, std::uint64_t skip, float resolution) {
  // The medoid step works on runs of equal keys, so the points are sorted by key first, and the
  // final time sort replaces that key order. Each stage has to keep this place, because the tests
  // compare the result with the GPU's position by position.
  std::vector<sync::KeyedPoint> keyed;
  sync::key_points(points, skip, resolution, false, keyed);
  sync::sort_keyed_points(keyed, false);
  std::vector<Point> out;
  sync::medoid_reduce(keyed, out);
  sync::sort_points_by_time(out, false);
  return out;
}

// Compares representations, not values: 0.0 and -0.0 differ here although == calls them equal, so
// the GPU has to reproduce the CPU arithmetic to the last bit. The empty test keeps memcmp away
// from data() of an empty vector, which may be null.
bool same_bits(const std::vector<Point>& a, const std::vector<Point>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Point)) == 0);
}

// Runs one scan on a stream of its own. A failed stream or a failed run is recorded as a test
// failure and yields an empty result, so the caller's comparison still runs. EXPECT is used
// because gtest's ASSERT macros return without a value and cannot stand in this function.
sync::GpuDownsampleResult downsample(const std::vector<Point>& points, std::uint64_t skip, float resolution) {
  auto stream = stream_new();
  EXPECT_TRUE(stream);
  if (!stream) return {};
  auto result = gpu_downsample(*stream, points, skip, resolution);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a successful result.
  EXPECT_TRUE(result) << result.error().message;
  return result ? std::move(*result) : sync::GpuDownsampleResult{};
}

class GpuDownsample : public ::testing::TestWithParam<testing::Mode> {
 protected:
  // Built with the fixture, before the test body, and destroyed after it, so every stream the body
  // opens runs on the device of the current parameter.
  testing::EmulationScope scope_{GetParam().options};
};

TEST_P(GpuDownsample, EqualsTheCpuDownsamplerOnAHallSweep) {
  const std::vector<Point> sweep = testing::hall_sweep();
  struct Case {
    std::uint64_t skip;
    float resolution;
  };
  // The default voxel edge, large voxels with long runs, and thinning.
  for (const Case c : {Case{1, 0.25f}, Case{1, 2.0f}, Case{3, 0.25f}, Case{0, 1.0f}}) {
    SCOPED_TRACE("skip " + std::to_string(c.skip) + ", voxel " + std::to_string(c.resolution));
    const sync::GpuDownsampleResult gpu = downsample(sweep, c.skip, c.resolution);
    const std::vector<Point> cpu = cpu_medoids(sweep, c.skip, c.resolution);
    // Keeps the comparison meaningful: without a lower bound on the size, two empty results would
    // pass as equal.
    EXPECT_GT(cpu.size(), 500u);
    EXPECT_TRUE(same_bits(gpu.points, cpu));
  }
}

TEST_P(GpuDownsample, SmallCases) {
  const auto pt = [](float x, float y, float z, float i, float t) { return Point{x, y, z, i, t}; };
  // Ten points in ten voxels, times descending so that the result order is not the input order.
  std::vector<Point> ten;
  // Point k sits at x = k + 0.5 with time 0.1 - 0.01k: point 0 has time 0.1 and point 9 about
  // 0.01. With a voxel edge of 1 none share a cell, so the cases with this input exercise only the
  // thinning and the time order.
  for (int k = 0; k < 10; ++k) ten.push_back(pt(static_cast<float>(k) + 0.5f, 0.5f, 0.5f, 1.0f, 0.1f - 0.01f * k));
  struct Case {
    std::string name;
    std::vector<Point> points;
    std::uint64_t skip;
    std::vector<Point> expected;
  };
  // Expected points are listed by ascending time, hence 9, 6, 3, 0 for skip 3. The other cases
  // trace the medoid rule. Points at x 0.1, 0.6 and 0.2 have their centroid at 0.3, at distances
  // 0.2, 0.3 and 0.1, so 0.2 wins. Points at 0.2 and 0.8 are both 0.3 from 0.5, so time decides,
  // then x. Two points are always equally far from their midpoint, so the colliding pair is
  // settled by time and the last case by x.
  const std::vector<Case> cases = {
      {"skip 3 keeps 0, 3, 6 and 9", ten, 3, {ten[9], ten[6], ten[3], ten[0]}},
      {"skip 0 keeps every point", ten, 0, {ten.rbegin(), ten.rend()}},
      {"a skip beyond the scan keeps the first point", ten, 1'000'000'000'000ull, {ten[0]}},
      {"two equidistant points: the earlier time",
       {pt(0.2f, 0.5f, 0.5f, 1, 0.02f), pt(0.8f, 0.5f, 0.5f, 1, 0.01f)},
       1,
       {pt(0.8f, 0.5f, 0.5f, 1, 0.01f)}},
      {"equal times as well: the smaller x",
       {pt(0.8f, 0.5f, 0.5f, 1, 0.01f), pt(0.2f, 0.5f, 0.5f, 1, 0.01f)},
       1,
       {pt(0.2f, 0.5f, 0.5f, 1, 0.01f)}},
      {"centroid 0.3: the point at 0.2",
       {pt(0.1f, 0.5f, 0.5f, 1, 0.0f), pt(0.6f, 0.5f, 0.5f, 1, 0.0f), pt(0.2f, 0.5f, 0.5f, 1, 0.0f)},
       1,
       {pt(0.2f, 0.5f, 0.5f, 1, 0.0f)}},
      // Cells (0, 0, 0) and (-421, -318, 117) share the key 0.
      {"colliding voxels form one run",
       {pt(0.5f, 0.5f, 0.5f, 1, 0.02f), pt(-420.5f, -317.5f, 117.5f, 1, 0.01f)},
       1,
       {pt(-420.5f, -317.5f, 117.5f, 1, 0.01f)}},
      {"one voxel, one point",
       {pt(0.1f, 0.1f, 0.1f, 1, 0.0f), pt(0.3f, 0.2f, 0.1f, 2, 0.0f)},
       1,
       {pt(0.1f, 0.1f, 0.1f, 1, 0.0f)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sync::GpuDownsampleResult gpu = downsample(c.points, c.skip, 1.0f);
    // Checked against the hand-written answer as well as the CPU result, so an error common to
    // both implementations would still show.
    EXPECT_TRUE(same_bits(gpu.points, c.expected));
    EXPECT_TRUE(same_bits(gpu.points, cpu_medoids(c.points, c.skip, 1.0f)));
    EXPECT_GT(gpu.times_ms[0], 0.0);  // total
    // Keyed sort, run-length encode, run-starts scan, medoid reduce and timestamp key build are folded into key
    // build.
    for (const std::size_t k : {3, 4, 5, 7, 8}) EXPECT_EQ(gpu.times_ms[k], 0.0) << k;
  }

  // An empty scan has to succeed, since the helper records any error as a failure. It leaves even
  // the total at zero, whereas the cases above require a positive total.
  const sync::GpuDownsampleResult none = downsample({}, 1, 1.0f);
  EXPECT_TRUE(none.points.empty());
  for (const double t : none.times_ms) EXPECT_EQ(t, 0.0);
}

// The mode's name becomes part of the test name, so names in all_modes() must be unique and
// consist of letters, digits and underscores, as gtest demands.
INSTANTIATE_TEST_SUITE_P(Devices, GpuDownsample, ::testing::ValuesIn(testing::all_modes()),
                         [](const auto& info) { return info.param.name; });

// Threads of several handles, each on its own stream, take turns on the one downsampler, which
// grows while the others wait for it.
TEST(GpuDownsampleConcurrency, StreamsOnManyThreadsShareTheDownsampler) {
  // Installed before the threads start and removed after they are joined, so no thread sees the
  // device change under it.
  testing::EmulationScope scope(EmulationOptions{.shuffled = true, .seed = 21});
  const std::vector<Point> sweep = testing::hall_sweep();
  constexpr int kThreads = 4;
  std::vector<std::vector<Point>> clouds;
  std::vector<std::vector<Point>> expected;
  for (int t = 0; t < kThreads; ++t) {
    // The divisor runs 4, 3, 2, 1, giving the threads the first quarter, third, half and the whole
    // of the sweep. The different sizes are what makes the shared downsampler grow while others
    // use it.
    clouds.emplace_back(sweep.begin(), sweep.begin() + static_cast<std::ptrdiff_t>(sweep.size() / (kThreads - t)));
    expected.push_back(cpu_medoids(clouds.back(), 1, 0.5f));
  }
  // One int per thread: each thread writes only its own element, so no lock is needed, and the
  // vector is read only after the joins.
  std::vector<int> correct(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto stream = stream_new();
      // A thread that gets no stream keeps its count at 0, which the final comparison reports.
      if (!stream) return;
      for (int round = 0; round < 2; ++round) {
        auto result = gpu_downsample(*stream, clouds[t], 1, 0.5f);
        if (result && same_bits(result->points, expected[t])) ++correct[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Both rounds must be right on every thread. Comparing whole vectors makes a failure show which
  // thread fell short.
  EXPECT_EQ(correct, std::vector<int>(kThreads, 2));
}

// The emulated device, counting the buffers made and failing on request.
class ProbeDevice final : public Device {
 public:
  std::shared_ptr<Device> inner = make_emulated_device({});
  // Lengths in the order of creation. The growth test clears the list before each scan and relies
  // on that order.
  std::vector<std::size_t> buffer_lengths;
  bool fail_command_buffers = false;
  bool throw_on_buffer = false;

  std::unique_ptr<CommandQueue> new_command_queue() override {
    // Wraps the real queue and consults the device's flag at each command_buffer() call, so a test
    // can switch the failure on and off while its stream is already open. The device pointer does
    // not own, so the device must outlive its queues.
    struct Queue final : CommandQueue {
      std::unique_ptr<CommandQueue> inner;
      ProbeDevice* device;
      std::unique_ptr<CommandBuffer> command_buffer() override {
        return device->fail_command_buffers ? nullptr : inner->command_buffer();
      }
    };
    auto queue = std::make_unique<Queue>();
    queue->inner = inner->new_command_queue();
    queue->device = this;
    return queue;
  }
  std::unique_ptr<DeviceBuffer> new_buffer(std::size_t length) override {
    // Throws instead of returning null, to imitate a failure that leaves by exception. It comes
    // before the recording, so a refused buffer is not listed.
    if (throw_on_buffer) throw std::logic_error("buffer of a lost device");
    buffer_lengths.push_back(length);
    return inner->new_buffer(length);
  }
  core::Result<std::unique_ptr<Library>> new_library(std::string_view source) override {
    return inner->new_library(source);
  }
};

class GpuDownsampler : public ::testing::Test {
 protected:
  // The probe has to be installed before the stream is opened, because the stream is made on the
  // device in use at that moment.
  void SetUp() override {
    use_device(device_);
    auto stream = stream_new();
    ASSERT_TRUE(stream);
    stream_.emplace(std::move(*stream));
  }
  void TearDown() override {
    // The stream goes first, while the device its queue points to is still installed.
    stream_.reset();
    use_device(nullptr);
  }
  core::Result<sync::GpuDownsampleResult> run(std::size_t n) {
    std::vector<Point> points(n);
    // Gives every point its own voxel at edge 1: k = 96 becomes (96, 0, 0), k = 97 becomes (0, 1,
    // 0) and k = 100 becomes (3, 1, 0). The number of points returned therefore equals n.
    for (std::size_t k = 0; k < n; ++k) points[k] = {static_cast<float>(k % 97), static_cast<float>(k / 97), 0, 1, 0};
    return gpu_downsample(*stream_, points, 1, 1.0f);
  }
  std::shared_ptr<ProbeDevice> device_ = std::make_shared<ProbeDevice>();
  std::optional<Stream> stream_;
};

TEST_F(GpuDownsampler, GrowsToTheNextPowerOfTwoAndReusesItsBuffers) {
  struct Step {
    std::size_t points;
    std::size_t new_input_buffer;  // bytes of the input buffer made for the scan, 0 when reused
  };
  // The steps depend on their order: 1000 rounds up to 1024, 1024 just fits, 17 shows that a small
  // scan does not shrink the buffers, and 1025 forces 2048.
  for (const Step s :
       {Step{1000, 1024 * sizeof(Point)}, Step{1024, 0}, Step{17, 0}, Step{1025, 2048 * sizeof(Point)}}) {
    SCOPED_TRACE(s.points);
    device_->buffer_lengths.clear();
    auto result = run(s.points);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->points.size(), s.points);  // one point per voxel
    if (s.new_input_buffer == 0) {
      EXPECT_TRUE(device_->buffer_lengths.empty());
    } else {
      ASSERT_FALSE(device_->buffer_lengths.empty());
      // Relies on the input buffer being the first one made when the downsampler grows. Changing
      // the order of allocation would fail here even with correct sizes.
      EXPECT_EQ(device_->buffer_lengths.front(), s.new_input_buffer);
    }
  }
}

TEST_F(GpuDownsampler, PlatformFailuresAreErrorsAndAnEscapedFailurePoisonsIt) {
  device_->fail_command_buffers = true;
  auto no_command = run(10);
  ASSERT_FALSE(no_command);
  EXPECT_EQ(no_command.error().message, "cb");
  device_->fail_command_buffers = false;
  EXPECT_TRUE(run(10));  // a platform failure leaves it usable

  device_->throw_on_buffer = true;
  // By the power-of-two rule 5000 points need room for 8192, far more than the earlier run of 10,
  // so new_buffer is reached and throws.
  auto escaped = run(5000);  // regrowth meets the failure
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().message, "GPU downsampling failed: buffer of a lost device");
  device_->throw_on_buffer = false;
  // The device works again, yet both sizes are refused, including 10, which succeeded before. The
  // poisoning is permanent for this downsampler, so these checks have to come last.
  for (const std::size_t n : {10, 5000}) {
    auto later = run(n);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message, "metal downsample mutex poisoned");
  }
}

}  // namespace
}  // namespace corvane::metal
