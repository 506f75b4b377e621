// Correspondence search: the score test, single-core against worker pool, and the stage bookkeeping.

#include "corvane_reg/plane_correspondence.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "corvane_localmap/map_fixtures.h"
#include "corvane_reg/registration.h"

namespace corvane::reg {
namespace {

using localmap::fixtures::flat_patch;
using localmap::fixtures::room_scan;

localmap::LocalMap floor_map() {
  localmap::LocalMap map(10000, 3, 0.5f, 10.0f);
  map.add(flat_patch(0.0f, 0.0f, 0.0f, 3.0f, 61), core::Pose{}, 1, false);
  return map;
}

MatchTransform at_position(const Vec3& p) {
  NavState s = state_default();
  s.position = p;
  return match_transform(s);
}

TEST(PlaneMatchPoint, ScoreTestAroundItsBoundary) {
  const localmap::LocalMap map = floor_map();
  // LiDAR below the floor plane z = 0, looking straight up; the point is accepted while its
  // distance h to the plane stays below √|x| / 9.
  struct Case {
    double h;
    bool accepted;
  };
  const Case cases[] = {{0.0, true}, {0.2, true}, {0.24, false}, {-0.2, true}, {-0.22, false}};
  for (const Case& c : cases) {
    const core::Point x{0.0f, 0.0f, static_cast<float>(4.0 + c.h), 0.0f, 0.0f};
    const auto match = plane_match_point(at_position(Vec3(0.3, 0.3, -4.0)), map, x);
    ASSERT_EQ(match.has_value(), c.accepted) << "h = " << c.h;
    if (match) {
      EXPECT_NEAR(std::abs(match->nz), 1.0f, 1e-5f);
      EXPECT_NEAR(match->d, 0.0f, 1e-5f);
      EXPECT_EQ(match->z, x.z);
    }
  }
}

TEST(PlaneMatchPoint, PointAtTheLidarOriginUsesTheLengthFloor) {
  const localmap::LocalMap map = floor_map();
  const core::Point origin{0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  // On the plane the score is 1; a millimetre off it is far beyond 1e-9^(1/4) / 9.
  EXPECT_TRUE(plane_match_point(at_position(Vec3(0.3, 0.3, 0.0)), map, origin).has_value());
  EXPECT_FALSE(plane_match_point(at_position(Vec3(0.3, 0.3, 0.001)), map, origin).has_value());
}

TEST(PlaneMatchPoint, NoPlaneFarFromTheMap) {
  const localmap::LocalMap map = floor_map();
  const core::Point x{0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
  EXPECT_FALSE(plane_match_point(at_position(Vec3(20.0, 0.0, -1.0)), map, x).has_value());
}

// A map of either kind holding one scan of the room.
localmap::LocalMap room_map(std::mt19937& rng, bool multi_resolution) {
  localmap::MapSettings settings;
  settings.capacity = 50000;
  settings.multi_resolution = multi_resolution;
  localmap::LocalMap map = *localmap::make_local_map(settings);
  map.add(room_scan(rng, 30000, 6.0f), core::Pose{}, 1, false);
  return map;
}

TEST(CollectPlaneMatches, WorkerPoolEqualsSingleCoreInPointOrderForBothMaps) {
  for (const bool multi : {false, true}) {
    std::mt19937 rng(11);
    localmap::LocalMap map = room_map(rng, multi);
    const std::vector<core::Point> scan = room_scan(rng, 5000, 6.0f);

    NavState s = state_default();
    s.position = Vec3(0.05, -0.03, 0.02);
    s.orientation = quat_exp(Vec3(0.0, 0.0, 0.01));
    const MatchTransform t = match_transform(s);
    std::vector<PlaneMatch> single;
    for (const core::Point& p : scan) {
      if (auto m = plane_match_point(t, map, p)) single.push_back(*m);
    }
    std::vector<PlaneMatch> parallel;
    collect_plane_matches_parallel(t, map, scan, parallel);
    ASSERT_GT(single.size(), 2000u) << "multi " << multi;
    EXPECT_EQ(parallel, single) << "multi " << multi;

    // In point order: the matches are a subsequence of the scan.
    std::size_t k = 0;
    for (const PlaneMatch& m : single) {
      while (k < scan.size() && !(scan[k].x == m.x && scan[k].y == m.y && scan[k].z == m.z)) ++k;
      ASSERT_LT(k++, scan.size());
    }
  }
}

TEST(CollectPlaneMatches, TimesItselfAndRecordsThePlaneStagePerScan) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{500}}) {
    std::mt19937 rng(3);
    localmap::LocalMap map(50000, 3, 0.5f, 10.0f);
    map.add(room_scan(rng, 20000, 5.0f), core::Pose{}, 1, false);
    const PointBuffer points = room_scan(rng, static_cast<int>(n), 5.0f);
    core::StageTimers timers;
    SharedTimers shared(timers);
    SharedSelector selector(core::ExecutionModeSelector(20, core::ExecutionPolicy::Auto, 2.0));
    std::vector<PlaneMatch> matches(3);  // stale content is replaced
    CorrespondenceContext context{shared, nullptr, points, selector, matches, map, nullptr, 0, Vec3::Zero(), false};

    collect_plane_matches(context, state_default());
    collect_plane_matches(context, state_default());
    EXPECT_EQ(matches.empty(), n == 0);
    ASSERT_EQ(timers.entries().size(), 1u);
    EXPECT_EQ(timers.entries()[0].name, "ekf_correct/model/planes");
    EXPECT_EQ(timers.entries()[0].count, 2u);
    const auto e = selector.entry(core::StageKey::PlaneCorrespondence);
    ASSERT_TRUE(e.has_value());
    // Undecided stages alternate, single-core first.
    EXPECT_EQ(e->single_core.count, 1u);
    EXPECT_EQ(e->multi_core.count, 1u);
  }
}

TEST(CollectPlaneMatches, EveryIterateOfAScanMatchesAsEachPointOnItsOwn) {
  // The scan's queries are ordered once and keep what each point's previous query found; every
  // iterate must still give the fresh per-point matches in point order, on one core and on the
  // pool (undecided stages alternate), whether the iterate moves points a little, across cells
  // or back.
  for (const bool multi : {false, true}) {
    std::mt19937 rng(5);
    localmap::LocalMap map = room_map(rng, multi);
    std::vector<core::Point> scan = room_scan(rng, 4000, 6.0f);
    scan[17].x = std::nanf("");
    scan[2000].y = INFINITY;
    const PointBuffer points = scan;
    core::StageTimers timers;
    SharedTimers shared(timers);
    SharedSelector selector(core::ExecutionModeSelector(20, core::ExecutionPolicy::Auto, 2.0));
    std::vector<PlaneMatch> matches;
    CorrespondenceContext context{shared, nullptr, points, selector, matches, map, nullptr, 0, Vec3::Zero(), false};

    const Vec3 steps[] = {{0.0, 0.0, 0.0}, {0.004, -0.003, 0.002}, {0.4, 0.3, -0.2}, {0.0, 0.0, 0.0}};
    for (std::size_t k = 0; k < std::size(steps); ++k) {
      NavState s = state_default();
      s.position = steps[k];
      s.orientation = quat_exp(Vec3(0.0, 0.0, 0.02 * static_cast<double>(k % 2)));
      collect_plane_matches(context, s);
      std::vector<PlaneMatch> expected;
      for (const core::Point& p : scan) {
        if (auto m = plane_match_point(match_transform(s), map, p)) expected.push_back(*m);
      }
      ASSERT_GT(expected.size(), 1000u) << "multi " << multi << " iterate " << k;
      EXPECT_EQ(matches, expected) << "multi " << multi << " iterate " << k;
    }
  }
}

}  // namespace
}  // namespace corvane::reg
