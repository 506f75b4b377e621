/*
 * Condenses each scan into per-voxel statistics and answers plane queries from them. An add moves
 * the points into the world, sorts them by voxel key, turns each run of equal keys into one
 * distribution, inserts those into the LRU cache and then restarts its eviction order. A query
 * pools the stored voxels around its cell and fits a plane, which is remembered per cell until the
 * next add empties the memo and takes a new epoch. LocalMap forwards to the map kind its variant
 * holds, and make_local_map checks the settings before it builds one.
 */
#include "corvane_localmap/local_map.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <vector>

#include <Eigen/Geometry>

#include "corvane_core/geometry/voxel_key.h"
#include "corvane_core/parallel.h"
#include "corvane_core/radix_sort.h"

namespace corvane::localmap {
namespace {

// Neighbourhood order: the cell, its 6 faces, 12 edges, then 8 corners.
std::array<Eigen::Vector3i, 27> make_offsets() {
  return {
      Eigen::Vector3i(0, 0, 0),   Eigen::Vector3i(-1, 0, 0),  Eigen::Vector3i(1, 0, 0),   Eigen::Vector3i(0, 1, 0),
      Eigen::Vector3i(0, -1, 0),  Eigen::Vector3i(0, 0, -1),  Eigen::Vector3i(0, 0, 1),   Eigen::Vector3i(1, 1, 0),
      Eigen::Vector3i(-1, 1, 0),  Eigen::Vector3i(1, -1, 0),  Eigen::Vector3i(-1, -1, 0), Eigen::Vector3i(1, 0, 1),
      Eigen::Vector3i(-1, 0, 1),  Eigen::Vector3i(1, 0, -1),  Eigen::Vector3i(-1, 0, -1), Eigen::Vector3i(0, 1, 1),
      Eigen::Vector3i(0, -1, 1),  Eigen::Vector3i(0, 1, -1),  Eigen::Vector3i(0, -1, -1), Eigen::Vector3i(1, 1, 1),
      Eigen::Vector3i(-1, 1, 1),  Eigen::Vector3i(1, -1, 1),  Eigen::Vector3i(1, 1, -1),  Eigen::Vector3i(-1, -1, 1),
      Eigen::Vector3i(-1, 1, -1), Eigen::Vector3i(1, -1, -1), Eigen::Vector3i(-1, -1, -1)};
}
// neighbour_offsets hands out prefixes of this table, so moving a row changes which cells a
// smaller code pools as well as the order of pooling.
const std::array<Eigen::Vector3i, 27> kOffsets = make_offsets();

struct KeyedPosition {
  std::int32_t key;
  std::uint32_t index;  // position in the scan: the tie-break that makes the sort total
  Eigen::Vector3f p;
};

// Sorts by (key, index) for points that enter in index order: a stable radix sort by key, 11 bits
// a pass over the keys' range. `scratch` is working storage.
void sort_by_key(std::vector<KeyedPosition>& items, std::vector<KeyedPosition>& scratch) {
  core::stable_radix_sort_by(items, scratch, [](const KeyedPosition& item) { return item.key; });
}

// Rotation, then translation, all in 32-bit floats.
std::vector<KeyedPosition> keyed_world_points(std::span<const core::Point> points, const core::Pose& pose,
                                              float inverse_resolution) {
  const core::QuaternionF rotation = pose.rotation.cast<float>();
  const Eigen::Vector3f translation = pose.translation.cast<float>();
  std::vector<KeyedPosition> keyed;
  keyed.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Eigen::Vector3f v(points[i].x, points[i].y, points[i].z);
    const Eigen::Vector3f world = core::rotate(rotation, v) + translation;
    // Catches bad input as well as overflow in the transform. Skipped points leave gaps in the
    // indices, but these still ascend, which the stable sort relies on.
    if (!world.allFinite()) continue;
    keyed.push_back({voxel_key(world, inverse_resolution), static_cast<std::uint32_t>(i), world});
  }
  return keyed;
}

// Epochs of the single-resolution maps: a walk kept for one map never matches another's.
std::uint64_t next_epoch() {
  // The first epoch handed out is 1, so the 0 of a fresh CellWalk matches no map. Relaxed order is
  // enough because only uniqueness matters, not what other threads see around it.
  static std::atomic<std::uint64_t> epochs{0};
  return epochs.fetch_add(1, std::memory_order_relaxed) + 1;
}

double nanoseconds(std::chrono::steady_clock::duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

}  // namespace

std::span<const Eigen::Vector3i> neighbour_offsets(std::uint8_t neighbour_code) {
  // Prefix lengths: the cell is 1, its faces make 7, the edges 19 and the corners 27. Larger codes
  // are clamped, so code 200 reads the last entry and pools 27 cells.
  constexpr std::array<std::size_t, 4> sizes = {1, 7, 19, 27};
  return {kOffsets.data(), sizes[std::min<std::size_t>(neighbour_code, 3)]};
}

std::int32_t voxel_key(const Eigen::Vector3f& p, float inverse_resolution) {
  return core::hash_grid(core::grid_cell(p.x(), p.y(), p.z(), inverse_resolution));
}

// The resolution is taken unchecked, and both it and its inverse are fixed from here on: 0.5 gives
// an inverse of 2. make_local_map turns away zero, negative and non-finite values beforehand.
SingleResolutionMap::SingleResolutionMap(std::uint64_t capacity, std::uint8_t neighbour_code, float resolution,
                                         float sensitivity)
    : cache_(capacity, sensitivity),
      inverse_resolution_(1.0f / resolution),
      resolution_(resolution),
      neighbour_code_(neighbour_code),
      epoch_(next_epoch()) {}

// The cast to unsigned keeps a negative hash from being sign-extended to 64 bits. Cells that share
// a hash stay apart in the memo, which compares the cells themselves.
std::size_t SingleResolutionMap::CellHash::operator()(const Eigen::Vector3i& cell) const {
  return static_cast<std::uint32_t>(core::hash_grid(cell));
}

std::optional<double> SingleResolutionMap::add(std::span<const core::Point> points, const core::Pose& pose,
                                               std::uint64_t scan, bool parallel) {
  // Planes fitted to the old voxels must not outlive them. Clearing empties the shared memo, and
  // the new epoch invalidates the walks that callers still hold. No query may run from here until
  // the add returns.
  planes_.clear();
  epoch_ = next_epoch();
  std::vector<KeyedPosition> keyed = keyed_world_points(points, pose, inverse_resolution_);

  const auto sort_start = std::chrono::steady_clock::now();
  std::vector<KeyedPosition> scratch;
  sort_by_key(keyed, scratch);
  const auto sort_time = std::chrono::steady_clock::now() - sort_start;

  const auto position = [](const KeyedPosition& k) -> const Eigen::Vector3f& { return k.p; };
  voxels_.clear();
  for (auto run = keyed.begin(); run != keyed.end();) {
    // Equal keys are adjacent after the sort, so one run holds all the scan's points of one key:
    // keys 4, 4, 7 give a run of two points and a run of one. Within a run the points keep their
    // scan order.
    const auto end = std::find_if(run, keyed.end(), [&](const KeyedPosition& k) { return k.key != run->key; });
    // The distribution is stored under the key of its mean, which can differ from the key of the
    // run when far-apart cells collide or the mean rounds across a cell border. Two entries of
    // voxels_ may therefore share a key; the later one then updates the earlier in the cache.
    const VoxelDistribution d = distribution_of(run, end, scan, position);
    // Points of colliding far-apart cells can overflow the statistics; such a voxel is not stored.
    if (d.is_finite()) voxels_.push_back({voxel_key(d.mean, inverse_resolution_), d});
    run = end;
  }
  // Inserted in order, with the index entries and the slots of the voxels a few ahead fetched.
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < voxels_.size(); ++i) {
    // Index entries are fetched 16 voxels ahead and slots 8 ahead, so an index entry has had eight
    // insertions to arrive before the slot it leads to is wanted. The bounds drop the prefetches
    // that would run past the last voxel.
    if (i + 2 * kAhead < voxels_.size()) cache_.prefetch(voxels_[i + 2 * kAhead].key);
    if (i + kAhead < voxels_.size()) cache_.prefetch_slot(voxels_[i + kAhead].key);
    cache_.insert(voxels_[i].distribution, voxels_[i].key, scan);
  }

  const auto rebuild_start = std::chrono::steady_clock::now();
  // Comes after the last insertion so that the ranks include what this scan refreshed. The next
  // add evicts by this order.
  cache_.rebuild_order(scan, parallel);
  const auto rebuild_time = std::chrono::steady_clock::now() - rebuild_start;
  // An empty scan divides by 1 instead of 0. For example, 2,000,000 ns over 100,000 points is
  // reported as 20.
  return (nanoseconds(sort_time) + nanoseconds(rebuild_time)) /
         static_cast<double>(std::max<std::size_t>(points.size(), 1));
}

std::optional<Plane> SingleResolutionMap::find_plane(const Eigen::Vector3f& p) const {
  if (!p.allFinite()) return std::nullopt;
  const Eigen::Vector3i cell = core::grid_cell(p.x(), p.y(), p.z(), inverse_resolution_);
  // A null pointer means the cell has not been queried since the last add. A pointer to an empty
  // optional is also a hit: the cell is known to have no plane and is not fitted again.
  if (const std::optional<Plane>* known = planes_.find(cell)) return *known;
  // Two queries of a new cell may both fit it; they find the same plane.
  return planes_.emplace(cell, plane_fit_trig(pool_cell(cell)));
}

// Puts a one-cell shortcut in front of the memo. The walk is read and written without
// synchronisation, so concurrent queries each need their own.
std::optional<Plane> SingleResolutionMap::find_plane(const Eigen::Vector3f& p, CellWalk& walk) const {
  if (!p.allFinite()) return std::nullopt;
  const Eigen::Vector3i cell = core::grid_cell(p.x(), p.y(), p.z(), inverse_resolution_);
  // All three must match: the map because walks can be passed to another one, the epoch because an
  // add changes the voxels, and the cell because the plane depends on nothing else of the point.
  if (walk.map == this && walk.epoch == epoch_ && walk.cell == cell) return walk.plane;
  walk.plane = find_plane(p);
  walk.map = this;
  walk.epoch = epoch_;
  walk.cell = cell;
  return walk.plane;
}

VoxelDistribution SingleResolutionMap::pool_neighbourhood(const Eigen::Vector3f& p) const {
  return pool_cell(core::grid_cell(p.x(), p.y(), p.z(), inverse_resolution_));
}

VoxelDistribution SingleResolutionMap::pool_cell(const Eigen::Vector3i& cell) const {
  VoxelDistribution pooled;
  if (cache_.empty()) return pooled;
  // Neighbours of a saturated cell wrap around; their key is only a hash anyway.
  const auto add = [](std::int32_t a, std::int32_t b) {
    // Signed overflow is undefined, so the sum is taken in unsigned arithmetic: 2147483647 + 1
    // becomes -2147483648.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
  };
  // Every key hashed and its index entry fetched, then every stored neighbour found and fetched, then the
  // pooling in the same order: the cache misses of the lookups and of the slots overlap instead of each
  // waiting for the pooling of the previous neighbour.
  const std::span<const Eigen::Vector3i> offsets = neighbour_offsets(neighbour_code_);
  // Sized for the largest neighbourhood; only the first offsets.size() keys are written and read.
  std::array<std::int32_t, 27> keys;
  for (std::size_t k = 0; k < offsets.size(); ++k) {
    const Eigen::Vector3i& offset = offsets[k];
    keys[k] = core::hash_grid(add(cell.x(), offset.x()), add(cell.y(), offset.y()), add(cell.z(), offset.z()));
    cache_.prefetch(keys[k]);
  }
  std::array<const VoxelDistribution*, 27> found;
  std::size_t n = 0;
  for (std::size_t k = 0; k < offsets.size(); ++k) {
    // Missing neighbours are left out without a gap, so found[0] to found[n - 1] keep the
    // neighbourhood order and the pooling adds them in that order.
    if (const VoxelDistribution* d = cache_.find(keys[k])) {
      found[n++] = d;
      __builtin_prefetch(d);
      // Fetches the line of the last byte too, since a distribution may straddle cache lines.
      __builtin_prefetch(reinterpret_cast<const char*>(d) + sizeof(VoxelDistribution) - 1);
    }
  }
  PoolAccumulator accumulator;
  for (std::size_t i = 0; i < n; ++i) accumulator.add(*found[i]);
  return accumulator.result();
}

LocalMap::LocalMap(std::uint64_t capacity, std::uint8_t neighbour_code, float resolution, float sensitivity)
    : kind_(std::in_place_type<SingleResolutionMap>, capacity, neighbour_code, resolution, sensitivity) {}

// Each check comes before kind_ is replaced, so a failed call leaves the map as it was. The new
// kind inherits the resolution of the old one, while capacity and sensitivity come from the
// arguments.
core::Status LocalMap::enable_multiresolution(std::uint64_t capacity, float sensitivity) {
  if (!is_empty()) return core::fail("enable multiresolution before inserting points");
  const float resolution = std::visit([](const auto& map) { return map.resolution(); }, kind_);
  if (!(std::isfinite(resolution) && resolution > 0.0f)) {
    return core::fail("assertion failed: resolution.is_finite() && resolution > 0.0");
  }
  if (capacity < 4) return core::fail("assertion failed: capacity >= 4");
  kind_ = MultiResolutionMap(resolution, capacity, sensitivity);
  return {};
}

std::optional<double> LocalMap::add(std::span<const core::Point> points, const core::Pose& pose, std::uint64_t scan,
                                    bool parallel) {
  // Recorded before the insertion, so it advances even for a scan whose points are all skipped.
  current_scan_ = scan;
  return std::visit([&](auto& map) { return map.add(points, pose, scan, parallel); }, kind_);
}

bool LocalMap::is_empty() const {
  return std::visit([](const auto& map) { return map.is_empty(); }, kind_);
}

core::Result<LocalMap> make_local_map(const MapSettings& settings) {
  if (!(std::isfinite(settings.resolution) && settings.resolution > 0.0f)) {
    return core::fail("map resolution must be finite and positive, got {}", settings.resolution);
  }
  if (settings.capacity < 1) return core::fail("map capacity must be at least 1");
  if (!(std::isfinite(settings.sensitivity) && settings.sensitivity > 0.0f)) {
    return core::fail("map distribution update sensitivity must be finite and positive, got {}", settings.sensitivity);
  }
  if (settings.multi_resolution) {
    // The capacity of 0 only serves the single-resolution map that is replaced on the next line;
    // being empty, it meets the condition for switching. The switch wants a capacity of at least
    // 4, so a setting of 2 passes the check above but is refused there.
    LocalMap map(0, settings.neighbour_code, settings.resolution, settings.sensitivity);
    CORVANE_TRY(map.enable_multiresolution(settings.capacity, settings.sensitivity));
    return map;
  }
  return LocalMap(settings.capacity, settings.neighbour_code, settings.resolution, settings.sensitivity);
}

}  // namespace corvane::localmap
