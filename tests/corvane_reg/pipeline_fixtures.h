#pragma once

// Configurations, synchronized scans and pipelines for the pipeline tests.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_reg/lidar_only.h"
#include "corvane_reg/pipeline.h"

#include "support/config_of.h"

namespace corvane::reg::fixtures {

using corvane::fixtures::config_of;

inline std::unique_ptr<Pipeline> pipeline_of(const core::Config& config, GpuBackend& backend = null_gpu_backend()) {
  auto pipeline = pipeline_new(config, backend);
  EXPECT_TRUE(pipeline.has_value()) << pipeline.error().message;
  return std::move(*pipeline);
}

inline sync::SyncedScan synced_scan(std::vector<core::Point> points, std::uint64_t number, bool map_only = false) {
  sync::SyncedScan s;
  s.points = std::move(points);
  s.frame_id = "lidar";
  s.stamp = core::Stamp{static_cast<std::int32_t>(number), 500'000'000};
  s.scan_number = number;
  s.map_only = map_only;
  return s;
}

// Initialises the filter at rest, level, through the start-up hook.
inline void init_at_rest(const Pipeline& pipeline) {
  const auto batch = stationary_imu_samples("imu", 9.81, 200.0, 0, 20);
  ASSERT_TRUE(imu_init_hook_new(pipeline)->on_imu_init(batch).has_value());
}

// A copy of the pipeline's filter, read under its lock.
inline EqfFilter filter_of(Pipeline& pipeline) {
  auto lock = pipeline.registration->lock();
  EXPECT_TRUE(lock.has_value());
  return (*lock)->filter;
}

}  // namespace corvane::reg::fixtures
