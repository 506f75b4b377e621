#pragma once

// What the handle tests share: configuration files, a synthetic walk fed through the handle's
// input calls as a host would, thread counting, and bounded waits.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/handle.h"

#include "demo/chain.h"
#include "sim/cloud.h"
#include "sim/simulation.h"
#include "support/config_of.h"
#include "support/thread_count.h"
#include "support/wait.h"

namespace corvane::fixtures {

using namespace std::chrono_literals;

// A folder of its own for one test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    path_ =
        std::filesystem::temp_directory_path() / (std::string("corvane_") + info->test_suite_name() + "_" +
                                                  info->name() + "_" + std::to_string(static_cast<long>(::getpid())));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string write(const std::string& name, std::string_view text) const {
    const auto p = path_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

inline std::unique_ptr<Handle> create_or_fail(std::optional<std::string_view> source, bool configured_vendor = true) {
  auto handle = Handle::create(source, configured_vendor);
  EXPECT_TRUE(handle.has_value()) << (handle ? "" : handle.error().text());
  return handle ? std::move(*handle) : nullptr;
}

// Ends the test process when a blocking call has not returned in time, so that a hang fails
// the test instead of stalling the suite.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit, std::string what = "a blocking call") {
    thread_ = std::thread([this, limit, what = std::move(what)] {
      std::unique_lock lock(mutex_);
      if (!done_cv_.wait_for(lock, limit, [&] { return done_; })) {
        std::fprintf(stderr, "watchdog: %s did not return within %lld s\n", what.c_str(),
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(3);
      }
    });
  }
  ~Watchdog() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

inline core::Stamp stamp_of_ns(std::int64_t ns) {
  return {static_cast<std::int32_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

// A short hall walk, as the pipeline's end-to-end test and the demo chain run it.
inline demo::ChainOptions walk_options(double duration = 4.0) {
  demo::ChainOptions o;
  o.duration = duration;
  o.stationary = 1.0;
  o.beams = 16;
  return o;
}

// A recording fed through the handle's input calls in time order: each cloud once its IMU span
// and a little more are in, wheel odometry turned from the simulator's IMU axes into the LiDAR's
// (the output frame's, by default).
class Walk {
 public:
  explicit Walk(const demo::ChainOptions& options, const core::Config& config = config_of(""))
      : sim_(demo::recording_config(options, config)) {
    for (const sim::ImuSample& s : sim_.imu()) {
      sync::ImuMsg m;
      for (int i = 0; i < 3; ++i) {
        m.angular_velocity[static_cast<std::size_t>(i)] = s.angular_velocity[i];
        m.linear_acceleration[static_cast<std::size_t>(i)] = s.linear_acceleration[i];
      }
      m.stamp = stamp_of_ns(s.stamp_ns);
      imu_.push_back(m);
    }
    const Eigen::Quaterniond lidar_from_imu = sim_.config().lidar.rotation.conjugate();
    for (const sim::WheelSample& w : sim_.wheel()) {
      sync::OdometryMsg m;
      m.stamp = stamp_of_ns(w.stamp_ns);
      const Eigen::Vector3d linear = lidar_from_imu * w.linear_velocity;
      const Eigen::Vector3d angular = lidar_from_imu * w.angular_velocity;
      for (int i = 0; i < 3; ++i) {
        m.linear_velocity[static_cast<std::size_t>(i)] = linear[i];
        m.angular_velocity[static_cast<std::size_t>(i)] = angular[i];
      }
      wheel_.push_back(m);
    }
  }

  const sim::Simulation& sim() const { return sim_; }
  std::size_t scans() const { return sim_.scan_count(); }
  std::size_t next_scan() const { return next_scan_; }

  // The IMU samples and wheel messages up to t (s).
  void feed_until(Handle& handle, double t) {
    while (next_imu_ < imu_.size() && imu_[next_imu_].stamp.seconds() <= t) {
      EXPECT_TRUE(handle.add_imu(imu_[next_imu_++]).has_value());
    }
    while (next_wheel_ < wheel_.size() && wheel_[next_wheel_].stamp.seconds() <= t) {
      EXPECT_TRUE(handle.add_odom(wheel_[next_wheel_++]).has_value());
    }
  }

  // The next cloud, after the sensors up to its end and 20 ms more; its scan number.
  std::uint64_t feed_next_cloud(Handle& handle) {
    const sim::Scan scan = sim_.scan(next_scan_++);
    feed_until(handle, 1e-9 * static_cast<double>(scan.end_ns) + 0.02);
    const core::CloudMessage message = sim::to_cloud_message(scan);
    HostCloud cloud;
    cloud.stamp = message.header.stamp;
    cloud.width = message.width;
    cloud.point_step = message.point_step;
    cloud.row_step = message.row_step;
    for (const core::CloudField& f : message.fields) cloud.fields.push_back({f.name, f.offset, f.datatype});
    cloud.data = message.data;
    cloud.is_dense = message.is_dense;
    auto number = handle.add_pointcloud(cloud);
    EXPECT_TRUE(number.has_value());
    return number.value_or(0);
  }

  void feed_rest(Handle& handle) { feed_until(handle, 1e9); }

 private:
  sim::Simulation sim_;
  std::vector<sync::ImuMsg> imu_;
  std::vector<sync::OdometryMsg> wheel_;
  std::size_t next_imu_ = 0, next_wheel_ = 0, next_scan_ = 0;
};

// Scans that only build the map before the first result, by default.
inline constexpr std::size_t kMapOnlyScans = 3;
// Clouds the host runs ahead of the results: well within the queues, so that none is dropped.
inline constexpr std::size_t kLead = 4;

}  // namespace corvane::fixtures
