// Count of the clouds waiting in the point-cloud queue, shared by ingest and the preprocessing thread.
//
// Ingest counts a cloud before offering it and takes the count back when the offer is refused, so the
// preprocessing thread's decrement for a cloud can never run before that cloud's increment and the count
// cannot drift upwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace corvane::sync {

class QueueLength {
 public:
  // Before an offer: counts the cloud and returns the count including it.
  std::uint64_t add_before_offer() { return count_.fetch_add(1) + 1; }
  // After a refused offer (ingest) or a taken cloud (preprocessing thread): one less, never below zero.
  void release() {
    std::uint64_t old = count_.load();
    while (!count_.compare_exchange_weak(old, old == 0 ? 0 : old - 1)) {
    }
  }
  std::uint64_t load() const { return count_.load(); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

using SharedQueueLength = std::shared_ptr<QueueLength>;

}  // namespace corvane::sync
