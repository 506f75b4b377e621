// The point-cloud side of the synchronizer's ingest endpoint: numbers each cloud and offers
// it to the preprocessing queue. A full queue drops the new cloud; the queue's state (over
// three quarters full, full) is warned about once per change, debounced.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "corvane_sync/channel.h"
#include "corvane_sync/point_cloud_source.h"
#include "corvane_sync/queue_length.h"
#include "corvane_sync/records.h"

namespace corvane::sync {

inline constexpr std::size_t kPointCloudQueueCapacity = 8;

// The process-wide scan counter: every offered cloud of every synchronizer takes the next
// number, starting at 1.
std::uint64_t next_scan_number();

class PointCloudIngest {
 public:
  // `sender` absent: every cloud is ignored (shutting down).
  PointCloudIngest(std::optional<Sender<PointCloudInput>> sender, SharedQueueLength queue_len, bool blocking_send,
                   std::shared_ptr<CloudArrivalHook> arrival_hook);

  // Numbers the cloud and offers it; returns its scan number, also when it was dropped.
  std::uint64_t enqueue(CloudMessage cloud, std::chrono::steady_clock::time_point arrival);

  // Drops the queue's sending end; later clouds are ignored.
  void close() { sender_.reset(); }

 private:
  // Logs `text` when it differs from the last printed state and the debouncer lets it through.
  void warn_state(std::string text);

  std::optional<Sender<PointCloudInput>> sender_;
  SharedQueueLength queue_len_;
  bool blocking_send_ = false;
  std::shared_ptr<CloudArrivalHook> arrival_hook_;
  std::optional<std::string> last_queue_state_text_;
  std::uint64_t sequence_ = 0;  // clouds offered through this endpoint
};

}  // namespace corvane::sync
