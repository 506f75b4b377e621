// The preprocessing (filtering) thread: converts, filters and downsamples each queued cloud.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "corvane_core/config/config.h"
#include "corvane_core/execution_mode.h"
#include "corvane_core/geometry/point.h"
#include "corvane_core/pointcloud2/cloud_message.h"
#include "corvane_core/result.h"
#include "corvane_core/stage_timers.h"
#include "corvane_sync/channel.h"
#include "corvane_sync/gpu_downsample.h"
#include "corvane_sync/point_cloud_source.h"
#include "corvane_sync/queue_length.h"
#include "corvane_sync/scan_downsample.h"

namespace corvane::sync {

// A converted, filtered and downsampled cloud.
struct FilteredScanData {
  std::vector<Point> points;                     // for registration
  std::optional<std::vector<Point>> full_cloud;  // with the bypass option: every filtered point
  double first_point_time = 0.0;                 // s, relative to the time base
  double last_point_time = 0.0;
  std::string frame_id;
  core::Stamp stamp;
  std::uint32_t seq = 0;
  bool timing_valid = true;  // the CPU paths ran from end to end
};

// A scan, nothing when nothing usable remained of the cloud (filtered out), or the error.
using FilteredScan = core::Result<std::optional<FilteredScanData>>;

// The message from the preprocessing thread to the sync worker.
struct PreprocessedScan {
  std::vector<Point> points;
  std::optional<std::vector<Point>> full_cloud;
  double first_point_time = 0.0;
  double last_point_time = 0.0;
  std::string frame_id;
  core::Stamp stamp;
  std::uint32_t seq = 0;
  std::chrono::steady_clock::time_point arrival{};
  std::uint64_t scan_number = 0;
  core::StageTimers timers;           // the thread's registry right after this scan
  std::uint64_t ingest_sequence = 0;  // of the PointCloudInput; gaps are clouds that never arrived
};

// Moved into the thread when it starts.
struct PreprocessingSettings {
  core::IntakeConfig config;
  Receiver<PointCloudInput> input;
  Sender<PreprocessedScan> output;
  SharedQueueLength queue_len;
  std::uint8_t vendor = static_cast<std::uint8_t>(core::LidarVendor::NoTimestamp);
  GpuDownsampleBackend* gpu = &null_gpu_downsample_backend();
  std::stop_token stop{};  // once requested, queued clouds are discarded unprocessed
};

// The work on one cloud: convert and filter with the vendor's layouts, then downsample.
FilteredScan filter_downsample(const PointCloudSource& source, const core::IntakeConfig& config, std::uint8_t vendor,
                               core::StageTimers& timers, ConversionScratch& scratch, bool use_multi_core,
                               GpuDownsampleContext& gpu);

// The thread body. Returns when the input queue is closed and empty, when the output queue's receiver is gone,
// or, after logging it, on any failure; it never throws. After a stop request the clouds still queued are
// discarded.
void preprocessing_thread_loop(PreprocessingSettings settings) noexcept;

}  // namespace corvane::sync
