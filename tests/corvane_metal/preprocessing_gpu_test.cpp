// The preprocessing thread downsampling on the emulated device: the same scans as on the CPU.
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane_metal/downsample_backend.h"
#include "corvane_sync/preprocessing.h"

#include "emulation_scope.h"
#include "hall_sweep.h"

#ifdef CORVANE_HAVE_IO
#include "io/pcd.h"
#endif

namespace corvane::metal {
namespace {

using sync::PreprocessedScan;

constexpr auto kOuster = static_cast<std::uint8_t>(core::LidarVendor::Ouster);

// Runs the clouds through a preprocessing thread and returns what it sent on.
std::vector<PreprocessedScan> preprocess(const std::vector<core::CloudMessage>& clouds, core::IntakeConfig config,
                                         sync::GpuDownsampleBackend& gpu) {
  // Each send below is followed by a wait for its scan, so at most one cloud is under way and the
  // bound of 8 is not reached.
  auto in = sync::Channel<sync::PointCloudInput>::bounded(8);
  auto out = sync::Channel<PreprocessedScan>::bounded(8);
  sync::PreprocessingSettings settings{std::move(config),
                                       std::move(in.receiver),
                                       std::move(out.sender),
                                       std::make_shared<sync::QueueLength>(),
                                       kOuster,
                                       &gpu};
  // The loop takes over the receiver of the input and the sender of the output. The backend is
  // passed as a plain pointer and must live until the join.
  std::thread thread(sync::preprocessing_thread_loop, std::move(settings));
  std::vector<PreprocessedScan> scans;
  for (std::size_t k = 0; k < clouds.size(); ++k) {
    // EXPECT rather than ASSERT, here and below: ASSERT leaves with a bare return, which does not
    // compile in a function that returns a value.
    EXPECT_TRUE(in.sender.send(sync::PointCloudInput{std::make_unique<sync::CloudMessageSource>(clouds[k]), k + 1,
                                                     std::chrono::steady_clock::now(), k}));
    // The time limit turns a lost scan into a failed expectation instead of a test that hangs. The
    // result is then shorter than the input, which callers detect by comparing sizes.
    auto scan = out.receiver.recv_for(std::chrono::seconds(60));
    EXPECT_TRUE(scan);
    if (scan) scans.push_back(std::move(*scan));
  }
  { auto closed = std::move(in.sender); }
  // The block above moved the sender into a local that is destroyed at once, closing the input.
  // Joining with the sender still alive would wait for a loop that keeps expecting clouds.
  thread.join();
  return scans;
}

// Compares memory, so 0.0 and -0.0 count as different and a NaN equals the same NaN. Empty vectors
// are handled first because their data() may be null, which memcmp does not allow.
bool same_bits(const std::vector<core::Point>& a, const std::vector<core::Point>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(core::Point)) == 0);
}

// Timer names tell which path produced a scan; the points cannot, since both paths should give the
// same ones.
bool has_timer(const PreprocessedScan& scan, const std::string& label) {
  for (const auto& e : scan.timers.entries()) {
    if (e.name == label) return true;
  }
  return false;
}

TEST(PreprocessingOnTheGpu, ScansEqualTheCpuPath) {
  std::vector<core::CloudMessage> clouds = {testing::hall_cloud()};
#ifdef CORVANE_HAVE_IO
  auto real = io::read_pcd(std::string(CORVANE_TEST_DATA_DIR) + "/ouster/os0-32-1frame/frame_000_515816892860.pcd");
  ASSERT_TRUE(real.has_value()) << real.error().message;
  clouds.push_back(*real);
#endif
  core::IntakeConfig config;  // the default filters and voxel edge, the full cloud kept
  config.preprocessing.downsample.backend = core::PreprocessingBackend::Cpu;
  // Runs with point_skip at its default. The loop below reuses this result as the expectation for
  // a skip of 1 and computes a new one only for 2.
  const std::vector<PreprocessedScan> cpu = preprocess(clouds, config, sync::null_gpu_downsample_backend());
  ASSERT_EQ(cpu.size(), clouds.size());

  config.preprocessing.downsample.backend = core::PreprocessingBackend::Backend;
  for (const auto& mode : testing::all_modes()) {
    SCOPED_TRACE(mode.name);
    testing::EmulationScope scope(mode.options);
    for (const std::uint64_t skip : {1, 2}) {
      SCOPED_TRACE("point_skip " + std::to_string(skip));
      config.preprocessing.downsample.point_skip = skip;
      // Copied after point_skip is set, so the two runs differ in the backend and nothing else.
      core::IntakeConfig cpu_config = config;
      cpu_config.preprocessing.downsample.backend = core::PreprocessingBackend::Cpu;
      const auto expected = skip == 1 ? cpu : preprocess(clouds, cpu_config, sync::null_gpu_downsample_backend());
      const std::vector<PreprocessedScan> gpu = preprocess(clouds, config, downsample_backend());
      // Fatal on a mismatch, because the loop indexes both vectors with the same k.
      ASSERT_EQ(gpu.size(), expected.size());
      for (std::size_t k = 0; k < gpu.size(); ++k) {
        SCOPED_TRACE("cloud " + std::to_string(k));
        // Without a lower bound, two empty results would pass as equal.
        EXPECT_GT(gpu[k].points.size(), 1000u);
        EXPECT_TRUE(same_bits(gpu[k].points, expected[k].points));
        ASSERT_TRUE(gpu[k].full_cloud && expected[k].full_cloud);
        EXPECT_TRUE(same_bits(*gpu[k].full_cloud, *expected[k].full_cloud));
        EXPECT_EQ(gpu[k].first_point_time, expected[k].first_point_time);
        EXPECT_EQ(gpu[k].last_point_time, expected[k].last_point_time);
        EXPECT_EQ(gpu[k].frame_id, expected[k].frame_id);
        EXPECT_EQ(gpu[k].stamp, expected[k].stamp);
        EXPECT_EQ(gpu[k].scan_number, expected[k].scan_number);
        // The GPU timer present and the CPU sort's timer absent show that the device did the work.
        // A silent fall back to the CPU would pass all the comparisons above.
        EXPECT_TRUE(has_timer(gpu[k], "filter_downsample/gpu_downsample"));
        EXPECT_FALSE(has_timer(gpu[k], "filter_downsample/keyed_sort"));
        EXPECT_FALSE(has_timer(expected[k], "filter_downsample/gpu_downsample"));
      }
    }
  }
}

TEST(PreprocessingOnTheGpu, WithoutADeviceTheBackendSaysSo) {
  testing::EmulationScope scope(std::nullopt);  // the platform's device: none on this machine
  EXPECT_EQ(downsample_backend().device_available(), metal_system_device() != nullptr);
  // Opened while the first scope is still alive, so the emulated device takes over from the
  // platform's choice. The two end in reverse order.
  testing::EmulationScope emulated;
  EXPECT_TRUE(downsample_backend().device_available());
}

}  // namespace
}  // namespace corvane::metal
