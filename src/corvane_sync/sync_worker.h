// The sync worker: joins each preprocessed scan with the IMU samples and wheel-odometry
// messages of its time window, has the estimator propagate over the window and deskew the
// points, and hands the scan on. After the first map-only scans it hands on scan n + 1 only
// once the processing side has acknowledged scan n.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "corvane_core/config/config.h"
#include "corvane_core/geometry/point.h"
#include "corvane_core/geometry/pose.h"
#include "corvane_core/stage_timers.h"
#include "corvane_sync/channel.h"
#include "corvane_sync/deskew_span.h"
#include "corvane_sync/preprocessing.h"
#include "corvane_sync/records.h"

namespace corvane::sync {

// One scan for the processing side.
//
// `stamp` is the instant the scan's pose belongs to: the scan end the filter was
// propagated to and the points were deskewed into. That is the window end: the header
// stamp plus the last point time for scans with per-point times, the header stamp for
// scans without. Map-only scans carry a zero stamp.
struct SyncedScan {
  std::vector<core::Point> points;  // deskewed in place by the IMU batch callback
  std::vector<ImuMsg> imu;          // the window's samples in stamp order; empty for map-only and lidar-only scans
  std::string frame_id;
  Stamp stamp;
  core::StageTimers timers;  // the worker's timers when the scan was assembled
  std::optional<std::vector<core::Point>> full_cloud;
  std::uint64_t scan_number = 0;
  core::Pose pose;                           // state snapshot after the window
  std::array<double, 3> angular_velocity{};  // of the window's last IMU sample; zero without IMU
  bool map_only = false;
};

// The worker's state across scans.
struct SyncWorkerState {
  double previous_end = 0.0;                 // s; > 0 makes the next window start there
  std::optional<ImuMsg> held_imu;            // first sample seen past the last window's end
  std::optional<OdometryMsg> held_odometry;  // first message seen past the last window's end
  core::StageTimers timers;
  core::StageTimers deskew_timers;
  std::uint64_t map_only_count = 0;                // stops growing at the configured number
  std::uint64_t dropped = 0;                       // missing scans not yet reported
  std::optional<std::uint64_t> previous_sequence;  // ingest sequence of the last scan received
  bool awaiting_ack = false;
  std::uint64_t expected_ack = 0;  // number of the scan sent last
};

// What the worker thread is started with.
struct SyncWorkerSettings {
  Receiver<PreprocessedScan> scans;
  std::optional<Receiver<ImuMsg>> imu;  // none in lidar-only mode
  Receiver<OdometryMsg> odometry;
  Sender<SyncedScan> output;
  std::optional<ScanAckReceiver> acks;
  SyncMode mode = sync_mode::WaitForImu{};
  double gravity = 9.81;  // m/s^2
  std::uint64_t initial_scan_accumulate = 0;
  std::shared_ptr<ImuBatchCallback> imu_batch_callback;
  std::shared_ptr<StateQueryCallback> state_query_callback;
  bool intrinsics_loaded = false;
  core::LidarVendor vendor = core::LidarVendor::NoTimestamp;
  std::stop_token stop{};  // once requested, the worker ends at its next step
};

// The time window of one scan, in seconds.
struct ScanWindow {
  double start = 0.0;
  double end = 0.0;
  SpanTimes span;  // as handed to the IMU batch callback

  // Nothing to gather: end <= start, or a bound is not finite.
  bool empty() const;
};

// The window of a scan with header stamp `stamp` (s) and first and last point times
// `first` and `last` (relative to the stamp), after a previous window ending at
// `previous_end` (0: none).
ScanWindow scan_window(core::LidarVendor vendor, double stamp, double first, double last, double previous_end);

// The thread body: runs until its scan input closes and drains, the IMU or odometry queue
// closes, the acknowledgement channel closes during a wait, the output refuses a scan, or
// a stop is requested. Never throws; its end closes the output channel.
void sync_worker_loop(SyncWorkerSettings settings) noexcept;

}  // namespace corvane::sync
