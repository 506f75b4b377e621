/*
 * Turns queued scans into odometry on one thread: each scan taken from the channel is either
 * acknowledged unregistered or run through the pipeline, and its result goes to the callback if
 * one is set, otherwise into the result channel. The release function empties the same state that
 * the loop dereferences, so it may run only after the loop has returned.
 */
#include "corvane/processing.h"

#include <exception>
#include <optional>
#include <utility>

#include "corvane/output_frame.h"
#include "corvane_core/log.h"

namespace corvane {
namespace {

constexpr const char* kTarget = "corvane";

void acknowledge(ProcessingThreadState& s, std::uint64_t number) { (void)s.acks.send(number); }

void deliver(ProcessingThreadState& s, reg::OdometryResult result, std::uint64_t& channel_count) {
  // A callable obtained here must be matched by end_call, which is why both handlers below fall
  // through to it instead of leaving.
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
  // The counter also advances for failed sends, so the logged number is the result's place among
  // those routed here, not its scan number.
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
    // Scans still queued after a stop are drained and acknowledged one by one; the loop itself
    // ends when the channel closes.
    if (s.stop->load(std::memory_order_acquire)) {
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
