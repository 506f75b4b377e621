// The handle from creation to delivery: configuration sources and their errors, the input calls,
// polling and callbacks over a short synthetic walk.
#include "corvane/handle.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/handle_internal.h"
#include "corvane_core/log.h"

#include "handle_fixtures.h"

namespace corvane {
namespace {

using namespace fixtures;

TEST(HandleError, TextsAreTheFixedOnes) {
  EXPECT_EQ((HandleError{HandleErrorKind::NoData, {}}).text(), "no data available yet");
  EXPECT_EQ((HandleError{HandleErrorKind::ChannelDisconnected, {}}).text(), "pipeline channel disconnected");
  EXPECT_EQ((HandleError{HandleErrorKind::CallbackRegistered, {}}).text(),
            "cannot poll while a callback is registered. Call clear_callback() first");
  EXPECT_EQ(HandleError::other({"Handle is closed"}).text(), "Handle is closed");
}

TEST(HandleCreation, ReadsTheUserTextFromNothingOrAFile) {
  const TempDir dir;
  const std::string sub = (dir.path() / "sub").string();
  std::filesystem::create_directories(sub);
  // The include is found only when the text compiles with the file's own directory as base.
  dir.write("sub/extra.cfg", "imu.initial_setup = 0.2s\n");
  const std::string including = dir.write("sub/main.cfg", "include \"extra.cfg\"\n");
  const std::string plain = dir.write("plain.cfg", "lidar.vendor = Ouster\n");

  EXPECT_NE(create_or_fail(std::nullopt), nullptr);
  EXPECT_NE(create_or_fail(plain), nullptr);
  EXPECT_NE(create_or_fail(including), nullptr);
}

TEST(HandleCreation, FailuresSayWhichStepFailed) {
  const TempDir dir;
  const std::string bad_syntax = dir.write("syntax.cfg", "imu = {\n");
  const std::string bad_value = dir.write("value.cfg", "imu.initial_setup = \"long\"\n");
  const std::string missing = (dir.path() / "missing.cfg").string();
  const std::string missing_calibration =
      dir.write("calibration.cfg", "imu.calibration.parameter_file = \"/nonexistent/kalibr.yaml\"\n");
  struct Case {
    std::string source;
    std::string prefix;
  };
  const Case cases[] = {
      {missing, "Failed to read configuration '" + missing + "': "},
      {dir.path().string(), "Failed to read configuration '" + dir.path().string() + "': not a regular file"},
      {bad_syntax, "Failed to compile user config '" + bad_syntax + "': "},
      {bad_value, "Failed to build configuration: "},
      {missing_calibration, "could not read /nonexistent/kalibr.yaml"},  // the synchronizer's own error
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto handle = Handle::create(c.source);
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error().kind, HandleErrorKind::Other);
    EXPECT_EQ(handle.error().text().rfind(c.prefix, 0), 0u) << handle.error().text();
  }
}

TEST(HandleInput, ScanNumbersComeFromTheSynchronizer) {
  auto handle = create_or_fail(std::nullopt, false);
  ASSERT_NE(handle, nullptr);
  const PointXyzit point{1.0f, 2.0f, 3.0f, 4.0f, 0.0f};
  const PointXyzt point4{1.0f, 2.0f, 3.0f, 0.0f};
  const auto first = handle->add_points_xyzit({1, 0}, std::span(&point, 1));
  ASSERT_TRUE(first.has_value());
  EXPECT_GT(*first, 0u);
  // An empty array draws no number.
  EXPECT_EQ(handle->add_points_xyzit({1, 0}, {}).value(), 0u);
  EXPECT_EQ(handle->add_points_xyzt({1, 0}, {}).value(), 0u);
  EXPECT_EQ(handle->add_points_xyzt({1, 0}, std::span(&point4, 1)).value(), *first + 1);
  // Clouds the full queue drops still get numbers of their own, in order.
  std::uint64_t previous = *first + 1;
  for (int k = 0; k < 40; ++k) {
    const auto n = handle->add_points_xyzit({2, static_cast<std::uint32_t>(k)}, std::span(&point, 1));
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, previous + 1);
    previous = *n;
  }
  HostCloud empty;
  EXPECT_EQ(handle->add_pointcloud(empty).value(), previous + 1);
  EXPECT_TRUE(handle->add_odom({}).has_value());
  EXPECT_TRUE(handle->add_imu({}).has_value());
}

TEST(HandleDelivery, PollingRefusedWhileACallbackIsInstalled) {
  auto handle = create_or_fail(std::nullopt);
  ASSERT_NE(handle, nullptr);
  auto nothing = handle->try_recv();
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());

  handle->set_callback([](OdometryOutput) {});
  EXPECT_EQ(handle->try_recv().error().kind, HandleErrorKind::CallbackRegistered);
  EXPECT_EQ(handle->recv().error().kind, HandleErrorKind::CallbackRegistered);
  handle->clear_callback();
  EXPECT_TRUE(handle->try_recv().has_value());
  handle->set_callback_with_bias([](OdometryOutput) {});
  EXPECT_EQ(handle->try_recv().error().kind, HandleErrorKind::CallbackRegistered);
  handle->set_callback(nullptr);  // an empty callable clears
  EXPECT_TRUE(handle->try_recv().has_value());
}

// One walk through polling, an install that discards what is pending, a callback, a clear and a
// blocking receive; the configured Velodyne vendor is overridden, or no Ouster cloud would pass.
TEST(HandleDelivery, ResultsGoToPollingOrToTheCallback) {
  const TempDir dir;
  const std::string config = dir.write("velodyne.cfg", "lidar.vendor = Velodyne\n");
  auto handle = create_or_fail(config, false);
  ASSERT_NE(handle, nullptr);
  Walk walk(walk_options(3.0));
  const Watchdog watchdog(120s, "the delivery walk");

  std::vector<std::uint64_t> polled;
  std::vector<std::uint64_t> fed;
  auto poll = [&] {
    while (auto r = handle->try_recv()) {
      if (!r->has_value()) return;
      EXPECT_EQ((*r)->frame_id, "");  // the host gives clouds no frame id
      EXPECT_FALSE((*r)->points.empty());
      polled.push_back((*r)->scan_number);
    }
  };
  // Polling: every scan after the map-only ones gives a result, in order.
  for (int k = 0; k < 8; ++k) {
    fed.push_back(walk.feed_next_cloud(*handle));
    ASSERT_TRUE(wait_until([&] {
      poll();
      return polled.size() + kMapOnlyScans >= fed.size();
    }));
  }
  EXPECT_EQ(polled, std::vector<std::uint64_t>(fed.begin() + kMapOnlyScans, fed.end()));

  // Results left pending are discarded by an install; the callback gets the later ones.
  for (int k = 0; k < 2; ++k) walk.feed_next_cloud(*handle);
  ASSERT_TRUE(wait_until([&] { return pending_results(*handle) == 2; }));
  std::mutex mutex;
  std::vector<std::uint64_t> called;
  handle->set_callback([&](OdometryOutput out) {
    const std::lock_guard lock(mutex);
    called.push_back(out.scan_number);
  });
  EXPECT_EQ(pending_results(*handle), 0u);
  fed.clear();
  for (int k = 0; k < 3; ++k) fed.push_back(walk.feed_next_cloud(*handle));
  ASSERT_TRUE(wait_until([&] {
    const std::lock_guard lock(mutex);
    return called.size() >= 3;
  }));
  {
    const std::lock_guard lock(mutex);
    EXPECT_EQ(called, fed);
  }

  // After a clear, the blocking receive returns the next result.
  handle->clear_callback();
  const std::uint64_t next = walk.feed_next_cloud(*handle);
  auto received = handle->recv();
  ASSERT_TRUE(received.has_value()) << received.error().text();
  EXPECT_EQ(received->scan_number, next);
}

}  // namespace
}  // namespace corvane
