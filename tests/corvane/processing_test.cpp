// The processing loop on a real pipeline, its channels in the test's hands: what is registered,
// what is only acknowledged, and how the loop ends.
#include "corvane/processing.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_core/log.h"
#include "corvane_reg/pipeline_fixtures.h"

#include "handle_fixtures.h"

namespace corvane {
namespace {

// Two upright walls at right angles, one at x = 5 and one at y = 4, each a grid of 20 by 10 points
// 0.2 apart, 400 points in all. Along the wall they run from -2.0 to 1.8, in height from -1.0 to
// 0.8.
std::vector<core::Point> wall_points() {
  std::vector<core::Point> points;
  for (int i = 0; i < 20; ++i) {
    for (int j = 0; j < 10; ++j) {
      points.push_back({5.0f, 0.2f * static_cast<float>(i) - 2.0f, 0.2f * static_cast<float>(j) - 1.0f, 10.0f, 0.0f});
      points.push_back({0.2f * static_cast<float>(i) - 2.0f, 4.0f, 0.2f * static_cast<float>(j) - 1.0f, 10.0f, 0.0f});
    }
  }
  return points;
}

// A loop whose scans the test sends; it runs on the test's thread once the scan channel is
// closed, so that it ends when the scans sent are drained.
struct Loop {
  // Each channel is split here: the state gets the ends the loop works with, and the fixture keeps
  // the opposite ends. The user text is appended after the execution mode, one setting to a line.
  explicit Loop(std::string_view user = "") {
    config = reg::fixtures::config_of("parallelism.execution_mode = SingleCore\n" + std::string(user));
    auto pipeline = reg::fixtures::pipeline_of(config);
    auto scan_ends = sync::Channel<sync::SyncedScan>::unbounded();
    auto result_ends = sync::Channel<reg::OdometryResult>::unbounded();
    auto ack_ends = sync::Channel<std::uint64_t>::unbounded();
    scans.emplace(std::move(scan_ends.sender));
    results.emplace(std::move(result_ends.receiver));
    acks.emplace(std::move(ack_ends.receiver));
    // The defaults of slot and stop run before the constructor body, so both are already set here,
    // and a store through the fixture's stop is seen by the loop.
    state.emplace(ProcessingThreadState{std::move(pipeline), config, std::move(scan_ends.receiver),
                                        std::move(result_ends.sender), std::move(ack_ends.sender), slot, stop});
  }
  reg::Pipeline& pipeline() { return *state->pipeline; }
  void send(std::uint64_t number, bool map_only) {
    ASSERT_TRUE(scans->send(reg::fixtures::synced_scan(wall_points(), number, map_only)).has_value());
  }
  void run() {
    // Dropping the only sender closes the channel. The loop runs on the calling thread, so with
    // the channel still open it would wait for a scan nobody can send.
    scans.reset();
    processing_thread_loop(*state);
    release_processing_state(*state);
  }
  // This drains the channel without waiting, so a second call returns only what arrived since the
  // first.
  std::vector<std::uint64_t> acknowledged() {
    std::vector<std::uint64_t> out;
    while (auto a = acks->try_recv()) out.push_back(*a);
    return out;
  }
  std::vector<std::uint64_t> delivered() {
    std::vector<std::uint64_t> out;
    while (auto r = results->try_recv()) out.push_back(r->scan_id);
    return out;
  }

  core::Config config;
  std::shared_ptr<CallbackSlot> slot = std::make_shared<CallbackSlot>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // The channel ends and the state are optional because the constructor body fills them in, and
  // because resetting the sender is how a test closes the scan channel.
  std::optional<sync::Sender<sync::SyncedScan>> scans;
  std::optional<sync::Receiver<reg::OdometryResult>> results;
  std::optional<sync::Receiver<std::uint64_t>> acks;
  std::optional<ProcessingThreadState> state;
};

TEST(ProcessingLoop, MapOnlyScansAreAcknowledgedByTheLoopAndRegisteredOnesByTheRegistration) {
  Loop loop;
  // Without this the filter has no start-up pose and the loop would drop all four scans.
  reg::fixtures::init_at_rest(loop.pipeline());
  loop.send(1, true);
  loop.send(2, true);
  loop.send(3, false);
  loop.send(4, false);
  loop.run();
  EXPECT_EQ(loop.acknowledged(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(loop.delivered(), (std::vector<std::uint64_t>{3, 4}));
}

TEST(ProcessingLoop, ScansAfterTheStopFlagAreOnlyAcknowledged) {
  Loop loop;
  reg::fixtures::init_at_rest(loop.pipeline());
  loop.send(1, true);
  loop.send(2, false);
  // The flag is set before the loop starts on this same thread, so the outcome does not depend on
  // timing: both scans are queued, neither is registered, and both are still acknowledged.
  loop.stop->store(true);
  loop.run();
  EXPECT_EQ(loop.acknowledged(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(loop.delivered().empty());
}

// Before the start-up IMU samples, the filter's pose is not the one it will take, so nothing may
// enter the map yet.
TEST(ProcessingLoop, ScansBeforeTheImuStartUpAreDroppedInImuModeOnly) {
  {
    // The filter is deliberately left uninitialised here. The acknowledgements must come all the
    // same, while the registered scan 2 gives no result.
    Loop loop;
    const log::CapturingSink logs(log::Level::Warn);
    loop.send(1, true);
    loop.send(2, false);
    loop.run();
    EXPECT_EQ(loop.acknowledged(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_TRUE(loop.delivered().empty());
    EXPECT_GE(logs.count("the start-up IMU samples have not initialised the filter yet", log::Level::Warn), 1u);
  }
  {
    // With LiDAR only there are no start-up samples to wait for, so scan 2 is delivered at once;
    // scan 1 only feeds the map.
    Loop loop("imu.lidar_only = true\n");
    loop.send(1, true);
    loop.send(2, false);
    loop.run();
    EXPECT_EQ(loop.delivered(), (std::vector<std::uint64_t>{2}));
  }
}

// After a fatal error the results already sent stay readable, then the channel reports its end.
TEST(ProcessingLoopConcurrency, AFatalRegistrationErrorEndsTheLoopAndLeavesTheResultsPending) {
  using namespace std::chrono_literals;
  Loop loop;
  reg::fixtures::init_at_rest(loop.pipeline());
  const log::CapturingSink logs(log::Level::Error);
  std::atomic<bool> ended{false};
  // The scan channel stays open while this thread runs, so the loop cannot end by draining it;
  // only the fatal error can end it. The flag is set after the release, so waiting for it covers
  // both calls.
  std::thread thread([&] {
    processing_thread_loop(*loop.state);
    release_processing_state(*loop.state);
    ended = true;
  });
  loop.send(1, true);
  loop.send(2, false);
  // Both acknowledgements are awaited before the failure is set, so that it cannot hit scan 1 or
  // 2. A timeout yields 0, which matches neither number.
  EXPECT_EQ(loop.acks->recv_for(60s).value_or(0), 1u);
  EXPECT_EQ(loop.acks->recv_for(60s).value_or(0), 2u);
  {
    // The inner block gives the lock back before scan 3 is sent, since the loop needs the
    // registration to run into the failure.
    auto lock = loop.pipeline().registration->lock();
    ASSERT_TRUE(lock.has_value());
    lock->fail("the test says so");
  }
  loop.send(3, false);
  ASSERT_TRUE(fixtures::wait_until([&] { return ended.load(); }));
  thread.join();
  loop.scans.reset();

  auto pending = loop.results->try_recv();
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->scan_id, 2u);
  // Disconnected, not merely empty: releasing the state has dropped the result sender, and the one
  // pending result was read first.
  EXPECT_EQ(loop.results->try_recv().error(), sync::RecvError::Disconnected);
  EXPECT_EQ(
      logs.count("fatal registration error. Stopping processing thread: Registration has failed: the test says so",
                 log::Level::Error),
      1u);
}

}  // namespace
}  // namespace corvane
