#pragma once

// The processing thread of a handle: registers each synchronized scan, acknowledges the scans
// that yield no result, and delivers every result to the callback (converted to the output
// frame, on this thread) or into the odometry channel for the receive calls.

#include <atomic>
#include <cstdint>
#include <memory>

#include "corvane/callback_slot.h"
#include "corvane_core/config/config.h"
#include "corvane_reg/pipeline.h"
#include "corvane_sync/channel.h"
#include "corvane_sync/sync_worker.h"

namespace corvane {

struct ProcessingThreadState {
  std::unique_ptr<reg::Pipeline> pipeline;
  core::Config config;
  sync::Receiver<sync::SyncedScan> scans;
  sync::Sender<reg::OdometryResult> results;
  reg::ScanAckSender acks;
  std::shared_ptr<CallbackSlot> callbacks;
  std::shared_ptr<std::atomic<bool>> stop;
};

// Runs until the scan channel closes, registration fails for good, or the handle is handed
// over by a destroy from inside the callback. Scans that arrive after the stop flag, and (in
// IMU mode) scans that arrive before the start-up IMU samples have initialised the filter,
// are acknowledged without registration.
void processing_thread_loop(ProcessingThreadState& state);

// Releases the state in its fixed order: the pipeline, the scan receiver, the result sender,
// the acknowledgement sender (a sync worker waiting for one stops waiting), the rest.
void release_processing_state(ProcessingThreadState& state);

}  // namespace corvane
