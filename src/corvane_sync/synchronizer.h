// The synchronizer: the intake half of a handle. `sync_new` creates its five queues and
// starts its two threads (preprocessing and sync worker); the `SyncInput` it returns is the
// ingest endpoint the handle keeps behind its own lock. Destroying the `SyncInput` stops
// both threads: the clouds still queued are discarded, the ingest queues close and both
// threads are joined, within about one cloud's preprocessing. The callbacks run on the sync
// worker, so a `SyncInput` must not be destroyed from inside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>

#include "corvane_core/config/config.h"
#include "corvane_core/result.h"
#include "corvane_sync/channel.h"
#include "corvane_sync/gpu_downsample.h"
#include "corvane_sync/imu_ingest.h"
#include "corvane_sync/pointcloud_ingest.h"
#include "corvane_sync/records.h"
#include "corvane_sync/sync_worker.h"

namespace corvane::sync {

inline constexpr std::size_t kImuQueueCapacity = 16384;
inline constexpr std::size_t kOdometryQueueCapacity = 8192;
inline constexpr std::size_t kPreprocessedScanQueueCapacity = 8;
inline constexpr std::size_t kSyncedScanChannelCapacity = 8;

// Offers one wheel-odometry message to the sync worker (no time offset, no reordering).
// A full queue drops it with a debounced warning.
void ingest_odometry(std::optional<Sender<OdometryMsg>>& sender, bool blocking_send, OdometryMsg msg);

class SyncInput {
 public:
  SyncInput(SyncInput&&) noexcept = default;
  SyncInput& operator=(SyncInput&&) = delete;
  SyncInput(const SyncInput&) = delete;
  SyncInput& operator=(const SyncInput&) = delete;
  // Stops and joins both threads.
  ~SyncInput();

  // Numbers the cloud (process-wide) and offers it to preprocessing; returns the number,
  // also when the cloud was dropped.
  std::uint64_t add_pointcloud(CloudMessage cloud);
  void add_odom(OdometryMsg msg);
  // The sample as it entered the IMU queue, or nothing.
  std::optional<ImuMsg> add_imu(ImuMsg msg);

  // The receiving end of the synced-scan channel; nothing once it was taken.
  std::optional<Receiver<SyncedScan>> take_synced_scans();

 private:
  friend core::Result<SyncInput> sync_new(core::MadgwickSetting, const core::ImuCalibrationSettings&,
                                          const core::IntakeConfig&, core::LidarVendor, SyncMode, SyncCallbacks, double,
                                          GpuDownsampleBackend&);
  SyncInput(PointCloudIngest clouds, ImuIngest imu) : clouds_(std::move(clouds)), imu_(std::move(imu)) {}

  // Declared first so that they are joined last, after the queues below have closed.
  std::jthread worker_;
  std::jthread preprocessing_;

  PointCloudIngest clouds_;
  ImuIngest imu_;
  std::optional<Sender<OdometryMsg>> odometry_;
  bool blocking_send_ = false;
  std::optional<Receiver<SyncedScan>> synced_scans_;
};

// Builds the synchronizer: loads the calibration file (not in lidar-only mode), creates the
// queues, sets the process-wide warning-debounce interval and starts both threads. The
// preprocessing thread downsamples on `gpu_downsample` when the configuration asks for the
// GPU and the backend has a device; the backend must outlive the threads.
// Fails with the calibration file's error or "failed to spawn thread".
core::Result<SyncInput> sync_new(core::MadgwickSetting ahrs_method, const core::ImuCalibrationSettings& calibration,
                                 const core::IntakeConfig& intake, core::LidarVendor vendor, SyncMode mode,
                                 SyncCallbacks callbacks, double gravity,
                                 GpuDownsampleBackend& gpu_downsample = null_gpu_downsample_backend());

}  // namespace corvane::sync
