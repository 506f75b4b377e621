// Process-wide rate limiter for warnings that can repeat every scan or sample.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace corvane::core {

// SipHash-1-3 with both keys zero over the bytes of the text.
std::uint64_t siphash13(std::string_view bytes);

// Seconds to whole nanoseconds: truncation toward zero, negative and NaN give 0,
// values beyond the range give the largest value.
std::uint64_t seconds_to_nanos(double seconds);

class LogDebouncer {
 public:
  using Clock = std::chrono::steady_clock;

  // The instance shared by every handle; lives until the process ends.
  static LogDebouncer& global();

  // Whether a warning under this key may pass at `now`: the first one does, later ones when
  // strictly more than the interval has elapsed since the last pass. A pass records `now`.
  // Without `now`, the clock is read under the table's lock.
  bool allow(std::string_view key, double interval_seconds);
  bool allow(std::string_view key, double interval_seconds, Clock::time_point now);

  // allow() with this debouncer's interval.
  bool should_warn(std::string_view key);
  bool should_warn(std::string_view key, Clock::time_point now);

  void set_interval(double seconds) { interval_ns_.store(seconds_to_nanos(seconds), std::memory_order_relaxed); }
  std::uint64_t interval_ns() const { return interval_ns_.load(std::memory_order_relaxed); }

 private:
  bool allow_at(std::uint64_t hash, std::chrono::nanoseconds interval, const Clock::time_point* now);

  std::atomic<std::uint64_t> interval_ns_{1'000'000'000};
  std::mutex mutex_;  // innermost lock of the library
  std::unordered_map<std::uint64_t, Clock::time_point> last_pass_;
};

// The process-wide forms.
bool debounce_allow(std::string_view key, double interval_seconds);
bool should_warn(std::string_view key);
void set_warning_debounce(double seconds);

}  // namespace corvane::core
