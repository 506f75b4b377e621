/*
 * Checks that point clouds survive the way into PCD form and back, and that unusable input yields
 * an error instead of a cloud. A cloud goes through format_pcd into one string and through
 * parse_pcd back into a cloud; write_pcd and read_pcd take the same route through a file. Some
 * tests start from handwritten headers instead, to reach types, counts and malformed sizes that
 * the writer would not produce.
 */
#include "io/pcd.h"

#include <cmath>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace corvane::io {
namespace {

namespace pf = core::point_field;

// The five 4-byte fields form a 20-byte point without gaps. x, intensity and t depend on the point
// number, so a shifted or swapped point shows: point 3 has x 4.5, intensity 103 and t 3000.
core::CloudMessage ouster_like(std::uint32_t n) {
  auto cloud = make_cloud(
      {{"x", pf::kFloat32}, {"y", pf::kFloat32}, {"z", pf::kFloat32}, {"intensity", pf::kFloat32}, {"t", pf::kUint32}},
      n);
  for (std::uint32_t k = 0; k < n; ++k) {
    put<float>(cloud, k, 0, 1.5f * static_cast<float>(k));
    put<float>(cloud, k, 1, -2.0f);
    put<float>(cloud, k, 2, 0.25f);
    put<float>(cloud, k, 3, 100.0f + static_cast<float>(k));
    put<std::uint32_t>(cloud, k, 4, 1000u * k);
  }
  return cloud;
}

TEST(Pcd, BinaryRoundTripKeepsFieldsAndBytes) {
  const auto cloud = ouster_like(4);
  auto text = format_pcd(cloud);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_NE(text->find("FIELDS x y z intensity t\nSIZE 4 4 4 4 4\nTYPE F F F F U\n"), std::string::npos);
  auto back = parse_pcd(*text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->fields, cloud.fields);
  EXPECT_EQ(back->width, 4u);
  EXPECT_EQ(back->height, 1u);
  EXPECT_EQ(back->point_step, 20u);
  EXPECT_EQ(back->row_step, 80u);
  // Comparing raw bytes works because the source is already packed, so writing has no holes to
  // drop and no offsets to move.
  EXPECT_EQ(back->data, cloud.data);
  EXPECT_EQ(get<std::uint32_t>(*back, 3, 4), 3000u);
}

TEST(Pcd, WritesPaddedAndBigEndianCloudsPackedLittleEndian) {
  // x at offset 8, a 4-byte hole, a big-endian UINT16 at 0: written as "ring x".
  core::CloudMessage cloud;
  cloud.width = 2;
  cloud.height = 1;
  cloud.point_step = 16;
  cloud.is_bigendian = true;
  cloud.fields = {{"ring", 0, pf::kUint16, 1}, {"x", 8, pf::kFloat32, 1}};
  cloud.data.assign(32, 0);
  const std::uint8_t be_one[] = {0x00, 0x01};
  const std::uint8_t be_two_f[] = {0x40, 0x00, 0x00, 0x00};  // 2.0f big-endian
  for (int k = 0; k < 2; ++k) {
    std::memcpy(cloud.data.data() + 16 * k, be_one, 2);
    std::memcpy(cloud.data.data() + 16 * k + 8, be_two_f, 4);
  }
  auto text = format_pcd(cloud);
  ASSERT_TRUE(text) << text.error().message;
  auto back = parse_pcd(*text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_FALSE(back->is_bigendian);
  // Only the declared fields are written, so the 16-byte point shrinks to 2 bytes of ring plus 4
  // of x, and x moves from offset 8 to 2.
  ASSERT_EQ(back->point_step, 6u);
  EXPECT_EQ(get<std::uint16_t>(*back, 1, 0), 1u);
  EXPECT_EQ(get<float>(*back, 1, 1), 2.0f);
}

TEST(Pcd, ReadsAsciiWithCountsAndIntegerTypes) {
  const std::string text =
      "# comment\nVERSION 0.7\nFIELDS x n rgb\nSIZE 4 2 1\nTYPE F I U\nCOUNT 1 2 1\n"
      "WIDTH 2\nHEIGHT 1\nPOINTS 2\nDATA ascii\n1.5 -3 7 255\n\nnan 0 -32768 0\n";
  auto cloud = parse_pcd(text);
  ASSERT_TRUE(cloud) << cloud.error().message;
  ASSERT_EQ(cloud->fields.size(), 3u);
  EXPECT_EQ(cloud->fields[1], (core::CloudField{"n", 4, pf::kInt16, 2}));
  EXPECT_EQ(cloud->fields[2].offset, 8u);
  EXPECT_EQ(cloud->point_step, 9u);
  EXPECT_EQ(get<float>(*cloud, 0, 0), 1.5f);
  EXPECT_EQ(get<std::int16_t>(*cloud, 0, 1), -3);
  // The field n holds two values per point and get reads the first. The second lies one int16
  // further on, at 4 + 2 = 6.
  std::int16_t second = 0;
  std::memcpy(&second, cloud->data.data() + 6, 2);
  EXPECT_EQ(second, 7);
  EXPECT_EQ(get<std::uint8_t>(*cloud, 0, 2), 255);
  EXPECT_TRUE(std::isnan(get<float>(*cloud, 1, 0)));
  EXPECT_EQ(get<std::int16_t>(*cloud, 1, 1), 0);
}

TEST(Pcd, RefusesMalformedFiles) {
  const std::string head = "FIELDS x\nSIZE 4\nTYPE F\n";
  struct Case {
    const char* what;
    std::string text;
  };
  // In the binary cases the payload is 8 bytes, or two float points, unless it is left empty. So
  // "POINTS disagrees" has the right amount of data for WIDTH 2 and fails on the count alone,
  // while WIDTH 3 needs 12 bytes. A row of 4294967295 points has a width that fits 32 bits, but
  // its 17179869180 bytes do not.
  const Case cases[] = {
      {"truncated binary", head + "WIDTH 3\nHEIGHT 1\nDATA binary\n12345678"},
      {"huge header, no data", head + "WIDTH 1\nHEIGHT 4294967295\nDATA binary\n"},
      {"row beyond 32 bits", head + "WIDTH 4294967295\nHEIGHT 1\nDATA binary\n"},
      {"width beyond 32 bits", head + "WIDTH 4294967296\nHEIGHT 1\nDATA binary\n"},
      {"POINTS disagrees", head + "WIDTH 2\nHEIGHT 1\nPOINTS 3\nDATA binary\n12345678"},
      {"unknown type", "FIELDS x\nSIZE 8\nTYPE U\nWIDTH 1\nDATA binary\n12345678"},
      {"lengths disagree", "FIELDS x y\nSIZE 4\nTYPE F F\nWIDTH 1\nDATA binary\n12345678"},
      {"compressed", head + "WIDTH 1\nDATA binary_compressed\n12345678"},
      {"no DATA line", head + "WIDTH 1\n"},
      {"ascii value out of range", "FIELDS x\nSIZE 1\nTYPE U\nWIDTH 1\nDATA ascii\n256\n"},
      {"ascii too few points", head + "WIDTH 2\nDATA ascii\n1.0\n"},
      {"ascii extra value", head + "WIDTH 1\nDATA ascii\n1.0 2.0\n"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_pcd(c.text)) << c.what;
  }
}

TEST(Pcd, RefusesUnwritableClouds) {
  // Each cloud breaks one rule: 39 bytes where two points need 40, a 4-byte field at 17 that would
  // end at 21 in a 20-byte point, and a datatype code that the writer does not accept.
  auto short_data = ouster_like(2);
  short_data.data.pop_back();
  auto outside = ouster_like(2);
  outside.fields[4].offset = 17;
  auto bad_type = ouster_like(2);
  bad_type.fields[0].datatype = 9;
  for (const auto* cloud : {&short_data, &outside, &bad_type}) EXPECT_FALSE(format_pcd(*cloud));
}

TEST(Pcd, ReadsTheBundledOusterFrame) {
  const std::filesystem::path path =
      std::filesystem::path(CORVANE_TEST_DATA_DIR) / "ouster/os0-32-1frame/frame_000_515816892860.pcd";
  auto cloud = read_pcd(path);
  ASSERT_TRUE(cloud) << cloud.error().message;
  EXPECT_EQ(cloud->width, 21631u);
  EXPECT_EQ(cloud->height, 1u);
  EXPECT_EQ(cloud->point_step, 20u);
  EXPECT_EQ(cloud->data.size(), 21631u * 20u);
  EXPECT_EQ(field_index(*cloud, "t"), 4);

  const auto tmp = std::filesystem::temp_directory_path() / "corvane_io_pcd_test.pcd";
  ASSERT_TRUE(write_pcd(tmp, *cloud));
  auto again = read_pcd(tmp);
  // Removed before the assertions, so a failed read does not leave the temporary file behind.
  std::filesystem::remove(tmp);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data, cloud->data);

  EXPECT_FALSE(read_pcd(path.parent_path() / "missing.pcd"));
}

}  // namespace
}  // namespace corvane::io
