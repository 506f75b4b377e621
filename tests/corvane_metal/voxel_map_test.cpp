#include "corvane_metal/voxel_map.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_core/log.h"
#include "corvane_core/log_debouncer.h"

#include "emulation_scope.h"
#include "map_fixtures.h"

namespace corvane::metal {
namespace {

using testing::Cell;
using testing::key_of;
using testing::stored;
using testing::voxel_points;

// Every emulation mode, each with the slot assignment on the device and on the host.
struct Variant {
  std::string name;
  testing::Mode mode;
  SlotAssignment assignment;
};

std::vector<Variant> variants() {
  std::vector<Variant> out;
  for (const testing::Mode& m : testing::all_modes()) {
    out.push_back({m.name + "/device", m, SlotAssignment::device});
    out.push_back({m.name + "/host", m, SlotAssignment::host});
  }
  return out;
}

// Mean and biased covariance of the points, as the map computes them.
struct Gaussian {
  float mean[3] = {};
  float cov[9] = {};
};

Gaussian gaussian_of(const std::vector<core::Point>& pts) {
  Gaussian g;
  float sum[3] = {};
  for (const auto& p : pts) {
    sum[0] += p.x;
    sum[1] += p.y;
    sum[2] += p.z;
  }
  const auto c = static_cast<float>(pts.size());
  for (int k = 0; k < 3; ++k) g.mean[k] = sum[k] / c;
  for (const auto& p : pts) {
    const float e[3] = {p.x - g.mean[0], p.y - g.mean[1], p.z - g.mean[2]};
    for (int r = 0; r < 3; ++r) {
      for (int q = 0; q < 3; ++q) g.cov[3 * r + q] += e[r] * e[q];
    }
  }
  for (float& v : g.cov) v /= c;
  return g;
}

void expect_gaussian(const GpuVoxelDist& d, const Gaussian& g) {
  for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(d.mean[k], g.mean[k]) << k;
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(d.cov[k], g.cov[k], 1e-7f) << k;
}

TEST(GpuVoxelMap, SizesFromTheCapacityAndRefusesWhatTheDeviceCannotIndex) {
  testing::EmulationScope emulation;
  auto stream = stream_new();
  ASSERT_TRUE(stream);
  struct Size {
    std::uint64_t capacity;
    std::uint32_t dist_cap, table_cap;
  };
  for (const Size& c :
       {Size{1, 1, 2}, Size{2, 2, 4}, Size{3, 4, 8}, Size{262144, 262144, 524288}, Size{300000, 524288, 1048576}}) {
    SCOPED_TRACE(c.capacity);
    const GpuVoxelMap map = testing::make_map(*stream, c.capacity, SlotAssignment::device);
    EXPECT_EQ(map.dist_cap(), c.dist_cap);
    EXPECT_EQ(map.table_cap(), c.table_cap);
    EXPECT_EQ(map.len(), 0u);
    EXPECT_EQ(map.nbtype(), 26u);
  }

  struct Refused {
    VoxelMapSettings settings;
    std::string message;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto settings = [](std::uint64_t capacity, std::uint8_t code, float resolution, float sensitivity) {
    VoxelMapSettings s;
    s.capacity = capacity;
    s.neighbour_code = code;
    s.resolution = resolution;
    s.sensitivity = sensitivity;
    return s;
  };
  const Refused refused[] = {
      {settings(0, 3, 0.5f, 10.0f), "capacity must be > 0"},
      {settings(GpuVoxelMap::kMaxCapacity + 1, 3, 0.5f, 10.0f), "exceeds the largest the device indices hold"},
      {settings(std::uint64_t{1} << 32, 3, 0.5f, 10.0f), "exceeds the largest the device indices hold"},
      {settings(8, 4, 0.5f, 10.0f), "neighbour code 4"},
      {settings(8, 3, nan, 10.0f), "resolution"},
      {settings(8, 3, 0.0f, 10.0f), "resolution"},
      {settings(8, 3, 0.5f, -1.0f), "sensitivity"},
  };

  for (const Refused& r : refused) {
    SCOPED_TRACE(r.message);
    auto map = GpuVoxelMap::create(*stream, r.settings);
    ASSERT_FALSE(map);
    EXPECT_NE(map.error().message.find(r.message), std::string::npos) << map.error().message;
  }
}

// One voxel: created from its scan, blended fully by the same points again, and left alone by
// points that do not fit its Gaussian (only its last scan moves).
TEST(GpuVoxelMap, OneVoxelIsCreatedThenBlendedByHowWellScansFit) {
  for (const Variant& v : variants()) {
    SCOPED_TRACE(v.name);
    testing::EmulationScope emulation(v.mode.options);
    auto stream = stream_new();
    ASSERT_TRUE(stream);
    GpuVoxelMap map = testing::make_map(*stream, 16, v.assignment);
    const Cell cell{1, -2, 3};
    const std::vector<core::Point> scan = voxel_points(cell, 12);
    const Gaussian g = gaussian_of(scan);

    testing::insert(map, *stream, scan, 1);
    auto voxels = stored(map);
    ASSERT_EQ(voxels.size(), 1u);
    GpuVoxelDist d = voxels.at(key_of(cell)).d;
    EXPECT_EQ(d.point_count, 12u);
    EXPECT_EQ(d.last_scan, 1u);
    expect_gaussian(d, g);
    EXPECT_EQ(map.add_cursor(), 1u);

    // δ = 0: α = 1, the voxel takes the scan's Gaussian and grows by its count.
    testing::insert(map, *stream, scan, 2);
    d = stored(map).at(key_of(cell)).d;
    EXPECT_EQ(d.point_count, 24u);
    EXPECT_EQ(d.last_scan, 2u);
    expect_gaussian(d, g);

    // The same pattern 0.1 m higher in the voxel, against a voxel with no spread in z: α < 1e-5.
    const GpuVoxelDist before = d;
    testing::insert(map, *stream, voxel_points(cell, 12, 0.4f), 3);
    d = stored(map).at(key_of(cell)).d;
    EXPECT_EQ(d.point_count, 24u);
    EXPECT_EQ(d.last_scan, 3u);
    EXPECT_EQ(std::memcmp(d.mean, before.mean, sizeof(d.mean)), 0);
    EXPECT_EQ(std::memcmp(d.cov, before.cov, sizeof(d.cov)), 0);
    EXPECT_EQ(map.len(), 1u);
  }
}

TEST(GpuVoxelMap, LeavesOutPointsWithoutAUsableKeyAndEmptyScans) {
  testing::EmulationScope emulation;
  auto stream = stream_new();
  ASSERT_TRUE(stream);
  GpuVoxelMap map = testing::make_map(*stream, 16, SlotAssignment::device);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<core::Point> scan = voxel_points({0, 0, 0}, 4);
  scan.push_back({nan, 0.1f, 0.1f, 1.0f, 0.0f});
  scan.push_back({0.1f, std::numeric_limits<float>::infinity(), 0.1f, 1.0f, 0.0f});
  // Cell (-2^31, 0, 0) hashes to the free-slot key.
  scan.push_back({-1073741824.0f, 0.1f, 0.1f, 1.0f, 0.0f});
  ASSERT_EQ(core::hash_grid(INT32_MIN, 0, 0), kEmptyKey);
  testing::insert(map, *stream, scan, 1);
  const auto voxels = stored(map);
  ASSERT_EQ(voxels.size(), 1u);
  EXPECT_EQ(voxels.at(key_of({0, 0, 0})).d.point_count, 4u);

  const Buffer empty = testing::upload(*stream, {});
  auto ms = map.add(*stream, empty, Eigen::Vector3d::Zero(), core::Quaternion::identity(), 9);
  ASSERT_TRUE(ms);
  EXPECT_EQ(*ms, 0.0);
  EXPECT_EQ(map.scan_number(), 9u);
  EXPECT_EQ(stored(map), voxels);
}

// Capacity 4: the scan that fills the map and the next one evict in slot order; from then on the
// eviction order is the score order, used from its front after every rebuild.
TEST(GpuVoxelMap, CapacityFourReplacesInEvictionOrder) {
  const Cell a{0, 0, 0}, b{1, 0, 0}, c{2, 0, 0}, d{3, 0, 0}, e{0, 1, 0}, f{1, 1, 0}, g{2, 1, 0};
  for (const Variant& v : variants()) {
    SCOPED_TRACE(v.name);
    testing::EmulationScope emulation(v.mode.options);
    auto stream = stream_new();
    ASSERT_TRUE(stream);
    GpuVoxelMap map = testing::make_map(*stream, 4, v.assignment);

    std::vector<core::Point> first;
    int count = 1;
    for (const Cell& cell : {a, b, c, d}) testing::append(first, voxel_points(cell, count++));
    testing::insert(map, *stream, first, 1);
    EXPECT_EQ(map.add_cursor(), 4u);
    EXPECT_EQ(map.lru_cursor(), 0u);
    // New voxels take free slots in key order.
    std::vector<std::int32_t> keys = {key_of(a), key_of(b), key_of(c), key_of(d)};
    std::sort(keys.begin(), keys.end());
    ASSERT_TRUE(std::equal(keys.begin(), keys.end(), map.slot_keys().begin()));

    std::vector<core::Point> second = voxel_points(e, 5);
    testing::append(second, voxel_points(f, 5));
    testing::insert(map, *stream, second, 2);
    std::set<std::int32_t> expected = {keys[2], keys[3], key_of(e), key_of(f)};
    auto voxels = stored(map);
    EXPECT_EQ(voxels.size(), 4u);
    for (std::int32_t k : expected) EXPECT_TRUE(voxels.contains(k)) << k;
    // The map was full before this scan: the order was rebuilt and its cursor restarted.
    EXPECT_EQ(map.lru_cursor(), 0u);
    EXPECT_EQ(map.add_cursor(), 4u);

    // Fewest points per scan first: the older survivors (age 1) ahead of the new voxels.
    const std::vector<std::uint32_t> order(map.eviction_order().begin(), map.eviction_order().end());
    std::vector<double> rate;
    for (std::uint32_t s : order) {
      const GpuVoxelDist& dist = map.voxels()[s];
      rate.push_back(dist.point_count / (2.0 - dist.last_scan + 1.0));
    }
    EXPECT_TRUE(std::is_sorted(rate.begin(), rate.end()));
    const std::int32_t weakest = map.slot_keys()[order[0]];

    testing::insert(map, *stream, voxel_points(g, 7), 3);
    voxels = stored(map);
    EXPECT_FALSE(voxels.contains(weakest));
    EXPECT_TRUE(voxels.contains(key_of(g)));
    EXPECT_EQ(voxels.size(), 4u);
    EXPECT_EQ(map.lru_cursor(), 0u);
  }
}

// A scan that updates the voxel in the front slot of the eviction order while it also brings new
// voxels evicts the next slots instead; one that brings more new voxels than the map holds keeps
// as many as there are slots, each whole, and warns about the rest.
TEST(GpuVoxelMap, NeverEvictsAVoxelTheSameScanUpdatesNorHandsASlotOutTwice) {
  for (const Variant& v : variants()) {
    SCOPED_TRACE(v.name);
    testing::EmulationScope emulation(v.mode.options);
    auto stream = stream_new();
    ASSERT_TRUE(stream);
    GpuVoxelMap map = testing::make_map(*stream, 4, v.assignment);

    std::vector<Cell> cells = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
    std::sort(cells.begin(), cells.end(), [](const Cell& x, const Cell& y) { return key_of(x) < key_of(y); });
    std::vector<core::Point> first;
    for (const Cell& cell : cells) testing::append(first, voxel_points(cell, 4));
    testing::insert(map, *stream, first, 1);
    ASSERT_EQ(map.slot_keys()[0], key_of(cells[0]));

    // Updates slot 0's voxel, brings two new ones: slots 1 and 2 go, slot 0 stays.
    std::vector<core::Point> second = voxel_points(cells[0], 4);
    testing::append(second, voxel_points({5, 5, 0}, 6));
    testing::append(second, voxel_points({6, 5, 0}, 6));
    testing::insert(map, *stream, second, 2);
    auto voxels = stored(map);
    ASSERT_EQ(voxels.size(), 4u);
    EXPECT_EQ(voxels.at(key_of(cells[0])).d.point_count, 8u);
    EXPECT_TRUE(voxels.contains(key_of(cells[3])));
    EXPECT_FALSE(voxels.contains(key_of(cells[1])));
    EXPECT_FALSE(voxels.contains(key_of(cells[2])));
    EXPECT_EQ(voxels.at(key_of({5, 5, 0})).d.point_count, 6u);
    EXPECT_EQ(voxels.at(key_of({6, 5, 0})).d.point_count, 6u);

    // Six new voxels, each with its own count, into four slots.
    core::set_warning_debounce(0.0);
    log::CapturingSink logs(log::Level::Warn);
    std::vector<core::Point> third;
    std::vector<std::pair<std::int32_t, std::uint32_t>> fresh;
    for (int j = 0; j < 6; ++j) {
      const Cell cell{10 + j, 0, 0};
      testing::append(third, voxel_points(cell, 3 + j));
      fresh.emplace_back(key_of(cell), 3 + j);
    }
    testing::insert(map, *stream, third, 3);
    voxels = stored(map);
    ASSERT_EQ(voxels.size(), 4u);
    std::sort(fresh.begin(), fresh.end());
    for (int j = 0; j < 4; ++j) EXPECT_EQ(voxels.at(fresh[j].first).d.point_count, fresh[j].second) << j;
    EXPECT_EQ(logs.count("found no slot"), 1u);
    core::set_warning_debounce(1.0);
  }
}

// A voxel refreshed by a later scan number than the inserting one (scans of interleaved
// sources) counts as just refreshed, not as the oldest.
TEST(GpuVoxelMap, AgeNeverWrapsForVoxelsOfLaterScans) {
  testing::EmulationScope emulation;
  auto stream = stream_new();
  ASSERT_TRUE(stream);
  GpuVoxelMap map = testing::make_map(*stream, 2, SlotAssignment::device);
  std::vector<core::Point> first = voxel_points({0, 0, 0}, 3);
  testing::append(first, voxel_points({1, 0, 0}, 3));
  testing::insert(map, *stream, first, 10);
  testing::insert(map, *stream, voxel_points({2, 0, 0}, 1), 5);
  // Both at age 0: the one-point voxel has the lower score.
  EXPECT_EQ(map.slot_keys()[map.eviction_order()[0]], key_of({2, 0, 0}));
}

// A random walk over a small region with a map that overflows: the host and the device assign
// the same slots, and every emulation mode ends with the same map.
TEST(GpuVoxelMap, HostAndDeviceAssignmentKeepTheSameMapInEveryMode) {
  std::mt19937 random(5);
  std::uniform_int_distribution<int> coordinate(0, 5), points(1, 6), layer(0, 2);
  std::vector<std::vector<core::Point>> scans;
  for (int s = 0; s < 10; ++s) {
    std::vector<core::Point> scan;
    for (int j = 0; j < 30; ++j) {
      testing::append(scan, voxel_points({coordinate(random), coordinate(random), layer(random)}, points(random)));
    }
    scans.push_back(scan);
  }

  std::vector<std::map<std::int32_t, testing::Voxel>> reference;
  for (const testing::Mode& mode : testing::all_modes()) {
    SCOPED_TRACE(mode.name);
    testing::EmulationScope emulation(mode.options);
    auto stream = stream_new();
    ASSERT_TRUE(stream);
    GpuVoxelMap on_device = testing::make_map(*stream, 64, SlotAssignment::device);
    GpuVoxelMap on_host = testing::make_map(*stream, 64, SlotAssignment::host);
    for (std::size_t s = 0; s < scans.size(); ++s) {
      SCOPED_TRACE(s);
      testing::insert(on_device, *stream, scans[s], static_cast<std::uint32_t>(s + 1));
      testing::insert(on_host, *stream, scans[s], static_cast<std::uint32_t>(s + 1));
      const auto map = stored(on_device);
      ASSERT_EQ(map, stored(on_host));
      ASSERT_TRUE(std::equal(on_device.slot_keys().begin(), on_device.slot_keys().end(), on_host.slot_keys().begin()));
      EXPECT_EQ(on_device.lru_cursor(), on_host.lru_cursor());
      if (reference.size() <= s) {
        reference.push_back(map);
      } else {
        ASSERT_EQ(map, reference[s]);
      }
    }
    EXPECT_EQ(on_device.len(), 64u);
  }
}

TEST(ParityTrace, ChecksRunsAndLogsOnItsSchedule) {
  struct Case {
    std::vector<std::int32_t> keys, unique;
    std::vector<std::uint32_t> starts, ends;
    std::string message;  // empty: no fault
  };
  const Case cases[] = {
      {{1, 1, 2, 5}, {2, 1, 5}, {2, 0, 3}, {3, 2, 4}, ""},
      {{1, 3, 2}, {}, {}, {}, "sorted_keys not monotonic at i=2 prev=3 cur=2"},
      {{1, 2}, {1}, {1}, {1}, "invalid run bounds at i=0 start=1 end=1 n=2"},
      {{1, 2}, {2}, {0}, {1}, "run start key mismatch at i=0 start=0 key=2 sorted=1"},
      {{1, 1, 2}, {1}, {1}, {2}, "run start is not first occurrence at i=0 start=1 key=1"},
      {{1, 2, 2}, {1}, {0}, {2}, "run end key mismatch at i=0 end=2 key=1 sorted=2"},
      {{1, 1, 2}, {1}, {0}, {1}, "run end is not last occurrence at i=0 end=1 key=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto fault = check_runs(c.keys, c.unique, c.starts, c.ends);
    EXPECT_EQ(fault.value_or(""), c.message);
  }

  std::vector<std::uint32_t> due;
  for (std::uint32_t s = 1; s <= 1400; ++s) {
    if (parity_trace_due(s)) due.push_back(s);
  }
  std::vector<std::uint32_t> expected;
  for (std::uint32_t s = 50; s <= 600; s += 50) expected.push_back(s);
  for (std::uint32_t s = 800; s <= 1400; s += 200) expected.push_back(s);
  EXPECT_EQ(due, expected);

  testing::EmulationScope emulation;
  auto stream = stream_new();
  ASSERT_TRUE(stream);
  GpuVoxelMap map = testing::make_map(*stream, 8, SlotAssignment::device, true);
  log::CapturingSink logs(log::Level::Warn);
  testing::insert(map, *stream, voxel_points({0, 0, 0}, 3), 49);
  EXPECT_EQ(logs.count("[Metal-Parity]"), 0u);
  testing::insert(map, *stream, voxel_points({1, 0, 0}, 3), 50);
  const auto records = logs.matching(
      "[Metal-Parity] scan=50 unique=1 updates=0 inserts=1 add_cursor=2 lru_cursor=0 "
      "map_full=false dist_hash=");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message.size() - records[0].message.find("dist_hash=") - 10, 16u);
  EXPECT_EQ(logs.count("run-check FAILED"), 0u);
}

TEST(FormatDuration, LargestUnitWithoutTrailingZeros) {
  using std::chrono::nanoseconds;
  const std::pair<std::int64_t, const char*> cases[] = {{0, "0ns"},
                                                        {999, "999ns"},
                                                        {1500, "1.5µs"},
                                                        {1'250'000, "1.25ms"},
                                                        {1'000'000, "1ms"},
                                                        {2'000'000'000, "2s"},
                                                        {1'000'001'000, "1.000001s"}};
  for (const auto& [ns, text] : cases) EXPECT_EQ(format_duration(nanoseconds(ns)), text) << ns;
}

}  // namespace
}  // namespace corvane::metal
