#include "corvane/processing.h"

#include <exception>
#include <optional>
#include <utility>

#include "corvane/output_frame.h"
#include "corvane_core/log.h"
#include "corvane_core/log_debouncer.h"

namespace corvane {
namespace {

constexpr const char* kTarget = "corvane";

// Registration needs an initialised filter: in IMU mode that is the start-up batch's work. A
// scan registered before it would be put into the map at a pose the filter then abandons.
bool filter_ready(reg::Pipeline& pipeline) {
  if (pipeline.config.imu.lidar_only) return true;
  auto lock = pipeline.registration->lock();
  if (!lock) return true;  // a failed registration: process_scan reports it
  return (*lock)->filter.initialised;
}

void acknowledge(ProcessingThreadState& s, std::uint64_t number) { (void)s.acks.send(number); }

void deliver(ProcessingThreadState& s, reg::OdometryResult result, std::uint64_t& channel_count) {
  if (std::shared_ptr<OdometryCallable> callable = s.callbacks->begin_call()) {
    try {
      (*callable)(odometry_to_output_frame(result, s.config));
    } catch (const std::exception& e) {
      CORVANE_LOG_ERROR(kTarget, "odometry callback failed: {}", e.what());
    } catch (...) {
      CORVANE_LOG_ERROR(kTarget, "odometry callback failed");
    }
    // Our reference goes before the call is marked finished: a clear that waited for it may
    // release what the callable refers to as soon as it returns.
    callable.reset();
    s.callbacks->end_call();
    return;
  }
  ++channel_count;
  if (auto sent = s.results.send(std::move(result)); !sent) {
    CORVANE_LOG_ERROR(kTarget, "failed to send odometry #{}: {}", channel_count, sync::to_string(sent.error().error));
  }
}

}  // namespace

void processing_thread_loop(ProcessingThreadState& s) {
  std::uint64_t channel_count = 0;
  while (true) {
    auto scan = s.scans.recv();
    if (!scan) return;
    const std::uint64_t number = scan->scan_number;
    if (s.stop->load(std::memory_order_acquire)) {
      acknowledge(s, number);
      continue;
    }
    if (!filter_ready(*s.pipeline)) {
      if (core::should_warn("scan_before_imu_init")) {
        CORVANE_LOG_WARN(kTarget, "Dropping scan #{}: the start-up IMU samples have not initialised the filter yet",
                         number);
      }
      acknowledge(s, number);
      continue;
    }
    auto result = reg::process_scan(*s.pipeline, std::move(*scan), &s.acks);
    if (!result) {
      CORVANE_LOG_ERROR(kTarget, "fatal registration error. Stopping processing thread: {}", result.error().message);
      return;
    }
    if (!*result) {
      if (auto sent = s.acks.send(number); !sent) {
        CORVANE_LOG_ERROR(kTarget, "failed to acknowledge map-only scan #{}: {}", number,
                          sync::to_string(sent.error().error));
      }
      continue;
    }
    deliver(s, std::move(**result), channel_count);
    if (s.callbacks->handed_over()) return;
  }
}

void release_processing_state(ProcessingThreadState& s) {
  s.pipeline.reset();
  { auto scans = std::move(s.scans); }
  { auto results = std::move(s.results); }
  { auto acks = std::move(s.acks); }
  s.callbacks.reset();
  s.stop.reset();
  s.config = core::Config{};
}

}  // namespace corvane
