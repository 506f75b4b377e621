// Named stage stopwatches with running statistics, travelling with the data they time.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_core/result.h"

namespace corvane::core {

using SteadyClock = std::chrono::steady_clock;
using Instant = SteadyClock::time_point;
using Nanos = std::chrono::nanoseconds;

// The last (at most) ten samples in microseconds, oldest first.
class RecentSamples {
 public:
  static constexpr std::size_t kCapacity = 10;

  std::size_t size() const { return size_; }
  double operator[](std::size_t i) const { return values_[(head_ + i) % kCapacity]; }
  double oldest() const { return values_[head_]; }
  // Appends; when full, the oldest sample is dropped first.
  void push(double v);

 private:
  std::array<double, kCapacity> values_{};
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

struct TimerEntry {
  std::string name;
  RecentSamples recent;
  double window = 10.0;
  double rolling_mean = 0.0;  // sum of the recent samples / window
  Nanos elapsed{0};           // accumulated while running
  Nanos last{0};              // last completed sample
  Nanos max{0};               // longest sample except the first
  Nanos total{0};
  std::uint64_t count = 0;
  double mean = 0.0;  // microseconds, Welford
  double m2 = 0.0;
  bool running = false;
};

struct StageTimers {
  std::vector<TimerEntry> entries;
  Instant last_update;
};

// Durations saturate at the largest representable value instead of overflowing.
Nanos saturating_add(Nanos a, Nanos b);

// Milliseconds to a duration in whole microseconds: truncation toward zero, negative and
// NaN give 0, values beyond the range saturate.
Nanos duration_from_ms(double ms);

StageTimers timers_new(Instant now = SteadyClock::now());
void timer_start(StageTimers& timers, std::string_view name, Instant now = SteadyClock::now());
// "Evaluation not found" when no entry has the name.
Status timer_stop(StageTimers& timers, std::string_view name, Instant now = SteadyClock::now());
void timer_record(StageTimers& timers, std::string_view name, double ms, Instant now = SteadyClock::now());
void timers_merge(StageTimers& timers, const StageTimers& other, Instant now = SteadyClock::now());

}  // namespace corvane::core
