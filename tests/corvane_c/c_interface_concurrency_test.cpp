// The C interface across threads: a host that destroys its handle from the callback, a blocking
// receive from inside a callback, and clearing a callback while it runs.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "corvane.h"

#include "c_fixtures.h"

namespace corvane::capi {
namespace {

using namespace std::chrono_literals;
using fixtures::CloudCall;

// What the callbacks below share with the test's thread.
struct Shared {
  CorvaneHandle* handle = nullptr;
  std::atomic<std::uint64_t> last{0};
  std::atomic<int> calls{0};
  std::atomic<bool> in_callback{false};
  std::atomic<bool> returned{false};
  std::atomic<bool> host_done{false};  // the host makes no call on the handle any more
  std::atomic<std::int32_t> recv_code{99};
};

// The handles run single-core and the worker pool on the calling thread alone: the pool is not
// built for ThreadSanitizer, which runs these suites.
class CInterfaceConcurrency : public testing::Test {
 protected:
  CorvaneHandle* create() { return corvane_create(config_.path().c_str()); }
  const tbb::global_control serial_{tbb::global_control::max_allowed_parallelism, 1};
  const fixtures::ConfigFile config_{"parallelism.execution_mode = SingleCore\n"};
};

// The host destroys the handle from inside its first callback: the call returns, nothing hangs or
// aborts, and no callback follows.
TEST_F(CInterfaceConcurrency, HostDestroysTheHandleFromItsCallback) {
  auto shared = std::make_unique<Shared>();
  shared->handle = create();
  ASSERT_NE(shared->handle, nullptr);
  ASSERT_EQ(corvane_set_callback(
                shared->handle,
                [](const CorvaneOdometry* o, void* u) {
                  auto* s = static_cast<Shared*>(u);
                  s->last = o->scan_number;
                  if (s->calls++ == 0) {
                    // As a host must: destroy once no other call on the handle is in progress.
                    fixtures::wait_until([&] { return s->host_done.load(); }, 30s);
                    corvane_destroy(s->handle);
                    s->returned = true;
                  }
                },
                shared.get()),
            CORVANE_OK);
  // Hand in the map-building clouds and the first one to give a result, then stop: the handle
  // must not be used once the callback may have destroyed it.
  const sim::Simulation walk = fixtures::short_walk();
  const std::vector<sim::ImuSample> imu = walk.imu();
  std::size_t next = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const sim::Scan scan = walk.scan(k);
    while (next < imu.size() && imu[next].stamp_ns <= scan.end_ns + 20'000'000) {
      const CorvaneImu record = fixtures::imu_record(imu[next++]);
      corvane_add_imu(shared->handle, &record);
    }
    std::vector<float> points;
    for (const sim::ScanPoint& p : scan.points) points.insert(points.end(), {p.x, p.y, p.z, p.intensity, float(p.t)});
    std::int32_t sec;
    std::uint32_t nanosec;
    fixtures::split_ns(scan.stamp_ns, sec, nanosec);
    EXPECT_NE(corvane_add_points_xyzit_f32(shared->handle, sec, nanosec, nullptr, points.data(), scan.points.size()),
              0u);
  }
  shared->host_done = true;
  ASSERT_TRUE(fixtures::wait_until([&] { return shared->returned.load(); }, 30s)) << "destroy did not return";
  // The teardown finishes on the library's thread; give it time to call again if it wrongly would.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(shared->calls, 1);
}

// A blocking receive from inside a callback fails instead of waiting for itself; clearing the
// callback from the host waits for the running call, so the host may then free its user data.
TEST_F(CInterfaceConcurrency, ReceiveInsideACallbackFailsAndClearingWaitsForIt) {
  auto shared = std::make_unique<Shared>();
  CorvaneHandle* h = create();
  ASSERT_NE(h, nullptr);
  shared->handle = h;
  ASSERT_EQ(corvane_set_callback(
                h,
                [](const CorvaneOdometry* o, void* u) {
                  auto* s = static_cast<Shared*>(u);
                  s->in_callback = true;
                  if (s->calls++ == 0) {
                    corvane_set_callback(s->handle, nullptr, nullptr);  // from the callback: no wait
                    CorvaneOdometry out{};
                    s->recv_code = corvane_recv(s->handle, &out);
                    std::this_thread::sleep_for(300ms);
                  }
                  s->last = o->scan_number;
                  s->in_callback = false;
                },
                shared.get()),
            CORVANE_OK);
  const sim::Simulation walk = fixtures::short_walk(1.6);
  std::thread host([&] {
    fixtures::feed_walk(h, walk, CloudCall::ArrayXyzit, [&]() -> std::uint64_t {
      // Results go to the channel once the callback cleared itself: take them.
      CorvaneOdometry out{};
      if (shared->calls > 0 && !shared->in_callback && corvane_try_recv(h, &out) == CORVANE_OK) {
        shared->last = out.scan_number;
        corvane_free_odometry(&out);
      }
      return shared->last;
    });
  });
  ASSERT_TRUE(fixtures::wait_until([&] { return shared->in_callback.load(); }, 30s));
  // The callback is running (and sleeping): clearing from here returns only after it has.
  EXPECT_EQ(corvane_set_callback(h, nullptr, nullptr), CORVANE_OK);
  EXPECT_FALSE(shared->in_callback);
  host.join();
  EXPECT_EQ(shared->recv_code, CORVANE_ERROR);
  EXPECT_EQ(shared->calls, 1);
  corvane_destroy(h);
}

}  // namespace
}  // namespace corvane::capi
