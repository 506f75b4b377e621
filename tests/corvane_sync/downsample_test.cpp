/*
 * Checks the voxel downsampling chain and the orders it relies on. The downsample() helper keys
 * the points by cell, sorts them by key and reduces each run to its medoid, the same three steps
 * in the same order for a single core and for the worker pool. Results are compared byte by byte
 * where the two paths or two sorts must agree, which works because the comparators break ties by
 * bit patterns. Further tests check the cell rule at the edges of the float range and the prefix
 * sorts against std::sort.
 */
#include "corvane_sync/downsample.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane_core/geometry/voxel_key.h"

namespace corvane::sync {
namespace {

// Keeps y, z and intensity fixed, so that x alone decides the cell and the distance to the
// centroid; 0.25 lies in cell 0 for both cell sizes used with it, 0.5 and 1.0.
Point px(float x, float t = 0.0f) { return Point{x, 0.25f, 0.25f, 1.0f, t}; }

// Passes multi to all three stages, so a run is wholly single-core or wholly on the worker pool.
// The sort has to come between keying and reducing, since it brings the points of a voxel
// together.
std::vector<Point> downsample(const std::vector<Point>& points, float r, std::uint64_t skip, bool multi) {
  std::vector<KeyedPoint> keyed;
  key_points(points, skip, r, multi, keyed);
  sort_keyed_points(keyed, multi);
  std::vector<Point> out;
  medoid_reduce(keyed, out, multi);
  return out;
}

// Compares bytes and not values, so +0 and -0 count as different and a NaN equals its own copy.
// The size test runs first to keep memcmp within both lists, and the empty test keeps a possibly
// null data() away from it.
bool same_bits(const std::vector<Point>& a, const std::vector<Point>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Point)) == 0);
}

TEST(Downsample, MedoidIsThePointNearestTheCentroidWithFixedTieBreaks) {
  struct Case {
    const char* name;
    std::vector<Point> voxel;
    Point medoid;
  };
  // In the first case the distances to the centroid are 0.2, 0.1 and 0.3, so 0.2 wins. The tie
  // cases use 0.25 and 0.75, whose centroid 0.5 is exact in binary: both distances are exactly
  // 0.25, and rounding cannot settle the tie before the time or x does.
  const std::vector<Case> cases = {
      {"nearest to centroid 0.3", {px(0.1f), px(0.2f), px(0.6f)}, px(0.2f)},
      {"equidistant: smaller t", {px(0.25f, 0.5f), px(0.75f, 0.1f)}, px(0.75f, 0.1f)},
      {"equidistant, equal t: smaller x", {px(0.75f, 0.1f), px(0.25f, 0.1f)}, px(0.25f, 0.1f)},
      {"single point", {px(0.7f, 0.3f)}, px(0.7f, 0.3f)},
  };
  for (const Case& c : cases) {
    for (const bool multi : {false, true}) {
      const auto out = downsample(c.voxel, 1.0f, 1, multi);
      ASSERT_EQ(out.size(), 1u) << c.name;
      EXPECT_EQ(out[0], c.medoid) << c.name;
    }
  }
}

TEST(Downsample, CellsFloorTowardsNegativeInfinity) {
  // With an inverse size of 2, 0.49 scales to 0.98 (cell 0), 0.51 to 1.02 (cell 1) and -0.01 to
  // -0.02 (cell -1). Truncation would put -0.01 in cell 0 together with 0.01.
  const float inv = 1.0f / 0.5f;
  EXPECT_NE(voxel_key(px(0.49f), inv), voxel_key(px(0.51f), inv));
  EXPECT_EQ(voxel_key(Point{-0.01f, 0.0f, 0.0f, 0.0f, 0.0f}, inv), core::hash_grid(-1, 0, 0));
  EXPECT_EQ(voxel_key(Point{0.01f, 0.0f, 0.0f, 0.0f, 0.0f}, inv), core::hash_grid(0, 0, 0));
  EXPECT_EQ(downsample({px(0.49f), px(0.51f), px(-0.01f)}, 0.5f, 1, false).size(), 3u);
}

TEST(Downsample, PointSkipKeysEverySkipthPoint) {
  std::vector<Point> points;
  // The time equals the index, so the times that come out name the points that were kept. The
  // spacing of 10 m puts every point in its own cell.
  for (int k = 0; k < 10; ++k) points.push_back(px(static_cast<float>(k) * 10.0f, static_cast<float>(k)));
  struct Case {
    std::uint64_t skip;
    std::vector<float> times;
  };
  // A skip of 0 acts like 1. The largest 64-bit skip must end after the first point, so stepping
  // the index must not wrap round to a valid one.
  const std::vector<Case> cases = {
      {3, {0, 3, 6, 9}},
      {0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {9, {0, 9}},
      {10, {0}},
      {~std::uint64_t{0}, {0}},
  };
  for (const Case& c : cases) {
    for (const bool multi : {false, true}) {
      std::vector<KeyedPoint> keyed(3);  // stale content is replaced
      key_points(points, c.skip, 1.0f, multi, keyed);
      std::vector<float> times;
      for (const KeyedPoint& k : keyed) times.push_back(k.point.t);
      EXPECT_EQ(times, c.times) << "skip " << c.skip;
    }
  }
}

TEST(Downsample, OneVoxelYieldsOnePoint) {
  std::vector<Point> points;
  // x runs from 0 to 0.099, so all 100 points share cell 0 of size 1.0.
  for (int k = 0; k < 100; ++k) points.push_back(px(0.001f * static_cast<float>(k), 0.01f * static_cast<float>(k)));
  EXPECT_EQ(downsample(points, 1.0f, 1, false).size(), 1u);
}

TEST(Downsample, KeyedOrderWithinAVoxelFollowsBitPatterns) {
  // Same key, t bits decide: -1.0 has the sign bit set, so it sorts after +2.0.
  const KeyedPoint neg{7, Point{0, 0, 0, 0, -1.0f}};
  const KeyedPoint pos{7, Point{0, 0, 0, 0, 2.0f}};
  EXPECT_TRUE(compare_keyed_points(pos, neg));
  EXPECT_FALSE(compare_keyed_points(neg, pos));
  EXPECT_TRUE(compare_keyed_points(KeyedPoint{-5, neg.point}, pos));  // keys compare signed
  // A strict order must not place an element before itself; std::sort requires this of its
  // comparator.
  EXPECT_FALSE(compare_keyed_points(pos, pos));
}

TEST(Downsample, TimeOrderIsNumericWithBitTieBreak) {
  // Here -1.0 comes before 2.0, unlike in the keyed order, and time outranks x, which alone would
  // give the opposite answer. With equal times, the next line falls through to x.
  EXPECT_TRUE(compare_points_by_time(Point{5, 0, 0, 0, -1.0f}, Point{0, 0, 0, 0, 2.0f}));
  EXPECT_TRUE(compare_points_by_time(Point{1, 0, 0, 0, 1.0f}, Point{2, 0, 0, 0, 1.0f}));
  // +0 and -0 compare equal as floats; the bits still order them, so no two distinct points tie.
  EXPECT_TRUE(compare_points_by_time(Point{0.0f, 0, 0, 0, 0}, Point{-0.0f, 0, 0, 0, 0}));
  EXPECT_FALSE(compare_points_by_time(Point{-0.0f, 0, 0, 0, 0}, Point{0.0f, 0, 0, 0, 0}));
}

TEST(Downsample, TimeOrderStaysAnOrderWithNaNIntensities) {
  // Conversion keeps a NaN intensity. Had it tied with every number, these three would form a cycle
  // (the signed zeros' bits deciding where the intensities cannot), and a sort of them would be undefined.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Two signs of zero times four intensities give eight points with the same time, y and z, so
  // only x and the intensity can order them.
  std::vector<Point> points;
  for (const float x : {0.0f, -0.0f}) {
    for (const float i : {nan, 1.0f, 2.0f, -nan}) points.push_back(Point{x, 0, 0, i, 0.5f});
  }
  // Walks all 8 * 8 * 8 triples and checks the rules a sort depends on: no point precedes itself,
  // no pair is ordered both ways, and a before b before c implies a before c.
  for (const Point& a : points) {
    EXPECT_FALSE(compare_points_by_time(a, a));
    for (const Point& b : points) {
      if (!compare_points_by_time(a, b)) continue;
      EXPECT_FALSE(compare_points_by_time(b, a));
      for (const Point& c : points) {
        if (compare_points_by_time(b, c)) {
          EXPECT_TRUE(compare_points_by_time(a, c));
        }
      }
    }
  }
  // Numbers keep their order; NaN comes after them.
  EXPECT_TRUE(compare_points_by_time(Point{0, 0, 0, 2.0f, 0}, Point{0, 0, 0, nan, 0}));
  EXPECT_TRUE(compare_points_by_time(Point{0, 0, 0, 1.0f, 0}, Point{0, 0, 0, 2.0f, 0}));
}

TEST(Downsample, SingleCoreAndWorkerPoolGiveIdenticalOutput) {
  // The fixed seed makes the cloud the same on each run of one build.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> coord(-20.0f, 20.0f);
  std::uniform_int_distribution<int> small(0, 3);
  std::vector<Point> points;
  for (int k = 0; k < 60000; ++k) {
    // Coarse values make many exact ties in distance, time and coordinates; signed zeros and duplicates too.
    const float t = static_cast<float>(small(rng)) * 0.25f;
    // x and y land on a 0.5 grid from -10 to 10 and z on 0 to 3. With 1.0 cells that is at most 21
    // * 21 * 4 = 1764 cells for over 60000 points, about 34 per cell, so the medoid's tie breaks
    // are used heavily.
    Point p{std::round(coord(rng)) * 0.5f, std::round(coord(rng)) * 0.5f, static_cast<float>(small(rng)),
            static_cast<float>(small(rng)), t};
    if (k % 97 == 0) p.x = -0.0f;
    points.push_back(p);
    if (k % 13 == 0) points.push_back(p);
  }
  for (const std::uint64_t skip : {1u, 3u}) {
    auto single = downsample(points, 1.0f, skip, false);
    auto multi = downsample(points, 1.0f, skip, true);
    // Without this bound, two empty results would count as identical.
    ASSERT_GT(single.size(), 100u);
    EXPECT_TRUE(same_bits(single, multi));
    // Points that still tie have the same bytes, so the sorted list has one possible content, and
    // the two sorts can be compared bit by bit even if neither is stable.
    sort_points_by_time(single, false);
    sort_points_by_time(multi, true);
    EXPECT_TRUE(same_bits(single, multi));
    EXPECT_TRUE(std::is_sorted(single.begin(), single.end(), compare_points_by_time));
  }
  // The reduced lists hold at most 1764 points. Sorting the full list of more than 64000 gives the
  // pool's time sort a large input as well.
  auto full_single = points;
  auto full_multi = points;
  sort_points_by_time(full_single, false);
  sort_points_by_time(full_multi, true);
  EXPECT_TRUE(same_bits(full_single, full_multi));
}

// The keying floors without libm; every value must land in the cell the shared grid rule gives.
TEST(Downsample, VoxelKeysMatchTheGridRuleAtEveryEdge) {
  const float inf = std::numeric_limits<float>::infinity();
  // The values sit on the limits of a fast floor. 8388607.5 is the last float below 2^23 and still
  // has a fraction, 2147483520 is the last float below 2^31, and from 2147483648 on a value no
  // longer fits a 32-bit cell. The inverse of 10 pushes 1e9 past that limit too.
  const float values[] = {0.0f,          -0.0f,          0.5f,        -0.5f, -1.0f, -1.5f,         1e-30f,
                          -1e-30f,       8388607.5f,     -8388607.5f, 1e9f,  -1e9f, 2147483520.0f, -2147483520.0f,
                          2147483648.0f, -2147483648.0f, 3e9f,        -3e9f, inf,   -inf,          std::nanf("")};
  for (const float v : values) {
    for (const float inverse : {1.0f, 10.0f}) {
      // The axes get v, -v and v * 0.5, so one value tests both signs and two magnitudes at once.
      const Point p{v, -v, v * 0.5f, 0.0f, 0.0f};
      EXPECT_EQ(voxel_key(p, inverse), core::hash_grid(core::grid_cell(p.x, p.y, p.z, inverse))) << v << " " << inverse;
    }
  }
}

// The radix sorts must give exactly what std::sort gives with the comparators: signed zeros and negative
// values in the prefix fields, runs of equal prefixes that cross the pool's ranges, and one scratch reused
// for lists of different sizes.
TEST(Downsample, PrefixSortsGiveTheComparatorsOrder) {
  struct Case {
    const char* name;
    std::size_t n;
    int spread;  // values per field: small spreads make long runs of equal prefixes
    bool zero_times;
  };
  const std::vector<Case> cases = {
      {"below the radix threshold", 200, 3, false},
      {"just above it", 300, 3, false},
      {"long runs, every time 0", 50000, 2, true},
      {"few ties", 70000, 4000, false},
      {"long runs", 90000, 3, false},
      {"one prefix for all, above the pool's threshold", 70000, 0, true},
      {"short list after long ones", 1000, 5, false},
  };
  std::mt19937 rng(3);
  // Both scratches live outside the loops, so the last case sorts 1000 elements with buffers that
  // have just served 70000; anything left over from a longer list would show up there.
  SortScratch<KeyedPoint> keyed_room;
  SortScratch<Point> time_room;
  for (const Case& c : cases) {
    // A spread of 0 makes every draw 0, so all keys are equal. The signed zeros set below are then
    // the only difference between the points, and the tie breaks alone decide the order.
    std::uniform_int_distribution<int> value(-c.spread, c.spread);
    std::vector<KeyedPoint> keyed(c.n);
    // The key's product is formed in 64 bits because it can leave the 32-bit range: 4000 * 1000003
    // is 4000012000, which the cast wraps to -294955296.
    for (std::size_t k = 0; k < c.n; ++k) {
      Point p{value(rng) * 0.5f, value(rng) * 0.25f, static_cast<float>(value(rng)), std::fabs(value(rng) * 2.0f),
              c.zero_times ? 0.0f : value(rng) * 0.01f};
      if (k % 5 == 0) p.x = -0.0f;
      if (k % 7 == 0) p.t = -0.0f;
      if (k % 11 == 0) p.y = -0.0f;
      // Keys spread over the whole 32-bit range.
      keyed[k] = {static_cast<std::int32_t>(std::int64_t{value(rng)} * 1000003), p};
    }
    for (const bool multi : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (multi ? ", worker pool" : ", single core"));
      auto expected_keyed = keyed;
      std::sort(expected_keyed.begin(), expected_keyed.end(), compare_keyed_points);
      auto got_keyed = keyed;
      sort_keyed_points(got_keyed, multi, keyed_room);
      // Comparing whole elements is valid because those that tie under the comparator are
      // identical in every field, so std::sort, though not stable, has one possible result.
      ASSERT_EQ(std::memcmp(got_keyed.data(), expected_keyed.data(), c.n * sizeof(KeyedPoint)), 0);

      std::vector<Point> points(c.n);
      for (std::size_t k = 0; k < c.n; ++k) points[k] = keyed[k].point;
      // The time sort gets the points in their unsorted order, not in the key order made above.
      auto expected = points;
      std::sort(expected.begin(), expected.end(), compare_points_by_time);
      sort_points_by_time(points, multi, time_room);
      EXPECT_TRUE(same_bits(points, expected));
    }
  }
}

}  // namespace
}  // namespace corvane::sync
