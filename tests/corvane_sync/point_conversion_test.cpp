/*
 * Checks convert_points, which turns a PointCloud2 cloud in a vendor's layout into points with
 * coordinates, intensity and a time in seconds relative to the cloud's stamp. The tests list
 * fields and values, build_cloud packs them into bytes, and convert() runs the conversion with the
 * time base the vendor needs. Tables cover layouts, fallbacks and foreign datatypes; other tests
 * cover dropped times and their warning, the filters, the size check and a recorded cloud. Single
 * core and worker pool share their expected results, down to the bytes for the large clouds.
 */
#include "corvane_sync/point_conversion.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane_core/log.h"
#include "corvane_core/log_debouncer.h"

#include "cloud_builder.h"

#ifdef CORVANE_HAVE_IO
#include "io/pcd.h"
#endif

namespace corvane::sync {
namespace {

using core::LidarVendor;
using core::Point;
using fixtures::build_cloud;
using fixtures::FieldSpec;
using fixtures::PointValues;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint8_t F32 = core::point_field::kFloat32;
constexpr std::uint8_t F64 = core::point_field::kFloat64;
constexpr std::uint8_t U32 = core::point_field::kUint32;
// 100.5 is exact in binary, so sums such as kBase + 0.25 lose nothing before the conversion
// subtracts the base again.
constexpr double kBase = 100.5;  // header stamp of the clouds, seconds
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Widens the distance range to everything from 0 m up. The default range starts at 4 m and would
// remove near points from tests that are not about filtering.
core::PointFilterConfig open_filters() {
  core::PointFilterConfig f;
  f.distance.range = {0.0f, std::numeric_limits<float>::infinity()};
  return f;
}

struct Converted {
  core::Status status;
  std::vector<Point> points;
};

Converted convert(const core::CloudMessage& cloud, LidarVendor vendor, bool multi,
                  const core::PointFilterConfig& filter = open_filters()) {
  const core::CloudMessageView view(cloud);
  Converted c;
  // Vendors with absolute point times get the stamp as their base, the others 0, because their
  // times already count from the start of the cloud. The points vector starts empty, so what it
  // holds afterwards comes from this call.
  c.status = convert_points(view, vendor, filter, vendor_has_time_base(vendor) ? kBase : 0.0, multi, c.points);
  return c;
}

void expect_points(const std::vector<Point>& actual, const std::vector<Point>& expected, const std::string& what) {
  // The sizes must match before the loop indexes both lists. A failed ASSERT leaves just this
  // helper, and the calling test goes on.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t k = 0; k < actual.size(); ++k) {
    // The float comparison allows a few units in the last place, since times are scaled from
    // nanoseconds and intensities may be normalised and scaled back.
    EXPECT_FLOAT_EQ(actual[k].x, expected[k].x) << what << " point " << k;
    EXPECT_FLOAT_EQ(actual[k].y, expected[k].y) << what << " point " << k;
    EXPECT_FLOAT_EQ(actual[k].z, expected[k].z) << what << " point " << k;
    EXPECT_FLOAT_EQ(actual[k].i, expected[k].i) << what << " point " << k;
    EXPECT_FLOAT_EQ(actual[k].t, expected[k].t) << what << " point " << k;
  }
}

struct VendorCase {
  LidarVendor vendor;
  std::vector<FieldSpec> fields;  // as a driver would store them
  std::vector<PointValues> raw;
  std::vector<Point> expected;
};

// One small cloud per vendor in its own layout, with the vendor's time and intensity rules.
std::vector<VendorCase> vendor_cases() {
  const std::vector<FieldSpec> xyz = {{"x", F32}, {"y", F32}, {"z", F32}};
  // Copies the coordinate fields before appending, so xyz stays unchanged for the next vendor.
  auto with = [&](std::vector<FieldSpec> more) {
    auto f = xyz;
    f.insert(f.end(), more.begin(), more.end());
    return f;
  };
  // Velodyne times are relative and may be negative, so -0.01 stays. LivoxMid360 (nanoseconds),
  // Robosense and Hesai (seconds) send absolute times: the base is subtracted and earlier times
  // become 0, so (100.5 + 1.5) * 1e9 gives 1.5 and (100.5 - 1.0) * 1e9 gives 0. The Livox t of
  // 4000000000 exceeds a signed 32-bit integer and must be read as unsigned, giving 4 s.
  // SickMultiScan takes its intensity from `i` and ignores the 77 in `intensity`. NoTimestamp
  // ignores `t` and stores 0.
  return {
      {LidarVendor::Velodyne,
       with({{"intensity", F32}, {"ring", core::point_field::kUint16}, {"time", F32}}),
       {{{"x", 5}, {"y", 1}, {"z", 0.5}, {"intensity", 100}, {"ring", 7}, {"time", 0.05}},
        {{"x", -6}, {"y", 2}, {"z", -1}, {"intensity", 255}, {"time", -0.01}}},
       {{5, 1, 0.5f, 100, 0.05f}, {-6, 2, -1, 255, -0.01f}}},
      {LidarVendor::Livox,
       with({{"intensity", U32}, {"t", U32}}),
       {{{"x", 5}, {"y", 0}, {"z", 0}, {"intensity", 12}, {"t", 50'000'000}},
        {{"x", 7}, {"y", 1}, {"z", 2}, {"intensity", 0}, {"t", 4'000'000'000u}}},
       {{5, 0, 0, 12, 0.05f}, {7, 1, 2, 0, 4.0f}}},
      {LidarVendor::LivoxMid360,
       with({{"intensity", F32}, {"tag", core::point_field::kUint8}, {"timestamp", F64}}),
       {{{"x", 5}, {"y", 0}, {"z", 0}, {"intensity", 30}, {"timestamp", (kBase + 1.5) * 1e9}},
        {{"x", 6}, {"y", 0}, {"z", 0}, {"intensity", 31}, {"timestamp", (kBase - 1.0) * 1e9}}},
       {{5, 0, 0, 30, 1.5f}, {6, 0, 0, 31, 0.0f}}},
      {LidarVendor::Ouster,
       with({{"intensity", F32}, {"t", U32}, {"reflectivity", core::point_field::kUint16}}),
       {{{"x", 5}, {"y", 5}, {"z", 0}, {"intensity", 40}, {"t", 50'000'000}},
        {{"x", 0}, {"y", -9}, {"z", 1}, {"intensity", 41}, {"t", 0}}},
       {{5, 5, 0, 40, 0.05f}, {0, -9, 1, 41, 0.0f}}},
      {LidarVendor::Robosense,
       with({{"intensity", F32}, {"ring", core::point_field::kUint16}, {"timestamp", F64}}),
       {{{"x", 5}, {"y", 0}, {"z", 0}, {"intensity", 1}, {"timestamp", kBase + 0.25}},
        {{"x", 5}, {"y", 1}, {"z", 0}, {"intensity", 2}, {"timestamp", kBase - 3.0}}},
       {{5, 0, 0, 1, 0.25f}, {5, 1, 0, 2, 0.0f}}},
      {LidarVendor::Hesai,
       with({{"intensity", F32}, {"timestamp", F64}, {"ring", core::point_field::kUint16}}),
       {{{"x", 5}, {"y", 0}, {"z", 0}, {"intensity", 3}, {"timestamp", kBase + 0.25}},
        {{"x", 5}, {"y", 1}, {"z", 0}, {"intensity", 4}, {"timestamp", kBase - 0.001}}},
       {{5, 0, 0, 3, 0.25f}, {5, 1, 0, 4, 0.0f}}},
      {LidarVendor::Blickfeld,
       with({{"intensity", U32}, {"point_time_offset", U32}}),
       {{{"x", 5}, {"y", 0}, {"z", 0}, {"intensity", 200}, {"point_time_offset", 1'000}},
        {{"x", 8}, {"y", 0}, {"z", 0}, {"intensity", 201}, {"point_time_offset", 20'000'000}}},
       {{5, 0, 0, 200, 1e-6f}, {8, 0, 0, 201, 0.02f}}},
      {LidarVendor::SickMultiScan,
       with({{"i", F32}, {"ts", F32}, {"intensity", F32}}),
       {{{"x", 5}, {"y", 0}, {"z", 0}, {"i", 9}, {"ts", 0.125}, {"intensity", 77}},
        {{"x", 6}, {"y", 0}, {"z", 0}, {"i", 10}, {"ts", 0.0625}}},
       {{5, 0, 0, 9, 0.125f}, {6, 0, 0, 10, 0.0625f}}},
      {LidarVendor::NoTimestamp,
       with({{"intensity", F32}, {"t", U32}}),
       {{{"x", 5}, {"y", 0}, {"z", 0}, {"intensity", 60}, {"t", 123}},
        {{"x", 6}, {"y", 0}, {"z", 0}, {"intensity", 61}}},
       {{5, 0, 0, 60, 0.0f}, {6, 0, 0, 61, 0.0f}}},
  };
}

TEST(PointConversion, EveryVendorInItsLayoutAnyByteOrderAndFieldOrder) {
  for (const VendorCase& c : vendor_cases()) {
    // Reversing the fields changes their offsets but not their names, so a reader that relied on
    // position would mix up the values.
    auto reversed = c.fields;
    std::reverse(reversed.begin(), reversed.end());
    struct Variant {
      const char* name;
      core::CloudMessage cloud;
    };
    // The paddings of 3 and 6 bytes give point steps that put multi-byte fields at unaligned
    // addresses, and non-zero leading pads make sure the first offset is not taken to be 0.
    const std::vector<Variant> variants = {
        {"little-endian", build_cloud(c.fields, c.raw)},
        {"big-endian", build_cloud(c.fields, c.raw, true)},
        {"reversed fields with padding", build_cloud(reversed, c.raw, false, 4, 3)},
        {"reversed fields, big-endian", build_cloud(reversed, c.raw, true, 2, 6)},
    };
    for (const Variant& v : variants) {
      for (const bool multi : {false, true}) {
        const auto out = convert(v.cloud, c.vendor, multi);
        // Puts the vendor's number, the variant and the path in the failure text, as one loop body
        // serves all combinations.
        const std::string what = std::to_string(static_cast<int>(c.vendor)) + " " + v.name + (multi ? " pool" : "");
        ASSERT_TRUE(out.status.has_value()) << what << ": " << out.status.error().message;
        expect_points(out.points, c.expected, what);
      }
    }
  }
}

TEST(PointConversion, LayoutRetryRule) {
  const std::vector<FieldSpec> xyz = {{"x", F32}, {"y", F32}, {"z", F32}};
  auto with = [&](std::vector<FieldSpec> more) {
    auto f = xyz;
    f.insert(f.end(), more.begin(), more.end());
    return f;
  };
  struct Case {
    std::string name;
    LidarVendor vendor;
    std::vector<FieldSpec> fields;
    PointValues raw;
    std::optional<Point> point;          // the converted point when the cloud is read
    std::vector<std::string> error_has;  // otherwise texts the final error holds
    std::vector<std::string> error_lacks;
  };
  // One set of values serves most cases, because build_cloud writes just those whose field is in
  // the layout. t and offset_time differ on purpose: 7000000 ns gives 0.007 s and 9000000 ns gives
  // 0.009 s, so the result tells which of the two was read.
  const PointValues p = {{"x", 5},
                         {"y", 0},
                         {"z", 0},
                         {"time", 0.5},
                         {"t", 7'000'000},
                         {"offset_time", 9'000'000},
                         {"timestamp", kBase + 0.5},
                         {"intensity", 10}};
  // When the first layout lacks a field, some vendors get a second try without intensity, which
  // then reads as 255, and the error of that second try is the one reported. Livox changes its
  // time field on the retry: `t` is accepted with intensity, while the second layout asks for
  // `offset_time`, so a cloud with `t` alone fails on the missing `offset_time`. Robosense needs
  // no intensity and stores 0, and Ouster has no second layout.
  const std::vector<Case> cases = {
      {"Velodyne without intensity reads with 255",
       LidarVendor::Velodyne,
       with({{"time", F32}}),
       p,
       Point{5, 0, 0, 255, 0.5f},
       {},
       {}},
      {"Velodyne without time and intensity ends with the second error",
       LidarVendor::Velodyne,
       xyz,
       p,
       std::nullopt,
       {"Some fields", "time"},
       {"intensity"}},
      {"Robosense without intensity stores 0",
       LidarVendor::Robosense,
       with({{"timestamp", F64}}),
       p,
       Point{5, 0, 0, 0, 0.5f},
       {},
       {}},
      {"Ouster without t: no retry, first error",
       LidarVendor::Ouster,
       with({{"intensity", F32}}),
       p,
       std::nullopt,
       {"Some fields", "t"},
       {"intensity"}},
      {"Livox with t and intensity",
       LidarVendor::Livox,
       with({{"t", U32}, {"intensity", U32}}),
       p,
       Point{5, 0, 0, 10, 0.007f},
       {},
       {}},
      {"Livox with offset_time and intensity",
       LidarVendor::Livox,
       with({{"offset_time", U32}, {"intensity", U32}}),
       p,
       Point{5, 0, 0, 10, 0.009f},
       {},
       {}},
      {"Livox with offset_time only",
       LidarVendor::Livox,
       with({{"offset_time", U32}}),
       p,
       Point{5, 0, 0, 255, 0.009f},
       {},
       {}},
      {"Livox with t only ends missing offset_time",
       LidarVendor::Livox,
       with({{"t", U32}}),
       p,
       std::nullopt,
       {"Some fields", "offset_time"},
       {"intensity"}},
      {"Livox with intensity only ends with the second error",
       LidarVendor::Livox,
       with({{"intensity", U32}}),
       p,
       std::nullopt,
       {"Some fields", "offset_time"},
       {}},
      // Its intensity field is named `i`, so its layout without intensity must stay reachable.
      {"SickMultiScan without i reads with 255",
       LidarVendor::SickMultiScan,
       with({{"ts", F32}}),
       PointValues{{"x", 5}, {"ts", 0.25}},
       Point{5, 0, 0, 255, 0.25f},
       {},
       {}},
      {"SickMultiScan without i and ts ends missing ts",
       LidarVendor::SickMultiScan,
       xyz,
       p,
       std::nullopt,
       {"Some fields", "ts"},
       {}},
      {"NoTimestamp without intensity reads with 255",
       LidarVendor::NoTimestamp,
       xyz,
       p,
       Point{5, 0, 0, 255, 0},
       {},
       {}},
      {"unsupported datatype",
       LidarVendor::Ouster,
       {{"x", 9}, {"y", F32}, {"z", F32}, {"intensity", F32}, {"t", U32}},
       p,
       std::nullopt,
       {"not supported", "9"},
       {}},
  };
  for (const Case& c : cases) {
    // build_cloud stores unknown datatypes as 8 bytes; only the code matters for the error.
    const auto out = convert(build_cloud(c.fields, {c.raw}), c.vendor, false);
    // A case with a point expects success and skips the error checks below, so its text lists may
    // stay empty.
    if (c.point) {
      ASSERT_TRUE(out.status.has_value()) << c.name << ": " << out.status.error().message;
      expect_points(out.points, {*c.point}, c.name);
      continue;
    }
    ASSERT_FALSE(out.status.has_value()) << c.name;
    // A refused cloud must leave no partial result behind.
    EXPECT_TRUE(out.points.empty()) << c.name;
    for (const auto& text : c.error_has) EXPECT_THAT(out.status.error().message, HasSubstr(text)) << c.name;
    // The missing texts matter as much: naming `intensity` would send the user after a field that
    // the reported layout does not need.
    for (const auto& text : c.error_lacks) EXPECT_THAT(out.status.error().message, Not(HasSubstr(text))) << c.name;
  }
}

TEST(PointConversion, NonFiniteAndAbsurdTimesDropThePoint) {
  struct Case {
    LidarVendor vendor;
    std::vector<FieldSpec> fields;
    const char* time_field;
    double time;
    bool kept;
  };
  const std::vector<FieldSpec> velodyne = {{"x", F32}, {"y", F32}, {"z", F32}, {"intensity", F32}, {"time", F32}};
  const std::vector<FieldSpec> hesai = {{"x", F32}, {"y", F32}, {"z", F32}, {"intensity", F32}, {"timestamp", F64}};
  // Same fields as Hesai, but this vendor's timestamp is in nanoseconds, so the table scales its
  // values by 1e9.
  const std::vector<FieldSpec> mid360 = hesai;
  const std::vector<FieldSpec> sick = {{"x", F32}, {"y", F32}, {"z", F32}, {"ts", F32}};
  // Finite times fail when they are too far from the stamp: 1e9 s and kBase + 1e7 s are beyond the
  // limit of 3600 s that the warning states. 1e300 is a finite double but no plausible time even
  // after scaling from nanoseconds. Each vendor also has one ordinary time, which shows that the
  // rule does not drop too much.
  const std::vector<Case> cases = {
      {LidarVendor::Velodyne, velodyne, "time", kNaN, false},
      {LidarVendor::Velodyne, velodyne, "time", kInf, false},
      {LidarVendor::Velodyne, velodyne, "time", -kInf, false},
      {LidarVendor::Velodyne, velodyne, "time", 1e9, false},
      {LidarVendor::Velodyne, velodyne, "time", -1e9, false},
      {LidarVendor::Velodyne, velodyne, "time", 0.099, true},
      {LidarVendor::SickMultiScan, sick, "ts", kInf, false},
      {LidarVendor::SickMultiScan, sick, "ts", 0.5, true},
      {LidarVendor::Hesai, hesai, "timestamp", kNaN, false},
      {LidarVendor::Hesai, hesai, "timestamp", kInf, false},
      {LidarVendor::Hesai, hesai, "timestamp", -kInf, false},
      {LidarVendor::Hesai, hesai, "timestamp", kBase + 1e7, false},  // e.g. a stamp left at 0 with absolute times
      {LidarVendor::Hesai, hesai, "timestamp", kBase + 0.1, true},
      {LidarVendor::LivoxMid360, mid360, "timestamp", kNaN, false},
      {LidarVendor::LivoxMid360, mid360, "timestamp", 1e300, false},
      {LidarVendor::LivoxMid360, mid360, "timestamp", (kBase + 0.1) * 1e9, true},
  };
  for (const Case& c : cases) {
    // A good point that fits all the layouts. Its timestamp equals the stamp, in the vendor's
    // unit, so its relative time is 0.
    const PointValues kept = {{"x", 6},
                              {"y", 0},
                              {"z", 0},
                              {"intensity", 1},
                              {"time", 0.01},
                              {"ts", 0.01},
                              {"timestamp", c.vendor == LidarVendor::LivoxMid360 ? kBase * 1e9 : kBase}};
    PointValues probe = kept;
    probe[c.time_field] = c.time;
    for (const bool multi : {false, true}) {
      // The probe sits between two good points, so a drop must close the gap and leave both
      // neighbours: 2 points remain, or 3 when the time is accepted.
      const auto out = convert(build_cloud(c.fields, {kept, probe, kept}), c.vendor, multi);
      ASSERT_TRUE(out.status.has_value());
      EXPECT_EQ(out.points.size(), c.kept ? 3u : 2u) << static_cast<int>(c.vendor) << " time " << c.time;
    }
  }
}

// Drivers that publish other datatypes than the layout's: values are read, not bit patterns, in either byte order.
TEST(PointConversion, FieldsOfOtherDatatypesAreReadByValue) {
  constexpr std::uint8_t U8 = core::point_field::kUint8;
  constexpr std::uint8_t U16 = core::point_field::kUint16;
  constexpr std::uint8_t I32 = core::point_field::kInt32;
  core::PointFilterConfig filter = open_filters();
  // The filter works on the normalised intensity, so this drops anything whose value was not
  // scaled by 255. A UINT8 of 200 gives 200 / 255 = 0.78 and passes.
  filter.intensity.values = {0.5f, std::numeric_limits<float>::infinity()};  // keeps raw intensities from 127.5
  struct Case {
    const char* name;
    LidarVendor vendor;
    std::vector<FieldSpec> fields;
    PointValues raw;
    Point expected;
  };
  // Bytes taken as the layout's own type would give quite different numbers. The UINT16 intensity
  // of 1000 also shows that values above 255 are not clamped: 1000 / 255 = 3.92 passes and is
  // stored as 1000 again. The Hesai time of 101.0 is exact as FLOAT32 and gives 101.0 - 100.5 =
  // 0.5 s.
  const std::vector<Case> cases = {
      {"Velodyne x as FLOAT64, intensity as UINT8",
       LidarVendor::Velodyne,
       {{"x", F64}, {"y", F32}, {"z", F32}, {"intensity", U8}, {"time", F32}},
       {{"x", 1.5}, {"y", -2}, {"z", 0.25}, {"intensity", 200}, {"time", 0.05}},
       {1.5f, -2.0f, 0.25f, 255.0f * (200.0f / 255.0f), 0.05f}},
      {"Ouster intensity as UINT16, t as FLOAT64 nanoseconds",
       LidarVendor::Ouster,
       {{"x", F32}, {"y", F32}, {"z", F32}, {"intensity", U16}, {"t", F64}},
       {{"x", 6}, {"intensity", 1000}, {"t", 50'000'000.0}},
       {6.0f, 0.0f, 0.0f, 255.0f * (1000.0f / 255.0f), 0.05f}},
      {"Livox intensity as UINT8, t as INT32",
       LidarVendor::Livox,
       {{"x", F32}, {"y", F32}, {"z", F32}, {"t", I32}, {"intensity", U8}},
       {{"x", 7}, {"t", 20'000'000}, {"intensity", 255}},
       {7.0f, 0.0f, 0.0f, 255.0f, 0.02f}},
      {"Hesai timestamp as FLOAT32 seconds",
       LidarVendor::Hesai,
       {{"x", F32}, {"y", F32}, {"z", F32}, {"intensity", F32}, {"timestamp", F32}},
       {{"x", 8}, {"intensity", 255}, {"timestamp", 101.0}},
       {8.0f, 0.0f, 0.0f, 255.0f, 0.5f}},
  };
  for (const Case& c : cases) {
    for (const bool big_endian : {false, true}) {
      for (const bool multi : {false, true}) {
        const auto out = convert(build_cloud(c.fields, {c.raw}, big_endian), c.vendor, multi, filter);
        ASSERT_TRUE(out.status.has_value()) << c.name << ": " << out.status.error().message;
        expect_points(out.points, {c.expected}, std::string(c.name) + (big_endian ? " BE" : " LE"));
      }
    }
  }
}

// Points dropped for their times are reported once per debounce interval, with their count, the first such
// time and what to check.
TEST(PointConversion, DroppedTimesAreNamedInOneDebouncedWarning) {
  const std::vector<FieldSpec> hesai = {{"x", F32}, {"y", F32}, {"z", F32}, {"intensity", F32}, {"timestamp", F64}};
  const std::vector<FieldSpec> velodyne = {{"x", F32}, {"y", F32}, {"z", F32}, {"intensity", F32}, {"time", F32}};
  // A driver that leaves the header stamp near 0 and writes absolute times.
  const auto absolute = build_cloud(hesai, {{{"x", 5}, {"timestamp", 1.7e9}},
                                            {{"x", 6}, {"timestamp", 1.7e9 + 0.1}},
                                            {{"x", 7}, {"timestamp", 1.7e9 + 0.2}}});
  // Drops the second and third of four points. The message quotes the NaN because it comes first
  // in the cloud, although 5000 is over the limit as well.
  const auto mixed = build_cloud(
      velodyne,
      {{{"x", 5}, {"time", 0.01}}, {{"x", 6}, {"time", kNaN}}, {{"x", 7}, {"time", 5000}}, {{"x", 8}, {"time", 0.02}}});
  std::vector<PointValues> many(20000, PointValues{{"x", 5}, {"time", 0.01}});
  many[9000]["time"] = 4000;  // in the second part of the worker pool's split, the first dropped
  // The second bad time lies later in the cloud. The warning must name 4000 and not -5000,
  // whichever part of the pool finishes first.
  many[17000]["time"] = -5000;
  const auto large = build_cloud(velodyne, many);
  struct Case {
    const char* name;
    const core::CloudMessage* cloud;
    LidarVendor vendor;
    std::size_t kept;
    std::string message;
  };
  const std::string hint = ". Check the cloud's header stamp and the unit of its time field.";
  // For the absolute times the distance quoted is 1.7e9 - 100.5 = 1699999899.5 s. The large cloud
  // keeps 20000 - 2 = 19998 points, and its counts must be added up over the parts of the pool
  // into one message.
  const std::vector<Case> cases = {
      {"absolute times", &absolute, LidarVendor::Hesai, 0,
       "Dropped 3 of 3 points of a cloud for their times, which were not finite or more than 3600 s from the "
       "cloud's stamp (first such time: 1699999899.5 s from the stamp)" +
           hint},
      {"a NaN first", &mixed, LidarVendor::Velodyne, 2,
       "Dropped 2 of 4 points of a cloud for their times, which were not finite or more than 3600 s from the "
       "cloud's stamp (first such time: nan)" +
           hint},
      {"two parts", &large, LidarVendor::Velodyne, 19998,
       "Dropped 2 of 20000 points of a cloud for their times, which were not finite or more than 3600 s from the "
       "cloud's stamp (first such time: 4000 s from the stamp)" +
           hint},
  };
  // Lets every conversion warn; with an interval above 0 only the first case would be logged.
  core::set_warning_debounce(0.0);
  for (const Case& c : cases) {
    for (const bool multi : {false, true}) {
      // A new sink for each run, so the check for exactly one record covers this conversion alone.
      log::CapturingSink sink;
      const auto out = convert(*c.cloud, c.vendor, multi);
      // Dropping points is not an error: even the cloud that loses all its points converts
      // successfully.
      ASSERT_TRUE(out.status.has_value()) << c.name;
      EXPECT_EQ(out.points.size(), c.kept) << c.name;
      const auto records = sink.records();
      ASSERT_EQ(records.size(), 1u) << c.name;
      EXPECT_EQ(records[0].level, log::Level::Warn) << c.name;
      EXPECT_EQ(records[0].target, "corvane_sync") << c.name;
      EXPECT_EQ(records[0].message, c.message) << c.name << (multi ? " on the worker pool" : "");
    }
  }
  {
    log::CapturingSink sink;
    ASSERT_TRUE(convert(build_cloud(velodyne, {{{"x", 5}, {"time", 0.01}}}), LidarVendor::Velodyne, false).status);
    EXPECT_TRUE(sink.records().empty());  // nothing dropped, nothing said
    // This warning goes out while the interval is still 0. The two conversions after the change to
    // an hour fall within that hour, so the count stays at 1, also across different clouds and
    // both paths.
    ASSERT_TRUE(convert(mixed, LidarVendor::Velodyne, false).status);
    core::set_warning_debounce(3600.0);
    ASSERT_TRUE(convert(mixed, LidarVendor::Velodyne, false).status);
    ASSERT_TRUE(convert(large, LidarVendor::Velodyne, true).status);
    EXPECT_EQ(sink.count("for their times", log::Level::Warn), 1u);  // the repeats are held back
  }
  // Puts back the 1 second interval for the tests that follow.
  core::set_warning_debounce(1.0);
}

TEST(PointConversion, FiltersSeeTheNormalisedIntensity) {
  // This layout has no intensity field, so the points carry intensity 0.
  const std::vector<FieldSpec> robosense = {{"x", F32}, {"y", F32}, {"z", F32}, {"timestamp", F64}};
  const std::vector<FieldSpec> velodyne = {{"x", F32}, {"y", F32}, {"z", F32}, {"intensity", F32}, {"time", F32}};
  core::PointFilterConfig filter;  // default distance 4m..
  filter.intensity.values = {0.5f, std::numeric_limits<float>::infinity()};

  const auto rs =
      convert(build_cloud(robosense, {{{"x", 5}, {"timestamp", kBase}}}), LidarVendor::Robosense, false, filter);
  ASSERT_TRUE(rs.status.has_value());
  EXPECT_TRUE(rs.points.empty());  // stored and filtered as intensity 0

  // 127.5 / 255 is exactly 0.5 and is kept, so the lower limit is inclusive. 127 / 255 is about
  // 0.498 and is dropped. The third point would pass on intensity but is too near.
  const auto vel = convert(build_cloud(velodyne, {{{"x", 5}, {"intensity", 127.5}},
                                                  {{"x", 5}, {"intensity", 127.0}},
                                                  {{"x", 3}, {"intensity", 200.0}}}),
                           LidarVendor::Velodyne, false, filter);
  ASSERT_TRUE(vel.status.has_value());
  ASSERT_EQ(vel.points.size(), 1u);  // 127/255 < 0.5, and 3 m is inside the default 4 m minimum
  // The filter compares on the scale from 0 to 1, while the stored point goes back to the sensor's
  // scale.
  EXPECT_FLOAT_EQ(vel.points[0].i, 127.5f);
}

TEST(PointConversion, DeclaredSizeIsCheckedBeforeAnythingIsAllocated) {
  const std::vector<FieldSpec> ouster = {{"x", F32}, {"y", F32}, {"z", F32}, {"intensity", F32}, {"t", U32}};
  // Starts with no data and then claims the largest width and height. Their product times the
  // 20-byte point step does not fit in 64 bits, so the check must not let a wrapped product match
  // the real length.
  auto huge = build_cloud(ouster, {});
  huge.width = 0xFFFFFFFFu;
  huge.height = 0xFFFFFFFFu;
  // Holds 20 bytes of data but claims 4294967295 points, about 86 GB. Reserving memory from the
  // declared width would be far too much here.
  auto wide = build_cloud(ouster, {{{"x", 5}}});
  wide.width = 0xFFFFFFFFu;
  // A cloud without points is refused with the same error and does not count as an empty success.
  auto empty = build_cloud(ouster, {});
  for (const auto* cloud : {&huge, &wide, &empty}) {
    for (const bool multi : {false, true}) {
      const core::CloudMessageView view(*cloud);
      std::vector<Point> points;
      const auto s = convert_points(view, LidarVendor::Ouster, open_filters(), 0.0, multi, points);
      ASSERT_FALSE(s.has_value());
      EXPECT_THAT(s.error().message, HasSubstr("does not match the expected length"));
      // A capacity of 0 shows that nothing was reserved before the size was checked; size() alone
      // would not reveal it.
      EXPECT_EQ(points.capacity(), 0u);
    }
  }
}

TEST(PointConversion, WorkerPoolMatchesSingleCore) {
  const std::vector<FieldSpec> fields = {{"x", F32}, {"y", F32}, {"z", F32}, {"intensity", F32}, {"time", F32}};
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> coord(-40.0, 40.0);
  std::vector<PointValues> raw;
  // A leading block of dropped points empties whole parts of the pool's split; every later part moves up.
  for (int k = 0; k < 9000; ++k) raw.push_back({{"x", 10.0}, {"time", kNaN}});
  // The times k * 1e-6 rise with the index, so the order of the output can be checked from the
  // times alone.
  for (int k = 0; k < 50000; ++k) {
    // Some points fall inside the 4 m minimum, some carry NaN coordinates or times.
    raw.push_back({{"x", k % 101 == 0 ? kNaN : coord(rng)},
                   {"y", coord(rng) * 0.1},
                   {"z", coord(rng) * 0.01},
                   {"intensity", k % 256},
                   {"time", k % 211 == 0 ? kNaN : k * 1e-6}});
  }
  const auto cloud = build_cloud(fields, raw);
  // Uses the default filter with its 4 m minimum, so filtering and dropped times both thin out the
  // parts by different amounts.
  const auto single = convert(cloud, LidarVendor::Velodyne, false, core::PointFilterConfig{});
  const auto multi = convert(cloud, LidarVendor::Velodyne, true, core::PointFilterConfig{});
  ASSERT_TRUE(single.status.has_value());
  ASSERT_TRUE(multi.status.has_value());
  // x is uniform over 80 m, so the 4 m minimum removes a little under a tenth of the 50000 points,
  // and the NaNs about 700 more. The two bounds confirm that points were dropped, but not far too
  // many.
  ASSERT_GT(single.points.size(), 40000u);
  ASSERT_LT(single.points.size(), 49000u);
  ASSERT_EQ(single.points.size(), multi.points.size());
  // The equal sizes checked above keep this comparison within both buffers.
  EXPECT_EQ(std::memcmp(single.points.data(), multi.points.data(), single.points.size() * sizeof(Point)), 0);
  // Input order is kept.
  EXPECT_TRUE(std::is_sorted(single.points.begin(), single.points.end(),
                             [](const Point& a, const Point& b) { return a.t < b.t; }));
}

#ifdef CORVANE_HAVE_IO
TEST(PointConversion, RealOusterCloud) {
  auto cloud = io::read_pcd(std::string(CORVANE_TEST_DATA_DIR) + "/ouster/os0-32-1frame/frame_000_515816892860.pcd");
  ASSERT_TRUE(cloud.has_value()) << cloud.error().message;
  // Guards the fixture itself: the counts below hold just for this recording.
  ASSERT_EQ(cloud->width * cloud->height, 21631u);
  // Converts the same cloud with open filters, with the default filter, and with the default
  // filter on the pool. The first shows that no point is lost to its time or layout, the second
  // that the distance filter acts, and the third must equal the second.
  const auto all = convert(*cloud, LidarVendor::Ouster, false);
  const auto near_dropped = convert(*cloud, LidarVendor::Ouster, false, core::PointFilterConfig{});
  const auto pooled = convert(*cloud, LidarVendor::Ouster, true, core::PointFilterConfig{});
  ASSERT_TRUE(all.status.has_value() && near_dropped.status.has_value() && pooled.status.has_value());
  EXPECT_EQ(all.points.size(), 21631u);
  EXPECT_LT(near_dropped.points.size(), all.points.size());
  // A lower bound, so a filter that removed nearly everything would not pass as working.
  EXPECT_GT(near_dropped.points.size(), 1000u);
  ASSERT_EQ(pooled.points.size(), near_dropped.points.size());
  EXPECT_EQ(std::memcmp(pooled.points.data(), near_dropped.points.data(), pooled.points.size() * sizeof(Point)), 0);
  float t_max = 0.0f;
  for (const Point& p : all.points) {
    // Ouster times count from the start of the frame, so none may be negative.
    ASSERT_GE(p.t, 0.0f);
    t_max = std::max(t_max, p.t);
    ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.i));
  }
  // One rotation: the last column is 99.8 ms after the first.
  EXPECT_NEAR(t_max, 0.0998, 0.001);
}
#endif

}  // namespace
}  // namespace corvane::sync
