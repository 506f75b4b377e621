// The handle's pieces that work on their own: where a configuration comes from, the start-up IMU
// window, the array-cloud encoding and the worker-pool sizing.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/config_source.h"
#include "corvane/imu_start_window.h"
#include "corvane/point_arrays.h"
#include "corvane/worker_pool.h"
#include "corvane_core/log.h"
#include "corvane_core/utf8.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

TEST(ConfigSource, ClassifiesBySchemeBytesAndTakesTheParentDirectory) {
  struct Case {
    const char* source;
    SourceKind kind;
    const char* base;
  };
  const Case cases[] = {
      {"http://", SourceKind::Url, "."},
      {"https://example.org/a/b.cfg", SourceKind::Url, "."},
      {"http://user@host/dir/c.cfg", SourceKind::Url, "."},
      {"HTTP://host/c.cfg", SourceKind::File, "HTTP://host"},
      {"http:/host/c.cfg", SourceKind::File, "http:/host"},
      {"a.cfg", SourceKind::File, "."},
      {"d/a.cfg", SourceKind::File, "d"},
      {"/a.cfg", SourceKind::File, "/"},
      {"/etc/corvane/a.cfg", SourceKind::File, "/etc/corvane"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const ConfigSource s = classify_source(c.source);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.base_directory, fs::path(c.base));
  }
}

TEST(ConfigSource, RedactsCredentialsAndQueries) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"https://host/config.cfg", "https://host/config.cfg"},
      {"https://user:secret@host/config.cfg", "https://***@host/config.cfg"},
      {"http://token@host:8080/c?key=abc&x=1", "http://***@host:8080/c?***"},
      {"https://host/c?sig=1#part", "https://host/c?***#part"},
      {"https://host/a@b/c.cfg", "https://host/a@b/c.cfg"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_url(c.url), c.shown);
}

class ConfigFile : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("corvane_config_file_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  fs::path dir_;
};

TEST_F(ConfigFile, ReadsARegularFileUpToTheCap) {
  const std::string at_cap(kMaxConfigBytes, '#');
  auto text = read_config_file(write("cap.cfg", at_cap));
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(text->size(), kMaxConfigBytes);
}

TEST_F(ConfigFile, RefusesWhatIsNotASmallRegularUtf8File) {
  struct Case {
    const char* what;
    fs::path path;
    const char* message;
  };
  const Case cases[] = {
      {"missing", dir_ / "missing.cfg", "No such file"},
      {"directory", dir_, "not a regular file"},
      {"character device", "/dev/zero", "not a regular file"},
      {"one byte over the cap", write("big.cfg", std::string(kMaxConfigBytes + 1, '#')), "larger than 10485760"},
      {"invalid UTF-8", write("latin1.cfg", "a = \"gr\xFC\xDF\"\n"), "valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto text = read_config_file(c.path);
    ASSERT_FALSE(text.has_value());
    EXPECT_NE(text.error().message.find(c.message), std::string::npos) << text.error().message;
  }
}

sync::ImuMsg sample_at(double t) {
  sync::ImuMsg m;
  m.stamp = core::Stamp::from_seconds(t);
  m.linear_acceleration = {0.0, 0.0, t};  // tags the sample
  return m;
}

TEST(ImuStartWindow, HoldsTheWindowBackAndHandsItOverOnce) {
  struct Step {
    double t;
    std::vector<double> batch;  // handed over at this sample
    bool forward;
  };
  struct Case {
    const char* what;
    double length;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"0.1 s window",
       0.1,
       {{0.0, {}, false},
        {0.05, {}, false},
        {0.09, {}, false},
        {0.12, {0.0, 0.05, 0.09}, true},
        {0.13, {}, true},
        {0.01, {}, true}}},
      {"a backward jump restarts the window",
       0.1,
       {{0.0, {}, false}, {0.05, {}, false}, {-1.0, {}, false}, {-0.95, {}, false}, {-0.85, {-1.0, -0.95}, true}}},
      {"the restarted window keeps only what came after the jump",
       0.1,
       {{0.0, {}, false}, {-1.0, {}, false}, {5.0, {-1.0}, true}, {5.1, {}, true}}},
      {"zero length: a batch of one that is also forwarded",
       0.0,
       {{2.0, {2.0}, true}, {2.1, {}, true}, {1.0, {}, true}}},
      {"negative length as zero", -1.0, {{2.0, {2.0}, true}, {2.1, {}, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImuStartWindow window(c.length);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.t);
      const ImuStartWindow::Step got = window.add(sample_at(s.t));
      EXPECT_EQ(got.forward, s.forward);
      std::vector<double> batch;
      for (const sync::ImuMsg& m : got.batch) batch.push_back(m.linear_acceleration[2]);
      EXPECT_EQ(batch, s.batch);
    }
  }
}

TEST(PointArrays, PointTimeIsTruncatedAndSaturated) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float t;
    std::uint32_t encoded;
  };
  const Case cases[] = {
      {-3.5f, 0},
      {1.9f, 1},
      {5e9f, 4294967295u},
      {nan, 0},
      {-0.0f, 0},
      {0.99f, 0},
      {inf, 4294967295u},
      {-inf, 0},
      {4294967040.0f, 4294967040u},  // the largest float below 2^32
      {4294967296.0f, 4294967295u},
      {99999.7f, 99999},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_point_time(c.t), c.encoded) << c.t;
}

TEST(PointArrays, BuildsTheOusterLayoutWithIntensity) {
  const PointXyzit points[] = {{1.0f, -2.0f, 3.5f, 7.0f, 1.9e6f}, {0.0f, 0.0f, 0.0f, 0.0f, -1.0f}};
  const core::CloudMessage cloud = array_cloud_message({12, 345}, points);
  EXPECT_EQ(cloud.header.stamp, (core::Stamp{12, 345}));
  EXPECT_TRUE(cloud.header.frame_id.empty());
  EXPECT_EQ(cloud.height, 1u);
  EXPECT_EQ(cloud.width, 2u);
  EXPECT_EQ(cloud.point_step, 20u);
  EXPECT_EQ(cloud.row_step, 40u);
  EXPECT_TRUE(cloud.is_dense);
  EXPECT_FALSE(cloud.is_bigendian);
  namespace pf = core::point_field;
  const std::vector<core::CloudField> fields = {{"x", 0, pf::kFloat32, 1},
                                                {"y", 4, pf::kFloat32, 1},
                                                {"z", 8, pf::kFloat32, 1},
                                                {"intensity", 12, pf::kFloat32, 1},
                                                {"t", 16, pf::kUint32, 1}};
  EXPECT_EQ(cloud.fields, fields);
  ASSERT_EQ(cloud.data.size(), 40u);
  float xyzi[4];
  std::uint32_t t = 0;
  std::memcpy(xyzi, cloud.data.data(), 16);
  std::memcpy(&t, cloud.data.data() + 16, 4);
  EXPECT_EQ(xyzi[0], 1.0f);
  EXPECT_EQ(xyzi[1], -2.0f);
  EXPECT_EQ(xyzi[2], 3.5f);
  EXPECT_EQ(xyzi[3], 7.0f);
  EXPECT_EQ(t, 1'900'000u);
  std::memcpy(&t, cloud.data.data() + 36, 4);
  EXPECT_EQ(t, 0u);

  // The four-float form writes intensity 0.
  const PointXyzt no_intensity[] = {{1.0f, 2.0f, 3.0f, 4.0f}};
  const core::CloudMessage four = array_cloud_message({}, no_intensity);
  std::memcpy(xyzi, four.data.data(), 16);
  std::memcpy(&t, four.data.data() + 16, 4);
  EXPECT_EQ(xyzi[3], 0.0f);
  EXPECT_EQ(t, 4u);
  EXPECT_EQ(four.fields, fields);
}

TEST(WorkerPoolSizing, FirstNumberWinsAndOnlyASuccessfulSetupIsRecorded) {
  struct Case {
    const char* what;
    bool setup_fails;
    std::vector<std::uint64_t> requests;
    std::vector<std::uint64_t> setups;  // the numbers the setup ran with
    std::size_t warnings;
    std::size_t errors;
    std::optional<std::uint64_t> configured;
  };
  const Case cases[] = {
      {"4, 4, then 8", false, {4, 4, 8}, {4}, 1, 0, 4},
      {"all never runs the setup", false, {0, 8, 0}, {8}, 0, 0, 8},
      {"all alone", false, {0, 0}, {}, 0, 0, std::nullopt},
      {"a failed setup records nothing", true, {4, 4}, {4}, 1, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint64_t> setups;
    WorkerPoolSizing pool([&](std::uint64_t n) -> core::Status {
      setups.push_back(n);
      if (c.setup_fails) return core::fail_message("no threads today");
      return {};
    });
    const log::CapturingSink logs(log::Level::Warn);
    for (std::uint64_t n : c.requests) pool.request(n);
    EXPECT_EQ(setups, c.setups);
    EXPECT_EQ(pool.configured(), c.configured);
    const auto warnings = logs.matching("Worker thread pool", log::Level::Warn);
    EXPECT_EQ(warnings.size(), c.warnings);
    EXPECT_EQ(
        logs.count("Failed to configure the worker thread pool with 4 threads: no threads today", log::Level::Error),
        c.errors);
    for (const auto& w : warnings) EXPECT_EQ(w.target, "corvane");
  }
  // The warning names both numbers.
  WorkerPoolSizing pool([](std::uint64_t) -> core::Status { return {}; });
  const log::CapturingSink logs(log::Level::Warn);
  pool.request(4);
  pool.request(8);
  EXPECT_EQ(logs.count("already configured with 4 threads; ignoring the request for 8 threads"), 1u);
}

}  // namespace
}  // namespace corvane
