/*
 * Each cloud passes the arrival hook, takes its numbers, and is moved into a queue input that is
 * sent either blocking or not. The shared queue length is raised before the send and lowered again
 * if it fails. The sequence and the last warning text have no lock, so calls on one object must
 * not overlap.
 */
#include "corvane_sync/pointcloud_ingest.h"

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "corvane_core/log.h"
#include "corvane_core/log_debouncer.h"

namespace corvane::sync {
namespace {

constexpr const char* kTarget = "corvane_sync";

}  // namespace

std::uint64_t next_scan_number() {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1);
}

// A null `queue_len` is replaced by a fresh counter, so enqueue can dereference it unchecked.
PointCloudIngest::PointCloudIngest(std::optional<Sender<PointCloudInput>> sender, SharedQueueLength queue_len,
                                   bool blocking_send, std::shared_ptr<CloudArrivalHook> arrival_hook)
    : sender_(std::move(sender)),
      queue_len_(queue_len ? std::move(queue_len) : std::make_shared<QueueLength>()),
      blocking_send_(blocking_send),
      arrival_hook_(std::move(arrival_hook)) {}

std::uint64_t PointCloudIngest::enqueue(CloudMessage cloud, std::chrono::steady_clock::time_point arrival) {
  // Runs before the cloud is moved from, and also after close().
  if (arrival_hook_ && *arrival_hook_) (*arrival_hook_)(cloud, arrival);
  const std::uint64_t number = next_scan_number();
  const std::uint64_t sequence = ++sequence_;
  if (!sender_) {
    CORVANE_LOG_DEBUG(kTarget, "Pointcloud ignored: pre-processing pipeline is shutting down");
    return number;
  }

  PointCloudInput input{std::make_unique<CloudMessageSource>(std::move(cloud)), number, arrival, sequence};
  // Counted first because the receiver can take the input before the send returns.
  const std::uint64_t count = queue_len_->add_before_offer();
  auto sent = blocking_send_ ? sender_->send(std::move(input)) : sender_->try_send(std::move(input));
  if (!sent) {
    queue_len_->release();
    if (sent.error().error == SendError::Full) {
      warn_state(fmt::format("Dropping pointcloud: preprocessing queue is full ({}/{})", kPointCloudQueueCapacity,
                             kPointCloudQueueCapacity));
    } else if (core::should_warn("pointcloud_preproc_disconnected")) {
      // Debounced: after a fatal error downstream it would otherwise repeat at the LiDAR rate.
      CORVANE_LOG_ERROR(kTarget, "Error sending pointcloud: preprocessing pipeline is disconnected");
    }
    return number;
  }
  // Three quarters in integers: of 8, a count of 6 gives 24 <= 24 and clears the state, 7 gives 28
  // and warns.
  if (4 * count <= 3 * kPointCloudQueueCapacity) {
    last_queue_state_text_.reset();
    return number;
  }
  warn_state(
      fmt::format("Pointcloud preprocessing queue is more than 75% full ({}/{})", count, kPointCloudQueueCapacity));
  return number;
}

void PointCloudIngest::warn_state(std::string text) {
  if (last_queue_state_text_ == text) return;
  // A debounced text is not remembered, so the next call with it tries again.
  if (!core::should_warn("pointcloud_preproc_queue_state_change")) return;
  CORVANE_LOG_WARN(kTarget, "{}", text);
  last_queue_state_text_ = std::move(text);
}

}  // namespace corvane::sync
