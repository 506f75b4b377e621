// Four grids of 0.5, 1, 2 and 4 times the base resolution, built from one binning of each
// scan, each bounded on its own, with a per-cell plane fit computed at most once between
// insertions even under concurrent queries.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <tsl/robin_map.h>

#include "corvane_core/geometry/point.h"
#include "corvane_core/geometry/pose.h"
#include "corvane_localmap/concurrent_memo.h"
#include "corvane_localmap/fit_cache.h"
#include "corvane_localmap/plane_fit.h"
#include "corvane_localmap/voxel_distribution.h"

namespace corvane::localmap {

struct CellKey {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;
  bool operator==(const CellKey&) const = default;
  auto operator<=>(const CellKey&) const = default;  // x, then y, then z
};

// FxHash over the three indices (zero-extended 32-bit words), rotated left by 26 bits.
struct CellKeyHash {
  std::size_t operator()(const CellKey& k) const {
    constexpr std::uint64_t K = 0xf1357aea2e62a9c5ull;
    std::uint64_t h = static_cast<std::uint64_t>(static_cast<std::uint32_t>(k.x)) * K;
    h = (h + static_cast<std::uint32_t>(k.y)) * K;
    h = (h + static_cast<std::uint32_t>(k.z)) * K;
    return static_cast<std::size_t>((h << 26) | (h >> 38));
  }
};

// Storage positions of a level's cells, by bricks of 4x4x4 cells found by hash: the cells
// around a point sit in one to eight bricks.
class CellBricks {
 public:
  static constexpr std::uint32_t kAbsent = 0xffffffffu;
  using Brick = std::array<std::uint32_t, 64>;  // position of each cell, or kAbsent

  static CellKey brick_of(const CellKey& k) { return {k.x >> 2, k.y >> 2, k.z >> 2}; }
  static std::size_t slot_of(const CellKey& k) {
    return static_cast<std::size_t>((k.x & 3) | ((k.y & 3) << 2) | ((k.z & 3) << 4));
  }

  // The brick of that brick key, or null.
  const Brick* brick(const CellKey& brick_key) const {
    const auto it = bricks_.find(brick_key);
    return it == bricks_.end() ? nullptr : &storage_[it->second].slots;
  }
  std::uint32_t find(const CellKey& key) const {
    const Brick* b = brick(brick_of(key));
    return b == nullptr ? kAbsent : (*b)[slot_of(key)];
  }
  // The position of the key (or kAbsent) and the number of its brick (or kAbsent), which stays
  // valid until a brick is released.
  std::uint32_t locate(const CellKey& key, std::uint32_t& brick_number) const {
    const auto it = bricks_.find(brick_of(key));
    if (it == bricks_.end()) {
      brick_number = kAbsent;
      return kAbsent;
    }
    brick_number = it->second;
    return storage_[it->second].slots[slot_of(key)];
  }
  void set(const CellKey& key, std::uint32_t position);
  // set() for a key of that brick (a number from locate()).
  void set_in(std::uint32_t brick_number, const CellKey& key, std::uint32_t position);
  void erase(const CellKey& key);  // an emptied brick is released
  std::size_t size() const { return cells_; }
  // renumber(position) for every stored cell, brick after brick; its result becomes the position.
  template <class Renumber>
  void renumber(Renumber&& renumber) {
    for (Stored& stored : storage_) {
      if (stored.used == 0) continue;
      for (std::uint32_t& slot : stored.slots) {
        if (slot != kAbsent) slot = renumber(slot);
      }
    }
  }

 private:
  struct Stored {
    Brick slots;
    std::uint32_t used = 0;
  };
  tsl::robin_map<CellKey, std::uint32_t, CellKeyHash> bricks_;
  std::vector<Stored> storage_;
  std::vector<std::uint32_t> released_;
  std::size_t cells_ = 0;
};

// Cells stored densely (no meaningful order; position i holds keys[i], distributions[i] and
// fits[i]) with a brick index of their positions.
struct MultiresLevel {
  std::vector<CellKey> keys;
  std::vector<VoxelDistribution> distributions;
  std::vector<FitCache> fits;
  CellBricks index;
  std::uint64_t capacity = 0;  // most cells kept after an insertion
  float edge = 0.0f;           // cell edge in metres
  // Fits of query cells the level does not store, filled by concurrent queries; emptied by every
  // change of the cells.
  mutable ConcurrentMemo<CellKey, PlaneFit, CellKeyHash> query_fits;

  const VoxelDistribution* find(const CellKey& key) const {
    const std::uint32_t i = index.find(key);
    return i == CellBricks::kAbsent ? nullptr : &distributions[i];
  }
  VoxelDistribution* find(const CellKey& key) {
    const std::uint32_t i = index.find(key);
    return i == CellBricks::kAbsent ? nullptr : &distributions[i];
  }
  // The cached fit of a stored cell, or null.
  const FitCache* fit(const CellKey& key) const {
    const std::uint32_t i = index.find(key);
    return i == CellBricks::kAbsent ? nullptr : &fits[i];
  }
  // The key must not be stored yet.
  void insert(const CellKey& key, const VoxelDistribution& distribution);
  // insert() into a brick that CellBricks::locate() found (kAbsent: none yet).
  void insert_in(std::uint32_t brick_number, const CellKey& key, const VoxelDistribution& distribution);
  // Moves the last cell into the hole.
  void erase(const CellKey& key);
  void erase_at(std::size_t position);
  // Stores the cells brick after brick, so the cells around a point sit close together. Cached
  // fits stay where they were: only a new generation (the next insertion) may follow.
  void compact();
  // Cells stored or moved out of brick order since the last compaction.
  std::size_t displaced = 0;
  std::size_t size() const { return keys.size(); }
  bool empty() const { return keys.empty(); }
  // f(key, distribution) for every stored cell, in no particular order.
  template <class F>
  void for_each_cell(F&& f) const {
    for (std::size_t i = 0; i < keys.size(); ++i) f(keys[i], distributions[i]);
  }
};

struct KeyedIndex {
  CellKey key;
  std::uint32_t index = 0;
};

// One scan's cell at some level: its key and the distribution of the scan's points in it.
struct ScanCell {
  CellKey key;
  VoxelDistribution distribution;
};

// Working storage of the binning, kept from one scan to the next.
struct BinningScratch {
  std::vector<Eigen::Vector3f> world, gathered;
  std::vector<KeyedIndex> keyed, sorted;
};

// What one insertion works in, kept so that a scan allocates nothing once sizes settle.
struct InsertScratch {
  BinningScratch binning;
  std::array<std::vector<ScanCell>, 2> cells;
  std::vector<std::uint32_t> positions, bricks;
};

struct MultiresLevels {
  std::array<MultiresLevel, 4> levels;
  float sensitivity = 10.0f;
  float resolution = 0.5f;       // base resolution r
  float thickness = 0.075f;      // 0.15 r
  std::uint64_t generation = 1;  // advanced by every insertion: fit caches of older ones are empty
  bool shift_cells = false;      // edges exactly doubling from level to level: coarser cells by shift
  InsertScratch scratch;
};

// What a point's walk through the levels found, kept for its next query: valid while the map and
// its generation are the ones recorded; a level's fit is kept while the point stays in that
// level's cell. Fits are copied in as the walk reaches their level, so a walk's next query reads
// its own storage rather than the map's.
struct LevelWalk {
  const MultiresLevels* map = nullptr;
  std::uint64_t generation = 0;
  CellKey cell;             // level 0
  std::uint8_t filled = 0;  // bit l: fits[l] holds the fit of level l
  std::array<PlaneFit, 4> fits{};
};

// Stable sort by key (x, then y, then z, as signed integers): a radix sort over each index's
// range, 11 bits a pass. `scratch` is working storage.
void sort_by_cell(std::vector<KeyedIndex>& items, std::vector<KeyedIndex>& scratch);

// Level-0 cells of one scan, in key order; non-finite points and overflowing cells are left out.
std::vector<ScanCell> bin_scan(std::span<const core::Point> points, const core::Pose& pose, std::uint64_t scan,
                               float edge);
// The same cells into `out` (replaced).
void bin_scan(std::span<const core::Point> points, const core::Pose& pose, std::uint64_t scan, float edge,
              std::vector<ScanCell>& out, BinningScratch& scratch);

// Next coarser scan cells: halve the keys (floor), then pool each run of equal keys in order.
std::vector<ScanCell> coarsen(const std::vector<ScanCell>& finer, std::uint64_t scan);
// The same cells into `out` (replaced; not `finer`).
void coarsen(const std::vector<ScanCell>& finer, std::uint64_t scan, std::vector<ScanCell>& out,
             BinningScratch& scratch);

// Capacities of levels 0..3 for a total capacity c: c / 4 each, the remainder to the finest.
std::array<std::uint64_t, 4> level_capacities(std::uint64_t capacity);

MultiresLevels multires_new(float resolution, std::uint64_t capacity, float sensitivity);

// World point (64-bit transform rounded to 32-bit) and its cell for edge length `edge`, or
// nothing when the point is not finite in the world.
std::optional<std::pair<Eigen::Vector3f, CellKey>> multires_point_key(const core::Pose& pose, const core::Point& point,
                                                                      float edge);

// Cell of a world point for edge length `edge` (32-bit division, saturating).
CellKey cell_of(const Eigen::Vector3f& p, float edge);

void multires_insert(MultiresLevels& levels, std::span<const core::Point> points, const core::Pose& pose,
                     std::uint64_t scan);

// Removes the cells over the level's capacity: fewest points per scan since the last refresh
// first (count floored at 1, age 0 last), then the smallest key.
void evict_over_capacity(MultiresLevel& level, std::uint64_t scan);

// Pooled distribution of the 27 cells around the point's cell (dx outermost, dz innermost).
VoxelDistribution neighbourhood_gaussian(const MultiresLevel& level, float edge, const Eigen::Vector3f& p);
VoxelDistribution neighbourhood_gaussian(const MultiresLevel& level, const CellKey& cell);

// The cells of a finite point at the four levels.
std::array<CellKey, 4> query_cells(const MultiresLevels& levels, const Eigen::Vector3f& p);

// Only Usable fits are returned.
std::optional<PlaneFit> multires_find_plane(const MultiresLevels& levels, const Eigen::Vector3f& p);
// The same selection, reusing and updating what the point's previous query left in `walk`; the
// fit returned is one of the walk's own.
const PlaneFit* multires_find_plane(const MultiresLevels& levels, const Eigen::Vector3f& p, LevelWalk& walk);

// The four levels behind the LocalMap operations.
class MultiResolutionMap {
 public:
  // Requires a finite positive resolution and a capacity of at least 4.
  MultiResolutionMap(float resolution, std::uint64_t capacity, float sensitivity)
      : levels_(multires_new(resolution, capacity, sensitivity)) {}

  // Non-finite world points are dropped. The insertion runs single-core whatever `parallel`
  // says and reports no timing sample.
  std::optional<double> add(std::span<const core::Point> points, const core::Pose& pose, std::uint64_t scan,
                            bool parallel);
  // The selected fit's plane; logs the level it came from (trace).
  std::optional<Plane> find_plane(const Eigen::Vector3f& p) const;
  std::optional<Plane> find_plane(const Eigen::Vector3f& p, LevelWalk& walk) const;
  bool is_empty() const;  // while all four levels hold no cell

  float resolution() const { return levels_.resolution; }
  const MultiresLevels& levels() const { return levels_; }

 private:
  MultiresLevels levels_;
};

}  // namespace corvane::localmap
