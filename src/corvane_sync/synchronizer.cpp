/*
 * Builds the pipeline that feeds the handle and takes its input calls. Clouds pass from the ingest
 * endpoint to the preprocessing thread, and its scans pass to the sync worker, which also receives
 * IMU samples and odometry directly. The worker's synced scans leave through a receiver kept in
 * `SyncInput` until it is taken. Each channel end has one owner, so a thread that ends, or a
 * `SyncInput` that goes away, closes the channels it held and lets the other side finish.
 */
#include "corvane_sync/synchronizer.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "corvane_core/log.h"
#include "corvane_core/log_debouncer.h"
#include "corvane_sync/preprocessing.h"

namespace corvane::sync {
namespace {

constexpr const char* kTarget = "corvane_sync";

// External mode blocks and lidar-only follows its own flag. Any other mode yields false, so
// odometry that finds its queue full is dropped instead of holding up the caller.
bool mode_blocks(const SyncMode& mode) {
  if (const auto* lidar_only = std::get_if<sync_mode::LidarOnly>(&mode)) return lidar_only->blocking_send;
  return std::holds_alternative<sync_mode::External>(mode);
}

}  // namespace

// The message is consumed whatever happens, and the caller learns of a loss only through the log.
void ingest_odometry(std::optional<Sender<OdometryMsg>>& sender, bool blocking_send, OdometryMsg msg) {
  if (!sender) {
    CORVANE_LOG_DEBUG(kTarget, "Odom ignored: sync worker is shutting down");
    return;
  }
  auto sent = blocking_send ? sender->send(std::move(msg)) : sender->try_send(std::move(msg));
  if (sent) return;
  // Every error but `Full` is reported as a disconnect. The two cases use separate debounce names.
  if (sent.error().error == SendError::Full) {
    if (core::should_warn("drop_odom_queue_full")) {
      CORVANE_LOG_WARN(kTarget, "Dropping odometry message: odometry queue is full");
    }
  } else if (core::should_warn("odom_sync_worker_disconnected")) {
    CORVANE_LOG_ERROR(kTarget, "Error while sending odom message to sync worker: disconnected");
  }
}

// Members go in reverse order of declaration: the queue ends first, then `preprocessing_` is
// joined, then `worker_`. This also runs on the moved-from object that `sync_new` leaves behind,
// where the threads have no stop state and the requests do nothing.
SyncInput::~SyncInput() {
  // Stop first, so that neither thread starts on another queued cloud; the queues then
  // close as the members go, and the threads are joined last.
  worker_.request_stop();
  preprocessing_.request_stop();
}

std::uint64_t SyncInput::add_pointcloud(CloudMessage cloud) {
  // The arrival time is read before `enqueue` runs, so a wait for queue space counts as time since
  // arrival.
  return clouds_.enqueue(std::move(cloud), std::chrono::steady_clock::now());
}

void SyncInput::add_odom(OdometryMsg msg) { ingest_odometry(odometry_, blocking_send_, std::move(msg)); }

std::optional<ImuMsg> SyncInput::add_imu(ImuMsg msg) { return ingest_imu(imu_, std::move(msg)); }

// The exchange leaves the member empty, so a second call returns nothing. A plain move would leave
// it engaged with a moved-from receiver.
std::optional<Receiver<SyncedScan>> SyncInput::take_synced_scans() { return std::exchange(synced_scans_, {}); }

core::Result<SyncInput> sync_new(core::MadgwickSetting ahrs_method, const core::ImuCalibrationSettings& calibration,
                                 const core::IntakeConfig& intake, core::LidarVendor vendor, SyncMode mode,
                                 SyncCallbacks callbacks, double gravity, GpuDownsampleBackend& gpu_downsample) {
  const bool lidar_only = std::holds_alternative<sync_mode::LidarOnly>(mode);
  // Both flags are read here because `mode` is moved into the worker's settings further down.
  const bool blocking_send = mode_blocks(mode);

  std::optional<KalibrIntrinsics> intrinsics;
  // Loading comes before any queue or thread exists, so a bad calibration file returns its error
  // with nothing to undo.
  if (!lidar_only && calibration.parameter_file && !calibration.parameter_file->empty()) {
    CORVANE_TRY_ASSIGN(intrinsics, load_kalibr_intrinsics(*calibration.parameter_file));
  }
  // Recorded now, since `intrinsics` is moved into the IMU ingest while the worker still needs to
  // know whether there were any.
  const bool intrinsics_loaded = intrinsics.has_value();

  auto clouds = Channel<PointCloudInput>::bounded(kPointCloudQueueCapacity);
  // Shared by the cloud ingest and the preprocessing thread, so it lives as long as either holds
  // it.
  auto queue_len = std::make_shared<QueueLength>();
  std::optional<ChannelEnds<ImuMsg>> imu;
  // In lidar-only mode neither end exists: the ingest gets no sender and the worker gets
  // `nullopt`.
  if (!lidar_only) imu.emplace(Channel<ImuMsg>::bounded(kImuQueueCapacity));
  auto odometry = Channel<OdometryMsg>::bounded(kOdometryQueueCapacity);
  auto scans = Channel<PreprocessedScan>::bounded(kPreprocessedScanQueueCapacity);
  auto synced = Channel<SyncedScan>::bounded(kSyncedScanChannelCapacity);

  core::set_warning_debounce(intake.output.warning_debounce);

  ImuIngest imu_ingest = make_imu_ingest(calibration, std::move(intrinsics), ahrs_method, gravity);
  imu_ingest.blocking_send = blocking_send;
  imu_ingest.filtered_imu_hook = callbacks.filtered_imu_hook;
  if (imu) imu_ingest.sender.emplace(std::move(imu->sender));

  SyncInput input(PointCloudIngest(std::move(clouds.sender), queue_len, blocking_send, callbacks.cloud_arrival_hook),
                  std::move(imu_ingest));
  input.odometry_.emplace(std::move(odometry.sender));
  input.blocking_send_ = blocking_send;
  input.synced_scans_.emplace(std::move(synced.receiver));

  // The initializer is positional, so its order must match the fields of `SyncWorkerSettings`. The
  // last `{}` is the stop token, filled in once the thread runs.
  SyncWorkerSettings worker{std::move(scans.receiver),
                            imu ? std::optional<Receiver<ImuMsg>>(std::move(imu->receiver)) : std::nullopt,
                            std::move(odometry.receiver),
                            std::move(synced.sender),
                            std::move(callbacks.ack_receiver),
                            std::move(mode),
                            gravity,
                            intake.preprocessing.initial_scan_accumulate,
                            std::move(callbacks.imu_batch_callback),
                            std::move(callbacks.state_query_callback),
                            intrinsics_loaded,
                            vendor,
                            {}};
  PreprocessingSettings preprocessing{intake,    std::move(clouds.receiver),        std::move(scans.sender),
                                      queue_len, static_cast<std::uint8_t>(vendor), &gpu_downsample,
                                      {}};
  // The `vendor` argument overrides whatever vendor the copied intake configuration names.
  preprocessing.config.lidar.vendor = vendor;

  // A thread that fails to start takes its settings with it, so whatever already runs
  // sees its inputs close and ends; `input` joins it.
  try {
    // The lambda owns the settings and moves them into the loop, hence `mutable`. The token comes
    // from the jthread itself, so `request_stop` in the destructor reaches the loop.
    input.worker_ = std::jthread([settings = std::move(worker)](std::stop_token stop) mutable {
      settings.stop = std::move(stop);
      sync_worker_loop(std::move(settings));
    });
    input.preprocessing_ = std::jthread([settings = std::move(preprocessing)](std::stop_token stop) mutable {
      settings.stop = std::move(stop);
      preprocessing_thread_loop(std::move(settings));
    });
  } catch (const std::system_error&) {
    return core::fail_message("failed to spawn thread");
  }
  // Moving `input` out while the threads run works because neither lambda refers to it.
  return input;
}

}  // namespace corvane::sync
