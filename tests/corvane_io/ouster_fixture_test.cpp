#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "corvane_core/pointcloud2/reader.h"

#include "io/pcd.h"

namespace corvane::io {
namespace {

using core::PointLayoutKind;

core::CloudMessage bundled_frame() {
  auto cloud =
      read_pcd(std::filesystem::path(CORVANE_TEST_DATA_DIR) / "ouster/os0-32-1frame/frame_000_515816892860.pcd");
  if (!cloud) throw std::runtime_error(cloud.error().message);
  return *cloud;
}

TEST(OusterFixture, DecodesPlausiblePointsWithTheOusterLayout) {
  const auto cloud = bundled_frame();
  auto reader = core::open_point_reader(cloud, PointLayoutKind::OusterPoint);
  ASSERT_TRUE(reader) << reader.error().message;
  ASSERT_EQ(reader->size(), 21631u);

  double min_range = 1e9, max_range = 0.0;
  std::uint32_t min_t = UINT32_MAX, max_t = 0;
  for (std::uint64_t k = 0; k < reader->size(); ++k) {
    const auto p = core::decode_point_5x32(*reader, k);
    const float x = p.f[0].f32(), y = p.f[1].f32(), z = p.f[2].f32(), intensity = p.f[3].f32();
    ASSERT_TRUE(std::isfinite(x) && std::isfinite(y) && std::isfinite(z)) << k;
    ASSERT_TRUE(std::isfinite(intensity) && intensity >= 0.0f) << k;
    const double range = std::sqrt(double{x} * x + double{y} * y + double{z} * z);
    min_range = std::min(min_range, range);
    max_range = std::max(max_range, range);
    min_t = std::min(min_t, p.f[4].u32());
    max_t = std::max(max_t, p.f[4].u32());
  }
  // Zero ranges were removed; an OS-0 sees tens of metres at most indoors or out.
  EXPECT_GT(min_range, 0.05);
  EXPECT_LT(max_range, 120.0);
  EXPECT_GT(max_range, 5.0);
  // t counts nanoseconds from the first column across one 10 Hz sweep.
  EXPECT_LT(min_t, 1'000'000u);
  EXPECT_LE(max_t, 100'000'000u);
  EXPECT_GT(max_t, 90'000'000u);
}

TEST(OusterFixture, OtherLayoutsFitOrNameWhatIsMissing) {
  const auto cloud = bundled_frame();
  EXPECT_TRUE(core::open_point_reader(cloud, PointLayoutKind::OusterPointNoIntensity));
  EXPECT_TRUE(core::open_point_reader(cloud, PointLayoutKind::NoTimestampPoint));
  auto velodyne = core::open_point_reader(cloud, PointLayoutKind::VelodynePoint);
  ASSERT_FALSE(velodyne);
  EXPECT_EQ(velodyne.error().message, "Some fields are not found in the message: time");
  // Opening checks that a datatype is known, not that it is the layout's (Livox wants a UINT32 intensity).
  EXPECT_TRUE(core::open_point_reader(cloud, PointLayoutKind::LivoxPoint));
}

}  // namespace
}  // namespace corvane::io
