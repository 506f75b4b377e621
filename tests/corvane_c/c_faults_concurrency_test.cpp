// Hosts that stress the C functions across threads: several threads feeding one handle at once,
// many create/destroy cycles with scans in flight, and two handles running side by side.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "corvane.h"

#include "fault_fixtures.h"
#include "support/thread_count.h"

namespace corvane::capi {
namespace {

using namespace std::chrono_literals;
using fixtures::Collector;

// Single-core with the worker pool on the calling thread alone, as ThreadSanitizer runs these.
class CFaultsConcurrency : public testing::Test {
 protected:
  const tbb::global_control serial_{tbb::global_control::max_allowed_parallelism, 1};
  static constexpr const char* kConfig = "parallelism.execution_mode = SingleCore\n";
};

// IMU, wheel odometry and clouds each from a thread of their own while a fourth thread polls: every
// cloud gets a distinct number, results come in order and finite, and the walk is tracked.
TEST_F(CFaultsConcurrency, SeveralHostThreadsFeedOneHandle) {
  const sim::Simulation walk = fixtures::short_walk(3.0);
  const fixtures::ConfigFile file(std::string(kConfig) + "wheel.covariance = 0.001\n");
  fixtures::HandlePtr handle(corvane_create(file.path().c_str()));
  ASSERT_NE(handle, nullptr);
  CorvaneHandle* h = handle.get();
  std::atomic<std::int64_t> imu_until{0};  // stamp of the last IMU sample handed in
  std::atomic<std::uint64_t> last_result{0};
  std::atomic<bool> feeding{true};
  std::vector<std::uint64_t> numbers;
  std::vector<fixtures::Outcome> outcomes;

  std::thread imu_thread([&] {
    for (const sim::ImuSample& s : walk.imu()) {
      const CorvaneImu record = fixtures::imu_record(s);
      EXPECT_EQ(corvane_add_imu(h, &record), CORVANE_OK);
      imu_until = s.stamp_ns;
      if (s.stamp_ns % 10'000'000 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  std::thread wheel_thread([&] {
    for (const sim::WheelSample& s : walk.wheel()) {
      const CorvaneWheelOdometry record = fixtures::wheel_record(s);
      EXPECT_EQ(corvane_add_odom(h, &record), CORVANE_OK);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::thread cloud_thread([&] {
    for (std::size_t k = 0; k < walk.scan_count(); ++k) {
      const sim::Scan scan = walk.scan(k);
      fixtures::wait_until([&] { return imu_until.load() > scan.end_ns; }, 10s);
      const std::uint64_t ahead = numbers.empty() ? 0 : numbers.back();
      const std::uint64_t base = numbers.empty() ? 0 : numbers.front() - 1;
      fixtures::wait_until([&] { return ahead < std::max(last_result.load(), base) + 4; }, 30s);
      const CorvanePointCloud cloud = fixtures::cloud_record(scan.stamp_ns, scan.points);
      numbers.push_back(corvane_add_pointcloud(h, &cloud));
    }
  });
  std::thread poll_thread([&] {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (feeding && std::chrono::steady_clock::now() < deadline) {
      CorvaneOdometry out{};
      if (corvane_try_recv(h, &out) != CORVANE_OK) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      fixtures::Outcome o;
      o.scan_number = out.scan_number;
      o.finite = std::isfinite(out.position[0]) && std::isfinite(out.position[1]) && std::isfinite(out.position[2]);
      std::copy(out.position, out.position + 3, o.position);
      outcomes.push_back(o);
      last_result = out.scan_number;
      corvane_free_odometry(&out);
    }
  });
  imu_thread.join();
  wheel_thread.join();
  cloud_thread.join();
  fixtures::wait_until([&] { return !numbers.empty() && last_result.load() >= numbers.back(); }, 30s);
  feeding = false;
  poll_thread.join();

  ASSERT_EQ(numbers.size(), walk.scan_count());
  for (std::size_t k = 1; k < numbers.size(); ++k) EXPECT_EQ(numbers[k], numbers[k - 1] + 1);
  EXPECT_GE(outcomes.size(), numbers.size() - 3 - 2);  // the map-building clouds give none
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_TRUE(outcomes[i].finite);
    if (i > 0) {
      EXPECT_GT(outcomes[i].scan_number, outcomes[i - 1].scan_number);
    }
  }
}

// 200 handles created, handed IMU samples and clouds, and destroyed while those are still being
// processed: every destroy returns, and the thread count and RSS come back to where they were.
TEST_F(CFaultsConcurrency, CreateDestroyCyclesWithScansInFlight) {
  const sim::Simulation walk = fixtures::short_walk(0.5);
  const std::vector<sim::ImuSample> imu = walk.imu();
  std::vector<sim::Scan> scans;
  for (std::size_t k = 0; k < walk.scan_count(); ++k) scans.push_back(walk.scan(k));
  const fixtures::ConfigFile file(kConfig);
  auto cycle = [&](int i) {
    CorvaneHandle* h = corvane_create(file.path().c_str());
    ASSERT_NE(h, nullptr);
    if (i % 2 == 1)
      corvane_set_callback(
          h, [](const CorvaneOdometry*, void*) {}, nullptr);
    std::size_t next = 0;
    for (const sim::Scan& scan : scans) {
      for (; next < imu.size() && imu[next].stamp_ns <= scan.end_ns + 20'000'000; ++next) {
        const CorvaneImu record = fixtures::imu_record(imu[next]);
        corvane_add_imu(h, &record);
      }
      const CorvanePointCloud cloud = fixtures::cloud_record(scan.stamp_ns, scan.points);
      EXPECT_NE(corvane_add_pointcloud(h, &cloud), 0u);
    }
    corvane_destroy(h);
  };
  for (int i = 0; i < 5; ++i) cycle(i);  // warm up the allocator and the process-wide parts
  const std::size_t threads = corvane::fixtures::steady_thread_count();
  const fixtures::ProcessUse start = fixtures::process_use();
  for (int i = 0; i < 200; ++i) cycle(i);
  EXPECT_EQ(corvane::fixtures::thread_count_reaching(threads), threads);
  const fixtures::ProcessUse end = fixtures::process_use();
  EXPECT_LT(end.rss_kib - start.rss_kib, 64 * 1024 + fixtures::kSanitizerRssKiB) << "from " << start.rss_kib << " KiB";
}

// Two handles in one process, each fed the same walk from its own thread: both track it, neither
// disturbs the other.
TEST_F(CFaultsConcurrency, TwoHandlesRunAtOnce) {
  const sim::Simulation walk = fixtures::short_walk(3.0);
  Collector a(kConfig);
  Collector b(kConfig);
  ASSERT_NE(a.get(), nullptr);
  ASSERT_NE(b.get(), nullptr);
  std::vector<std::uint64_t> numbers_a;
  std::vector<std::uint64_t> numbers_b;
  std::thread ta(
      [&] { numbers_a = fixtures::feed_edited(a.get(), walk, fixtures::Edits{}, [&] { return a.last(); }); });
  std::thread tb(
      [&] { numbers_b = fixtures::feed_edited(b.get(), walk, fixtures::Edits{}, [&] { return b.last(); }); });
  ta.join();
  tb.join();
  fixtures::wait_quiet(a);
  fixtures::wait_quiet(b);
  const auto ra = a.outcomes();
  const auto rb = b.outcomes();
  ASSERT_GE(ra.size(), walk.scan_count() - 3 - 2);
  ASSERT_GE(rb.size(), walk.scan_count() - 3 - 2);
  for (const auto& o : ra) EXPECT_TRUE(o.finite);
  for (const auto& o : rb) EXPECT_TRUE(o.finite);
  // Scan numbers are drawn process-wide: the two handles never share one.
  for (std::uint64_t n : numbers_a) EXPECT_EQ(std::count(numbers_b.begin(), numbers_b.end(), n), 0);
  const double* pa = ra.back().position;
  const double* pb = rb.back().position;
  EXPECT_LT(std::hypot(pa[0] - pb[0], pa[1] - pb[1], pa[2] - pb[2]), 0.2);
}

}  // namespace
}  // namespace corvane::capi
