/*
 * Checks named stage timers against hand-computed statistics. Time is passed in as an instant in
 * nearly all the tests, so results do not depend on how fast they run. Each start, stop, record or
 * merge first moves the timers' clock to its instant, which adds the passed time to the running
 * entries; stop and record then turn a duration into a sample. Durations are kept as time values,
 * while mean, rolling mean and m2 are plain numbers in microseconds. The last test uses the
 * scope-bound timer, which takes its own times, and checks just the counts and the stopped state.
 */
#include "corvane_core/stage_timers.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// One hour past the clock's epoch, so a test can step back a few milliseconds and still have an
// instant after the epoch.
const Instant t0 = Instant{} + std::chrono::hours(1);

const TimerEntry& entry(const StageTimers& timers, std::string_view name) {
  if (const TimerEntry* e = timers.find(name)) return *e;
  // Throwing makes a missing entry fail the test with an error instead of dereferencing a null
  // pointer.
  throw std::runtime_error("no entry");
}

TEST(StageTimers, StopWithoutStartFailsButStillAdvancesTheClock) {
  StageTimers timers(t0);
  auto status = timers.stop("map_update", t0 + milliseconds(1));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "Evaluation not found");
  EXPECT_TRUE(timers.entries().empty());
  EXPECT_EQ(timers.last_update(), t0 + milliseconds(1));

  timers.start("a", t0 + milliseconds(1));
  // Although the stop fails, the clock moves from 1 ms to 4 ms, so the running "a" gains 3 ms. It
  // gets no sample, as it was not the one stopped.
  EXPECT_FALSE(timers.stop("b", t0 + milliseconds(4)));
  EXPECT_EQ(entry(timers, "a").elapsed, milliseconds(3));
  EXPECT_EQ(entry(timers, "a").count, 0u);
  EXPECT_TRUE(entry(timers, "a").running);
}

TEST(StageTimers, StartStopStatistics) {
  StageTimers timers(t0);
  timers.start("ekf_correct/it/model", t0);
  ASSERT_TRUE(timers.stop("ekf_correct/it/model", t0 + microseconds(1500)));
  {
    const auto& e = entry(timers, "ekf_correct/it/model");
    EXPECT_FALSE(e.running);
    EXPECT_EQ(e.count, 1u);
    EXPECT_EQ(e.last, microseconds(1500));
    EXPECT_EQ(e.total, microseconds(1500));
    EXPECT_DOUBLE_EQ(e.mean, 1500.0);
    EXPECT_EQ(e.max, Nanos(0));  // the first sample never counts for the maximum
    // The sum is divided by the window of ten even when fewer samples exist: 1500 / 10 = 150.
    EXPECT_DOUBLE_EQ(e.rolling_mean, 150.0);
  }
  timers.start("ekf_correct/it/model", t0 + milliseconds(10));
  ASSERT_TRUE(timers.stop("ekf_correct/it/model", t0 + milliseconds(12)));
  const auto& e = entry(timers, "ekf_correct/it/model");
  EXPECT_EQ(e.count, 2u);
  EXPECT_EQ(e.max, milliseconds(2));
  EXPECT_EQ(e.total, microseconds(3500));
  EXPECT_DOUBLE_EQ(e.mean, 1750.0);
  // m2 is the sum of squared deviations from the mean, not yet a variance: 1500 and 2000 each lie
  // 250 from 1750, and 2 * 250^2 = 125000.
  EXPECT_DOUBLE_EQ(e.m2, 125000.0);
  EXPECT_EQ(timers.entries().size(), 1u);
}

TEST(StageTimers, SampleIsWholeMicroseconds) {
  StageTimers timers(t0);
  timers.start("s", t0);
  ASSERT_TRUE(timers.stop("s", t0 + Nanos(2999)));
  const auto& e = entry(timers, "s");
  EXPECT_EQ(e.last, Nanos(2999));
  // last keeps the nanoseconds, but the statistics take whole microseconds with the rest cut off,
  // so 2999 ns counts as 2 and not 3.
  EXPECT_DOUBLE_EQ(e.mean, 2.0);
}

TEST(StageTimers, RollingMeanKeepsTheLastTenOverWindowTen) {
  StageTimers timers(t0);
  Instant now = t0;
  for (int k = 1; k <= 12; ++k) {
    timers.start("s", now);
    now += microseconds(k);
    ASSERT_TRUE(timers.stop("s", now));
    if (k == 3) {
      EXPECT_DOUBLE_EQ(entry(timers, "s").rolling_mean, 0.6);  // still divided by ten
    }
  }
  const auto& e = entry(timers, "s");
  ASSERT_EQ(e.recent.size(), 10u);
  // After twelve samples 1 and 2 have dropped out, leaving 3 to 12 with the oldest first. Their
  // sum is 75, hence the rolling mean of 7.5, while the plain mean still covers all twelve: 78 /
  // 12 = 6.5.
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(e.recent[i], static_cast<double>(i + 3));
  EXPECT_DOUBLE_EQ(e.rolling_mean, 7.5);
  EXPECT_DOUBLE_EQ(e.mean, 6.5);
  EXPECT_EQ(e.max, microseconds(12));
}

TEST(StageTimers, RestartResetsElapsedWithoutASample) {
  StageTimers timers(t0);
  timers.start("s", t0);
  timers.start("s", t0 + milliseconds(5));
  ASSERT_EQ(timers.entries().size(), 1u);
  EXPECT_EQ(entry(timers, "s").count, 0u);
  ASSERT_TRUE(timers.stop("s", t0 + milliseconds(6)));
  // Elapsed restarts at the second start, so the sample runs from 5 ms to 6 ms and the first 5 ms
  // are dropped.
  EXPECT_EQ(entry(timers, "s").last, milliseconds(1));
}

TEST(StageTimers, ClockGoingBackwardsAddsNothing) {
  StageTimers timers(t0);
  timers.start("s", t0);
  ASSERT_TRUE(timers.stop("s", t0 - milliseconds(3)));
  EXPECT_EQ(entry(timers, "s").last, Nanos(0));
  // The negative interval counts as zero, yet the clock follows the given instant backwards. Later
  // intervals are measured from there.
  EXPECT_EQ(timers.last_update(), t0 - milliseconds(3));
}

TEST(StageTimers, RecordConvertsMillisecondsSafely) {
  // The largest nanosecond count, rounded down to a whole microsecond, because the conversion
  // yields whole microseconds even when it saturates.
  const Nanos max_us = Nanos(std::numeric_limits<std::int64_t>::max() / 1000 * 1000);
  const struct {
    double ms;
    Nanos expected;
  } cases[] = {
      {1.5, microseconds(1500)},
      {0.0004, Nanos(0)},
      {-1.0, Nanos(0)},
      {std::nan(""), Nanos(0)},
      {std::numeric_limits<double>::infinity(), max_us},
      {1e300, max_us},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(duration_from_ms(c.ms), c.expected) << c.ms;
    StageTimers timers(t0);
    timers.record("gpu", c.ms, t0);
    const auto& e = entry(timers, "gpu");
    EXPECT_EQ(e.last, c.expected) << c.ms;
    EXPECT_TRUE(std::isfinite(e.mean)) << c.ms;
  }
}

TEST(StageTimers, RecordAppendsAStoppedEntryOrSamplesTheFirstOne) {
  StageTimers timers(t0);
  timers.record("gpu", 0.25, t0);
  {
    const auto& e = entry(timers, "gpu");
    EXPECT_FALSE(e.running);
    EXPECT_EQ(e.count, 1u);
    EXPECT_EQ(e.total, microseconds(250));
    EXPECT_DOUBLE_EQ(e.rolling_mean, 25.0);
    EXPECT_DOUBLE_EQ(e.mean, 250.0);
    EXPECT_DOUBLE_EQ(e.m2, 0.0);
    EXPECT_EQ(e.max, Nanos(0));
  }
  // Recording into a running entry leaves its run alone.
  timers.start("run", t0);
  timers.record("run", 1.0, t0 + milliseconds(2));
  EXPECT_TRUE(entry(timers, "run").running);
  // Recording at 2 ms moves the clock and so brings elapsed to 2 ms. The recorded 1 ms becomes a
  // sample but is not added to elapsed.
  EXPECT_EQ(entry(timers, "run").elapsed, milliseconds(2));
  ASSERT_TRUE(timers.stop("run", t0 + milliseconds(3)));
  EXPECT_EQ(entry(timers, "run").count, 2u);
  EXPECT_EQ(entry(timers, "run").last, milliseconds(3));
  EXPECT_EQ(entry(timers, "run").max, milliseconds(3));
}

TEST(StageTimers, DurationsSaturate) {
  EXPECT_EQ(saturating_add(Nanos::max() - Nanos(5), Nanos(10)), Nanos::max());
  EXPECT_EQ(saturating_add(Nanos(1), Nanos(2)), Nanos(3));

  StageTimers timers(t0);
  timers.record("s", 1e300, t0);
  // The second sample already pushes the total past the limit, and the third checks that it stays
  // there instead of wrapping to a negative value.
  timers.record("s", 1e300, t0);
  timers.record("s", 1e300, t0);
  const auto& e = entry(timers, "s");
  EXPECT_EQ(e.total, Nanos::max());
  EXPECT_GT(e.mean, 0.0);
}

TEST(StageTimers, MergeTakesOverStoppedAddsToRunningAppendsMissing) {
  StageTimers ours(t0);
  ours.record("stopped", 1.0, t0);
  ours.start("running", t0);

  StageTimers theirs(t0);
  theirs.start("stopped", t0);
  theirs.record("stopped", 4.0, t0 + milliseconds(1));
  theirs.record("stopped", 6.0, t0 + milliseconds(1));
  theirs.start("running", t0);
  theirs.start("new", t0);
  theirs.record("running", 0.5, t0 + milliseconds(7));  // advances theirs by 7 ms
  const StageTimers before = theirs;

  ours.merge(theirs, t0 + milliseconds(10));

  const auto& stopped = entry(ours, "stopped");
  EXPECT_FALSE(stopped.running);
  // Statistics of a stopped entry are replaced, not combined: our own 1 ms sample is gone, leaving
  // theirs of 4 and 6 ms. Elapsed is the exception and is added up. The maximum is 6 because the
  // first sample, 4, does not count for it.
  EXPECT_EQ(stopped.count, 2u);
  EXPECT_EQ(stopped.elapsed, milliseconds(8));  // theirs is still running: 1 ms + 7 ms
  EXPECT_EQ(stopped.total, milliseconds(10));
  EXPECT_EQ(stopped.max, milliseconds(6));
  EXPECT_DOUBLE_EQ(stopped.mean, 5000.0);
  EXPECT_EQ(stopped.recent.size(), 2u);

  const auto& running = entry(ours, "running");
  EXPECT_TRUE(running.running);
  // An entry running on our side takes over just the elapsed time; the 0.5 ms sample recorded in
  // theirs is not carried across.
  EXPECT_EQ(running.count, 0u);
  EXPECT_EQ(running.elapsed, milliseconds(10 + 7));  // own 10 ms plus theirs

  ASSERT_EQ(ours.entries().size(), 3u);
  EXPECT_EQ(ours.entries()[2].name, "new");
  EXPECT_TRUE(ours.entries()[2].running);
  // An appended entry keeps the 7 ms it had in theirs. The 10 ms by which the merge moves our
  // clock are not added to it.
  EXPECT_EQ(ours.entries()[2].elapsed, milliseconds(7));

  ASSERT_EQ(theirs.entries().size(), before.entries().size());
  EXPECT_EQ(theirs.last_update(), before.last_update());
  EXPECT_EQ(entry(theirs, "stopped").count, 2u);
}

TEST(ScopedStageTimer, StopsOnEveryWayOutOfTheScope) {
  StageTimers timers;
  std::mutex mutex;
  const auto early_return = [&](bool leave) {
    const ScopedStageTimer timer(timers, mutex, "ekf_correct/it/state");
    // Returning here skips the inner timer, so of the two calls both count for the state stage and
    // just one for gain.
    if (leave) return;
    const ScopedStageTimer inner(timers, "ekf_correct/it/gain");
  };
  early_return(true);
  early_return(false);
  try {
    const ScopedStageTimer timer(timers, "map_update");
    // Unwinding destroys the timer before the handler runs, so the failed stage is stopped and
    // counted like a finished one.
    throw std::runtime_error("failed stage");
  } catch (const std::runtime_error&) {
  }
  ASSERT_EQ(timers.entries().size(), 3u);
  EXPECT_EQ(entry(timers, "ekf_correct/it/state").count, 2u);
  EXPECT_EQ(entry(timers, "ekf_correct/it/gain").count, 1u);
  EXPECT_EQ(entry(timers, "map_update").count, 1u);
  for (const TimerEntry& e : timers.entries()) EXPECT_FALSE(e.running) << e.name;
}

}  // namespace
}  // namespace corvane::core
