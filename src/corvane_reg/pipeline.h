#pragma once

// The estimation side of one handle. The handle builds the `Pipeline` once from the
// configuration, builds the three callables through which other threads reach the shared
// estimation state (the IMU batch callback and the state query for the sync worker, the
// start-up hook for the host thread), starts the synchronizer with the first two, and hands
// the pipeline to its processing thread, which calls `process_scan` once per synchronized scan.
//
// Lock order: the GPU scan copy, then the shared registration, then (inside registration) the
// scan's stage timers, then the execution-mode selector; the shared registration, then the
// lidar-only twist state; the start-up hook's own mutex, then the shared registration. The GPU
// map belongs to the pipeline and is reached only by the processing thread.

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvane_core/config/config.h"
#include "corvane_core/geometry/point.h"
#include "corvane_core/geometry/pose.h"
#include "corvane_core/result.h"
#include "corvane_reg/gpu_backend.h"
#include "corvane_reg/output_covariance.h"
#include "corvane_reg/registration.h"
#include "corvane_sync/records.h"
#include "corvane_sync/sync_worker.h"
#include "corvane_sync/synchronizer.h"

namespace corvane::reg {

// One handle's registration behind one mutex, shared by the pipeline and the callables. A
// holder that leaves its lock by an exception may have left the state half-updated, and a
// state that produced a non-finite result cannot be trusted: either way the registration is
// failed for good, and every later lock is refused with the reason.
class SharedRegistration {
 public:
  class Lock {
   public:
    Registration& operator*() const { return owner_->registration_; }
    Registration* operator->() const { return &owner_->registration_; }
    // Marks the registration failed; the lock is still held.
    void fail(std::string reason) { owner_->failure_ = std::move(reason); }
    Lock(Lock&&) noexcept = default;
    Lock& operator=(Lock&&) = delete;
    ~Lock();

   private:
    friend class SharedRegistration;
    Lock(SharedRegistration& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    SharedRegistration* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  explicit SharedRegistration(Registration registration) : registration_(std::move(registration)) {}

  // The registration, or the reason it failed.
  core::Result<Lock> lock();

 private:
  std::mutex mutex_;
  Registration registration_;
  std::optional<std::string> failure_;
};

// The result of one registered scan.
struct OdometryResult {
  std::vector<core::Point> points;  // full cloud when the scan carries one, else the registration cloud; deskewed
  std::string frame_id;
  std::uint64_t scan_id = 0;
  core::Stamp stamp;
  core::Pose pose;  // LiDAR in the world
  Mat6 pose_covariance = Mat6::Zero();
  Vec3 linear_velocity = Vec3::Zero();   // world frame
  Vec3 angular_velocity = Vec3::Zero();  // IMU axes, the sync worker's value
  Vec3 accel_bias = Vec3::Zero();
  Vec3 gyro_bias = Vec3::Zero();
  Mat6 twist_covariance = Mat6::Zero();
  // The filter's IMU-from-LiDAR transform when the result was made: what turns the angular
  // velocity into the LiDAR axes, whatever the mount and however the estimate moved.
  core::Pose extrinsic;
};

struct Pipeline {
  core::Config config;
  std::shared_ptr<SharedRegistration> registration;
  std::unique_ptr<GpuStream> stream;  // the GPU path exactly when present
  std::unique_ptr<GpuMap> gpu_map;    // this pipeline's own map on the device, with the stream
  std::mutex gpu_cloud_mutex;
  std::optional<PointBuffer> gpu_cloud;  // the scan's device copy, from the first GPU scan on
};

// Builds the map, the registration (initialised at once in lidar-only mode) and, unless
// `parallelism.cpu_only` is set or the backend has no device, the stream and the GPU map.
core::Result<std::unique_ptr<Pipeline>> pipeline_new(const core::Config& config,
                                                     GpuBackend& backend = null_gpu_backend());

// Registers one scan. Nothing for a map-only scan (which updated the map and is not
// acknowledged); an error when registration failed, the registration was failed before, or
// the result would not be finite.
core::Result<std::optional<OdometryResult>> process_scan(Pipeline& pipeline, sync::SyncedScan scan, ScanAckSender* ack);

// The filter's IMU-from-LiDAR transform: the identity until the start-up batch in IMU mode.
core::Result<core::Pose> current_extrinsic(Pipeline& pipeline);

// The sync worker's IMU batch callback: propagates the filter over the scan's span (with the
// span's wheel odometry, or over synthetic samples in lidar-only mode) and deskews the points
// and the full cloud in place; returns the IMU pose after the scan. On a failed registration
// it changes nothing and returns the identity pose (the scan's registration then reports the
// failure).
std::shared_ptr<sync::ImuBatchCallback> imu_batch_callback_new(const Pipeline& pipeline);

// The sync worker's state query: orientation (x, y, z, w), position, velocity, three zeros.
// Zeros throughout on a failed registration.
std::shared_ptr<sync::StateQueryCallback> state_query_callback_new(const Pipeline& pipeline);

// The host's start-up hook: hands the start-up IMU batch to the filter. Does nothing in
// lidar-only mode, where the filter started at rest. A batch that cannot initialise the
// filter leaves it uninitialised with a warning; the error is a failed registration.
class ImuInitHook {
 public:
  ImuInitHook(std::shared_ptr<SharedRegistration> registration, bool lidar_only)
      : registration_(std::move(registration)), lidar_only_(lidar_only) {}
  core::Status on_imu_init(std::span<const sync::ImuMsg> batch);

 private:
  std::mutex mutex_;
  std::shared_ptr<SharedRegistration> registration_;
  bool lidar_only_;
};

std::shared_ptr<ImuInitHook> imu_init_hook_new(const Pipeline& pipeline);

// The synchronizer's ingest side and the receiving end of its synchronized scans.
struct SynchronizerEnds {
  sync::SyncInput input;
  sync::Receiver<sync::SyncedScan> scans;
};

// Starts the synchronizer with the pipeline's callbacks, its preprocessing on `gpu_downsample`
// (which must outlive the synchronizer); fails with the synchronizer's error or
// "Synchronizer channel is not available".
core::Result<SynchronizerEnds> start_synchronizer(
    const Pipeline& pipeline, sync::ScanAckReceiver acks,
    sync::GpuDownsampleBackend& gpu_downsample = sync::null_gpu_downsample_backend());

}  // namespace corvane::reg
