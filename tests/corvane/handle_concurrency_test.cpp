// The handle's threads: teardown joins all of them, also while scans flow and from inside the
// callback; callback changes wait for a call in progress; nothing blocks on itself.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "corvane/finished_threads.h"
#include "corvane/handle.h"
#include "corvane/handle_internal.h"

#include "handle_fixtures.h"

namespace corvane {
namespace {

using namespace fixtures;

// Counts threads against a baseline, so that only the handle's own threads make a difference.
// The handles run single-core and the worker pool on the calling thread alone (the simulator
// uses it): the pool's threads are not the handle's, and the pool is not built for
// ThreadSanitizer.
class HandleConcurrency : public testing::Test {
 protected:
  void SetUp() override {
    std::thread([] {}).join();  // a sanitizer's own thread starts with the first one
    config_ = dir_.write("single_core.cfg", "parallelism.execution_mode = SingleCore\n");
    baseline_ = steady_thread_count();
  }
  std::unique_ptr<Handle> create() { return create_or_fail(config_, false); }
  // Threads that are not the test's own, once there are `expected` of them (or 5 s have passed).
  std::size_t extra_threads(std::size_t expected = 0) const {
    const std::size_t now = thread_count_reaching(baseline_ + expected);
    return now > baseline_ ? now - baseline_ : 0;
  }
  const tbb::global_control serial_{tbb::global_control::max_allowed_parallelism, 1};
  TempDir dir_;
  std::string config_;
  std::size_t baseline_ = 0;
};

// A blocking point the callback waits at until the test opens it (or a minute has passed).
class Gate {
 public:
  void open() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Feeds the walk until `done` holds, the clouds paced by the results `delivered` counts.
void feed_until(Walk& walk, Handle& handle, const std::atomic<std::size_t>& delivered,
                const std::function<bool()>& done) {
  std::size_t sent = 0;
  while (!done() && walk.next_scan() < walk.scans()) {
    walk.feed_next_cloud(handle);
    ++sent;
    ASSERT_TRUE(wait_until([&] { return done() || delivered + kMapOnlyScans + kLead >= sent; }));
  }
  ASSERT_TRUE(wait_until(done));
}

TEST_F(HandleConcurrency, TeardownJoinsEveryThreadOfTheHandle) {
  auto handle = create();
  ASSERT_NE(handle, nullptr);
  // The processing thread and the synchronizer's two.
  EXPECT_EQ(extra_threads(3), 3u);
  Walk walk(walk_options(3.0));
  std::atomic<std::size_t> delivered{0};
  handle->set_callback([&](OdometryOutput) { ++delivered; });
  feed_until(walk, *handle, delivered, [&] { return delivered >= 3; });
  {
    const Watchdog watchdog(60s, "destroy");
    handle.reset();
  }
  EXPECT_EQ(extra_threads(), 0u);
}

TEST_F(HandleConcurrency, DestroyWhileScansFlowReturnsAndLeavesNoThread) {
  for (const bool callback : {false, true}) {
    SCOPED_TRACE(callback ? "callback" : "polling");
    auto handle = create();
    ASSERT_NE(handle, nullptr);
    std::atomic<std::size_t> delivered{0};
    if (callback) handle->set_callback([&](OdometryOutput) { ++delivered; });
    // Every cloud at once: the queues fill, the synchronizer waits on acknowledgements.
    Walk walk(walk_options(2.0));
    while (walk.next_scan() < walk.scans()) walk.feed_next_cloud(*handle);
    walk.feed_rest(*handle);
    {
      const Watchdog watchdog(60s, "destroy");
      handle.reset();
    }
    EXPECT_EQ(extra_threads(), 0u);
  }
}

TEST_F(HandleConcurrency, DestroyFromInsideTheCallbackFinishesOnTheProcessingThread) {
  auto handle = create();
  ASSERT_NE(handle, nullptr);
  Walk walk(walk_options(3.0));
  std::atomic<std::size_t> delivered{0};
  std::atomic<bool> destroyed{false};
  Gate host_done;  // the host makes no call on the handle any more
  handle->set_callback([&](OdometryOutput) {
    if (++delivered == 2) {
      host_done.wait();
      handle.reset();
      destroyed = true;
    }
  });
  Handle* raw = handle.get();
  const std::uint64_t finished = finished_callback_teardowns();
  feed_until(walk, *raw, delivered, [&] { return delivered >= 2; });
  host_done.open();
  ASSERT_TRUE(wait_until([&] { return destroyed.load(); }));
  EXPECT_EQ(delivered, 2u);
  // The processing thread ends on its own once it has released the handle, the synchronizer's
  // threads joined.
  EXPECT_TRUE(wait_until([&] { return finished_callback_teardowns() == finished + 1; }));
  EXPECT_TRUE(wait_until([&] { return extra_threads() == 0; }));
  // Its thread object waits to be joined; the next handle's creation joins it.
  EXPECT_GE(finished_threads_pending(), 1u);
  EXPECT_NE(create(), nullptr);
  EXPECT_EQ(finished_threads_pending(), 0u);
}

// The scan being registered when the host destroys the handle is still delivered; its callback may
// call the handle, which by then refuses input instead of holding up the teardown.
TEST_F(HandleConcurrency, InputFromTheCallbackDuringTeardownFindsTheHandleClosed) {
  auto handle = create();
  ASSERT_NE(handle, nullptr);
  Walk walk(walk_options(3.0));
  std::atomic<bool> in_callback{false};
  std::atomic<std::size_t> delivered{0};
  std::string refusal;
  Handle* raw = handle.get();  // the pointer the host holds is cleared before the teardown starts
  handle->set_callback([&](OdometryOutput) {
    if (++delivered > 1) return;
    in_callback = true;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    sync::ImuMsg sample;
    sample.stamp = {1000, 0};
    while (std::chrono::steady_clock::now() < deadline) {
      auto added = raw->add_imu(sample);
      if (!added) {
        refusal = added.error().text();
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  feed_until(walk, *handle, delivered, [&] { return in_callback.load(); });
  {
    const Watchdog watchdog(60s, "destroy during a callback");
    handle.reset();
  }
  EXPECT_EQ(refusal, "Handle is closed");
  EXPECT_EQ(extra_threads(), 0u);
}

TEST_F(HandleConcurrency, ClearingWaitsForTheRunningCallback) {
  auto handle = create();
  ASSERT_NE(handle, nullptr);
  Walk walk(walk_options(3.0));
  Gate gate;
  std::atomic<bool> in_callback{false};
  std::atomic<std::size_t> calls{0};
  handle->set_callback([&](OdometryOutput) {
    in_callback = true;
    ++calls;
    gate.wait();
    in_callback = false;
  });
  std::atomic<std::size_t> none{0};
  feed_until(walk, *handle, none, [&] { return in_callback.load(); });

  std::atomic<bool> cleared{false};
  std::thread clearer([&] {
    handle->clear_callback();
    // What the callback uses may go now: it must not be running any more.
    EXPECT_FALSE(in_callback.load());
    cleared = true;
  });
  // The callback is held at the gate, so the clear cannot have returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(cleared.load());
  gate.open();
  EXPECT_TRUE(wait_until([&] { return cleared.load(); }));
  clearer.join();
  EXPECT_EQ(calls, 1u);
}

TEST_F(HandleConcurrency, CallbackCanReplaceItselfAndABlockingReceiveFromItFails) {
  auto handle = create();
  ASSERT_NE(handle, nullptr);
  Walk walk(walk_options(3.0));
  std::atomic<std::size_t> delivered{0};
  std::mutex mutex;
  std::optional<HandleError> error;
  handle->set_callback([&](OdometryOutput) {
    // Neither waits for the call it is made from.
    handle->clear_callback();
    auto received = handle->recv();
    const std::lock_guard lock(mutex);
    if (!received) error = received.error();
    ++delivered;
  });
  feed_until(walk, *handle, delivered, [&] { return delivered >= 1; });
  const std::lock_guard lock(mutex);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind, HandleErrorKind::Other);
  EXPECT_EQ(error->text(), "cannot wait for odometry from inside the odometry callback");
}

TEST_F(HandleConcurrency, FailedCreationReleasesEverythingItStarted) {
  const std::string calibration =
      dir_.write("calibration.cfg", "imu.calibration.parameter_file = \"/nonexistent/kalibr.yaml\"\n");
  EXPECT_FALSE(Handle::create(calibration).has_value());
  EXPECT_EQ(extra_threads(), 0u);

  // The synchronizer runs by the time the processing thread fails to start.
  CreateSeams seams;
  seams.before_thread_start = [] {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  auto handle = create_handle(config_, true, seams);
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error().text(), "failed to spawn thread");
  EXPECT_EQ(extra_threads(), 0u);
}

}  // namespace
}  // namespace corvane
