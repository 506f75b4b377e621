/*
 * Checks a bounded voxel map that gathers points into per-cell distributions and answers plane
 * queries from them. A scan passed to add is moved into the world by its pose, grouped by cell key
 * and merged into the slots of an LruCache; once the cache is full, new voxels take slots in
 * eviction order, which is rebuilt at the end of each add for the next one. Scan numbers rise from
 * call to call, because a voxel's age is the current scan minus its last one. Queries pool the
 * distributions around a cell and fit a plane. Most expectations come from a plain reference or a
 * hand-worked order.
 */
#include "corvane_localmap/local_map.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_core/geometry/voxel_key.h"
#include "corvane_core/log.h"

#include "map_fixtures.h"

namespace corvane::localmap {
namespace {

using fixtures::flat_patch;
using fixtures::pt;
using Points = std::vector<core::Point>;

// The capturing sink is searched for this text, so it has to stay identical to the message the map
// logs.
constexpr const char* kDropWarning = "Replacing too many points inside LRU Cache. Increase the map capacity!";

// Centre of cell (x, y, z) of a 1 m grid.
core::Point centre(int x, int y, int z) { return pt(x + 0.5f, y + 0.5f, z + 0.5f); }

std::int32_t key_of(int x, int y, int z) { return core::hash_grid(x, y, z); }

std::vector<core::Point> repeat(core::Point p, int n) { return std::vector<core::Point>(n, p); }

std::vector<core::Point> concat(std::initializer_list<std::vector<core::Point>> parts) {
  std::vector<core::Point> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The storage of a single-resolution map.
const LruCache& cache_of(const LocalMap& map) { return map.single_resolution()->cache(); }

// An absent key becomes -1, which no real slot can equal, so tests can compare one signed number
// instead of unwrapping an optional.
std::int64_t slot_of(const LruCache& cache, std::int32_t key) {
  const auto slot = cache.slot_of(key);
  return slot ? static_cast<std::int64_t>(*slot) : -1;
}
std::int64_t slot_of(const LocalMap& map, std::int32_t key) { return slot_of(cache_of(map), key); }

// Returns a copy, so a caller may sort it or keep it across a later add without touching the
// cache's own order.
std::vector<std::uint64_t> order_of(const LruCache& cache) {
  return {cache.eviction_order().begin(), cache.eviction_order().end()};
}
std::vector<std::uint64_t> order_of(const LocalMap& map) { return order_of(cache_of(map)); }

// {slot, age, count}
EvictionScore score(std::uint64_t slot, std::uint64_t age, std::uint64_t count) {
  // CountPerAge takes the count first while this helper takes the age first, so the two are
  // swapped here on purpose. Swapping them back would turn every table of scores below upside
  // down.
  return EvictionScore{slot, CountPerAge(count, age)};
}

// Storage invariants of the single-resolution map after an insertion of scan `scan`.
void expect_invariants(const LruCache& c, std::uint64_t scan) {
  ASSERT_LE(c.size(), c.capacity());
  // Together with the lookup of every stored key below, equal sizes prove a one-to-one match: no
  // slot is unreachable and no key of an evicted voxel lingers in the index.
  ASSERT_EQ(c.lookup_size(), c.size());
  for (std::uint64_t s = 0; s < c.size(); ++s) {
    const LruSlot& slot = c.slot(s);
    ASSERT_EQ(slot_of(c, slot.key), static_cast<std::int64_t>(s));
    ASSERT_GE(slot.distribution.count, 1u);
    ASSERT_TRUE(slot.distribution.is_finite());
    ASSERT_LE(slot.distribution.last_scan, scan);
  }
  // While there is still free room nothing has to be evicted, so the order is just the slots in
  // the sequence they were filled. Ranking by score starts once the cache is full.
  if (c.size() < c.capacity()) {
    for (std::uint64_t i = 0; i < c.size(); ++i) ASSERT_EQ(c.eviction_order()[i], i);
    return;
  }
  // On a full cache each add ends with a rebuilt order, so the cursor is back at its start.
  // Sorting a copy shows that the order names every slot exactly once; a repeated slot would be
  // overwritten twice in one scan.
  ASSERT_EQ(c.eviction_cursor(), 0u);
  std::vector<std::uint64_t> sorted = order_of(c);
  std::sort(sorted.begin(), sorted.end());
  for (std::uint64_t i = 0; i < c.capacity(); ++i) ASSERT_EQ(sorted[i], i);
  const auto slot_score = [&](std::uint64_t slot) {
    const auto& d = c.slot(slot).distribution;
    // The subtraction is unsigned and would wrap to a huge age if last_scan were ahead of scan,
    // which the check in the loop over the slots has already ruled out.
    return score(slot, scan - d.last_scan, d.count);
  };
  // Neighbours must compare strictly. That is possible even for voxels with equal scores because
  // the slot number breaks ties, so two entries never rank the same.
  for (std::uint64_t i = 1; i < c.capacity(); ++i) {
    ASSERT_TRUE(evicted_before(slot_score(c.eviction_order()[i - 1]), slot_score(c.eviction_order()[i])))
        << "position " << i;
  }
}
void expect_invariants(const LocalMap& map, std::uint64_t scan) { expect_invariants(cache_of(map), scan); }

TEST(LocalMap, EvictionComparatorTable) {
  constexpr std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  const struct {
    EvictionScore a, b;
    bool a_first, b_first;
  } cases[] = {
      {score(0, 5, 0), score(1, 5, 3), true, false},    // no points go first
      {score(3, 1, 100), score(1, 0, 1), true, false},  // refreshed by this scan goes last
      {score(1, 1, 1), score(0, 1, 2), true, false},    // fewer points per scan first
      {score(1, 2, 10), score(0, 4, 20), false, true},  // equal ratios: slot decides
      {score(0, 2, 10), score(1, 4, 20), true, false},
      {score(0, 0, 4), score(1, 0, 9), true, false},                  // both age 0: slot decides
      {score(5, big, big), score(0, big - 1, big - 1), false, true},  // equal ratios beyond 64-bit products
      {score(5, big, big - 1), score(0, big, big), true, false},
  };
  // Both directions are tested, since a comparator that said true both ways would be no valid
  // order for std::sort. For example, 10 points over age 2 and 20 over age 4 both give 5, so slot
  // 0 goes before slot 1. With big - 1 points over age big the ratio is just below 1, so slot 5
  // goes first despite its higher number.
  for (const auto& c : cases) {
    EXPECT_EQ(evicted_before(c.a, c.b), c.a_first) << c.a.slot << " vs " << c.b.slot;
    EXPECT_EQ(evicted_before(c.b, c.a), c.b_first) << c.b.slot << " vs " << c.a.slot;
  }
}

TEST(LocalMap, EvictionOrderSortedByChunksIsThePrefixOfTheFullSort) {
  constexpr std::uint64_t k52 = 1ull << 52;
  std::mt19937 rng(21);
  std::uniform_int_distribution<std::uint64_t> small(0, 4), coin(0, 1);
  const struct {
    const char* name;
    std::function<EvictionScore(std::size_t)> make;
  } kinds[] = {
      // many equal ranks, equal ratios of different counts and ages among them
      {"small", [&](std::size_t i) { return score(i, small(rng), small(rng)); }},
      // ratios 1 - 1/(2^52 + j + 1), distinct but equal as doubles, mixed with small ranks
      {"double ties",
       [&](std::size_t i) {
         // A comparison that rounded these ratios to double would see ties and fall back to the
         // slot, giving a different order from the exact one.
         const std::uint64_t c = k52 + small(rng);
         return coin(rng) ? score(i, c + 1, c) : score(i, small(rng), small(rng));
       }},
      // counts and ages beyond 2^53
      {"huge", [&](std::size_t i) { return score(i, 4 * k52 + small(rng), coin(rng) ? 4 * k52 : small(rng)); }},
  };
  // Two whole chunks and a partial third, so extension has to cope both with chunk borders and
  // with a last chunk that is shorter than the rest.
  const std::size_t n = 2 * kEvictionChunk + kEvictionChunk / 2 + 7;
  for (const auto& kind : kinds) {
    std::vector<EvictionScore> scores;
    for (std::size_t i = 0; i < n; ++i) scores.push_back(kind.make(i));
    std::shuffle(scores.begin(), scores.end(), rng);
    std::vector<EvictionScore> reference = scores;
    std::sort(reference.begin(), reference.end(), evicted_before);
    // The sorted length is handed back to the next call, so the array is sorted step by step in
    // place. The needs only grow, from nothing to 5 more than there are entries, where the result
    // has to stop at n.
    std::size_t ready = 0;
    for (const std::size_t need : {std::size_t{0}, std::size_t{1}, std::size_t{2}, kEvictionChunk, kEvictionChunk + 1,
                                   std::size_t{20000}, n, n + 5}) {
      ready = eviction_order_extend(scores, ready, need);
      ASSERT_GE(ready, std::min(need, n));
      for (std::size_t i = 0; i < ready; ++i) {
        // Comparing slots is enough: each slot occurs once and breaks ties, so only one full order
        // exists. Checking up to ready, not just up to need, also covers entries sorted beyond the
        // request.
        ASSERT_EQ(scores[i].slot, reference[i].slot) << kind.name << " need " << need;
      }
    }
    EXPECT_EQ(ready, n) << kind.name;
  }
}

TEST(LocalMap, ReplacementsBeyondTheFirstChunkFollowTheFullOrder) {
  // A full map of 3 chunks of voxels with mixed counts and ages, then more new voxels than two
  // chunks: they take the slots of the fully sorted order, one after the other.
  const std::uint64_t capacity = 3 * kEvictionChunk;
  LocalMap map(capacity, 3, 1.0f, 10.0f);
  std::mt19937 rng(4);
  std::uniform_int_distribution<int> repeats(1, 3);
  // Cells along a plane, keeping those whose key no other cell shares.
  std::vector<std::pair<std::int32_t, core::Point>> cells;
  std::vector<std::int32_t> all;
  for (int x = 0; x < 400 && cells.size() < capacity + 2 * kEvictionChunk + 500; ++x) {
    for (int y = 0; y < 400; ++y) {
      cells.push_back({key_of(x, y, 0), centre(x, y, 0)});
      all.push_back(key_of(x, y, 0));
    }
  }
  // equal_range needs sorted keys. Cells that share a key would merge into one voxel, so capacity
  // cells would no longer fill capacity slots and the expected slots below would shift; both
  // partners of such a pair are removed.
  std::sort(all.begin(), all.end());
  std::erase_if(cells, [&](const auto& c) {
    const auto [lo, hi] = std::equal_range(all.begin(), all.end(), c.first);
    return hi - lo != 1;
  });
  std::shuffle(cells.begin(), cells.end(), rng);
  ASSERT_GE(cells.size(), capacity + 2 * kEvictionChunk + 100);
  Points first, second, third;
  for (std::uint64_t i = 0; i < capacity; ++i) {
    for (int r = repeats(rng); r > 0; --r) first.push_back(cells[i].second);
    if (i % 3 == 0) second.push_back(cells[i].second);  // refreshed: last in the order
  }
  map.add(first, core::Pose{}, 1, false);
  // The scan number jumps from 1 to 3, so untouched voxels have age 2 and score 1/2, 2/2 or 3/2 by
  // their repeats. Every third cell gets one more point and age 0, which puts it behind all of
  // those.
  map.add(second, core::Pose{}, 3, false);
  const LruCache& c = cache_of(map);
  ASSERT_EQ(c.size(), capacity);
  // The reference is taken before the third add and with ages at scan 3, because that add uses up
  // the order left by the previous one. Ages at scan 4 would rank the refreshed voxels
  // differently.
  std::vector<EvictionScore> reference;
  for (std::uint64_t slot = 0; slot < capacity; ++slot) {
    const auto& d = c.slot(slot).distribution;
    reference.push_back(score(slot, 3 - d.last_scan, d.count));
  }
  std::sort(reference.begin(), reference.end(), evicted_before);
  std::vector<std::int32_t> fresh;
  for (std::uint64_t i = capacity; i < capacity + 2 * kEvictionChunk + 100; ++i) {
    third.push_back(cells[i].second);
    fresh.push_back(cells[i].first);
  }
  map.add(third, core::Pose{}, 4, false);
  std::sort(fresh.begin(), fresh.end());  // the order the scan's voxels are inserted in
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    ASSERT_EQ(slot_of(map, fresh[i]), static_cast<std::int64_t>(reference[i].slot)) << "new voxel " << i;
  }
  expect_invariants(map, 4);
}

TEST(LocalMap, FillingThenReplacementInFillOrder) {
  LocalMap map(4, 3, 1.0f, 10.0f);
  EXPECT_TRUE(map.is_empty());
  // Cells 0..5 along x have ascending keys, so they are inserted in that order.
  std::vector<core::Point> scan;
  // Keys here are x times 73856093. The largest, for x = 5, is 369280465 and fits in 31 bits, so
  // no key wraps to a negative value and sorting by key keeps the order of x.
  for (int x = 0; x < 6; ++x) scan.push_back(centre(x, 0, 0));
  const auto sample = map.add(scan, core::Pose{}, 1, false);
  ASSERT_TRUE(sample);
  EXPECT_GE(*sample, 0.0);
  EXPECT_FALSE(map.is_empty());
  EXPECT_EQ(map.current_scan(), 1u);
  // The fifth voxel replaced slot 0 (the first inserted), the sixth slot 1.
  EXPECT_EQ(slot_of(map, key_of(4, 0, 0)), 0);
  EXPECT_EQ(slot_of(map, key_of(5, 0, 0)), 1);
  EXPECT_EQ(slot_of(map, key_of(2, 0, 0)), 2);
  EXPECT_EQ(slot_of(map, key_of(3, 0, 0)), 3);
  EXPECT_EQ(slot_of(map, key_of(0, 0, 0)), -1);
  EXPECT_EQ(slot_of(map, key_of(1, 0, 0)), -1);
  expect_invariants(map, 1);
}

TEST(LocalMap, OrderRebuiltByCountPerAge) {
  LocalMap map(4, 3, 1.0f, 10.0f);
  // Keys rise with x within each scan, so cell x ends up in slot x. After the second add slots 1
  // and 0 score 1/1 and 3/1, and slots 2 and 3 have age 0 and follow in slot order, hence 1, 0, 2,
  // 3.
  map.add(concat({repeat(centre(0, 0, 0), 3), repeat(centre(1, 0, 0), 1)}), core::Pose{}, 1, false);
  map.add(concat({repeat(centre(2, 0, 0), 1), repeat(centre(3, 0, 0), 2)}), core::Pose{}, 2, false);
  // Full after scan 2: ages 1, 1, 0, 0 with counts 3, 1, 1, 2.
  EXPECT_EQ(order_of(map), (std::vector<std::uint64_t>{1, 0, 2, 3}));
  // Scan 3 refreshes cell 0 only: ages 0, 2, 1, 1 with counts 4, 1, 1, 2.
  map.add(repeat(centre(0, 0, 0), 1), core::Pose{}, 3, false);
  EXPECT_EQ(cache_of(map).slot(0).distribution.count, 4u);
  // Slot 1 scores 1/2, slot 2 scores 1/1 and slot 3 scores 2/1. Slot 0 has the most points, but it
  // comes last because of its age 0, not because of its count.
  EXPECT_EQ(order_of(map), (std::vector<std::uint64_t>{1, 2, 3, 0}));
  expect_invariants(map, 3);
  // The next new voxel replaces the sparsest, stalest one.
  map.add(repeat(centre(9, 0, 0), 1), core::Pose{}, 4, false);
  EXPECT_EQ(slot_of(map, key_of(9, 0, 0)), 1);
  EXPECT_EQ(slot_of(map, key_of(1, 0, 0)), -1);
  // Refreshed by the current scan: evicted only after every voxel with a positive age.
  EXPECT_EQ(cache_of(map).eviction_order()[3], 1u);
  expect_invariants(map, 4);
}

TEST(LocalMap, TooManyNewVoxelsAreDroppedWithAWarning) {
  log::CapturingSink sink;
  LocalMap map(2, 3, 1.0f, 10.0f);
  map.add(Points{centre(0, 0, 0), centre(1, 0, 0)}, core::Pose{}, 1, false);
  std::vector<core::Point> five;
  for (int x = 10; x < 15; ++x) five.push_back(centre(x, 0, 0));
  map.add(five, core::Pose{}, 2, false);
  // Each dropped voxel logs its own warning: five new voxels compete for two slots, so three are
  // left over. Slots are not reused within a scan, which is why the first two keys keep theirs.
  EXPECT_EQ(sink.count(kDropWarning, log::Level::Warn), 3u);
  EXPECT_EQ(sink.matching(kDropWarning).at(0).target, "corvane_localmap::localmap");
  EXPECT_EQ(slot_of(map, key_of(10, 0, 0)), 0);
  EXPECT_EQ(slot_of(map, key_of(11, 0, 0)), 1);
  expect_invariants(map, 2);

  // An empty scan on a full map still rebuilds the order and restarts its cursor.
  const auto sample = map.add(Points{}, core::Pose{}, 3, false);
  ASSERT_TRUE(sample);
  EXPECT_EQ(map.current_scan(), 3u);
  EXPECT_EQ(cache_of(map).eviction_cursor(), 0u);
  // Both voxels have one point and age 1 after the empty scan, so the tie goes to slot 0. A cursor
  // still at the end from scan 2 would have dropped this voxel and raised the warning count to 4.
  map.add(Points{centre(20, 0, 0)}, core::Pose{}, 4, false);
  EXPECT_EQ(sink.count(kDropWarning), 3u);
  EXPECT_EQ(slot_of(map, key_of(20, 0, 0)), 0);
}

TEST(LocalMap, OneVoxelScansAndKeyCollisions) {
  LocalMap map(8, 3, 1.0f, 10.0f);
  map.add(Points{pt(0.1f, 0.2f, 0.3f), pt(0.9f, 0.8f, 0.7f), pt(0.5f, 0.5f, 0.5f)}, core::Pose{}, 1, false);
  EXPECT_EQ(cache_of(map).size(), 1u);
  EXPECT_EQ(cache_of(map).slot(0).distribution.count, 3u);
  map.add(Points{pt(0.5f, 0.5f, 0.5f)}, core::Pose{}, 2, false);
  EXPECT_EQ(cache_of(map).size(), 1u);
  EXPECT_EQ(cache_of(map).slot(0).distribution.last_scan, 2u);

  // Cells (0,0,0) and (-421,-318,117) share key 0: later scans refresh the same voxel.
  ASSERT_EQ(key_of(-421, -318, 117), key_of(0, 0, 0));
  // The three products add up to -21474836480, which is exactly -5 times 2^32, so the wrapped key
  // is 0. A voxel is found by its key alone, so the map cannot tell these distant cells apart.
  map.add(Points{centre(-421, -318, 117)}, core::Pose{}, 3, false);
  EXPECT_EQ(cache_of(map).size(), 1u);
  EXPECT_EQ(cache_of(map).slot(0).distribution.last_scan, 3u);
  // Within one scan they form one run, stored as one voxel.
  LocalMap fresh(8, 3, 1.0f, 10.0f);
  fresh.add(Points{centre(0, 0, 0), centre(-421, -318, 117)}, core::Pose{}, 1, false);
  EXPECT_EQ(cache_of(fresh).size(), 1u);
  EXPECT_EQ(cache_of(fresh).slot(0).distribution.count, 2u);
}

TEST(LocalMap, NonFiniteAndExtremePointsNeverPoisonTheMap) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  LocalMap map(8, 3, 1.0f, 10.0f);
  // NaN and inf are skipped; 3e38 and 1e38 share the saturated cell and overflow its covariance.
  map.add(Points{pt(nan, 0, 0), pt(0, inf, 0), pt(3e38f, 0.5f, 0.5f), pt(1e38f, 0.5f, 0.5f), centre(0, 0, 0)},
          core::Pose{}, 1, false);
  // Of the two cells that received finite points only the one at the origin is stored. The other
  // has a distribution that is no longer finite, and keeping it would break the finiteness that
  // expect_invariants demands of each slot.
  EXPECT_EQ(cache_of(map).size(), 1u);
  EXPECT_EQ(slot_of(map, key_of(0, 0, 0)), 0);
  // A finite point pushed past the float range by the pose is skipped too.
  map.add(Points{pt(3e38f, 0, 0)}, fixtures::translation(3e38, 0, 0), 2, false);
  // The sum 3e38 + 3e38 exceeds the largest float, about 3.4e38, so finiteness has to be checked
  // after the pose is applied and not only on the incoming point.
  EXPECT_EQ(cache_of(map).size(), 1u);
  expect_invariants(map, 2);
  for (const Eigen::Vector3f& q :
       {Eigen::Vector3f(nan, 0, 0), Eigen::Vector3f(0, -inf, 0), Eigen::Vector3f(3e38f, -3e38f, 3e38f)}) {
    EXPECT_FALSE(map.find_plane(q)) << q.transpose();
  }
}

TEST(LocalMap, PoseMovesPointsIntoTheWorld) {
  LocalMap map(8, 3, 1.0f, 10.0f);
  core::Pose pose = fixtures::translation(10, 0, 0);
  pose.rotation = core::Quaternion::from_xyzw(0.0, 0.0, std::sqrt(0.5), std::sqrt(0.5));  // 90 degrees about z
  map.add(Points{pt(2.5f, 0.5f, 0.5f)}, pose, 1, false);
  // (2.5, 0.5) rotated to (-0.5, 2.5), then moved to (9.5, 2.5).
  EXPECT_EQ(slot_of(map, key_of(9, 2, 0)), 0);
  // The mean is kept in world coordinates, not relative to its cell: it is 9.5 and not 0.5,
  // although the voxel's cell starts at 9.
  EXPECT_NEAR(cache_of(map).slot(0).distribution.mean.x(), 9.5f, 1e-5f);
  EXPECT_NEAR(cache_of(map).slot(0).distribution.mean.y(), 2.5f, 1e-5f);
}

TEST(LocalMap, PlaneQueryPoolsTheNeighbourhoodInOrder) {
  const float r = 0.5f;
  // The query sits in an empty cell (0,0,0); one flat patch fills a single neighbour.
  const Eigen::Vector3f query(0.25f, 0.25f, 0.25f);
  // The least code equals the number of axes on which the cell differs from the query's: none for
  // the cell itself, one for a face, two for an edge, three for a corner. Code 4 is tried as well
  // and must still reach everything that code 3 does.
  const struct {
    Eigen::Vector3i cell;
    std::uint8_t least_code;  // smallest neighbour code that reaches it
  } cases[] = {{{0, 0, 0}, 0}, {{-1, 0, 0}, 1}, {{1, -1, 0}, 2}, {{-1, -1, -1}, 3}};
  for (const auto& c : cases) {
    for (std::uint8_t code = 0; code <= 4; ++code) {
      LocalMap map(64, code, r, 10.0f);
      EXPECT_FALSE(map.find_plane(query));
      // Cell indices become metres at the cell's middle: cell (1, -1, 0) with r = 0.5 gives (0.75,
      // -0.25, 0.25).
      const Eigen::Vector3f centre_of_cell = (c.cell.cast<float>() + Eigen::Vector3f::Constant(0.5f)) * r;
      map.add(flat_patch(centre_of_cell.x(), centre_of_cell.y(), centre_of_cell.z(), 0.4f, 5), core::Pose{}, 1, false);
      const auto plane = map.find_plane(query);
      ASSERT_EQ(plane.has_value(), code >= c.least_code) << c.cell.transpose() << " code " << int(code);
      if (plane) {
        // A plane's normal may point either way, so only its size along z is fixed. The offset
        // then follows the sign that was chosen: points satisfy normal · p + d = 0, which makes d
        // equal to -normal.z times the height.
        EXPECT_NEAR(std::fabs(plane->normal.z()), 1.0f, 1e-5f);
        EXPECT_NEAR(plane->d, -plane->normal.z() * centre_of_cell.z(), 1e-5f);
      }
    }
  }
}

TEST(LocalMap, PlaneQueryPoolingOrderIsReproducible) {
  // The 27 cells in the documented order: the cell, faces, edges, corners.
  const int order[27][3] = {{0, 0, 0},   {-1, 0, 0}, {1, 0, 0},   {0, 1, 0},   {0, -1, 0},  {0, 0, -1},  {0, 0, 1},
                            {1, 1, 0},   {-1, 1, 0}, {1, -1, 0},  {-1, -1, 0}, {1, 0, 1},   {-1, 0, 1},  {1, 0, -1},
                            {-1, 0, -1}, {0, 1, 1},  {0, -1, 1},  {0, 1, -1},  {0, -1, -1}, {1, 1, 1},   {-1, 1, 1},
                            {1, -1, 1},  {1, 1, -1}, {-1, -1, 1}, {-1, 1, -1}, {1, -1, -1}, {-1, -1, -1}};
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> u(-1.5f, 1.5f);
  Points pts;
  for (int i = 0; i < 3000; ++i) pts.push_back(pt(u(rng), u(rng), u(rng)));
  // With 1 m cells this point lies in cell (0, 0, 0), so the offsets in the table can be used
  // directly as cell coordinates.
  const Eigen::Vector3f q(0.2f, 0.7f, 0.1f);
  for (std::uint8_t code = 0; code <= 3; ++code) {
    SingleResolutionMap map(4096, code, 1.0f, 10.0f);
    map.add(pts, core::Pose{}, 1, false);
    // Prefix lengths of the table, one for each code: the cell itself, then 6 faces, 12 edges and
    // 8 corners, giving 1, 7, 19 and 27.
    const int cells[4] = {1, 7, 19, 27};
    VoxelDistribution pooled;
    for (int i = 0; i < cells[code]; ++i) {
      const std::int64_t slot = slot_of(map.cache(), key_of(order[i][0], order[i][1], order[i][2]));
      if (slot >= 0) pooled.pool(map.cache().slot(slot).distribution);
    }
    const VoxelDistribution got = map.pool_neighbourhood(q);
    EXPECT_EQ(got.count, pooled.count) << int(code);
    // Floating-point sums depend on the order of their terms, so pooling the same cells in another
    // sequence could change the last bits. The exact comparison therefore fixes the order, where a
    // tolerance would only fix the set of cells.
    EXPECT_EQ(std::memcmp(got.mean.data(), pooled.mean.data(), sizeof(float) * 3), 0) << int(code);
    EXPECT_EQ(std::memcmp(got.covariance.data(), pooled.covariance.data(), sizeof(float) * 9), 0) << int(code);
  }
}

// A query answers for its cell: every point of the cell gets the cell's fit, and an add makes
// the next query fit the changed neighbourhood.
TEST(LocalMap, PlaneQueryIsTheFitOfTheCellUntilTheNextAdd) {
  // Fits from the stored distributions at the time of the call, so it gives the reference for
  // anything find_plane may have kept from earlier queries.
  const auto fresh = [](const SingleResolutionMap& map, const Eigen::Vector3f& q) {
    return plane_fit_trig(map.pool_neighbourhood(q));
  };
  // Two missing planes count as equal, and two present ones must match bit for bit. The null check
  // comes before the dereference and covers both, because has_value has already been found equal.
  const auto same = [](const std::optional<Plane>& a, const std::optional<Plane>& b) {
    return a.has_value() == b.has_value() &&
           (!a || (std::memcmp(a->normal.data(), b->normal.data(), sizeof(float) * 3) == 0 &&
                   std::memcmp(&a->d, &b->d, sizeof(float)) == 0));
  };
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(-1.5f, 1.5f), thin(-0.02f, 0.02f);
  Points flat, tilted;
  for (int i = 0; i < 2000; ++i) flat.push_back(pt(u(rng), u(rng), thin(rng)));
  for (int i = 0; i < 6000; ++i) {
    const float x = u(rng), y = u(rng);
    // Points close to z = 0.8x, three times as many as the flat ones, so the pooled neighbourhood
    // changes enough for its plane to differ from the first fit.
    tilted.push_back(pt(x, y, 0.8f * x + thin(rng)));
  }
  SingleResolutionMap map(4096, 3, 1.0f, 10.0f);
  map.add(flat, core::Pose{}, 1, false);
  // Corners of cell (0, 0, 0) and a point inside it, the first queried twice.
  const Eigen::Vector3f in_cell[] = {{0.0f, 0.0f, 0.0f}, {0.99f, 0.99f, 0.99f}, {0.3f, 0.6f, 0.1f}, {0.0f, 0.0f, 0.0f}};
  const std::optional<Plane> first = map.find_plane(in_cell[0]);
  ASSERT_TRUE(first);
  for (const auto& q : in_cell) {
    EXPECT_TRUE(same(map.find_plane(q), first)) << q.transpose();
    EXPECT_TRUE(same(fresh(map, q), first)) << q.transpose();
  }
  // A walk kept from query to query answers the same, and an add invalidates what it kept.
  CellWalk walk;
  for (const auto& q : in_cell) EXPECT_TRUE(same(map.find_plane(q, walk), first)) << q.transpose();
  map.add(tilted, core::Pose{}, 2, false);
  const std::optional<Plane> second = map.find_plane(in_cell[1]);
  ASSERT_TRUE(second);
  // Guards the checks that follow: if the new points had left the plane unchanged, a stale answer
  // would pass them unnoticed.
  EXPECT_FALSE(same(second, first));
  for (const auto& q : in_cell) EXPECT_TRUE(same(map.find_plane(q), fresh(map, q))) << q.transpose();
  for (const auto& q : in_cell) EXPECT_TRUE(same(map.find_plane(q, walk), fresh(map, q))) << q.transpose();
  // Another cell, then back.
  EXPECT_TRUE(same(map.find_plane(Eigen::Vector3f(1.2f, 0.5f, 0.0f), walk), fresh(map, {1.2f, 0.5f, 0.0f})));
  // The walk has been to another cell in between. Coming back must give the plane fitted since the
  // second add, not the one it held for this cell before.
  EXPECT_TRUE(same(map.find_plane(in_cell[2], walk), second));
}

TEST(LocalMap, SettingsSelectTheMapAndRejectUnusableOnes) {
  core::Config config;
  const MapSettings defaults = map_settings_from(config);
  EXPECT_EQ(defaults.capacity, 262144u);
  EXPECT_EQ(defaults.resolution, 0.5f);
  EXPECT_EQ(defaults.sensitivity, 10.0f);
  EXPECT_TRUE(defaults.multi_resolution);
  EXPECT_EQ(defaults.neighbour_code, 3);
  config.registration.map.multi_resolution = false;
  config.registration.map.resolution = 0.3;
  EXPECT_FALSE(map_settings_from(config).multi_resolution);
  EXPECT_EQ(map_settings_from(config).resolution, 0.3f);

  // Other settings stay at their defaults. The capacity of 7 serves both kinds of map, as
  // multi-resolution needs at least 4.
  MapSettings s;
  s.capacity = 7;
  s.multi_resolution = false;
  auto single = make_local_map(s);
  ASSERT_TRUE(single);
  ASSERT_TRUE(single->single_resolution());
  EXPECT_FALSE(single->multi_resolution());
  EXPECT_EQ(cache_of(*single).capacity(), 7u);

  s.multi_resolution = true;
  auto multi = make_local_map(s);
  ASSERT_TRUE(multi);
  ASSERT_TRUE(multi->multi_resolution());
  EXPECT_FALSE(multi->single_resolution());
  EXPECT_TRUE(multi->is_empty());

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    std::uint64_t capacity;
    float resolution;
    float sensitivity;
    bool multi;
    const char* message;
  } bad[] = {
      {0, 0.5f, 10.0f, false, "map capacity must be at least 1"},
      {8, 0.0f, 10.0f, false, "map resolution must be finite and positive, got 0"},
      {8, nan, 10.0f, true, "map resolution must be finite and positive, got nan"},
      {8, 0.5f, 0.0f, false, "map distribution update sensitivity must be finite and positive, got 0"},
      {8, 0.5f, -std::numeric_limits<float>::infinity(), true,
       "map distribution update sensitivity must be finite and positive, got -inf"},
      {3, 0.5f, 10.0f, true, "assertion failed: capacity >= 4"},
  };
  // Each row spoils a single setting and leaves the others usable, so the message can only come
  // from the check under test. NaN and infinity have rows of their own, as a plain test for
  // positive values would let infinity through in the positive case.
  for (const auto& b : bad) {
    MapSettings settings;
    settings.capacity = b.capacity;
    settings.resolution = b.resolution;
    settings.sensitivity = b.sensitivity;
    settings.multi_resolution = b.multi;
    const auto map = make_local_map(settings);
    ASSERT_FALSE(map);
    EXPECT_EQ(map.error().message, b.message);
  }

  // Levels can only be enabled on an empty map; one inserted point is enough for a refusal. The
  // second map is built directly and not through make_local_map, so its resolution is reported in
  // enable_multiresolution's own words.
  LocalMap used(8, 3, 0.5f, 10.0f);
  used.add(Points{pt(0, 0, 0)}, core::Pose{}, 1, false);
  EXPECT_EQ(used.enable_multiresolution(8, 10.0f).error().message, "enable multiresolution before inserting points");
  LocalMap bad_resolution(8, 3, -1.0f, 10.0f);
  EXPECT_EQ(bad_resolution.enable_multiresolution(8, 10.0f).error().message,
            "assertion failed: resolution.is_finite() && resolution > 0.0");
}

// A table of 16 entries holding up to 4 keys from a small range: probe runs collide, wrap past the
// table's end and are cut by erasures; every key is found exactly where the reference says.
TEST(LocalMap, SlotIndexAgreesWithAReferenceMapThroughInsertionsAndErasures) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<std::int32_t> key(-20, 20);
  SlotIndex index(4);
  std::map<std::int32_t, std::uint32_t> reference;
  for (std::uint32_t step = 0; step < 20000; ++step) {
    const std::int32_t k = key(rng);
    // A key that is present is erased and an absent one is inserted if fewer than 4 are held;
    // otherwise the step changes nothing. This keeps within the capacity given to the index while
    // keys come and go constantly.
    if (reference.count(k) != 0) {
      index.erase(k);
      reference.erase(k);
    } else if (reference.size() < 4) {
      // The step number serves as the value, so a key inserted again gets a new one and a leftover
      // entry from its earlier life would be noticed.
      index.emplace(k, step);
      reference[k] = step;
    }
    ASSERT_EQ(index.size(), reference.size());
    // All 41 possible keys are looked up after each step, not just the one that changed, because
    // an erasure could cut the probe run that leads to some other key.
    for (std::int32_t q = -20; q <= 20; ++q) {
      const auto it = reference.find(q);
      ASSERT_EQ(index.find(q), it == reference.end() ? SlotIndex::kAbsent : it->second)
          << "key " << q << " step " << step;
    }
  }
}

TEST(LocalMap, RandomScansKeepTheInvariants) {
  std::mt19937 rng(11);
  // Points fall into 9 by 9 cells at one height, so 81 possible voxels compete for 16 slots and
  // scans keep evicting. A count of 0 also brings in empty scans.
  std::uniform_int_distribution<int> count(0, 40), cell(-4, 4);
  std::uniform_real_distribution<float> within(0.05f, 0.95f);
  LocalMap map(16, 3, 1.0f, 10.0f);
  log::CapturingSink sink(log::Level::Off);  // silence the expected drop warnings
  for (std::uint64_t scan = 1; scan <= 3000; ++scan) {
    std::vector<core::Point> pts;
    const int n = count(rng);
    for (int k = 0; k < n; ++k) pts.push_back(pt(cell(rng) + within(rng), cell(rng) + within(rng), within(rng)));
    map.add(pts, core::Pose{}, scan, false);
    expect_invariants(map, scan);
    // A failed ASSERT inside the helper returns only from the helper, so without this line the
    // loop would carry on through the remaining scans.
    if (::testing::Test::HasFatalFailure()) return;
    // Every voxel this scan kept can be found through its own points.
    for (const auto& p : pts) {
      const std::int32_t key = voxel_key({p.x, p.y, p.z}, 1.0f);
      const std::int64_t slot = slot_of(map, key);
      // A missing key is allowed here: a scan can touch more than 16 new cells, and the surplus is
      // dropped.
      if (slot >= 0) {
        ASSERT_EQ(cache_of(map).slot(slot).key, key);
      }
    }
  }
  EXPECT_EQ(cache_of(map).size(), 16u);
}

// Slot contents compared byte for byte.
bool same_bits(const LruSlot& a, const LruSlot& b) {
  // Going member by member keeps any padding bytes out of the comparison. For the floats memcmp is
  // stricter than ==, as it tells 0 from -0.
  return a.key == b.key && a.distribution.count == b.distribution.count &&
         a.distribution.last_scan == b.distribution.last_scan &&
         std::memcmp(a.distribution.mean.data(), b.distribution.mean.data(), sizeof(float) * 3) == 0 &&
         std::memcmp(a.distribution.covariance.data(), b.distribution.covariance.data(), sizeof(float) * 9) == 0;
}

TEST(LocalMap, SingleCoreAndWorkerPoolBuildIdenticalMaps) {
  std::mt19937 rng(3);
  LocalMap single(4096, 3, 0.5f, 10.0f);
  LocalMap pooled(4096, 3, 0.5f, 10.0f);
  std::uniform_real_distribution<double> shift(-2.0, 2.0);
  for (std::uint64_t scan = 1; scan <= 12; ++scan) {
    auto pts = fixtures::room_scan(rng, 6000, 8.0f);
    // Repeated points make equal keys plentiful; their order inside a run must not matter.
    pts.insert(pts.end(), pts.begin(), pts.begin() + 1000);
    const core::Pose pose = fixtures::translation(shift(rng), shift(rng), 0.0);
    // The last argument picks the path, false for a single core and true for the worker pool.
    // Points, pose and scan number are the same for both, so a difference can only come from the
    // way the work is split.
    single.add(pts, pose, scan, false);
    pooled.add(pts, pose, scan, true);
    ASSERT_EQ(cache_of(single).size(), cache_of(pooled).size());
    // The order is compared as well as the slots: maps with equal contents but a different order
    // would drift apart at the next replacement.
    ASSERT_EQ(order_of(single), order_of(pooled)) << "scan " << scan;
    for (std::uint64_t s = 0; s < cache_of(single).size(); ++s) {
      ASSERT_TRUE(same_bits(cache_of(single).slot(s), cache_of(pooled).slot(s))) << "slot " << s << " scan " << scan;
    }
  }
  // A full cache shows that the comparison above reached the ranked eviction order and not only
  // the plain filling order.
  EXPECT_EQ(cache_of(single).size(), 4096u);
  expect_invariants(pooled, 12);
}

}  // namespace
}  // namespace corvane::localmap
