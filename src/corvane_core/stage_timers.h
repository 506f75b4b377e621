// Named stage stopwatches with running statistics, travelling with the data they time.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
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

// Durations saturate at the largest representable value instead of overflowing.
Nanos saturating_add(Nanos a, Nanos b);

// Milliseconds to a duration in whole microseconds: truncation toward zero, negative and
// NaN give 0, values beyond the range saturate.
Nanos duration_from_ms(double ms);

// A registry of stage timers. Every operation first advances the running entries by the time
// since the last operation (nothing when the clock did not move forward) and then stamps the
// registry with `now`. Entries keep their creation order; a name repeats only when a merge
// appends it. Not synchronised: one owner at a time.
class StageTimers {
 public:
  explicit StageTimers(Instant now = SteadyClock::now()) : last_update_(now) {}

  // Starts (or restarts, elapsed 0) every entry of the name; a new running entry when none has it.
  void start(std::string_view name, Instant now = SteadyClock::now());
  // Stops the first entry of the name and adds its elapsed time as a sample; "Evaluation not
  // found" when no entry has the name.
  Status stop(std::string_view name, Instant now = SteadyClock::now());
  // Adds an externally measured sample to the first entry of the name, or appends a stopped
  // entry holding it; running flags are not touched.
  void record(std::string_view name, double ms, Instant now = SteadyClock::now());
  // Brings the other registry's entries in: a running entry of the same name adds the other's
  // elapsed time, a stopped one takes over its statistics, a missing name is appended.
  void merge(const StageTimers& other, Instant now = SteadyClock::now());

  const std::vector<TimerEntry>& entries() const { return entries_; }
  // The first entry of the name, or null.
  const TimerEntry* find(std::string_view name) const;
  Instant last_update() const { return last_update_; }

 private:
  void advance(Instant now);
  TimerEntry* find_first(std::string_view name);

  std::vector<TimerEntry> entries_;
  Instant last_update_;
};

// Times one stage from its construction to the end of its scope, whichever way the scope is
// left; the only way the library starts and stops a stage, so no stop lacks its start. With a
// mutex, the mutex is held around the start and the stop only. `name` must outlive the timer.
class ScopedStageTimer {
 public:
  ScopedStageTimer(StageTimers& timers, std::string_view name) : ScopedStageTimer(timers, name, nullptr) {}
  ScopedStageTimer(StageTimers& timers, std::mutex& mutex, std::string_view name)
      : ScopedStageTimer(timers, name, &mutex) {}
  ~ScopedStageTimer();
  ScopedStageTimer(const ScopedStageTimer&) = delete;
  ScopedStageTimer& operator=(const ScopedStageTimer&) = delete;

 private:
  ScopedStageTimer(StageTimers& timers, std::string_view name, std::mutex* mutex);

  StageTimers& timers_;
  std::string_view name_;
  std::mutex* mutex_;
};

}  // namespace corvane::core
