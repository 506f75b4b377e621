/*
 * Chooses the synchronizer's mode from the configuration, gives it the pipeline's two callbacks
 * and the acknowledgement receiver, and splits what it returns into the ingest side and the scan
 * receiver.
 */
#include <utility>

#include "corvane_reg/pipeline.h"
#include "corvane_sync/synchronizer.h"

namespace corvane::reg {

core::Result<SynchronizerEnds> start_synchronizer(const Pipeline& pipeline, sync::ScanAckReceiver acks,
                                                  sync::GpuDownsampleBackend& gpu_downsample) {
  const core::Config& config = pipeline.config;
  // Lidar-only takes precedence: with both flags set the mode is `LidarOnly`, and with neither it
  // stays `WaitForImu`.
  sync::SyncMode mode = sync::sync_mode::WaitForImu{};
  if (config.imu.lidar_only) {
    mode = sync::sync_mode::LidarOnly{.blocking_send = false};
  } else if (config.intake.lidar.as_sync) {
    mode = sync::sync_mode::LidarTrigger{};
  }
  sync::SyncCallbacks callbacks;
  callbacks.ack_receiver = std::move(acks);
  callbacks.imu_batch_callback = imu_batch_callback_new(pipeline);
  callbacks.state_query_callback = state_query_callback_new(pipeline);

  const auto& imu = config.intake.imu;
  auto input = sync::sync_new(imu.ahrs_method, imu.calibration, config.intake, config.intake.lidar.vendor, mode,
                              std::move(callbacks), imu.gravity, gpu_downsample);
  if (!input) return tl::unexpected(input.error());
  // The receiver is taken while `input` still holds the synchronizer; the return below moves it
  // away.
  auto scans = input->take_synced_scans();
  if (!scans) return core::fail("Synchronizer channel is not available");
  return SynchronizerEnds{std::move(*input), std::move(*scans)};
}

}  // namespace corvane::reg
