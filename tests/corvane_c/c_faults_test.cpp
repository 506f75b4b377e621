// Hostile input through the C functions: IMU streams with gaps, repeats and an end, clouds that are
// empty, all NaN, without point times or huge, wheel odometry with NaN, and clouds faster than they
// are processed. Nothing crashes or hangs, each fault is logged once (debounced where it repeats),
// and estimation carries on where it can.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane.h"
#include "corvane_core/log.h"
#include "corvane_core/log_debouncer.h"

#include "fault_fixtures.h"

namespace corvane::capi {
namespace {

using namespace std::chrono_literals;
using fixtures::Collector;
using fixtures::Edits;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kSecond = 1'000'000'000;

// A record's text with its numbers taken out: the same warning about another scan is the same kind.
std::string kind_of(const std::string& message) {
  std::string kind;
  for (char c : message) {
    if ((c >= '0' && c <= '9') || c == '.' || c == '-') {
      if (kind.empty() || kind.back() != '#') kind += '#';
    } else {
      kind += c;
    }
  }
  return kind;
}

// No kind of Warn or Error record came more often than once per debounce interval (1 s) over the
// run, give or take one at each end.
void expect_debounced(const log::CapturingSink& sink, std::chrono::steady_clock::duration run) {
  std::map<std::string, std::size_t> kinds;
  for (const log::Record& r : sink.records()) {
    if (r.level <= log::Level::Warn) ++kinds[kind_of(r.message)];
  }
  const auto bound = static_cast<std::size_t>(std::chrono::duration<double>(run).count()) + 2;
  for (const auto& [kind, count] : kinds) EXPECT_LE(count, bound) << kind;
}

std::string dump(const log::CapturingSink& sink) {
  std::map<std::string, std::size_t> kinds;
  for (const log::Record& r : sink.records()) ++kinds[kind_of(r.message)];
  std::string text;
  for (const auto& [kind, count] : kinds) text += "  " + std::to_string(count) + " x " + kind + "\n";
  return text;
}

Edits imu_edit(decltype(Edits::imu) f) {
  Edits e;
  e.imu = std::move(f);
  return e;
}
Edits cloud_edit(decltype(Edits::cloud) f) {
  Edits e;
  e.cloud = std::move(f);
  return e;
}
Edits wheel_edit(decltype(Edits::wheel) f) {
  Edits e;
  e.wheel = std::move(f);
  return e;
}

struct FaultCase {
  const char* what;
  const char* config;
  Edits edits;
  const char* message;      // a text logged about the fault; nullptr when the fault needs no word
  double carries_on_after;  // results with stamps past this (s) are expected; < 0: none expected
};

TEST(CFaults, EstimationSurvivesBrokenStreams) {
  const sim::Simulation walk = fixtures::short_walk(4.0);
  auto in = [](const sim::ImuSample& s, double from, double to) {
    return s.stamp_ns >= std::int64_t(from * kSecond) && s.stamp_ns < std::int64_t(to * kSecond);
  };
  int imu_index = 0;
  const std::vector<FaultCase> cases = {
      {"IMU gap of 1 s mid-run", "", imu_edit([&](const sim::ImuSample& s, auto& out) {
         if (!in(s, 2.0, 3.0)) out.push_back(fixtures::imu_record(s));
       }),
       "No imu data in span", 3.3},
      {"IMU stops for good", "", imu_edit([&](const sim::ImuSample& s, auto& out) {
         if (s.stamp_ns < 2 * kSecond + kSecond / 2) out.push_back(fixtures::imu_record(s));
       }),
       "No IMU sample for 1 s", -1.0},
      {"IMU stamps duplicated and going backwards", "", imu_edit([&](const sim::ImuSample& s, auto& out) {
         out.push_back(fixtures::imu_record(s));
         out.push_back(fixtures::imu_record(s));
         if (++imu_index % 40 == 0) {
           sim::ImuSample older = s;
           older.stamp_ns -= 25'000'000;
           out.push_back(fixtures::imu_record(older));
         }
       }),
       "lies before the previous one", 3.5},
      {"every point at time 0", "", cloud_edit([](std::size_t, auto& points) {
         for (auto& p : points) p.t = 0;
       }),
       nullptr, 3.5},
      {"empty clouds", "", cloud_edit([](std::size_t k, auto& points) {
         if (k % 3 == 1) points.clear();
       }),
       "Error processing pointcloud: The length of the byte buffer", 3.5},
      {"clouds full of NaN points", "", cloud_edit([](std::size_t k, auto& points) {
         if (k % 3 == 1) {
           for (auto& p : points) p.x = p.y = p.z = std::numeric_limits<float>::quiet_NaN();
         }
       }),
       "Pointcloud was filtered out", 3.5},
      {"a cloud of 2 million points", "", cloud_edit([](std::size_t k, auto& points) {
         if (k != 20) return;
         const std::size_t n = points.size();
         points.reserve(2'000'000);
         for (std::size_t i = n; i < 2'000'000; ++i) points.push_back(points[i % n]);
       }),
       nullptr, 3.5},
      {"wheel odometry with NaN", "wheel.covariance = 0.001\n", wheel_edit([&](const sim::WheelSample& s, auto& out) {
         CorvaneWheelOdometry odom = fixtures::wheel_record(s);
         if (s.stamp_ns > 2 * kSecond) odom.linear[1] = kNaN;
         out.push_back(odom);
       }),
       "Non-finite wheel-odometry velocity", 3.5},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    imu_index = 0;
    log::CapturingSink sink(log::Level::Info);
    const auto start = std::chrono::steady_clock::now();
    {
      Collector collector(c.config);
      ASSERT_NE(collector.get(), nullptr);
      const std::vector<std::uint64_t> numbers =
          fixtures::feed_edited(collector.get(), walk, c.edits, [&] { return collector.last(); });
      fixtures::wait_quiet(collector);
      const std::vector<fixtures::Outcome> outcomes = collector.outcomes();
      EXPECT_FALSE(outcomes.empty());
      for (const auto& o : outcomes) EXPECT_TRUE(o.finite) << o.scan_number;
      const bool carried_on =
          std::any_of(outcomes.begin(), outcomes.end(), [&](const auto& o) { return o.stamp > c.carries_on_after; });
      if (c.carries_on_after >= 0) {
        EXPECT_TRUE(carried_on);
      }
    }
    if (c.message != nullptr && *c.message != '\0') {
      EXPECT_GE(sink.count(c.message), 1u) << dump(sink);
    }
    expect_debounced(sink, std::chrono::steady_clock::now() - start);
  }
}

// A host handing in clouds much faster than they are processed: the queue stays bounded, the
// clouds that do not fit are dropped and said so, and the results that come are in order.
TEST(CFaults, CloudsFasterThanProcessedAreDroppedAndCounted) {
  const sim::Simulation walk = fixtures::short_walk(6.0);
  log::CapturingSink sink(log::Level::Warn);
  const fixtures::ProcessUse before = fixtures::process_use();
  Collector collector;
  ASSERT_NE(collector.get(), nullptr);
  Edits unpaced;
  unpaced.paced = false;
  // Registration stalls while the clouds go in, so the queue fills on any machine; the queue's
  // state changes follow within a millisecond, so the one-second debounce is off for them.
  core::set_warning_debounce(0.0);
  collector.hold();
  const std::vector<std::uint64_t> numbers =
      fixtures::feed_edited(collector.get(), walk, unpaced, [&] { return collector.last(); });
  const fixtures::ProcessUse fed = fixtures::process_use();
  collector.release();
  core::set_warning_debounce(1.0);
  fixtures::wait_quiet(collector);
  const std::vector<fixtures::Outcome> outcomes = collector.outcomes();
  ASSERT_EQ(numbers.size(), walk.scan_count());
  EXPECT_LT(outcomes.size(), numbers.size() - 10);
  // Dropped at the full queue, or skipped by preprocessing to catch up (with their count).
  EXPECT_GE(
      sink.count("Dropping pointcloud: preprocessing queue is full") + sink.count("Pointcloud preprocessing dropped"),
      1u)
      << dump(sink);
  for (std::size_t i = 1; i < outcomes.size(); ++i) EXPECT_GT(outcomes[i].scan_number, outcomes[i - 1].scan_number);
  // 60 clouds of 16 384 points are 20 MB; the queue holds 8 of them.
  EXPECT_LT(fed.rss_kib - before.rss_kib, 200 * 1024 + fixtures::kSanitizerRssKiB);
}

}  // namespace
}  // namespace corvane::capi
