/*
 * Runs the GPU multi-resolution map through insertion, eviction, plane queries and its fit cache,
 * with the CPU map as the reference for cells and planes. Synthetic room scans are uploaded as
 * point buffers, added with a scan number, and then either read back level by level or queried for
 * planes. Insertions may stay pending on their stream, so several tests depend on the order of
 * add, query and completion. The cache tests follow the generation number that a query leaves in
 * the flags of the fits it computed.
 */
#include "corvane_metal/multires_map.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_localmap/local_map.h"
#include "corvane_reg/plane_correspondence.h"

#include "emulation_scope.h"

namespace corvane::metal {
namespace {

// Both maps are built with this resolution and sensitivity; the cell-by-cell comparison has a
// meaning only while they share them.
constexpr float kR = 0.5f;
constexpr float kSensitivity = 10.0f;

Buffer upload(const Stream& stream, std::span<const core::Point> points) {
  Buffer b = *buffer_new(stream, sizeof(core::Point), points.size());
  EXPECT_TRUE(b.write_points(points));
  return b;
}

// A floor, two walls and a slanted roof seen from the origin, with a small deterministic jitter.
std::vector<core::Point> room(int seed) {
  std::vector<core::Point> out;
  // The seed shifts the start state of a xorshift generator, so a given seed yields the same cloud
  // on each run and the GPU and CPU maps can be fed equal points.
  std::uint32_t state = 2463534242u + static_cast<std::uint32_t>(seed) * 7919u;
  const auto jitter = [&] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // The remainder 0..2000 maps to -1..1 and then to -0.01..0.01 m; a remainder of 1500 gives
    // 0.005 m.
    return (static_cast<float>(state % 2001) / 1000.0f - 1.0f) * 0.01f;
  };
  for (float u = -4.0f; u <= 4.0f; u += 0.11f) {
    for (float v = -4.0f; v <= 4.0f; v += 0.13f) {
      out.push_back({u, v, -1.5f + jitter(), 1, 0});
      // Here v serves as the height of the wall points, so the walls span -2 m to 2 m and cross
      // the floor level at -1.5 m.
      if (v > -2.0f && v < 2.0f) {
        out.push_back({u, 4.0f + jitter(), v, 1, 0});
        out.push_back({-4.0f + jitter(), u, v, 1, 0});
      }
      if (u > 0.0f && v > 0.0f) out.push_back({u, v, 2.0f + 0.3f * u + jitter(), 1, 0});
    }
  }
  return out;
}

core::Pose pose_of(int k) {
  // A turn about z by 0.05 k rad, written as a quaternion and hence with half the angle. For k = 5
  // that is 0.25 rad with a translation of (1.5, -1.0, 0.1), so successive scans reach new cells
  // and make the map evict.
  const double a = 0.05 * k;
  return core::Pose{core::Quaternion::from_wxyz(std::cos(a / 2), 0.0, 0.0, std::sin(a / 2)),
                    Eigen::Vector3d(0.3 * k, -0.2 * k, 0.02 * k)};
}

std::vector<std::pair<localmap::CellKey, localmap::VoxelDistribution>> sorted_cells(
    const localmap::MultiresLevel& level) {
  std::vector<std::pair<localmap::CellKey, localmap::VoxelDistribution>> cells;
  level.for_each_cell(
      [&](const localmap::CellKey& key, const localmap::VoxelDistribution& d) { cells.emplace_back(key, d); });
  // The comparison walks both lists by index, so the CPU cells are put in ascending key order
  // here. The GPU list is not sorted by the test and has to arrive in that same order.
  std::sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return cells;
}

void expect_same_cells(const GpuMultiresMap& gpu, const localmap::MultiResolutionMap& cpu) {
  for (std::size_t l = 0; l < 4; ++l) {
    SCOPED_TRACE(l);
    const auto expected = sorted_cells(cpu.levels().levels[l]);
    const auto got = gpu.cells(l);
    // The sizes must agree before the loop below indexes one list with the other's positions.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      const Cell& c = got[i];
      const localmap::VoxelDistribution& d = expected[i].second;
      ASSERT_EQ((localmap::CellKey{c.key[0], c.key[1], c.key[2]}), expected[i].first) << i;
      EXPECT_EQ(c.count, d.count) << i;
      EXPECT_EQ(c.scan, d.last_scan) << i;
      // Mean and covariance are compared for exact equality, without a tolerance: both maps have
      // to accumulate the same floats in a way that rounds alike. The GPU cell stores its
      // covariance as nine values, row by row.
      for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(c.mean[r], d.mean[r]) << i;
        for (int k = 0; k < 3; ++k) EXPECT_EQ(c.cov[3 * r + k], d.covariance(r, k)) << i;
      }
    }
  }
}

TEST(GpuMultiresMap, LevelCapacitiesTablesAndRefusedSettings) {
  testing::EmulationScope emulation;
  Stream stream = *stream_new();
  struct Case {
    std::uint64_t capacity;
    std::array<std::uint64_t, 4> levels;
    std::uint32_t table_cap;
  };
  // The capacity is split over four levels and the remainder goes to the first ones: 7 is 1 each
  // with 3 left over, giving 2, 2, 2, 1. The table capacity expected here is twice the largest
  // level, so 2 gives 4 and 65536 gives 131072.
  for (const Case& c :
       {Case{7, {2, 2, 2, 1}, 4}, Case{4, {1, 1, 1, 1}, 2}, Case{262144, {65536, 65536, 65536, 65536}, 131072}}) {
    auto map = GpuMultiresMap::create(stream, c.capacity, kR, kSensitivity);
    ASSERT_TRUE(map) << map.error().message;
    for (std::size_t l = 0; l < 4; ++l) EXPECT_EQ(map->level_capacity(l), c.levels[l]) << c.capacity;
    EXPECT_EQ(map->table_cap(), c.table_cap);
    EXPECT_EQ(map->len(), 0u);
  }
  // A capacity below the four levels, a zero resolution and a NaN resolution are refused by one
  // shared check, hence one message for all three.
  for (const auto& [capacity, r] : {std::pair{std::uint64_t{3}, kR}, std::pair{std::uint64_t{64}, 0.0f},
                                    std::pair{std::uint64_t{64}, std::nanf("")}}) {
    auto map = GpuMultiresMap::create(stream, capacity, r, kSensitivity);
    ASSERT_FALSE(map);
    EXPECT_EQ(map.error().message, "assertion failed: capacity >= LEVELS && base.is_finite() && base > 0.0");
  }
}

// The same scans into both maps, on every device mode: identical cells after evictions, and
// planes that agree with the CPU map's.
TEST(GpuMultiresMap, MatchesTheCpuMapAfterEvictions) {
  // 300 cells per level, few enough for the six scans to fill the two finest levels.
  constexpr std::uint64_t kCapacity = 1200;
  for (const auto& mode : testing::all_modes()) {
    SCOPED_TRACE(mode.name);
    testing::EmulationScope emulation(mode.options);
    Stream stream = *stream_new();
    GpuMultiresMap gpu = *GpuMultiresMap::create(stream, kCapacity, kR, kSensitivity);
    localmap::LocalMap cpu(0, 3, kR, kSensitivity);
    ASSERT_TRUE(cpu.enable_multiresolution(kCapacity, kSensitivity));
    for (int k = 0; k < 6; ++k) {
      const auto points = room(k);
      const Buffer cloud = upload(stream, points);
      const core::Pose pose = pose_of(k);
      // The scan number is stored in the cells and compared later, so both maps must be given the
      // same k + 1. A result of 0.0 is expected for a real insertion as well and says nothing
      // about how many cells were stored.
      ASSERT_EQ(*gpu.add(stream, cloud, pose.translation, pose.rotation, static_cast<std::uint32_t>(k + 1)), 0.0);
      cpu.add(points, pose, static_cast<std::uint64_t>(k + 1), false);
    }
    ASSERT_NE(cpu.multi_resolution(), nullptr);
    // Guards the point of the test: if these levels were not full, the comparison that follows
    // could pass without an eviction having taken place.
    for (std::size_t l = 0; l < 2; ++l) EXPECT_EQ(gpu.cells(l).size(), gpu.level_capacity(l));
    expect_same_cells(gpu, *cpu.multi_resolution());

    const core::Pose pose = pose_of(6);
    const core::Pose extrinsic{core::Quaternion::from_wxyz(0.999, 0.0, 0.02, 0.0).normalized(),
                               Eigen::Vector3d(0.1, 0.0, 0.05)};
    const auto points = room(6);
    const Buffer cloud = upload(stream, points);
    // Deliberately too small for the cloud: planes() is expected to replace or grow the buffer,
    // which the capacity check after the call confirms.
    Buffer planes = *buffer_new(stream, sizeof(PointNormal), 1);
    std::vector<reg::PlaneMatch> got;
    ASSERT_TRUE(gpu.planes(stream, cloud, pose, extrinsic, got, planes));
    EXPECT_GE(planes.capacity(), points.size());

    const reg::MatchTransform transform{pose.rotation.cast<float>(), pose.translation.cast<float>(),
                                        extrinsic.rotation.cast<float>(), extrinsic.translation.cast<float>()};
    std::vector<reg::PlaneMatch> expected;
    for (const core::Point& p : points) {
      if (auto m = reg::plane_match_point(transform, cpu, p)) expected.push_back(*m);
    }
    ASSERT_GT(expected.size(), points.size() / 5);
    // A point near a fit or score threshold may fall either way.
    const auto by_point = [](const std::vector<reg::PlaneMatch>& matches) {
      // Matches are paired by the coordinates of their query point, since a point missing from one
      // list would shift all later indices. emplace keeps the first of two points with equal
      // coordinates.
      std::map<std::tuple<float, float, float>, reg::PlaneMatch> out;
      for (const reg::PlaneMatch& m : matches) out.emplace(std::tuple{m.x, m.y, m.z}, m);
      return out;
    };
    const auto expected_at = by_point(expected);
    std::size_t both = 0;
    for (const auto& [at, g] : by_point(got)) {
      const auto e = expected_at.find(at);
      if (e == expected_at.end()) continue;
      const float dot = g.nx * e->second.nx + g.ny * e->second.ny + g.nz * e->second.nz;
      // The normal's sign is arbitrary, so the absolute value is taken. The limit allows an angle
      // of about 1.8 degrees between the two normals.
      EXPECT_GT(std::fabs(dot), 0.9995f);
      // Flipping a normal also flips the offset of the same plane, so d changes sign when the
      // normals point opposite ways.
      EXPECT_NEAR(dot < 0 ? -g.d : g.d, e->second.d, 2e-3f);
      ++both;
    }
    // Measured against the longer list, so surplus matches on either side count as disagreement.
    // With 1000 and 1010 matches at least 990 points must be shared.
    EXPECT_GT(static_cast<double>(both), 0.98 * static_cast<double>(std::max(got.size(), expected.size())));
  }
}

// Identical points: one cell per level holding all of them with zero spread. A scan of no
// usable point leaves the map as it was.
TEST(GpuMultiresMap, IdenticalPointsAndUnusableScans) {
  testing::EmulationScope emulation(EmulationOptions{.deferred = true});
  Stream stream = *stream_new();
  GpuMultiresMap map = *GpuMultiresMap::create(stream, 64, kR, kSensitivity);
  const float nan = std::nanf("");
  const std::vector<core::Point> unusable = {{nan, 0, 0, 1, 0}, {0, INFINITY, 0, 1, 0}};
  EXPECT_EQ(*map.add(stream, upload(stream, unusable), Eigen::Vector3d::Zero(), core::Quaternion::identity(), 1), 0.0);
  EXPECT_EQ(map.len(), 0u);
  // A scan whose points are all non-finite must not leave work behind, even in deferred mode,
  // where the usable scan below does.
  EXPECT_FALSE(map.insertion_pending());

  const std::vector<core::Point> same(9, core::Point{1.5f, -0.25f, 0.75f, 1, 0});
  ASSERT_TRUE(map.add(stream, upload(stream, same), Eigen::Vector3d::Zero(), core::Quaternion::identity(), 2));
  EXPECT_TRUE(map.insertion_pending());
  // One cell on each of the four levels.
  EXPECT_EQ(map.len(), 4u);
  for (std::size_t l = 0; l < 4; ++l) {
    ASSERT_EQ(map.cells(l).size(), 1u);
    const Cell& c = map.cells(l)[0];
    EXPECT_EQ(c.count, 9u);
    EXPECT_EQ(c.scan, 2u);
    EXPECT_EQ(c.mean[0], 1.5f);
    // Exactly zero can be asked for because the coordinates are sums of powers of two, so adding
    // nine equal copies loses no bits.
    for (float v : c.cov) EXPECT_EQ(v, 0.0f);
  }
  // Cells were readable with the insertion still pending; the fits are read after it has been
  // completed.
  map.complete_pending();
  // Flat in no direction: too little spread for a plane at every level.
  for (std::size_t l = 0; l < 4; ++l) EXPECT_EQ(map.fits(l)[0].status, 0u);
}

// With a level of capacity 1 and two cells equally fresh and full, the smaller key goes.
TEST(GpuMultiresMap, EvictionTieGoesToTheSmallerKey) {
  // A total of 7 leaves level 3 with one cell, as the capacity test above shows.
  testing::EmulationScope emulation;
  Stream stream = *stream_new();
  GpuMultiresMap map = *GpuMultiresMap::create(stream, 7, kR, kSensitivity);
  // Level 3 has edge 2 m: x = -1 and x = 3 fall into cells -1 and 1.
  std::vector<core::Point> points;
  // Three points each from the same scan: count and scan number tie, and the key alone decides
  // which cell stays.
  for (int k = 0; k < 3; ++k) {
    points.push_back({-1.0f, 0.1f * k, 0.5f, 1, 0});
    points.push_back({3.0f, 0.1f * k, 0.5f, 1, 0});
  }
  ASSERT_TRUE(map.add(stream, upload(stream, points), Eigen::Vector3d::Zero(), core::Quaternion::identity(), 1));
  ASSERT_EQ(map.cells(3).size(), 1u);
  EXPECT_EQ(map.cells(3)[0].key[0], 1);
}

// A level whose fit is degenerate ends the search; one with too little support passes it on.
// Fixture: a round blob in one finest cell with a floor around it that only the next level's
// neighbourhood reaches.
TEST(GpuMultiresMap, ConflictingFitStopsTheSearchInsufficientOneDoesNot) {
  testing::EmulationScope emulation;
  Stream stream = *stream_new();
  struct Case {
    int blob_side;  // points per axis of the blob
    bool found;
  };
  for (const Case& c : {Case{3, false}, Case{1, true}}) {
    SCOPED_TRACE(c.blob_side);
    GpuMultiresMap map = *GpuMultiresMap::create(stream, 40000, kR, kSensitivity);
    std::vector<core::Point> points;
    const float centre = 0.125f;
    for (int i = 0; i < c.blob_side; ++i) {
      for (int j = 0; j < c.blob_side; ++j) {
        for (int k = 0; k < c.blob_side; ++k) {
          // With a single point the index is 0, and i - 1 would push it off the centre; a zero
          // offset keeps it there. With three per axis the blob covers 0.065 to 0.185 m.
          const float o = c.blob_side == 1 ? 0.0f : 0.06f;
          points.push_back({centre + o * (i - 1), centre + o * (j - 1), centre + o * (k - 1), 1, 0});
        }
      }
    }
    for (float x = -0.475f; x < 0.99f; x += 0.05f) {
      for (float y = -0.475f; y < 0.99f; y += 0.05f) {
        // Leaves a square hole around the blob. The nearest floor points lie at -0.325 or 0.575 m
        // in x or y, so the finest level sees the blob alone.
        if (x > -0.3f && x < 0.55f && y > -0.3f && y < 0.55f) continue;
        points.push_back({x, y, centre, 1, 0});
      }
    }
    ASSERT_TRUE(map.add(stream, upload(stream, points), Eigen::Vector3d::Zero(), core::Quaternion::identity(), 1));
    // The query lies 1 cm above the floor's height, so distance to the plane is not what rejects
    // it in the round-blob case.
    const std::vector<core::Point> query = {{centre, centre, centre + 0.01f, 1, 0}};
    Buffer planes = *buffer_new(stream, sizeof(PointNormal), 1);
    std::vector<reg::PlaneMatch> out;
    ASSERT_TRUE(map.planes(stream, upload(stream, query), core::Pose{}, core::Pose{}, out, planes));
    EXPECT_EQ(out.size(), c.found ? 1u : 0u);
    if (!out.empty()) {
      EXPECT_NEAR(std::fabs(out[0].nz), 1.0f, 1e-3f);
    }
  }
}

// A query before any insertion finds nothing; an empty cloud reports 0 ms. The second query of
// a scan answers as the first and reads the fits the first one cached; an insertion retires them.
TEST(GpuMultiresMap, QueriesAndTheFitCache) {
  for (const auto& mode : testing::all_modes()) {
    SCOPED_TRACE(mode.name);
    testing::EmulationScope emulation(mode.options);
    Stream stream = *stream_new();
    GpuMultiresMap map = *GpuMultiresMap::create(stream, 20000, kR, kSensitivity);
    const auto points = room(1);
    const Buffer cloud = upload(stream, points);
    Buffer planes = *buffer_new(stream, sizeof(PointNormal), points.size());
    // Starts with two records to show that a query clears what its caller left in the list.
    std::vector<reg::PlaneMatch> out(2);
    ASSERT_TRUE(map.planes(stream, cloud, core::Pose{}, core::Pose{}, out, planes));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(*map.planes(stream, upload(stream, {}), core::Pose{}, core::Pose{}, out, planes), 0.0);

    ASSERT_TRUE(map.add(stream, cloud, Eigen::Vector3d::Zero(), core::Quaternion::identity(), 1));
    // Raised off the stored cells: many points fall into keys without a stored cell.
    const core::Pose raised{core::Quaternion::identity(), Eigen::Vector3d(0.0, 0.0, 0.3)};
    const Buffer& query = cloud;
    const auto written_by = [&](std::uint32_t generation) {
      const auto flags = map.fit_cache_flags();
      // A flag holds the generation of the query that wrote the fit, plus a bias, so counting one
      // value tells how many cached fits came from that query.
      return std::count(flags.begin(), flags.end(), generation + kMrFcGenBias);
    };
    std::vector<reg::PlaneMatch> first, second, third;
    ASSERT_TRUE(map.planes(stream, query, raised, core::Pose{}, first, planes));
    const auto computed = written_by(map.generation());
    EXPECT_GT(computed, 0);
    ASSERT_TRUE(map.planes(stream, query, raised, core::Pose{}, second, planes));
    EXPECT_EQ(second, first);
    // Zero is expected because the second query runs under a new generation. Under the first one's
    // number the count would still be that of the fits computed there.
    EXPECT_EQ(written_by(map.generation()), 0) << "the second query computed fits again";
    EXPECT_FALSE(first.empty());

    ASSERT_TRUE(map.add(stream, cloud, Eigen::Vector3d::Zero(), core::Quaternion::identity(), 2));
    // The epoch moves past the last query's generation. If that was 3, the epoch is 4 and fits
    // flagged by generation 3 or earlier no longer count.
    EXPECT_EQ(map.epoch(), map.generation() + 1);
    ASSERT_TRUE(map.planes(stream, query, raised, core::Pose{}, third, planes));
    // Nothing cached before the insertion is read again: the misses are computed anew (how many
    // land in the cache may vary by a few with the thread order).
    EXPECT_GT(written_by(map.generation()), computed * 9 / 10) << "after an insertion every fit is computed again";
  }
}

// A query on another stream than the pending insertion's still reads the finished tables.
TEST(GpuMultiresMap, QueryOnAnotherStreamWaitsForThePendingInsertion) {
  testing::EmulationScope emulation(EmulationOptions{.deferred = true});
  Stream inserting = *stream_new();
  Stream querying = *stream_new();
  GpuMultiresMap map = *GpuMultiresMap::create(inserting, 20000, kR, kSensitivity);
  const auto points = room(2);
  ASSERT_TRUE(map.add(inserting, upload(inserting, points), Eigen::Vector3d::Zero(), core::Quaternion::identity(), 1));
  const Buffer cloud = upload(querying, points);
  Buffer planes = *buffer_new(querying, sizeof(PointNormal), points.size());
  std::vector<reg::PlaneMatch> other;
  // This query has to come first, while the insertion is still pending on the other stream; it
  // must complete that insertion before it reads the tables.
  ASSERT_TRUE(map.planes(querying, cloud, core::Pose{}, core::Pose{}, other, planes));
  EXPECT_FALSE(map.insertion_pending());
  std::vector<reg::PlaneMatch> same;
  ASSERT_TRUE(map.planes(inserting, cloud, core::Pose{}, core::Pose{}, same, planes));
  EXPECT_GT(other.size(), points.size() / 2);
  EXPECT_EQ(other, same);
}

// The cache flag is the generation + 2: before it would wrap onto the free and writing marks the
// cache starts again, and its entries stay usable.
TEST(GpuMultiresMap, GenerationWrapClearsTheFitCache) {
  testing::EmulationScope emulation;
  Stream stream = *stream_new();
  GpuMultiresMap map = *GpuMultiresMap::create(stream, 20000, kR, kSensitivity);
  const auto points = room(3);
  const Buffer cloud = upload(stream, points);
  ASSERT_TRUE(map.add(stream, cloud, Eigen::Vector3d::Zero(), core::Quaternion::identity(), 1));
  const core::Pose raised{core::Quaternion::identity(), Eigen::Vector3d(0.0, 0.0, 0.3)};
  const Buffer& query = cloud;
  Buffer planes = *buffer_new(stream, sizeof(PointNormal), points.size());
  std::vector<reg::PlaneMatch> before, after, again;
  ASSERT_TRUE(map.planes(stream, query, raised, core::Pose{}, before, planes));

  // The last generation whose flag fits: 0xFFFFFFFD + 2 is 0xFFFFFFFF. One more would wrap to 0,
  // so the next query must restart the cache.
  map.set_generation(0xFFFFFFFDu);
  ASSERT_TRUE(map.planes(stream, query, raised, core::Pose{}, after, planes));
  EXPECT_EQ(after, before);
  const auto flags = map.fit_cache_flags();
  EXPECT_EQ(std::count(flags.begin(), flags.end(), kMrFcWriting), 0);
  // Entries that are not free must carry the current generation. A leftover from before the
  // restart would hold a large old flag and be counted here.
  EXPECT_EQ(std::count_if(flags.begin(), flags.end(),
                          [&](std::uint32_t f) { return f != kMrFcFree && f != map.generation() + kMrFcGenBias; }),
            0);
  EXPECT_GT(std::count(flags.begin(), flags.end(), map.generation() + kMrFcGenBias), 0);
  // Repeats the query to show that fits cached after the restart give the same answer.
  ASSERT_TRUE(map.planes(stream, query, raised, core::Pose{}, again, planes));
  EXPECT_EQ(again, before);
}

}  // namespace
}  // namespace corvane::metal
