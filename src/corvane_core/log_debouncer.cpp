/*
 * Decides whether a repeated warning may pass by remembering, per key, when it last did. The
 * member functions all end in allow_at(), which holds the lock over the table; hashing and
 * interval conversion happen before that. The table stores only the 64-bit hash of a key, so two
 * texts with equal hashes would share one entry. The free functions work on the global() instance
 * and therefore share its table and interval.
 */
#include "corvane_core/log_debouncer.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace corvane::core {
namespace {

// b must lie in 1..63, since a shift by 64 is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  // One round per word is the "1" in SipHash-1-3. The word goes into v3 before the round and into
  // v0 after it.
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Assembled from the highest byte down, so the result is the same on any host and p needs no
// alignment.
std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Nearest nanosecond of an interval in seconds, clamped to [0, the largest duration].
std::chrono::nanoseconds interval_duration(double seconds) {
  // Written as a negated comparison so that NaN also gives 0.
  if (!(seconds > 0.0)) return std::chrono::nanoseconds(0);
  const double ns = std::round(seconds * 1e9);
  constexpr double kMax = 9223372036854775807.0;  // rounds to 2^63
  // Infinity and anything from 2^63 up must stop here, because casting them to int64 is undefined.
  if (!(ns < kMax)) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

}  // namespace

std::uint64_t siphash13(std::string_view bytes) {
  // Keys k0 = k1 = 0, so the initial state is the constants themselves.
  SipState s;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t full = n - n % 8;
  for (std::size_t i = 0; i < full; i += 8) s.compress(load_le64(p + i));
  // The last word carries the length modulo 256 in its top byte and the 0 to 7 leftover bytes
  // below it. For 11 bytes, full is 8 and the word is 11 << 56 with p[8], p[9] and p[10] in the
  // three lowest bytes. A length divisible by 8 still gets this word.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t i = 0; i < n % 8; ++i) last |= static_cast<std::uint64_t>(p[full + i]) << (8 * i);
  s.compress(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t seconds_to_nanos(double seconds) {
  if (!(seconds > 0.0)) return 0;  // negative, zero and NaN
  const double ns = std::trunc(seconds * 1e9);
  if (!(ns < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ns);
}

LogDebouncer& LogDebouncer::global() {
  static LogDebouncer* instance = new LogDebouncer();  // never destroyed: usable during exit
  return *instance;
}

bool LogDebouncer::allow_at(std::uint64_t hash, std::chrono::nanoseconds interval, const Clock::time_point* at) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Reading the clock after taking the lock keeps the recorded times in the order in which threads
  // enter.
  const Clock::time_point now = at != nullptr ? *at : Clock::now();
  auto [it, inserted] = last_pass_.try_emplace(hash, now);
  if (inserted) return true;
  // A given time earlier than the last pass counts as no time elapsed, so it is refused and the
  // stored time never moves back.
  const auto elapsed = now > it->second ? now - it->second : Clock::duration::zero();
  // With an interval of 1 s and a pass at 0 s, a call at exactly 1 s is refused and one a
  // nanosecond later passes. Refusals leave the stored time alone, so a constant stream still gets
  // through periodically.
  if (elapsed > interval) {
    it->second = now;
    return true;
  }
  return false;
}

bool LogDebouncer::allow(std::string_view key, double interval_seconds) {
  return allow_at(siphash13(key), interval_duration(interval_seconds), nullptr);
}

bool LogDebouncer::allow(std::string_view key, double interval_seconds, Clock::time_point now) {
  return allow_at(siphash13(key), interval_duration(interval_seconds), &now);
}

// The interval goes through seconds as a double; interval_duration() rounds to the nearest
// nanosecond, which absorbs the small error of the division. Intervals too long for a signed
// duration are clamped there.
bool LogDebouncer::should_warn(std::string_view key) { return allow(key, static_cast<double>(interval_ns()) / 1e9); }

bool LogDebouncer::should_warn(std::string_view key, Clock::time_point now) {
  return allow(key, static_cast<double>(interval_ns()) / 1e9, now);
}

bool debounce_allow(std::string_view key, double interval_seconds) {
  return LogDebouncer::global().allow(key, interval_seconds);
}

bool should_warn(std::string_view key) { return LogDebouncer::global().should_warn(key); }

void set_warning_debounce(double seconds) { LogDebouncer::global().set_interval(seconds); }

}  // namespace corvane::core
