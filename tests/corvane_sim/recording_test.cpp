/*
 * Writes a short simulated recording to a temporary directory, reads it back, and compares it with
 * values taken again from the same Simulation, which therefore has to give the same answer on
 * repeated calls. The fixture holds the directory and the configuration; its tests start by
 * calling write_recording, and then damage or delete single files to see how read_recording and
 * read_cloud respond. The last test needs no directory and checks the JSON form of the
 * configuration alone: round trip, defaults taken from a base, and rejected input.
 */
#include "sim/recording.h"

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "sim/params.h"

namespace corvane::sim {
namespace {

namespace fs = std::filesystem;

class RecordingTest : public testing::Test {
 protected:
  void SetUp() override {
    // The running test's name is part of the path, so tests of this fixture that run in parallel
    // processes do not share a directory.
    dir_ = fs::temp_directory_path() /
           ("corvane_sim_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an aborted run may have left. The directory is not created here, so
    // write_recording starts without one.
    fs::remove_all(dir_);
    config_.scene = SceneKind::Street;
    config_.profile = Profile::Vehicle;
    config_.seed = 5;
    config_.duration = 1.25;
    // Rest ends at 0.2 s and the ramp at 0.7 s, so the 1.25 s recording covers standing, speeding
    // up and full speed.
    config_.warp = {.stationary = 0.2, .ramp = 0.5};
    config_.lidar.beams = 8;
    config_.lidar.columns = 128;
    // Noise and bias give the samples long fractional parts, so a writer that shortened its
    // decimals would fail the exact comparisons.
    config_.imu.accel_noise = 0.01;
    config_.imu.gyro_bias = {0.001, -0.002, 0.003};
    config_.wheel.linear_noise = 0.02;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream replaces the old content and is closed at the end of the statement, so
  // the text is on disk before a reader opens the file.
  static void write_file(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

  fs::path dir_;
  SimConfig config_;
};

TEST_F(RecordingTest, ReadsBackWhatWasWritten) {
  const Simulation sim(config_);
  ASSERT_TRUE(write_recording(sim, dir_));
  auto rec = read_recording(dir_);
  ASSERT_TRUE(rec) << rec.error().message;

  // Comparing the JSON texts covers the serialised fields in one step.
  EXPECT_EQ(config_to_json(rec->config), config_to_json(config_));
  // Sweeps start every 0.1 s. Sweep 11 ends just before 1.2 s and counts; sweep 12 would end just
  // before 1.3 s, past the duration, and is left out.
  ASSERT_EQ(rec->clouds.size(), 12u);  // sweeps ending by 1.25 s
  for (std::size_t k = 0; k < rec->clouds.size(); ++k) {
    const CloudEntry& e = rec->clouds[k];
    const Scan expect = sim.scan(k);
    EXPECT_EQ(e.stamp_ns, expect.stamp_ns);
    EXPECT_EQ(e.end_ns, expect.end_ns);
    auto scan = read_cloud(e);
    ASSERT_TRUE(scan) << scan.error().message;
    // Both counts, the one in the cloud file and the one in the index entry, must match before
    // memcmp reads that many points from each buffer.
    ASSERT_EQ(scan->points.size(), expect.points.size());
    ASSERT_EQ(e.points, expect.points.size());
    // A byte comparison allows no rounding at all in the stored points.
    EXPECT_EQ(std::memcmp(scan->points.data(), expect.points.data(), expect.points.size() * sizeof(ScanPoint)), 0);

    ASSERT_EQ(rec->ground_truth_lidar.size(), rec->clouds.size());
    // LiDAR ground truth is stamped with the end of the sweep, not its start, so pose k belongs to
    // end_ns of cloud k.
    EXPECT_NEAR(rec->ground_truth_lidar[k].t, 1e-9 * static_cast<double>(e.end_ns), 1e-12);
    const Eigen::Isometry3d truth = sim.lidar_pose(1e-9 * static_cast<double>(e.end_ns));
    EXPECT_TRUE(rec->ground_truth_lidar[k].pose.isApprox(truth, 1e-12));
  }

  const auto imu = sim.imu();
  ASSERT_EQ(rec->imu.size(), imu.size());
  ASSERT_EQ(rec->ground_truth_imu.size(), imu.size());
  for (std::size_t k = 0; k < imu.size(); ++k) {
    // Stamps and values must be exactly equal, so the text form has to carry enough digits to
    // restore each double.
    EXPECT_EQ(rec->imu[k].stamp_ns, imu[k].stamp_ns);
    EXPECT_EQ(rec->imu[k].angular_velocity, imu[k].angular_velocity);
    EXPECT_EQ(rec->imu[k].linear_acceleration, imu[k].linear_acceleration);
  }
  // The last IMU sample falls on the end of the recording, 1.25 s, so its pose can be compared
  // with the simulation at that time.
  EXPECT_TRUE(rec->ground_truth_imu.back().pose.isApprox(sim.imu_pose(1.25), 1e-12));
  const auto wheel = sim.wheel();
  ASSERT_EQ(rec->wheel.size(), wheel.size());
  EXPECT_EQ(rec->wheel.back().linear_velocity, wheel.back().linear_velocity);
  EXPECT_EQ(rec->wheel.back().angular_velocity, wheel.back().angular_velocity);
  // The body-frame twist of a vehicle points forward.
  EXPECT_GT(rec->wheel.back().linear_velocity.x(), 5.0);
}

TEST_F(RecordingTest, BrokenFilesFailWithTheirName) {
  ASSERT_TRUE(write_recording(Simulation(config_), dir_));
  struct Case {
    const char* file;
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"imu.csv", "stamp_ns,gyro_x,gyro_y,gyro_z,accel_x,accel_y,accel_z\n0,1,2,3,4,5\n", "imu.csv:2"},
      {"imu.csv", "stamp_ns,gyro_x,gyro_y,gyro_z,accel_x,accel_y,accel_z\n0,1,2,3,4,5,x\n", "imu.csv:2"},
      {"ground_truth_lidar.tum", "0.1 0 0 0 0 0 0 0\n", "ground_truth_lidar.tum:1"},
      {"params.json", R"({"lidar": {"beam": 8}})", "unknown key 'lidar.beam'"},
      {"params.json", R"({"lidar": {"beams": 0}})", "lidar.beams"},
      {"params.json", "{", "params.json"},
      {"clouds.csv", "index,stamp_ns,end_ns,points,file\n0,0,99,10\n", "clouds.csv:2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const fs::path path = dir_ / c.file;
    const fs::path saved = dir_ / "saved";
    // The good file is set aside and moved back after the check, so one case's damage can't cause
    // the failure expected from the next.
    fs::copy_file(path, saved, fs::copy_options::overwrite_existing);
    write_file(path, c.text);
    auto rec = read_recording(dir_);
    ASSERT_FALSE(rec);
    EXPECT_NE(rec.error().message.find(c.message), std::string::npos) << rec.error().message;
    fs::rename(saved, path);
  }
  // Shows that the files were restored, and so that the failures above came from the replaced
  // texts.
  EXPECT_TRUE(read_recording(dir_));
  EXPECT_FALSE(read_recording(dir_ / "missing"));

  // A cloud without the time field, or cut short.
  auto rec = read_recording(dir_);
  ASSERT_TRUE(rec);
  const fs::path cloud = rec->clouds[3].file;
  // The header is complete and announces zero points, which leaves the missing field as the thing
  // to report. The check for 't' in the message tells this failure from others.
  write_file(cloud,
             "VERSION 0.7\nFIELDS x y z intensity\nSIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 1\nWIDTH 0\n"
             "HEIGHT 1\nPOINTS 0\nDATA ascii\n");
  auto scan = read_cloud(rec->clouds[3]);
  ASSERT_FALSE(scan);
  EXPECT_NE(scan.error().message.find("'t'"), std::string::npos) << scan.error().message;
}

// A real sensor's recording has no ground truth and perhaps no wheel odometry.
TEST_F(RecordingTest, GroundTruthAndWheelOdometryAreOptional) {
  ASSERT_TRUE(write_recording(Simulation(config_), dir_));
  for (const char* file : {"wheel_odometry.csv", "ground_truth_imu.tum", "ground_truth_lidar.tum"}) {
    fs::remove(dir_ / file);
  }
  auto rec = read_recording(dir_);
  ASSERT_TRUE(rec) << rec.error().message;
  // The deleted files must yield empty vectors, not an error, while the clouds and IMU samples
  // still load.
  EXPECT_FALSE(rec->clouds.empty());
  EXPECT_FALSE(rec->imu.empty());
  EXPECT_TRUE(rec->wheel.empty());
  EXPECT_TRUE(rec->ground_truth_imu.empty());
  EXPECT_TRUE(rec->ground_truth_lidar.empty());
}

TEST(Params, JsonRoundTripAndChecks) {
  SimConfig c;
  c.scene = SceneKind::Corridor;
  c.profile = Profile::Vehicle;
  // This seed is 2^64 - 59. It exceeds the signed 64-bit range, and doubles near it are 2048
  // apart, so a parser that went through either type would change it.
  c.seed = 18446744073709551557ull;
  c.lidar.beams = 128;
  c.lidar.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()));
  c.imu.accel_bias = {0.1, 0.2, -0.3};
  c.wheel.rate_hz = 25.0;
  auto back = config_from_json(config_to_json(c));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(config_to_json(*back), config_to_json(c));
  EXPECT_EQ(back->seed, c.seed);
  EXPECT_TRUE(back->lidar.rotation.isApprox(c.lidar.rotation, 1e-15));

  // Missing keys keep the base's values.
  auto partial = config_from_json(R"({"scene": "street", "imu": {"rate_hz": 400}})", c);
  ASSERT_TRUE(partial) << partial.error().message;
  EXPECT_EQ(partial->scene, SceneKind::Street);
  EXPECT_EQ(partial->imu.rate_hz, 400.0);
  // The default is not what is expected here: 128 was set in c, the base passed as second
  // argument.
  EXPECT_EQ(partial->lidar.beams, 128);

  // Each text breaks one rule: an unknown name, a wrong type, a negative or fractional number for
  // an integer, a quaternion without direction, a vector of the wrong length, a root that is not
  // an object. The range pair 5 and 2 is wrong only in combination, so it needs a check across two
  // keys.
  const char* bad[] = {
      R"({"scene": "forest"})",
      R"({"duration": -1})",
      R"({"duration": "ten"})",
      R"({"seed": -3})",
      R"({"lidar": {"beams": 8.5}})",
      R"({"lidar": {"min_range": 5, "max_range": 2}})",
      R"({"lidar": {"imu_from_lidar": {"rotation_xyzw": [0, 0, 0, 0]}}})",
      R"({"lidar": {"imu_from_lidar": {"translation": [1, 2]}}})",
      R"({"imu": {"gyro_noise": -0.1}})",
      R"({"wheel": {"rate_hz": 0}})",
      R"({"format": 2})",
      R"([1, 2])",
  };
  for (const char* text : bad) EXPECT_FALSE(config_from_json(text)) << text;
}

}  // namespace
}  // namespace corvane::sim
