// One-time plane fit of a map cell, safe to fill from concurrent queries.
#pragma once

#include <atomic>
#include <cstdint>

#include "corvane_localmap/plane_fit.h"

namespace corvane::localmap {

// A plane fit filled once per map generation by the first query that needs it; later and
// concurrent queries of that generation read that one. A new generation (every insertion)
// empties every cache at once. Moved only while no query runs.
class FitCache {
 public:
  FitCache() = default;
  FitCache(FitCache&& other) noexcept : state_(other.state_.load(std::memory_order_relaxed)), fit_(other.fit_) {}
  FitCache& operator=(FitCache&& other) noexcept {
    state_.store(other.state_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    fit_ = other.fit_;
    return *this;
  }

  template <class Compute>
  const PlaneFit& get(std::uint64_t generation, Compute&& compute) const noexcept {
    const std::uint64_t busy = generation * 4 + kBusy, ready = generation * 4 + kReady;
    const std::uint64_t waited = generation * 4 + kWaited;
    std::uint64_t s = state_.load(std::memory_order_acquire);
    while (s != ready) {
      if (s == busy) {
        // Tell the filler that someone waits; it wakes waiters only then.
        if (state_.compare_exchange_weak(s, waited, std::memory_order_acquire, std::memory_order_acquire)) s = waited;
      } else if (s == waited) {
        state_.wait(waited, std::memory_order_acquire);
        s = state_.load(std::memory_order_acquire);
      } else if (state_.compare_exchange_weak(s, busy, std::memory_order_acquire, std::memory_order_acquire)) {
        fit_ = compute();
        if (state_.exchange(ready, std::memory_order_acq_rel) == waited) state_.notify_all();
        return fit_;
      }
    }
    return fit_;
  }

  bool filled(std::uint64_t generation) const {
    return state_.load(std::memory_order_acquire) == generation * 4 + kReady;
  }

 private:
  static constexpr std::uint64_t kBusy = 1, kReady = 2, kWaited = 3;  // kWaited: busy, with waiters
  mutable std::atomic<std::uint64_t> state_{0};  // generation * 4 + state; generation 0 is never current
  mutable PlaneFit fit_;
};

}  // namespace corvane::localmap
