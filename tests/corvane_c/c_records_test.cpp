// The record conversions behind the receive calls and callbacks, and the UTF-8 check.
#include "corvane_c/c_records.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "corvane_core/utf8.h"

namespace corvane::capi {
namespace {

OdometryOutput output_with(std::string frame_id, std::size_t points) {
  OdometryOutput o;
  o.frame_id = std::move(frame_id);
  for (std::size_t i = 0; i < points; ++i) {
    const auto f = static_cast<float>(i);
    o.points.push_back({f, f + 0.5f, -f, 7.0f});
  }
  o.position = {1, 2, 3};
  o.orientation = {0.5, 0.5, -0.5, 0.5};
  o.pose_covariance[35] = 9.0;
  o.twist_covariance[0] = 4.0;
  o.linear_velocity = {0.1, 0.2, 0.3};
  o.angular_velocity = {-0.1, -0.2, -0.3};
  o.accel_bias = {0.01, 0.02, 0.03};
  o.gyro_bias = {-0.01, -0.02, -0.03};
  o.scan_number = 42;
  o.stamp = {-3, 999'999'999};
  return o;
}

TEST(CRecords, OwnedRecordCopiesEverythingAndFreesOnce) {
  const OdometryOutput o = output_with("base_link", 3);
  CorvaneOdometry r = owned_record(o);
  EXPECT_EQ(r.stamp_sec, -3);
  EXPECT_EQ(r.stamp_nanosec, 999'999'999u);
  EXPECT_EQ(r.scan_number, 42u);
  EXPECT_EQ(r.position[2], 3.0);
  EXPECT_EQ(r.orientation[0], 0.5);  // w first
  EXPECT_EQ(r.orientation[2], -0.5);
  EXPECT_EQ(r.pose_covariance[35], 9.0);
  EXPECT_EQ(r.twist_covariance[0], 4.0);
  EXPECT_EQ(r.linear_velocity[1], 0.2);
  EXPECT_EQ(r.angular_velocity[2], -0.3);
  ASSERT_EQ(r.point_count, 3u);
  ASSERT_NE(r.points, nullptr);
  EXPECT_EQ(r.points[4 * 2 + 0], 2.0f);
  EXPECT_EQ(r.points[4 * 2 + 1], 2.5f);
  EXPECT_EQ(r.points[4 * 2 + 3], 7.0f);
  ASSERT_NE(r.frame_id, nullptr);
  EXPECT_STREQ(r.frame_id, "base_link");
  const CorvaneImuBias bias = bias_of(o);
  EXPECT_EQ(bias.accelerometer[2], 0.03);
  EXPECT_EQ(bias.gyroscope[0], -0.01);

  free_odometry(r);
  EXPECT_EQ(r.points, nullptr);
  EXPECT_EQ(r.point_count, 0u);
  EXPECT_EQ(r.frame_id, nullptr);
  free_odometry(r);  // again: nothing more (the sanitizer run catches a double free)
}

TEST(CRecords, EmptyPointsAndUnrepresentableFrameIds) {
  // No points: NULL and 0; an empty frame id: an empty text; one holding a NUL: NULL.
  CorvaneOdometry empty = owned_record(output_with("", 0));
  EXPECT_EQ(empty.points, nullptr);
  EXPECT_EQ(empty.point_count, 0u);
  ASSERT_NE(empty.frame_id, nullptr);
  EXPECT_STREQ(empty.frame_id, "");
  free_odometry(empty);
  EXPECT_EQ(empty.frame_id, nullptr);

  CorvaneOdometry nul = owned_record(output_with(std::string("lid\0ar", 6), 1));
  EXPECT_EQ(nul.frame_id, nullptr);
  EXPECT_EQ(nul.point_count, 1u);
  free_odometry(nul);

  // The callback's record borrows the same way.
  const OdometryOutput with_nul = output_with(std::string("a\0b", 3), 0);
  const CorvaneOdometry borrowed_nul = borrowed_record(with_nul);
  EXPECT_EQ(borrowed_nul.frame_id, nullptr);
  EXPECT_EQ(borrowed_nul.points, nullptr);
  EXPECT_EQ(borrowed_nul.point_count, 0u);
  const OdometryOutput full = output_with("lidar", 2);
  const CorvaneOdometry borrowed = borrowed_record(full);
  EXPECT_STREQ(borrowed.frame_id, "lidar");
  ASSERT_EQ(borrowed.point_count, 2u);
  EXPECT_EQ(borrowed.points[4], 1.0f);
  EXPECT_EQ(borrowed.points[5], 1.5f);
  EXPECT_EQ(borrowed.scan_number, 42u);
}

// The C bools are read by their lowest bit: a host's byte 2 is false, 3 is true.
TEST(CRecords, FlagsReadTheLowestBit) {
  for (const unsigned char byte : {0, 1, 2, 3, 0xFE, 0xFF}) {
    bool flag = false;
    std::memcpy(&flag, &byte, 1);
    EXPECT_EQ(c_flag(flag), (byte & 1) != 0) << int(byte);
  }
}

}  // namespace
}  // namespace corvane::capi
