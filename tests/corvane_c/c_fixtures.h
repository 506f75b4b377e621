#pragma once

// What the C interface tests share: a short synthetic walk handed in through the C functions as a
// host would, configuration files, and bounded waits.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "corvane.h"

#include "sim/simulation.h"
#include "support/wait.h"

namespace corvane::capi::fixtures {

using corvane::fixtures::wait_until;

using namespace std::chrono_literals;

// A configuration file of its own for one test, removed afterwards.
class ConfigFile {
 public:
  explicit ConfigFile(const std::string& text) {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            (std::string("corvane_c_") + info->name() + "_" + std::to_string(static_cast<long>(::getpid())) + ".cfg");
    std::ofstream(path_) << text;
  }
  ~ConfigFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  [[nodiscard]] std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// A short hall walk of 16 beams: rest, then moving.
inline sim::Simulation short_walk(double duration = 2.0) {
  sim::SimConfig c;
  c.duration = duration;
  c.warp.stationary = 1.0;
  c.lidar.beams = 16;
  return sim::Simulation(c);
}

inline void split_ns(std::int64_t ns, std::int32_t& sec, std::uint32_t& nanosec) {
  sec = static_cast<std::int32_t>(ns / 1'000'000'000);
  nanosec = static_cast<std::uint32_t>(ns % 1'000'000'000);
}

inline CorvaneImu imu_record(const sim::ImuSample& s) {
  CorvaneImu imu{};
  split_ns(s.stamp_ns, imu.stamp_sec, imu.stamp_nanosec);
  imu.orientation[0] = 1.0;
  for (int i = 0; i < 3; ++i) {
    imu.angular_velocity[i] = s.angular_velocity[i];
    imu.linear_acceleration[i] = s.linear_acceleration[i];
  }
  return imu;
}

// The point fields of the simulator's clouds: x, y, z, intensity (FLOAT32), t (UINT32).
inline const CorvanePointField kOusterFields[5] = {
    {"x", 0, 7}, {"y", 4, 7}, {"z", 8, 7}, {"intensity", 12, 7}, {"t", 16, 6}};

// How a walk's clouds are handed in.
enum class CloudCall { PointCloud, ArrayXyzit };

// Hands in the walk: each cloud after the IMU up to a little past its end, never more than a few
// clouds ahead of `delivered()` (the highest scan number received). Returns the scan numbers.
inline std::vector<std::uint64_t> feed_walk(CorvaneHandle* handle, const sim::Simulation& walk, CloudCall call,
                                            const std::function<std::uint64_t()>& delivered) {
  const std::vector<sim::ImuSample> imu = walk.imu();
  std::size_t next = 0;
  std::vector<std::uint64_t> numbers;
  for (std::size_t k = 0; k < walk.scan_count(); ++k) {
    const sim::Scan scan = walk.scan(k);
    while (next < imu.size() && imu[next].stamp_ns <= scan.end_ns + 20'000'000) {
      const CorvaneImu record = imu_record(imu[next++]);
      EXPECT_EQ(corvane_add_imu(handle, &record), CORVANE_OK);
    }
    // Scan numbers are drawn process-wide: this walk's count from its first.
    const std::uint64_t ahead = numbers.empty() ? 0 : numbers.back();
    const std::uint64_t base = numbers.empty() ? 0 : numbers.front() - 1;
    EXPECT_TRUE(wait_until([&] { return ahead < std::max(delivered(), base) + 4; }, 10s)) << "no result for a while";
    std::int32_t sec = 0;
    std::uint32_t nanosec = 0;
    split_ns(scan.stamp_ns, sec, nanosec);
    std::uint64_t number = 0;
    if (call == CloudCall::PointCloud) {
      CorvanePointCloud cloud{};
      cloud.stamp_sec = sec;
      cloud.stamp_nanosec = nanosec;
      cloud.width = static_cast<std::uint32_t>(scan.points.size());
      cloud.field_count = 5;
      cloud.field = kOusterFields;
      cloud.point_step = 20;
      cloud.row_step = 20 * cloud.width;
      cloud.data = reinterpret_cast<const std::uint8_t*>(scan.points.data());
      cloud.data_len = 20 * scan.points.size();
      cloud.is_dense = true;
      number = corvane_add_pointcloud(handle, &cloud);
    } else {
      std::vector<float> points;
      for (const sim::ScanPoint& p : scan.points) points.insert(points.end(), {p.x, p.y, p.z, p.intensity, float(p.t)});
      number = corvane_add_points_xyzit_f32(handle, sec, nanosec, nullptr, points.data(), scan.points.size());
    }
    EXPECT_NE(number, 0u);
    numbers.push_back(number);
  }
  while (next < imu.size()) {
    const CorvaneImu record = imu_record(imu[next++]);
    (void)corvane_add_imu(handle, &record);
  }
  return numbers;
}

}  // namespace corvane::capi::fixtures
