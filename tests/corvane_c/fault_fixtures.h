#pragma once

// What the fault tests share: a handle whose callback collects the results, a feeder that hands in a
// walk with its IMU samples and clouds edited on the way, and the process's thread count and RSS.

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane.h"

#include "c_fixtures.h"

namespace corvane::capi::fixtures {

struct HandleDeleter {
  void operator()(CorvaneHandle* h) const { corvane_destroy(h); }
};
using HandlePtr = std::unique_ptr<CorvaneHandle, HandleDeleter>;

struct Outcome {
  std::uint64_t scan_number = 0;
  double stamp = 0.0;
  bool finite = false;
  double position[3] = {};
};

// A handle created from a configuration text, with a callback that keeps every result.
class Collector {
 public:
  explicit Collector(const std::string& config_text = "")
      : file_(config_text), handle_(corvane_create(file_.path().c_str())) {
    if (handle_ != nullptr) {
      corvane_set_callback(
          handle_.get(), [](const CorvaneOdometry* o, void* u) { static_cast<Collector*>(u)->keep(*o); }, this);
    }
  }
  ~Collector() { handle_.reset(); }  // joins the processing thread before the members go

  [[nodiscard]] CorvaneHandle* get() const { return handle_.get(); }
  [[nodiscard]] std::uint64_t last() const { return last_.load(); }
  [[nodiscard]] std::vector<Outcome> outcomes() const {
    std::lock_guard lock(mutex_);
    return outcomes_;
  }
  // While held, the callback waits (at most 30 s) before it returns: the processing thread stalls
  // as if registration were slow, whatever the load of the machine.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }

 private:
  void keep(const CorvaneOdometry& o) {
    Outcome r;
    r.scan_number = o.scan_number;
    r.stamp = o.stamp_sec + 1e-9 * o.stamp_nanosec;
    r.finite = true;
    for (double v : o.position) r.finite = r.finite && std::isfinite(v);
    for (double v : o.orientation) r.finite = r.finite && std::isfinite(v);
    for (double v : o.linear_velocity) r.finite = r.finite && std::isfinite(v);
    for (double v : o.angular_velocity) r.finite = r.finite && std::isfinite(v);
    std::copy(o.position, o.position + 3, r.position);
    std::unique_lock lock(mutex_);
    outcomes_.push_back(r);
    last_ = o.scan_number;
    released_.wait_for(lock, std::chrono::seconds(30), [&] { return !held_; });
  }

  ConfigFile file_;
  HandlePtr handle_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  std::vector<Outcome> outcomes_;
  std::atomic<std::uint64_t> last_{0};
};

// How a walk is changed on its way in: each IMU sample becomes the records appended to `out` (none
// drops it); each cloud's points may be changed in place.
struct Edits {
  std::function<void(const sim::ImuSample&, std::vector<CorvaneImu>& out)> imu;
  std::function<void(std::size_t k, std::vector<sim::ScanPoint>& points)> cloud;
  std::function<void(const sim::WheelSample&, std::vector<CorvaneWheelOdometry>& out)> wheel;
  bool paced = true;  // wait for results to keep a few clouds ahead at most
  // How long one cloud waits for results. Short where a fault keeps clouds from giving any; long
  // where every cloud must give one, however slow the build.
  std::chrono::milliseconds pace_timeout = 150ms;
};

// RSS a sanitizer adds on its own (shadow memory, the freed-memory quarantine).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr long kSanitizerRssKiB = 512 * 1024;
#else
inline constexpr long kSanitizerRssKiB = 0;
#endif

inline CorvanePointCloud cloud_record(std::int64_t stamp_ns, const std::vector<sim::ScanPoint>& points) {
  CorvanePointCloud cloud{};
  split_ns(stamp_ns, cloud.stamp_sec, cloud.stamp_nanosec);
  cloud.width = static_cast<std::uint32_t>(points.size());
  cloud.field_count = 5;
  cloud.field = kOusterFields;
  cloud.point_step = 20;
  cloud.row_step = 20 * cloud.width;
  cloud.data = reinterpret_cast<const std::uint8_t*>(points.data());
  cloud.data_len = 20 * points.size();
  cloud.is_dense = true;
  return cloud;
}

inline CorvaneWheelOdometry wheel_record(const sim::WheelSample& s) {
  CorvaneWheelOdometry odom{};
  split_ns(s.stamp_ns, odom.stamp_sec, odom.stamp_nanosec);
  for (int i = 0; i < 3; ++i) {
    odom.linear[i] = s.linear_velocity[i];
    odom.angular[i] = s.angular_velocity[i];
  }
  return odom;
}

// Hands in the edited walk. Paced feeding waits (bounded) for results to keep up. Returns the scan
// numbers of the clouds.
inline std::vector<std::uint64_t> feed_edited(CorvaneHandle* handle, const sim::Simulation& walk, const Edits& edits,
                                              const std::function<std::uint64_t()>& delivered) {
  const std::vector<sim::ImuSample> imu = walk.imu();
  const std::vector<sim::WheelSample> wheel = edits.wheel ? walk.wheel() : std::vector<sim::WheelSample>{};
  std::size_t next = 0;
  std::size_t next_wheel = 0;
  const bool paced = edits.paced;
  std::vector<std::uint64_t> numbers;
  std::vector<CorvaneImu> records;
  std::vector<CorvaneWheelOdometry> odoms;
  auto hand_in_imu = [&](std::int64_t until) {
    for (; next < imu.size() && imu[next].stamp_ns <= until; ++next) {
      records.clear();
      if (edits.imu) {
        edits.imu(imu[next], records);
      } else {
        records.push_back(imu_record(imu[next]));
      }
      for (const CorvaneImu& r : records) EXPECT_EQ(corvane_add_imu(handle, &r), CORVANE_OK);
    }
    for (; next_wheel < wheel.size() && wheel[next_wheel].stamp_ns <= until; ++next_wheel) {
      odoms.clear();
      edits.wheel(wheel[next_wheel], odoms);
      for (const CorvaneWheelOdometry& r : odoms) EXPECT_EQ(corvane_add_odom(handle, &r), CORVANE_OK);
    }
  };
  for (std::size_t k = 0; k < walk.scan_count(); ++k) {
    sim::Scan scan = walk.scan(k);
    hand_in_imu(scan.end_ns + 20'000'000);
    if (paced && !numbers.empty()) {
      const std::uint64_t ahead = numbers.back();
      const std::uint64_t base = numbers.front() - 1;
      // Clouds a fault keeps from giving results hold the wait no longer than a sensor would.
      wait_until([&] { return ahead < std::max(delivered(), base) + 4; }, edits.pace_timeout);
    }
    if (edits.cloud) edits.cloud(k, scan.points);
    const CorvanePointCloud cloud = cloud_record(scan.stamp_ns, scan.points);
    const std::uint64_t number = corvane_add_pointcloud(handle, &cloud);
    EXPECT_NE(number, 0u);
    numbers.push_back(number);
  }
  hand_in_imu(walk.end_ns() + 1);
  return numbers;
}

// Waits (bounded) until no result has arrived for `quiet`.
inline void wait_quiet(const Collector& c, std::chrono::milliseconds quiet = 1500ms) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::uint64_t seen = c.last();
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    const std::uint64_t now = c.last();
    if (now != seen) {
      seen = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since > quiet) {
      return;
    }
  }
}

// The process's resident set, from /proc.
struct ProcessUse {
  long rss_kib = 0;
};
inline ProcessUse process_use() {
  ProcessUse use;
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") status >> use.rss_kib;
    std::getline(status, key);
  }
  return use;
}

}  // namespace corvane::capi::fixtures
