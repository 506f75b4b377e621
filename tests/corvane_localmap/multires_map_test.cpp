/*
 * Checks the four-level voxel map by comparing its shortcuts with slower, plainer calculations:
 * shifted keys with divided ones, the cell sort with std::stable_sort, partial eviction with a
 * full sort, and pooled neighbourhoods with 27 lookups. Points go in through multires_insert,
 * which updates the cells of each level and evicts down to that level's capacity, after which
 * earlier fits no longer count as filled. Queries go through multires_find_plane, either fresh or
 * with a kept LevelWalk, or through LocalMap, and the routes must agree. Random inputs use fixed
 * seeds, so a failing trial can be repeated.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "corvane_core/log.h"
#include "corvane_localmap/local_map.h"

#include "map_fixtures.h"

namespace corvane::localmap {
namespace {

using fixtures::pt;
using Points = std::vector<core::Point>;

// The capacity is the total over the four levels, not the size of each. The finest edge is half of
// r, so the default 0.5 gives edges 0.25, 0.5, 1 and 2.
MultiresLevels levels_of(std::uint64_t capacity, float r = 0.5f) { return multires_new(r, capacity, 10.0f); }

// Each coarser edge is twice the finer one, so a shift by one bit finds the parent cell. The shift
// rounds towards minus infinity, as flooring does: -3 >> 1 is -2, where the division -3 / 2 would
// give -1 and name a different cell.
CellKey shifted(CellKey k, std::size_t times) { return {k.x >> times, k.y >> times, k.z >> times}; }

TEST(MultiresMap, LevelLayoutTable) {
  // The total is divided by four and the remainder goes to the finest levels first: 6 is 1 each
  // with 2 left over, giving 2, 2, 1, 1.
  const struct {
    std::uint64_t capacity;
    std::array<std::uint64_t, 4> levels;
  } cases[] = {{4, {1, 1, 1, 1}}, {5, {2, 1, 1, 1}}, {6, {2, 2, 1, 1}},
               {7, {2, 2, 2, 1}}, {8, {2, 2, 2, 2}}, {262144, {65536, 65536, 65536, 65536}}};
  for (const auto& c : cases) {
    EXPECT_EQ(level_capacities(c.capacity), c.levels) << c.capacity;
    const auto levels = levels_of(c.capacity, 0.5f);
    const std::array<float, 4> edges = {0.25f, 0.5f, 1.0f, 2.0f};
    for (std::size_t l = 0; l < 4; ++l) {
      EXPECT_EQ(levels.levels[l].edge, edges[l]);
      EXPECT_EQ(levels.levels[l].capacity, c.levels[l]);
    }
  }
}

TEST(MultiresMap, OnePointMakesOneCellPerLevel) {
  auto levels = levels_of(8);
  multires_insert(levels, Points{pt(1.3f, -0.6f, 0.1f)}, core::Pose{}, 5);
  const CellKey k0{5, -3, 0};  // 1.3 / 0.25, -0.6 / 0.25, 0.1 / 0.25 floored
  for (std::size_t l = 0; l < 4; ++l) {
    ASSERT_EQ(levels.levels[l].size(), 1u) << l;
    // The key {5, -3, 0} becomes {2, -2, 0}, {1, -1, 0} and {0, -1, 0} at levels 1 to 3, so both
    // positive and negative indices are followed upwards.
    const VoxelDistribution* c = levels.levels[l].find(shifted(k0, l));
    ASSERT_NE(c, nullptr) << l;
    EXPECT_EQ(levels.levels[l].keys.front(), shifted(k0, l));
    EXPECT_EQ(c->count, 1u);
    EXPECT_EQ(c->last_scan, 5u);
    EXPECT_EQ(c->covariance, Eigen::Matrix3f::Zero());
    EXPECT_EQ(c->mean, Eigen::Vector3f(1.3f, -0.6f, 0.1f));
  }
}

TEST(MultiresMap, ShiftedCellsAgreeWithDividedQueryCells) {
  auto levels = levels_of(64);
  // The points lie on either side of x = 0. Flooring puts -0.1 / 0.25 = -0.4 in cell -1, whereas
  // truncation would put both points in cell 0. Since -1 and 0 are unchanged by the shift, the two
  // cells stay apart at every level.
  const Points pts = {pt(-0.1f, 0.0f, 0.0f), pt(0.1f, 0.0f, 0.0f)};
  multires_insert(levels, pts, core::Pose{}, 1);
  for (std::size_t l = 0; l < 4; ++l) {
    const auto& level = levels.levels[l];
    ASSERT_EQ(level.size(), 2u) << "level " << l;
    EXPECT_NE(level.find(CellKey{-1, 0, 0}), nullptr) << l;  // -1 >> 1 stays -1
    EXPECT_NE(level.find(CellKey{0, 0, 0}), nullptr) << l;
    for (const auto& p : pts) {
      EXPECT_NE(level.find(cell_of({p.x, p.y, p.z}, level.edge)), nullptr) << l;
    }
  }
}

TEST(MultiresMap, QueryCellsAgreeWithDivisionAtEveryLevel) {
  const float tiny = std::numeric_limits<float>::denorm_min(), big = 3e9f;
  // The points cover signed zero, denormals, exact cell borders and values just beside them, and
  // quotients past the 32-bit range: 3e9 / 0.25 is 1.2e10, while an index ends near 2.1e9.
  const Eigen::Vector3f points[] = {
      {0.0f, -0.0f, 0.1f},          {-tiny, tiny, -1e-38f},      {-0.25f, 0.25f, -0.5f},
      {-0.2500001f, 0.2499999f, 0}, {2.684e8f, -2.684e8f, 0},    {big, -big, 5e8f},
      {-3e38f, 3e38f, 1.0f},        {-1e-30f, -1e-31f, -2e-29f}, {123.456f, -654.321f, 0.75f},
  };
  // Edges derived from 0.3 are not powers of two, so the quotients round. With 1e-36 even ordinary
  // coordinates give quotients far beyond the index range.
  for (const float r : {0.5f, 0.3f, 1e-36f}) {
    const auto levels = levels_of(64, r);
    for (const auto& p : points) {
      const auto cells = query_cells(levels, p);
      for (std::size_t l = 0; l < 4; ++l) {
        EXPECT_EQ(cells[l], cell_of(p, levels.levels[l].edge)) << "r " << r << " level " << l << " " << p.transpose();
      }
    }
  }
}

TEST(MultiresMap, AWalkAnswersAsAFreshQuery) {
  LocalMap map = make_local_map(MapSettings{4096, 0.5f, 10.0f, true, 3}).value();
  std::mt19937 rng(3);
  map.add(fixtures::room_scan(rng, 4000, 3.0f), core::Pose{}, 1, false);
  const MultiresLevels& levels = map.multi_resolution()->levels();
  // A point moving in small and large steps, in and out of its cells and the room, across an insertion.
  std::uniform_real_distribution<float> step(-0.05f, 0.05f), jump(-4.0f, 4.0f);
  // Each walk belongs to one point and is kept through all rounds, so it carries what earlier
  // positions left in it. The fresh query beside it has no such memory and serves as the
  // reference.
  std::vector<LevelWalk> walks(50);
  std::vector<Eigen::Vector3f> at(walks.size());
  for (auto& p : at) p = Eigen::Vector3f(jump(rng), jump(rng), -3.0f);
  std::size_t found = 0;
  for (int round = 0; round < 40; ++round) {
    // The insertion changes the map while the walks still hold fits from before it. A walk that
    // went on using them would differ from the fresh query in this round.
    if (round == 20) map.add(fixtures::room_scan(rng, 500, 2.9f), core::Pose{}, 2, false);
    for (std::size_t i = 0; i < walks.size(); ++i) {
      // Steps of at most 0.05 per axis often stay within a 0.25 cell, which lets a walk reuse its
      // fits. Every tenth round jumps up to 4 per axis and so usually leaves the cells at several
      // levels.
      at[i] += round % 10 == 9 ? Eigen::Vector3f(jump(rng), jump(rng), jump(rng))
                               : Eigen::Vector3f(step(rng), step(rng), step(rng));
      const auto fresh = multires_find_plane(levels, at[i]);
      const PlaneFit* walked = multires_find_plane(levels, at[i], walks[i]);
      ASSERT_EQ(fresh.has_value(), walked != nullptr) << "round " << round << " point " << i;
      if (!fresh) continue;
      ++found;
      EXPECT_EQ(fresh->level, walked->level);
      EXPECT_EQ(fresh->normal, walked->normal);
      EXPECT_EQ(fresh->d, walked->d);
      const auto routed = map.find_plane(at[i], walks[i]);
      ASSERT_TRUE(routed);
      EXPECT_EQ(routed->normal, fresh->normal);
    }
  }
  // There are 50 * 40 = 2000 comparisons. Rounds without a plane are skipped above, so this makes
  // sure that enough of them compared real fits.
  EXPECT_GT(found, 200u);
  // A walk kept for another map is not reused.
  LocalMap other = make_local_map(MapSettings{4096, 0.5f, 10.0f, true, 3}).value();
  other.add(fixtures::flat_patch(0.0f, 0.0f, 5.0f, 12.0f, 40), core::Pose{}, 1, false);
  const Eigen::Vector3f q = at[0];
  LevelWalk walk;
  (void)multires_find_plane(levels, q, walk);
  // The walk was just filled from the first map at this same position, so the position alone
  // cannot tell it that its fits are out of place. The fresh query on the other map decides
  // whether a plane should be found.
  EXPECT_EQ(multires_find_plane(other.multi_resolution()->levels(), q, walk) != nullptr,
            multires_find_plane(other.multi_resolution()->levels(), q).has_value());
}

TEST(MultiresMap, CellSortIsAStableSortByKey) {
  constexpr std::int32_t lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
  std::mt19937 rng(12);
  // Narrow ranges (one pass per index), ranges needing two or three passes, and the full range.
  const struct {
    // The ranges near both limits are narrow but far from zero, so the width of a range matters
    // and not the size of its values. The width of the full range does not fit in a signed 32-bit
    // integer.
    std::int32_t from, to;
  } ranges[] = {{-3, 3}, {0, 0}, {-5000, 70000}, {lo, hi}, {hi - 2, hi}, {lo, lo + 2}};
  for (const auto& rx : ranges) {
    for (const auto& ry : ranges) {
      std::uniform_int_distribution<std::int32_t> x(rx.from, rx.to), y(ry.from, ry.to), z(-2, 2), size(0, 300);
      std::vector<KeyedIndex> items, scratch;
      // The index counts down from the number of items, so it records the input position. Items
      // with equal keys can then be told apart, which is what makes a loss of stability visible. A
      // size of 0 also covers empty input.
      for (int i = size(rng); i > 0; --i) items.push_back({{x(rng), y(rng), z(rng)}, static_cast<std::uint32_t>(i)});
      std::vector<KeyedIndex> reference = items;
      std::stable_sort(reference.begin(), reference.end(),
                       [](const KeyedIndex& a, const KeyedIndex& b) { return a.key < b.key; });
      sort_by_cell(items, scratch);
      ASSERT_EQ(items.size(), reference.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        ASSERT_EQ(items[i].key, reference[i].key) << rx.from << " " << ry.from << " at " << i;
        ASSERT_EQ(items[i].index, reference[i].index) << rx.from << " " << ry.from << " at " << i;
      }
    }
  }
}

TEST(MultiresMap, PoseIsAppliedInDoublePrecision) {
  core::Pose pose = fixtures::translation(100.0, 0.0, 0.0);
  pose.rotation = core::Quaternion::from_xyzw(0.0, 0.0, std::sin(M_PI / 4), std::cos(M_PI / 4));  // 90 degrees about z
  // The rotation takes (1.1, 0.1) to (-0.1, 1.1), and the translation moves x to 99.9. Divided by
  // 0.25 and floored, 99.9, 1.1 and 0.3 give 399, 4 and 1.
  const auto k = multires_point_key(pose, pt(1.1f, 0.1f, 0.3f), 0.25f);
  ASSERT_TRUE(k);
  EXPECT_NEAR(k->first.x(), 99.9f, 1e-5f);
  EXPECT_NEAR(k->first.y(), 1.1f, 1e-6f);
  EXPECT_EQ(k->second, (CellKey{399, 4, 1}));
  // The sum of 6e38 fits in a double but exceeds the largest float, about 3.4e38, so the point
  // gets no key. A NaN coordinate is refused in the same way.
  EXPECT_FALSE(multires_point_key(fixtures::translation(3e38, 0, 0), pt(3e38f, 0, 0), 0.25f));
  EXPECT_FALSE(multires_point_key(core::Pose{}, pt(std::numeric_limits<float>::quiet_NaN(), 0, 0), 0.25f));
}

TEST(MultiresMap, NonFiniteAndExtremePointsNeverPoisonTheMap) {
  auto levels = levels_of(64);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // 3e38 and 1e38 land in one saturated cell whose covariance overflows: that cell is not stored.
  multires_insert(levels, Points{pt(nan, 0, 0), pt(0, -inf, 0), pt(3e38f, 0, 0), pt(1e38f, 0, 0), pt(-3e38f, 0, 0)},
                  core::Pose{}, 1);
  // Of the five points only -3e38 leaves a cell. Its index saturates at the lowest value, and a
  // single point has zero covariance, so nothing in it overflows.
  const CellKey saturated_low{std::numeric_limits<std::int32_t>::min(), 0, 0};
  for (const auto& level : levels.levels) {
    ASSERT_EQ(level.size(), 1u);
    // The pointer difference is the index of the level, and so the number of shifts.
    EXPECT_NE(level.find(shifted(saturated_low, &level - levels.levels.data())), nullptr);
    for (const VoxelDistribution& d : level.distributions) EXPECT_TRUE(d.is_finite());
  }
  for (const Eigen::Vector3f& q : {Eigen::Vector3f(nan, 0, 0), Eigen::Vector3f(inf, 0, 0),
                                   Eigen::Vector3f(-3e38f, 0, 0), Eigen::Vector3f(3e38f, 3e38f, -3e38f)}) {
    // The cell at -3e38 is stored but holds one point, so even a query that falls into it must
    // give no plane.
    EXPECT_FALSE(multires_find_plane(levels, q)) << q.transpose();
  }
}

TEST(MultiresMap, EvictionByCountPerAgeThenKey) {
  {  // capacity 1 per level, equal age and count: the smaller key goes
    auto levels = levels_of(4);
    multires_insert(levels, Points{pt(0.1f, 0.1f, 0.1f), pt(20.1f, 0.1f, 0.1f)}, core::Pose{}, 1);
    for (std::size_t l = 0; l < 4; ++l) {
      ASSERT_EQ(levels.levels[l].size(), 1u);
      // The two cells have x indices 0 and 80, as 20.1 / 0.25 = 80.4. The tie on count and age is
      // broken by key, so 0 goes and 80 stays, shifted once per level.
      EXPECT_EQ(levels.levels[l].keys.front().x, 80 >> l) << l;
    }
  }
  {  // capacity 2 per level: after scan 2 the sparsest, stalest cell goes, the fresh one stays
    auto levels = levels_of(8);
    Points scan1(5, pt(0.1f, 0.1f, 0.1f));
    scan1.push_back(pt(20.1f, 0.1f, 0.1f));
    multires_insert(levels, scan1, core::Pose{}, 1);
    // At scan 2 the ranks are 5 / 1 for the dense cell and 1 / 1 for the cell at 20.1. The new
    // cell has age 0 and goes last whatever its count, so the cell at 20.1 has to leave.
    multires_insert(levels, Points{pt(-20.1f, 0.1f, 0.1f)}, core::Pose{}, 2);
    for (std::size_t l = 0; l < 4; ++l) {
      const auto& level = levels.levels[l];
      ASSERT_EQ(level.size(), 2u);
      EXPECT_NE(level.find(shifted(CellKey{0, 0, 0}, l)), nullptr) << l;    // 5 points, age 1
      EXPECT_NE(level.find(shifted(CellKey{-81, 0, 0}, l)), nullptr) << l;  // age 0
      EXPECT_EQ(level.find(shifted(CellKey{80, 0, 0}, l)), nullptr) << l;   // 1 point, age 1
    }
  }
}

TEST(MultiresMap, PartialSelectionEvictsExactlyTheFirstCandidates) {
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> coord(-3, 3), last(0, 6), count(0, 4), size(1, 60);
  for (int trial = 0; trial < 200; ++trial) {
    MultiresLevel level;
    // Odd trials: only a few cells over the capacity (selected by a heap rather than a partition).
    level.capacity = static_cast<std::uint64_t>(size(rng) / 2);
    const int n = size(rng);
    // The capacity is 1 to 3 below n. In trial 5 with n = 40 it is 40 - 2 - 1 = 37. The floor at 0
    // keeps a small n from wrapping to a huge unsigned value and also tests a level that may hold
    // nothing.
    if (trial % 2 == 1) level.capacity = static_cast<std::uint64_t>(std::max(n - trial % 3 - 1, 0));
    for (int i = 0; i < n; ++i) {
      const CellKey key{coord(rng), coord(rng), coord(rng)};
      VoxelDistribution d;
      d.count = static_cast<std::uint64_t>(count(rng));
      d.last_scan = static_cast<std::uint64_t>(last(rng));
      // Repeated keys are skipped, so the level may end up smaller than n and sometimes not over
      // its capacity at all; eviction must then remove nothing.
      if (!level.find(key)) level.insert(key, d);
    }
    // Reference: full sort by count / age (count floored at 1, age 0 last), then key.
    struct Ref {
      CellKey key;
      std::uint64_t age, count;
    };
    std::vector<Ref> ref;
    const std::uint64_t scan = 5;  // some cells were refreshed "later": their age floors at 0
    for (std::size_t i = 0; i < level.size(); ++i) {
      const auto ls = level.distributions[i].last_scan;
      ref.push_back(
          {level.keys[i], scan > ls ? scan - ls : 0, std::max<std::uint64_t>(level.distributions[i].count, 1)});
    }
    std::sort(ref.begin(), ref.end(), [](const Ref& a, const Ref& b) {
      // Cross-multiplying compares count / age without dividing by an age of 0. Count 3 at age 2
      // against count 2 at age 1 gives 3 < 4, so the first goes earlier. If only b has age 0, l is
      // 0 and r is positive, which puts b later; if both have it, the key decides.
      const auto l = static_cast<double>(b.age) * a.count, r = static_cast<double>(a.age) * b.count;
      return l != r ? l < r : a.key < b.key;
    });
    const std::size_t before = level.size();
    evict_over_capacity(level, scan);
    const std::size_t keep = std::min<std::size_t>(before, level.capacity);
    ASSERT_EQ(level.size(), keep);
    for (std::size_t i = 0; i < ref.size(); ++i) {
      // ref is in eviction order, so exactly the first before - keep entries must be gone.
      // Checking the survivors too would catch a wrong cell removed in place of the right one.
      EXPECT_EQ(level.find(ref[i].key) != nullptr, i >= before - keep) << "trial " << trial << " rank " << i;
    }
  }
}

TEST(MultiresMap, EvictionOfRanksThatDoublesCannotTellApart) {
  // Counts and ages near 2^52, whose ratios 1 - 1/(c + 1) differ although they are equal as
  // doubles, and beyond 2^53; mixed with small ranks and cells of the scan itself.
  constexpr std::uint64_t k52 = 1ull << 52, scan = 4 * k52 + 100;
  std::mt19937 rng(31);
  std::uniform_int_distribution<int> coord(-6, 6), small(0, 4), kind(0, 3);
  for (const bool beyond : {false, true}) {
    for (int trial = 0; trial < 40; ++trial) {
      MultiresLevel level;
      const int n = 200;
      level.capacity = static_cast<std::uint64_t>(n / 2 + trial);
      for (int i = 0; i < n; ++i) {
        const CellKey key{coord(rng), coord(rng), coord(rng)};
        if (level.find(key)) continue;
        VoxelDistribution d;
        const int pick = kind(rng);
        const std::uint64_t c = (beyond ? 2 * k52 : k52) + static_cast<std::uint64_t>(small(rng));
        d.count = pick == 0 ? static_cast<std::uint64_t>(small(rng)) : c;
        // Kind 0 has small counts and ages, kind 3 has a large count at age 0, and the other two
        // have age c + 1. For those the rank is c / (c + 1), which rises slightly with c, so the
        // smaller count must go first even where doubles see a tie.
        d.last_scan = pick == 0 ? scan - static_cast<std::uint64_t>(small(rng)) : pick == 3 ? scan : scan - (c + 1);
        level.insert(key, d);
      }
      std::vector<std::pair<CountPerAge, CellKey>> ref;
      for (std::size_t i = 0; i < level.size(); ++i) {
        const VoxelDistribution& d = level.distributions[i];
        // The count is floored at 1 because kind 0 can draw a count of 0. The reference uses the
        // same CountPerAge ordering throughout but sorts every cell, so it checks that the partial
        // selection follows that ordering.
        ref.push_back({CountPerAge::at(scan, d.last_scan, std::max<std::uint64_t>(d.count, 1)), level.keys[i]});
      }
      std::sort(ref.begin(), ref.end(), [](const auto& a, const auto& b) {
        const auto order = a.first <=> b.first;
        return order != 0 ? order < 0 : a.second < b.second;
      });
      const std::size_t before = level.size();
      evict_over_capacity(level, scan);
      const std::size_t keep = std::min<std::size_t>(before, level.capacity);
      ASSERT_EQ(level.size(), keep);
      for (std::size_t i = 0; i < ref.size(); ++i) {
        EXPECT_EQ(level.find(ref[i].second) != nullptr, i >= before - keep)
            << beyond << " trial " << trial << " rank " << i;
      }
    }
  }
}

// Stores one cell per level holding exactly the given distribution.
void put(MultiresLevels& levels, std::size_t l, const Eigen::Vector3f& at, const VoxelDistribution& d) {
  auto& level = levels.levels[l];
  // The key comes from the given position and not from the mean of the distribution, so a cell can
  // hold a Gaussian whose centre lies elsewhere, as the far case below does. Nothing is evicted
  // here.
  const CellKey key = cell_of(at, level.edge);
  level.insert(key, d);
}

// A planar Gaussian: spread lambda_t along both tangents, lambda_n along the normal.
VoxelDistribution planar(Eigen::Vector3f mean, Eigen::Vector3f normal, float lambda_t, float lambda_n = 0.0f,
                         std::uint64_t count = 50) {
  normal.normalize();
  const Eigen::Matrix3f rotation =
      Eigen::Quaternionf::FromTwoVectors(Eigen::Vector3f::UnitZ(), normal).toRotationMatrix();
  VoxelDistribution d;
  d.count = count;
  d.mean = mean;
  // The rotation takes the z axis to the normal, so the third entry of the diagonal becomes the
  // variance along the normal. With lambda_n at 0 the distribution is perfectly flat.
  d.covariance = rotation * Eigen::Vector3f(lambda_t, lambda_t, lambda_n).asDiagonal() * rotation.transpose();
  return d;
}

// Leans the z axis towards x and keeps unit length: 5 degrees gives about (0.087, 0, 0.996).
Eigen::Vector3f tilted(float degrees) {
  const float a = degrees * static_cast<float>(M_PI) / 180.0f;
  return {std::sin(a), 0.0f, std::cos(a)};
}

TEST(MultiresMap, BrickedNeighbourhoodPoolsLikeCellByCellLookups) {
  // Cells churned in and out around brick edges, negative indices and the index limits; every
  // neighbourhood must pool exactly the cells a lookup of each of its 27 keys finds, in order.
  constexpr std::int32_t lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
  // Offsets reach 6, so hi - 6 + 6 lands exactly on the highest index and no key overflows. The
  // base -8 lets neighbourhoods cross from -8 to -9 and from -2 to -1.
  const std::array<std::int32_t, 4> bases = {0, -8, lo, hi - 6};
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> offset(0, 6), base(0, 3), count(1, 9);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const auto key = [&] {
    const auto b = bases[base(rng)];
    return CellKey{b + offset(rng), bases[base(rng)] + offset(rng), b + offset(rng)};
  };
  MultiresLevel level;
  for (int step = 0; step < 3000; ++step) {
    const CellKey k = key();
    // A key that is present is removed and an absent one is added, so cells keep coming and going
    // and freed places are used again during the 3000 steps.
    if (level.find(k)) {
      level.erase(k);
    } else {
      VoxelDistribution d = planar({u(rng), u(rng), u(rng)}, {u(rng), u(rng), 1.0f}, 0.01f, 0.001f, count(rng));
      level.insert(k, d);
    }
    ASSERT_EQ(level.index.size(), level.size());
    const CellKey q = key();
    VoxelDistribution reference;
    for (int dx = -1; dx <= 1; ++dx) {
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dz = -1; dz <= 1; ++dz) {
          const auto add = [](std::int32_t v, int d) {
            // The sum is taken in 64 bits and then clamped. At the highest index the offsets 0 and
            // 1 name the same cell, which is therefore pooled twice, and the neighbourhood must
            // count it twice as well.
            return static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{v} + d, lo, hi));
          };
          if (const VoxelDistribution* d = level.find({add(q.x, dx), add(q.y, dy), add(q.z, dz)})) reference.pool(*d);
        }
      }
    }
    const VoxelDistribution pooled = neighbourhood_gaussian(level, q);
    ASSERT_EQ(pooled.count, reference.count) << step;
    // Exact equality of floats holds only because both sides pool in the same order, x outermost
    // and z innermost; another order could round differently.
    ASSERT_EQ(pooled.mean, reference.mean) << step;
    ASSERT_EQ(pooled.covariance, reference.covariance) << step;
  }
}

TEST(MultiresMap, SelectionFromFineToCoarse) {
  const Eigen::Vector3f p(0.1f, 0.1f, 0.1f);
  const Eigen::Vector3f z = Eigen::Vector3f::UnitZ();
  const Eigen::Vector3f m(0.1f, 0.1f, 0.05f);
  const VoxelDistribution flat = planar(m, z, 0.01f);          // quality 0.0004 * 200 = 0.08
  const VoxelDistribution broad = planar(m, z, 0.04f);         // quality 0.02: better
  const VoxelDistribution wide = planar(m, z, 1.0f);           // quality 0.0008
  const VoxelDistribution thick = planar(m, z, 0.01f, 0.01f);  // not flat: Conflicting
  VoxelDistribution few = flat;
  few.count = 5;                                                                       // Insufficient
  const VoxelDistribution far = planar(m + Eigen::Vector3f(2, 0, 0), z, 0.01f);        // patch ends before p
  const VoxelDistribution offset = planar(m + Eigen::Vector3f(0, 0, 0.1f), z, 0.04f);  // beyond the thickness
  const VoxelDistribution wide_5deg = planar(m, tilted(5.0f), 1.0f);

  // A lower quality value is better, and levels are taken from 0 upwards. In the case that
  // continues to coarser levels, 0.08 at level 0 gives way to 0.02 at level 1, level 2 is empty
  // and is passed over, and 0.0008 at level 3 wins.
  const struct {
    const char* what;
    std::vector<std::pair<std::size_t, VoxelDistribution>> cells;
    int expect_level;  // -1: no plane
  } cases[] = {
      {"empty map", {}, -1},
      {"level 0 conflicting stops the search", {{0, thick}, {1, flat}, {2, broad}, {3, broad}}, -1},
      {"a 20 degree coarser plane does not replace", {{0, flat}, {1, planar(m, tilted(20.0f), 0.04f)}}, 0},
      {"an agreeing better coarser plane replaces", {{0, flat}, {1, broad}}, 1},
      {"a worse coarser plane keeps the finer one", {{0, broad}, {1, flat}}, 0},
      {"replacement continues to coarser levels", {{0, flat}, {1, broad}, {3, wide}}, 3},
      {"offset beyond the thickness stops", {{0, flat}, {1, offset}, {2, wide}}, 0},
      {"5 degrees apart with tight qualities stops", {{0, wide}, {1, wide_5deg}}, 0},
      {"insufficient levels are skipped", {{0, few}, {1, few}, {2, flat}}, 2},
      {"conflicting after a selection keeps it", {{0, flat}, {1, thick}, {2, broad}}, 0},
      {"outside every patch", {{0, far}, {1, far}, {2, far}, {3, far}}, -1},
  };
  for (const auto& c : cases) {
    auto levels = levels_of(64);
    // Every cell is stored at the query's own key for its level, and levels that a case does not
    // list stay empty.
    for (const auto& [l, d] : c.cells) put(levels, l, p, d);
    const auto fit = multires_find_plane(levels, p);
    if (c.expect_level < 0) {
      EXPECT_FALSE(fit) << c.what;
      continue;
    }
    ASSERT_TRUE(fit) << c.what;
    EXPECT_EQ(fit->status, FitStatus::Usable);
    EXPECT_EQ(fit->level, static_cast<std::uint64_t>(c.expect_level)) << c.what;
  }
}

TEST(MultiresMap, LocalMapRoutesToTheLevels) {
  MapSettings settings;
  settings.capacity = 4096;
  LocalMap map = make_local_map(settings).value();
  EXPECT_TRUE(map.is_empty());
  EXPECT_FALSE(map.find_plane(Eigen::Vector3f(0.1f, 0.1f, 0.0f)));
  const auto patch = fixtures::flat_patch(0.0f, 0.0f, 0.0f, 2.0f, 21);
  EXPECT_FALSE(map.add(patch, core::Pose{}, 3, true));  // no timing sample
  EXPECT_EQ(map.current_scan(), 3u);
  EXPECT_FALSE(map.is_empty());
  // Created before the queries so that it captures their messages. The count of 1 further down
  // covers both the routed and the direct query.
  log::CapturingSink sink;
  const Eigen::Vector3f q(0.1f, 0.1f, 0.01f);
  const auto plane = map.find_plane(q);
  ASSERT_TRUE(plane);
  // A plane normal may point either way, so only its size along z is checked. The comparison with
  // the direct fit is exact, sign included.
  EXPECT_NEAR(std::fabs(plane->normal.z()), 1.0f, 1e-5f);
  EXPECT_NEAR(plane->d, 0.0f, 1e-6f);
  ASSERT_TRUE(map.multi_resolution());
  const auto fit = multires_find_plane(map.multi_resolution()->levels(), q);
  ASSERT_TRUE(fit);
  EXPECT_EQ(plane->normal, fit->normal);
  EXPECT_EQ(plane->d, fit->d);
  EXPECT_EQ(sink.count("Multi-resolution correspondence at level " + std::to_string(fit->level), log::Level::Trace),
            1u);
  EXPECT_EQ(sink.matching("Multi-resolution correspondence").at(0).target, "corvane_localmap");
  // The map already holds points, so the resolution mode can no longer be switched on and the call
  // reports an error.
  EXPECT_EQ(map.enable_multiresolution(4096, 10.0f).error().message, "enable multiresolution before inserting points");
}

TEST(MultiresMap, FitCachesAreEmptiedByEveryInsertion) {
  auto levels = levels_of(4096);
  multires_insert(levels, fixtures::flat_patch(0.0f, 0.0f, 0.0f, 2.0f, 21), core::Pose{}, 1);
  multires_insert(levels, fixtures::flat_patch(10.0f, 0.0f, 0.0f, 2.0f, 21), core::Pose{}, 2);
  const Eigen::Vector3f p(0.1f, 0.1f, 0.0f);
  const auto before = multires_find_plane(levels, p);
  ASSERT_TRUE(before);
  const CellKey cell = cell_of(p, levels.levels[0].edge);
  ASSERT_NE(levels.levels[0].fit(cell), nullptr);
  EXPECT_TRUE(levels.levels[0].fit(cell)->filled(levels.generation));
  // Reshape the cell's neighbourhood behind the cache's back; the next insertion (far away)
  // empties every cache, so the query sees the change.
  for (auto& level : levels.levels) {
    for (VoxelDistribution& d : level.distributions) {
      // The limit of 3 selects the patch around x = 0 and leaves the one around x = 10 as it was.
      // Writing to the distributions directly does not touch the caches.
      if (std::fabs(d.mean.x()) < 3.0f) d.covariance *= 4.0f;
    }
  }
  EXPECT_EQ(multires_find_plane(levels, p)->quality, before->quality);  // still the cached fit
  multires_insert(levels, Points{pt(-50.0f, 0.0f, 0.0f)}, core::Pose{}, 3);
  // The new point at x = -50 is far from this cell, so the fit is emptied because an insertion
  // took place and not because its own neighbourhood was changed by it.
  EXPECT_FALSE(levels.levels[0].fit(cell)->filled(levels.generation));
  const auto after = multires_find_plane(levels, p);
  ASSERT_TRUE(after);
  // The covariances grew by a factor of 4, and a wider patch gets a lower quality value, so the
  // smaller result shows that the fit was computed again.
  EXPECT_LT(after->quality, before->quality);
}

TEST(MultiresMap, FitsOfUnstoredQueryCellsAreEmptiedByEveryInsertion) {
  // The query's level-0 cell sits above a patch and is not stored; the second insertion only
  // refreshes stored cells. A query between the insertions must not change what follows.
  const Eigen::Vector3f p(0.1f, 0.1f, 0.3f);
  auto patch = fixtures::flat_patch(0.0f, 0.0f, 0.1f, 2.0f, 21);
  // The alternating offset gives the patch some thickness, with z between 0.09 and 0.11. The query
  // at 0.3 has z index 1 while the patch has z index 0, so the query uses a cell that is not
  // stored.
  for (std::size_t i = 0; i < patch.size(); ++i) patch[i].z += i % 2 == 0 ? 0.01f : -0.01f;
  auto raised = patch;
  // The tilt adds at most 0.004 * 2 = 0.008, so z stays below 0.12 and within the first 0.25 cell.
  // The second scan thus changes the plane without making new cells.
  for (auto& q : raised) q.z += 0.004f * (q.x + 1.0f);  // tilted, inside the same cells
  auto queried = levels_of(4096), fresh = levels_of(4096);
  for (auto* levels : {&queried, &fresh}) multires_insert(*levels, patch, core::Pose{}, 1);
  ASSERT_EQ(queried.levels[0].find(cell_of(p, queried.levels[0].edge)), nullptr);
  // Only this map is queried between the insertions. If the fit made here for the unstored cell
  // outlived the next insertion, the two maps would answer differently.
  const auto before = multires_find_plane(queried, p);
  ASSERT_TRUE(before);
  for (auto* levels : {&queried, &fresh}) {
    const std::size_t cells = levels->levels[0].size();
    multires_insert(*levels, raised, core::Pose{}, 2);
    ASSERT_EQ(levels->levels[0].size(), cells);
  }
  // The level-0 fit each walk reads.
  LevelWalk walked, reference;
  ASSERT_TRUE(multires_find_plane(queried, p, walked) && multires_find_plane(fresh, p, reference));
  // The lowest bit of filled must be set in both walks before fits[0] is compared, or the test
  // could compare entries that were not written.
  ASSERT_TRUE((walked.filled & 1) != 0 && (reference.filled & 1) != 0);
  EXPECT_EQ(walked.fits[0].normal, reference.fits[0].normal);
  EXPECT_EQ(walked.fits[0].d, reference.fits[0].d);
  EXPECT_EQ(walked.fits[0].quality, reference.fits[0].quality);
  // The distance must have changed, which shows that the second scan mattered; otherwise an
  // outdated fit would pass the comparisons above unnoticed.
  EXPECT_NE(multires_find_plane(queried, p)->d, before->d);
}

TEST(MultiresMap, RandomScansKeepTheInvariants) {
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> count(0, 30), cell(-6, 6);
  // The margin of 0.01 keeps points away from cell borders, so rounding cannot move one into a
  // neighbouring cell.
  std::uniform_real_distribution<float> within(0.01f, 0.24f);
  auto levels = levels_of(19);  // 5, 5, 5, 4
  LocalMap routed = make_local_map(MapSettings{19, 0.5f, 10.0f, true, 3}).value();
  for (std::uint64_t scan = 1; scan <= 2000; ++scan) {
    Points pts;
    const int n = count(rng);
    for (int k = 0; k < n; ++k) {
      pts.push_back(
          pt(0.25f * cell(rng) + within(rng), 0.25f * cell(rng) + within(rng), 0.25f * cell(rng) + within(rng)));
    }
    multires_insert(levels, pts, core::Pose{}, scan);
    routed.add(pts, core::Pose{}, scan, false);
    std::set<CellKey> scan_cells;
    // multires_point_key gives a value here because the points are finite and the pose is the
    // identity. The set merges points that share a cell.
    for (const auto& p : pts) scan_cells.insert(multires_point_key(core::Pose{}, p, levels.levels[0].edge)->second);
    for (std::size_t l = 0; l < 4; ++l) {
      const auto& level = levels.levels[l];
      ASSERT_LE(level.size(), level.capacity);
      ASSERT_EQ(level.index.size(), level.size());
      ASSERT_EQ(level.distributions.size(), level.size());
      ASSERT_EQ(level.fits.size(), level.size());
      for (std::size_t i = 0; i < level.size(); ++i) {
        const VoxelDistribution& c = level.distributions[i];
        // The address must match and not just the contents, which proves that the index leads to
        // position i and that keys and distributions stay aligned after evictions.
        ASSERT_EQ(level.find(level.keys[i]), &c);
        ASSERT_GE(c.count, 1u);
        ASSERT_LE(c.last_scan, scan);
        ASSERT_TRUE(c.is_finite());
        ASSERT_FALSE(level.fits[i].filled(levels.generation));
      }
      // Cells of this scan go last: all of them are kept when they fit, else the largest keys.
      std::vector<CellKey> fresh(scan_cells.begin(), scan_cells.end());
      const std::size_t keep = std::min<std::size_t>(fresh.size(), level.capacity);
      // Cells of the current scan all have age 0, so the key alone orders them. With 12 such cells
      // and a capacity of 5, the entries 7 to 11 of the sorted list must remain.
      for (std::size_t i = fresh.size() - keep; i < fresh.size(); ++i) {
        const VoxelDistribution* c = level.find(fresh[i]);
        ASSERT_NE(c, nullptr) << "scan " << scan << " level " << l;
        ASSERT_EQ(c->last_scan, scan);
      }
      std::set<CellKey> coarser;
      // Shifting gives the cells this scan touches at the next level, and the set merges children
      // with the same parent. The step must follow the checks above, which still need the keys of
      // level l.
      for (const auto& k : scan_cells) coarser.insert(shifted(k, 1));
      scan_cells.swap(coarser);
    }
    // Queries are only ever usable, finite fits; the map behind LocalMap answers alike.
    const Eigen::Vector3f q(0.25f * cell(rng), 0.25f * cell(rng), 0.25f * cell(rng));
    const auto fit = multires_find_plane(levels, q);
    if (fit) {
      ASSERT_EQ(fit->status, FitStatus::Usable);
      ASSERT_TRUE(fit->normal.allFinite() && std::isfinite(fit->d) && std::isfinite(fit->quality));
    }
    const auto other = routed.find_plane(q);
    ASSERT_EQ(fit.has_value(), other.has_value());
    if (fit) {
      ASSERT_EQ(fit->normal, other->normal);
    }
  }
}

}  // namespace
}  // namespace corvane::localmap
