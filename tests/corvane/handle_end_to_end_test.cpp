// A synthetic hall walk fed through the handle's input calls as a host would, the results taken
// by blocking receives and by a callback, scored against the truth and the offline demo chain.
#include <cstdio>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/handle.h"
#include "corvane_metal/emulated_device.h"
#include "corvane_metal/process_state.h"
#include "corvane_metal/registration_backend.h"

#include "handle_fixtures.h"
#include "sim/metrics.h"

namespace corvane {
namespace {

using namespace fixtures;

// The orientation is read as w, x, y, z, since Eigen's constructor takes the scalar first. It is
// normalized because `toRotationMatrix` gives a rotation only for a unit quaternion.
sim::StampedPose stamped(const OdometryOutput& out) {
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  pose.linear() = Eigen::Quaterniond(out.orientation[0], out.orientation[1], out.orientation[2], out.orientation[3])
                      .normalized()
                      .toRotationMatrix();
  pose.translation() = Eigen::Vector3d(out.position[0], out.position[1], out.position[2]);
  return {out.stamp.seconds(), pose};
}

// The two lists run in parallel: entry i of both carries the same stamp, because `record` appends
// to them together.
struct Trajectory {
  std::vector<sim::StampedPose> estimate, truth;
};

void record(Trajectory& run, const Walk& walk, const OdometryOutput& out) {
  run.estimate.push_back(stamped(out));
  // The truth is sampled at the result's own stamp, the scan end the pose belongs to. Sampling at
  // another time would count the walker's motion in between as error.
  run.truth.push_back({out.stamp.seconds(), walk.sim().lidar_pose(out.stamp.seconds())});
}

// Feeds and receives on one thread. If creation fails the run comes back empty, which the caller's
// size check turns into a failure.
Trajectory by_receive(std::size_t expected, std::optional<std::string_view> source = std::nullopt) {
  Trajectory run;
  auto handle = create_or_fail(source, false);  // the Ouster layout of the recording
  if (!handle) return run;
  Walk walk(walk_options());
  const Watchdog watchdog(300s, "the walk by receive");
  std::size_t sent = 0;
  // `ASSERT_TRUE` needs a function that returns void, which `by_receive` does not, so the receive
  // sits in a lambda.
  auto receive = [&] {
    auto out = handle->recv();
    ASSERT_TRUE(out.has_value()) << out.error().text();
    record(run, walk, *out);
  };
  // The map-only scans give no result and `kLead` more may still be under way. The first receive
  // therefore comes when `sent` reaches `kMapOnlyScans + kLead + 1`, and from then on one result
  // is taken per cloud.
  while (walk.next_scan() < walk.scans()) {
    walk.feed_next_cloud(*handle);
    ++sent;
    // Only results that are on their way are waited for.
    while (run.estimate.size() + kMapOnlyScans + kLead < sent) receive();
  }
  // The paced loop leaves the last results outstanding; they are collected after this until
  // `expected` is reached.
  walk.feed_rest(*handle);
  while (run.estimate.size() < expected) receive();
  return run;
}

// Here results arrive on the handle's thread while this one feeds, so `run` and `delivered` are
// shared under `mutex`.
Trajectory by_callback(std::size_t expected) {
  Trajectory run;
  auto handle = create_or_fail(std::nullopt, false);
  if (!handle) return run;
  Walk walk(walk_options());
  std::mutex mutex;
  std::size_t delivered = 0;
  // Takes the lock itself, so it must not be called with `mutex` held.
  auto count = [&] {
    const std::lock_guard lock(mutex);
    return delivered;
  };
  handle->set_callback([&](OdometryOutput out) {
    const std::lock_guard lock(mutex);
    record(run, walk, out);
    // Counted under the same lock and after recording, so a count of n means n poses are in `run`.
    ++delivered;
  });
  std::size_t sent = 0;
  while (walk.next_scan() < walk.scans()) {
    walk.feed_next_cloud(*handle);
    ++sent;
    // `EXPECT_TRUE` rather than `ASSERT_TRUE`, since this function returns a value; a timeout
    // marks the test failed and feeding goes on.
    EXPECT_TRUE(wait_until([&] { return count() + kMapOnlyScans + kLead >= sent; }));
  }
  walk.feed_rest(*handle);
  EXPECT_TRUE(wait_until([&] { return count() >= expected; }));
  // The callback refers to `walk`, `mutex` and `delivered`, which are declared after `handle` and
  // would be destroyed before it. Resetting first ends the callbacks while these still exist, and
  // lets `run` be returned without the lock.
  handle.reset();
  return run;
}

TEST(HandleEndToEnd, ReceiveAndCallbackReachTheOfflineChain) {
  // The offline chain supplies both the error to measure against and, in `registered`, the number
  // of results to wait for.
  const auto chain = demo::run_chain(walk_options());
  ASSERT_TRUE(chain.has_value()) << chain.error().message;
  for (const bool callback : {false, true}) {
    const char* how = callback ? "callback" : "receive";
    SCOPED_TRACE(how);
    const Trajectory run = callback ? by_callback(chain->registered) : by_receive(chain->registered);
    // By callback this also catches surplus results, since the wait there ends at `expected` or
    // more.
    ASSERT_EQ(run.estimate.size(), chain->registered);
    const auto ate = sim::absolute_trajectory_error(run.estimate, run.truth, true);
    ASSERT_TRUE(ate.has_value());
    std::printf("handle by %s: ATE %.4f m over %zu poses; demo chain %.4f m over %zu\n", how, ate->translation.rmse,
                run.estimate.size(), chain->ate.translation.rmse, chain->registered);
    // The bound is relative to the chain: an error of 0.02 m there allows 0.03 m here.
    EXPECT_LE(ate->translation.rmse, 1.5 * chain->ate.translation.rmse);
  }
}

// The same walk with the emulated GPU switched on: downsampling and the map run on the device
// for either map type.
TEST(HandleEndToEnd, EmulatedDeviceReachesTheOfflineChain) {
  metal::use_emulated_device(metal::EmulationOptions{});
  metal::reset_process_state();
  // Checked first, because a run without the device could meet the same error bound and show
  // nothing about it.
  ASSERT_TRUE(metal::registration_backend().metal_available());
  const TempDir dir;
  for (const bool multi : {true, false}) {
    const char* type = multi ? "Multi" : "Single";
    SCOPED_TRACE(type);
    demo::ChainOptions options = walk_options();
    // The chain takes the map type as an option and the handle takes it from the file written
    // below; both must agree for the errors to be comparable.
    options.multi_resolution = multi;
    const auto chain = demo::run_chain(options);
    ASSERT_TRUE(chain.has_value()) << chain.error().message;
    const std::string path = dir.write("map.cfg", fmt::format("registration.map.resolution.type = {}\n", type));
    const Trajectory run = by_receive(chain->registered, path);
    ASSERT_EQ(run.estimate.size(), chain->registered);
    const auto ate = sim::absolute_trajectory_error(run.estimate, run.truth, true);
    ASSERT_TRUE(ate.has_value());
    std::printf("handle on the emulated device, %s map: ATE %.4f m; demo chain %.4f m\n", type, ate->translation.rmse,
                chain->ate.translation.rmse);
    EXPECT_LE(ate->translation.rmse, 1.5 * chain->ate.translation.rmse);
  }
  // The device choice is process-wide, so it is undone for tests that run later in the same
  // process.
  metal::use_emulated_device(std::nullopt);
  metal::reset_process_state();
}

}  // namespace
}  // namespace corvane
