/*
 * Tests the plane fit by itself and the single-resolution GPU map's plane query built on it. Each
 * query test inserts a synthetic scan at the identity pose, uploads a query cloud and checks which
 * points come back with a plane and with what normal and offset. The cases cover the score limit,
 * missing support, round neighbourhoods, buffer size and cloud order. The last test holds the
 * results against the CPU map under a non-trivial pose and extrinsic, for each device mode.
 */
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_localmap/local_map.h"
#include "corvane_metal/voxel_map.h"
#include "corvane_reg/plane_correspondence.h"

#include "emulation_scope.h"
#include "map_fixtures.h"
// Last: it compiles the shader text (for the plane fit).
#include "corvane_metal/emulation/shader_cxx.h"

namespace corvane::metal {
namespace {

using testing::Cell;

// Points on the plane z = height over [x0, x1] x [y0, y1], `step` apart.
std::vector<core::Point> plane_points(float x0, float x1, float y0, float y1, float height, float step) {
  std::vector<core::Point> out;
  // Both ends are meant to be included, but x and y grow by repeated float addition, so rounding
  // decides whether the last row or column is there.
  for (float x = x0; x <= x1; x += step) {
    for (float y = y0; y <= y1; y += step) out.push_back({x, y, height, 1.0f, 0.0f});
  }
  return out;
}

struct Query {
  std::vector<reg::PlaneMatch> matches;
  bool ok = false;
};

Query query(GpuVoxelMap& map, Stream& stream, const std::vector<core::Point>& points,
            const core::Pose& pose = core::Pose{}, const core::Pose& extrinsic = core::Pose{}) {
  const Buffer cloud = testing::upload(stream, points);
  // An empty cloud still gets room for one record, so that the empty query tests planes() and not
  // the creation of a buffer of size zero.
  auto out = buffer_new(stream, sizeof(PointNormal), std::max<std::size_t>(points.size(), 1));
  EXPECT_TRUE(out);
  Query q;
  auto ms = map.planes(stream, cloud, pose, extrinsic, q.matches, *out);
  EXPECT_TRUE(ms) << ms.error().message;
  q.ok = ms.has_value();
  return q;
}

TEST(PlaneFit, AcceptsOnlyFlatFiniteNeighbourhoods) {
  struct Case {
    const char* name;
    unsigned count;
    float cov[9];
    bool plane;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The covariances are diagonal, so the spread along each axis can be read off directly. Against
  // the limit of 0.5 passed below, a third spread of 0.4 beside two of 1 passes and 0.6 fails.
  const Case cases[] = {
      {"flat", 10, {1, 0, 0, 0, 1, 0, 0, 0, 0}, true},
      {"two points", 2, {1, 0, 0, 0, 1, 0, 0, 0, 0}, false},
      {"thin enough", 10, {1, 0, 0, 0, 1, 0, 0, 0, 0.4f}, true},
      {"too round", 10, {1, 0, 0, 0, 1, 0, 0, 0, 0.6f}, false},
      {"sphere", 10, {1, 0, 0, 0, 1, 0, 0, 0, 1}, false},
      {"no spread", 10, {0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"not a number", 10, {1, 0, 0, 0, nan, 0, 0, 0, 0}, false},
      {"infinite", 10, {inf, 0, 0, 0, 1, 0, 0, 0, 0}, false},
  };
  const float mean[3] = {1.0f, 2.0f, 3.0f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::metal::float4 plane;
    const bool found = ::metal::shader::plane_fit(c.count, mean, c.cov, 0.5f, plane);
    EXPECT_EQ(found, c.plane);
    if (found) {
      EXPECT_FLOAT_EQ(std::fabs(plane.z), 1.0f);
      // The plane must contain the mean, so w is minus the dot product of normal and mean. With
      // the normal along z just the height 3 contributes.
      EXPECT_FLOAT_EQ(plane.w, -plane.z * 3.0f);
    }
  }
}

// A point 4 m from the sensor passes with a distance below 2/9 m to the plane, one 1 m away
// below 1/9 m; every record is the query point as given, in cloud order.
TEST(PlaneQuery, ScoreTestScalesWithTheRangeAndKeepsCloudOrder) {
  for (const auto& mode : testing::all_modes()) {
    SCOPED_TRACE(mode.name);
    testing::EmulationScope emulation(mode.options);
    auto stream = stream_new();
    ASSERT_TRUE(stream);
    GpuVoxelMap map = testing::make_map(*stream, 4096, SlotAssignment::device);
    // The floor ends at x = 6 m, which is why the case at 20 m fails despite its distance of 0: no
    // stored points are near it.
    testing::insert(map, *stream, plane_points(-1.0f, 6.0f, -1.5f, 1.5f, 0.05f, 0.1f), 1);

    struct Case {
      float x, distance;
      bool pass;
    };
    // Four times the range doubles the limit, from about 0.111 to 0.222 m, and the cases sit on
    // either side of both. The one at -0.20 has z = -0.15, in the voxel layer below the floor's,
    // so it also needs the neighbouring voxels to be searched.
    const Case cases[] = {{4.0f, 0.20f, true},  {4.0f, 0.25f, false}, {1.0f, 0.10f, true},
                          {1.0f, 0.12f, false}, {4.0f, -0.20f, true}, {20.0f, 0.0f, false}};
    std::vector<core::Point> cloud;
    std::vector<core::Point> expected;
    for (const Case& c : cases) {
      const core::Point p{c.x, 0.03f, 0.05f + c.distance, 2.0f, 0.5f};
      cloud.push_back(p);
      if (c.pass) expected.push_back(p);
    }
    const Query q = query(map, *stream, cloud);
    ASSERT_EQ(q.matches.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const reg::PlaneMatch& m = q.matches[i];
      EXPECT_EQ(m.x, expected[i].x);
      EXPECT_EQ(m.y, expected[i].y);
      EXPECT_EQ(m.z, expected[i].z);
      EXPECT_NEAR(std::fabs(m.nz), 1.0f, 1e-5f);
      // On the plane z = 0.05 the equation nz * 0.05 + d = 0 gives d, whichever way the normal
      // points.
      EXPECT_NEAR(m.d, -0.05f * m.nz, 1e-5f);
    }
  }
}

TEST(PlaneQuery, NoPlaneWithoutSupportAndNoBoundFromTheListsReserve) {
  testing::EmulationScope emulation;
  auto stream = stream_new();
  ASSERT_TRUE(stream);
  GpuVoxelMap map = testing::make_map(*stream, 64, SlotAssignment::device);
  // A voxel of two points far from a flat patch.
  std::vector<core::Point> scan = testing::voxel_points(Cell{20, 0, 0}, 2);
  testing::append(scan, plane_points(0.0f, 1.0f, 0.0f, 1.0f, 0.05f, 0.1f));
  testing::insert(map, *stream, scan, 1);

  // The first point falls into the voxel with two points, the second where nothing is stored. The
  // 40 copies above the patch must all return, repeated points included.
  std::vector<core::Point> cloud = {{10.1f, 0.1f, 0.1f, 1, 0}, {50.0f, 50.0f, 0.0f, 1, 0}};
  for (int i = 0; i < 40; ++i) cloud.push_back({0.5f, 0.5f, 0.06f, 1, 0});
  const Query q = query(map, *stream, cloud);
  EXPECT_EQ(q.matches.size(), 40u);

  // The output buffer must hold a record per point.
  const Buffer points = testing::upload(*stream, cloud);
  // One record short: 41 for a cloud of 42 points. The call has to fail with an error rather than
  // return a shortened list.
  auto small = buffer_new(*stream, sizeof(PointNormal), cloud.size() - 1);
  ASSERT_TRUE(small);
  std::vector<reg::PlaneMatch> out;
  auto refused = map.planes(*stream, points, core::Pose{}, core::Pose{}, out, *small);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("output buffer"), std::string::npos);

  const Query none = query(map, *stream, {});
  EXPECT_TRUE(none.ok);
  EXPECT_TRUE(none.matches.empty());
}

// Points on a lattice around a voxel pool into a round neighbourhood: no plane, and nothing that
// is not a number reaches the list.
TEST(PlaneQuery, RoundNeighbourhoodGivesNoPlane) {
  testing::EmulationScope emulation;
  auto stream = stream_new();
  ASSERT_TRUE(stream);
  GpuVoxelMap map = testing::make_map(*stream, 256, SlotAssignment::device);
  // Twelve points per axis, 0.125 m apart, fill three voxels per axis with 4 x 4 x 4 points each.
  // The middle voxel, 0.5 to 1.0 m, thus has all its neighbours filled, and the spread is equal in
  // each direction.
  std::vector<core::Point> lattice;
  for (int i = 0; i < 12; ++i) {
    for (int j = 0; j < 12; ++j) {
      for (int k = 0; k < 12; ++k) {
        lattice.push_back({0.0625f + 0.125f * i, 0.0625f + 0.125f * j, 0.0625f + 0.125f * k, 1, 0});
      }
    }
  }
  testing::insert(map, *stream, lattice, 1);
  std::vector<core::Point> centre;
  for (const core::Point& p : lattice) {
    if (p.x > 0.5f && p.x < 1.0f && p.y > 0.5f && p.y < 1.0f && p.z > 0.5f && p.z < 1.0f) centre.push_back(p);
  }
  const Query q = query(map, *stream, centre);
  EXPECT_TRUE(q.matches.empty());
}

// One scan in the CPU map and in the GPU map: the same points find planes, with the same planes.
TEST(PlaneQuery, AgreesWithTheCpuMapOnOneScan) {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f), h(0.0f, 2.5f), noise(-0.005f, 0.005f);
  std::vector<core::Point> scan;
  // The surfaces take turns, 1500 points each. The offsets 0.02, 3.03 and -2.04 keep floor and
  // walls further from a voxel boundary than the 0.005 m noise, so each stays within one layer of
  // voxels.
  for (int i = 0; i < 6000; ++i) {
    switch (i % 4) {
      case 0:
        scan.push_back({u(random), u(random), 0.02f + noise(random), 1, 0});  // floor
        break;
      case 1:
        scan.push_back({3.03f + noise(random), u(random), h(random), 1, 0});  // wall
        break;
      case 2:
        scan.push_back({u(random), -2.04f + noise(random), h(random), 1, 0});  // wall
        break;
      default: {
        const float x = u(random), y = u(random);
        scan.push_back({x, y, 1.2f + 0.3f * x - 0.2f * y + noise(random), 1, 0});  // slope
      }
    }
  }
  localmap::LocalMap cpu(100000, 3, testing::kResolution, 10.0f);
  cpu.add(scan, core::Pose{}, 1, false);

  const core::Pose pose{core::Quaternion::from_wxyz(0.996, 0.02, -0.03, 0.08).normalized(),
                        Eigen::Vector3d(0.05, -0.04, 0.03)};
  const core::Pose extrinsic{core::Quaternion::from_wxyz(0.999, 0.01, 0.02, -0.03).normalized(),
                             Eigen::Vector3d(0.1, 0.0, -0.05)};
  const reg::MatchTransform transform{pose.rotation.cast<float>(), pose.translation.cast<float>(),
                                      extrinsic.rotation.cast<float>(), extrinsic.translation.cast<float>()};
  std::vector<std::optional<reg::PlaneMatch>> expected;
  // One entry per scan point, empty where the CPU finds no plane, so it can be indexed by i below.
  // The CPU side does not depend on the device mode and is computed once.
  for (const core::Point& p : scan) expected.push_back(reg::plane_match_point(transform, cpu, p));

  for (const auto& mode : testing::all_modes()) {
    SCOPED_TRACE(mode.name);
    testing::EmulationScope emulation(mode.options);
    auto stream = stream_new();
    ASSERT_TRUE(stream);
    GpuVoxelMap map = testing::make_map(*stream, 100000, SlotAssignment::device);
    testing::insert(map, *stream, scan, 1);
    const Query q = query(map, *stream, scan, pose, extrinsic);

    std::size_t next = 0, agree = 0, differ = 0, cpu_count = 0;
    for (std::size_t i = 0; i < scan.size(); ++i) {
      // The GPU list is a subsequence of the scan with coordinates unchanged, so one cursor is
      // enough: a record belongs to point i if it equals it exactly. A record out of order would
      // stop the cursor and fail the check on next after the loop.
      const bool on_gpu = next < q.matches.size() && q.matches[next].x == scan[i].x && q.matches[next].y == scan[i].y &&
                          q.matches[next].z == scan[i].z;
      cpu_count += expected[i].has_value();
      if (on_gpu != expected[i].has_value()) {
        ++differ;
      } else if (on_gpu) {
        const reg::PlaneMatch& g = q.matches[next];
        const reg::PlaneMatch& c = *expected[i];
        const float alignment = g.nx * c.nx + g.ny * c.ny + g.nz * c.nz;
        EXPECT_GT(std::fabs(alignment), 1.0f - 1e-5f) << i;
        EXPECT_NEAR(g.d * (alignment < 0 ? -1.0f : 1.0f), c.d, 1e-4f) << i;
        ++agree;
      }
      // Moves on even when the CPU had no match, or a single disagreement would make all later
      // points look different.
      if (on_gpu) ++next;
    }
    EXPECT_EQ(next, q.matches.size()) << "records out of cloud order";
    // More than half the points must have a plane, since two nearly empty results would agree as
    // well.
    EXPECT_GT(cpu_count, scan.size() / 2);
    // At most 30 of the 6000 points may differ, which leaves room for points close to a threshold.
    EXPECT_LE(differ, scan.size() / 200) << agree << " agree";
  }
}

}  // namespace
}  // namespace corvane::metal
