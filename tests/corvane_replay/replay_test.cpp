// The replay tool end to end through the shared library: a short synthetic walk scored against its
// ground truth, and the bundled real Ouster frame in lidar-only mode.
#include "replay/replay.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sim/recording.h"
#include "sim/simulation.h"

namespace corvane::replay {
namespace {

namespace fs = std::filesystem;

class ReplayTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("corvane_replay_{}_{}",
                                                   testing::UnitTest::GetInstance()->current_test_info()->name(),
                                                   static_cast<long>(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(ReplayTest, ShortHallWalkTracksTheTruth) {
  sim::SimConfig c;
  c.duration = 3.0;
  c.warp.stationary = 1.0;
  c.lidar.beams = 16;
  c.lidar.range_noise = 0.01;
  c.imu.accel_noise = 0.01;
  c.imu.gyro_noise = 0.001;
  ASSERT_TRUE(sim::write_recording(sim::Simulation(c), dir_ / "walk"));

  ReplayOptions options;
  options.recording = dir_ / "walk";
  const auto report = replay(options);
  ASSERT_TRUE(report.has_value()) << report.error().message;

  EXPECT_EQ(report->clouds, 30u);
  EXPECT_EQ(report->refused, 0u);
  EXPECT_EQ(report->before_first, 3u);  // the map-building scans
  EXPECT_EQ(report->missing, 0u);
  ASSERT_EQ(report->results.size(), report->clouds - 3);
  for (const ScanResult& r : report->results) EXPECT_GT(r.points, 1000u);
  ASSERT_TRUE(report->ate.has_value());
  EXPECT_LT(report->ate->translation.rmse, 0.10);
  EXPECT_LT(report->ate->translation.max, 0.20);
  // Rotation from the first pose: the alignment of the positions of a short, nearly straight path
  // leaves its roll about the path loose, so the aligned rotation error says little here.
  EXPECT_LT(report->drift_position, 0.10);
  EXPECT_LT(report->drift_rotation_deg, 2.0);
  ASSERT_TRUE(report->rpe.has_value());
  EXPECT_LT(report->rpe->translation.max, 0.10);
}

// The bundled frame handed in five times, 100 ms apart, as from a sensor standing still: after
// the map-building scans the pose stays where it started.
TEST_F(ReplayTest, BundledOusterFrameInLidarOnlyMode) {
  const fs::path frame = fs::path(CORVANE_TEST_DATA_DIR) / "ouster/os0-32-1frame/frame_000_515816892860.pcd";
  ASSERT_TRUE(fs::exists(frame));
  const fs::path recording = dir_ / "still";
  fs::create_directories(recording);
  std::ofstream(recording / "params.json") << "{}";
  std::ofstream(recording / "imu.csv") << "stamp_ns,gyro_x,gyro_y,gyro_z,accel_x,accel_y,accel_z\n";
  std::ofstream clouds(recording / "clouds.csv");
  clouds << "index,stamp_ns,end_ns,points,file\n";
  const std::int64_t first_col_ns = 515816892860, span_ns = 99793740;
  for (int k = 0; k < 5; ++k) {
    const std::int64_t stamp = first_col_ns + k * 100'000'000;
    clouds << fmt::format("{},{},{},21631,{}\n", k, stamp, stamp + span_ns, frame.string());
  }
  clouds.close();
  std::ofstream(dir_ / "lidar_only.cfg") << "imu.lidar_only = true\n";

  ReplayOptions options;
  options.recording = recording;
  options.config = (dir_ / "lidar_only.cfg").string();
  const auto report = replay(options);
  ASSERT_TRUE(report.has_value()) << report.error().message;
  EXPECT_EQ(report->refused, 0u);
  EXPECT_EQ(report->missing, 0u);
  ASSERT_EQ(report->results.size(), 2u);
  EXPECT_FALSE(report->ate.has_value());  // no ground truth
  for (const ScanResult& r : report->results) {
    EXPECT_GT(r.points, 1000u);
    EXPECT_LT(r.pose.pose.translation().norm(), 0.05) << r.pose.pose.translation().transpose();
    EXPECT_LT(Eigen::AngleAxisd(r.pose.pose.linear()).angle(), 0.01);
  }
}

}  // namespace
}  // namespace corvane::replay
