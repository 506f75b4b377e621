/*
 * Checks the limiter that lets a repeated warning through once per interval and key, together with
 * the key hash and the conversion of seconds to nanoseconds. Most tests pass explicit time points,
 * so they need no sleeping and can hit the interval's edges to the nanosecond. The process-wide
 * test and the thread test use the real clock.
 */
#include "corvane_core/log_debouncer.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

using Clock = LogDebouncer::Clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);

TEST(LogDebouncer, SipHash13WithZeroKeys) {
  const struct {
    const char* key;
    std::uint64_t hash;
  } cases[] = {
      {"", 0xd1fba762150c532cULL},
      {"a", 0x407448d2b89b1813ULL},
      {"abcdefgh", 0x3f7b849c0b8e35eaULL},
      {"abcdefghi", 0xf89b34a3d11eb6e5ULL},
      {"drop_imu_queue_full", 0x5250a885ce8386deULL},
      {"odom_msg_too_late", 0x46bf288caa2565ddULL},
      {"imu_same_stamp_skip", 0xf6e18590b72dd08bULL},
      {"pointcloud_preproc_queue_state_change", 0xbb36f720e825a286ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(siphash13(c.key), c.hash) << c.key;
}

TEST(LogDebouncer, PassesOnlyStrictlyAfterTheInterval) {
  LogDebouncer d;
  ASSERT_EQ(d.interval_ns(), 1'000'000'000u);
  EXPECT_TRUE(d.should_warn("drop_imu_queue_full", t0));
  EXPECT_FALSE(d.should_warn("drop_imu_queue_full", t0 + milliseconds(500)));
  EXPECT_FALSE(d.should_warn("drop_imu_queue_full", t0 + milliseconds(1000)));  // exactly the interval
  // Suppressed warnings did not push the window.
  EXPECT_TRUE(d.should_warn("drop_imu_queue_full", t0 + nanoseconds(1'000'000'100)));
  EXPECT_FALSE(d.should_warn("drop_imu_queue_full", t0 + milliseconds(1900)));
  // Keys are independent.
  EXPECT_TRUE(d.should_warn("odom_msg_too_late", t0 + milliseconds(1900)));
  // A clock reading before the last pass counts as no time elapsed.
  EXPECT_FALSE(d.should_warn("odom_msg_too_late", t0));
}

TEST(LogDebouncer, IntervalZeroPassesAllButTheSameInstant) {
  LogDebouncer d;
  d.set_interval(0.0);
  EXPECT_TRUE(d.should_warn("k", t0));
  // Zero elapsed time is not strictly more than a zero interval.
  EXPECT_FALSE(d.should_warn("k", t0));
  EXPECT_TRUE(d.should_warn("k", t0 + nanoseconds(1)));
}

TEST(LogDebouncer, IntervalConversionsClamp) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const struct {
    double seconds;
    std::uint64_t ns;
  } cases[] = {{1.5, 1'500'000'000u}, {-1.0, 0}, {std::nan(""), 0}, {1e30, max}, {inf, max}, {2.9e-9, 2}};
  for (const auto& c : cases) EXPECT_EQ(seconds_to_nanos(c.seconds), c.ns) << c.seconds;

  // Intervals handed to allow() clamp the same way.
  LogDebouncer d;
  EXPECT_TRUE(d.allow("neg", -5.0, t0));
  EXPECT_TRUE(d.allow("neg", -5.0, t0 + nanoseconds(1)));
  EXPECT_TRUE(d.allow("nan", std::nan(""), t0));
  EXPECT_TRUE(d.allow("nan", std::nan(""), t0 + nanoseconds(1)));
  EXPECT_TRUE(d.allow("inf", inf, t0));
  EXPECT_FALSE(d.allow("inf", inf, t0 + std::chrono::hours(1000)));
  // The interval rounds to the nearest nanosecond.
  EXPECT_TRUE(d.allow("round", 0.6e-9, t0));
  EXPECT_FALSE(d.allow("round", 0.6e-9, t0 + nanoseconds(1)));
  EXPECT_TRUE(d.allow("round", 0.6e-9, t0 + nanoseconds(2)));
}

TEST(LogDebouncer, ProcessWideIntervalIsShared) {
  // The global interval outlives this test, so it is saved here and restored at the end for the
  // tests that follow.
  const std::uint64_t saved = LogDebouncer::global().interval_ns();
  set_warning_debounce(-3.0);
  EXPECT_EQ(LogDebouncer::global().interval_ns(), 0u);
  set_warning_debounce(0.25);
  EXPECT_EQ(LogDebouncer::global().interval_ns(), 250'000'000u);
  EXPECT_TRUE(should_warn("corvane_core_test_shared_key"));
  // Both functions share the record of the last pass per key, so the pass just above blocks this
  // call for its 3600 seconds.
  EXPECT_FALSE(debounce_allow("corvane_core_test_shared_key", 3600.0));
  LogDebouncer::global().set_interval(static_cast<double>(saved) / 1e9);
}

TEST(LogDebouncerConcurrency, OnePassPerWindowAcrossThreads) {
  LogDebouncer d;
  std::atomic<int> passes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        if (d.should_warn("imu_same_stamp_skip")) passes.fetch_add(1);
        // The 1000 s window keeps a slow run from opening a second one, and setting it on each
        // turn makes interval writes race with the checks. Of the 16000 calls, exactly one may
        // pass.
        d.set_interval(1000.0);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(passes.load(), 1);
}

}  // namespace
}  // namespace corvane::core
