/*
 * Keeps voxel distributions at four cell sizes, each twice the one before, and answers plane
 * queries from them. A scan is binned once at the finest level; each coarser level pools the
 * scan's cells of the level below. Every level then merges its cells into the stored ones, evicts
 * down to its capacity and is laid out again when too scattered. A query pools up to 27 cells
 * around the point per level, fits a plane and walks from fine to coarse. Fits are cached under a
 * generation number that insertion raises last, so queries must not overlap an insertion.
 */
#include "corvane_localmap/multires_map.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/Geometry>

#include "corvane_core/geometry/voxel_key.h"
#include "corvane_core/log.h"
#include "corvane_core/radix_sort.h"
#include "corvane_localmap/count_per_age.h"

namespace corvane::localmap {
namespace {

// The sum is formed in 64 bits, where it cannot overflow, and then clamped: 2147483647 + 1 stays
// 2147483647 instead of wrapping to the far side of the grid.
std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const std::int64_t s = static_cast<std::int64_t>(a) + b;
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(s, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// One cell considered for eviction. The position indexes the level's parallel arrays and holds
// only until a cell is erased or the level compacted.
struct EvictionCandidate {
  CellKey key;
  std::uint32_t position = 0;
  CountPerAge rank;  // count floored at 1
};

// Ascending count / age (age 0 last), then ascending key: a total order.
bool evicted_first(const EvictionCandidate& a, const EvictionCandidate& b) {
  // Most ties have the same count and age: no products needed.
  if (a.rank.count() != b.rank.count() || a.rank.age() != b.rank.age()) {
    // Different pairs can still be equal as ratios, such as 1 / 2 and 2 / 4; those fall through to
    // the key.
    const auto order = a.rank <=> b.rank;
    if (order != 0) return order < 0;
  }
  return a.key < b.key;
}

}  // namespace

// Turns a scan into one distribution per occupied cell, in ascending key order with distinct keys.
// Coarsening and insertion both rely on that. The buffers in scratch are cleared or overwritten
// here, so nothing carries over between calls.
void bin_scan(std::span<const core::Point> points, const core::Pose& pose, std::uint64_t scan, float edge,
              std::vector<ScanCell>& cells, BinningScratch& scratch) {
  std::vector<Eigen::Vector3f>& world = scratch.world;
  std::vector<KeyedIndex>& keyed = scratch.keyed;
  world.clear();
  keyed.clear();
  cells.clear();
  world.reserve(points.size());
  keyed.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (const auto k = multires_point_key(pose, points[i], edge)) {
      // The index counts kept points, not scan points: if point 0 has no finite position, point 1
      // gets index 0. It must be taken before the push below.
      keyed.push_back({k->second, static_cast<std::uint32_t>(world.size())});
      world.push_back(k->first);
    }
  }
  // Points enter in scan order, so the stable sort is the order (key, point).
  sort_by_cell(keyed, scratch.sorted);
  // The points in that order, read by one pass whose loads do not wait for each other.
  std::vector<Eigen::Vector3f>& gathered = scratch.gathered;
  gathered.resize(keyed.size());
  for (std::size_t j = 0; j < keyed.size(); ++j) gathered[j] = world[keyed[j].index];
  const auto position = [](const Eigen::Vector3f& p) -> const Eigen::Vector3f& { return p; };
  for (std::size_t run = 0; run < keyed.size();) {
    // Equal keys are adjacent after the sort, so a run is one cell: keys A A B give [0, 2) and [2,
    // 3).
    std::size_t end = run + 1;
    while (end < keyed.size() && keyed[end].key == keyed[run].key) ++end;
    VoxelDistribution d = distribution_of(gathered.begin() + static_cast<std::ptrdiff_t>(run),
                                          gathered.begin() + static_cast<std::ptrdiff_t>(end), scan, position);
    // A cell whose statistics are not finite is dropped here, before it can spoil a stored
    // distribution or the coarser levels pooled from it.
    if (d.is_finite()) cells.push_back({keyed[run].key, d});
    run = end;
  }
}

std::vector<ScanCell> bin_scan(std::span<const core::Point> points, const core::Pose& pose, std::uint64_t scan,
                               float edge) {
  std::vector<ScanCell> cells;
  BinningScratch scratch;
  bin_scan(points, pose, scan, edge, cells, scratch);
  return cells;
}

// Builds the next level's scan cells from the finer ones without touching the points again. Up to
// eight finer cells share a parent, and their distributions are pooled into one. The input must
// have distinct keys in ascending order, and finer and coarser must be different vectors because
// the output is cleared first.
void coarsen(const std::vector<ScanCell>& finer, std::uint64_t scan, std::vector<ScanCell>& coarser,
             BinningScratch& scratch) {
  std::vector<KeyedIndex>& keyed = scratch.keyed;
  keyed.clear();
  coarser.clear();
  keyed.reserve(finer.size());
  for (std::size_t i = 0; i < finer.size(); ++i) {
    const CellKey& k = finer[i].key;
    // The shift rounds down, as the cell grid does: -1 goes to -1 and -3 to -2. Division by 2
    // would send -1 to 0 and merge cells across the origin.
    keyed.push_back({CellKey{k.x >> 1, k.y >> 1, k.z >> 1}, static_cast<std::uint32_t>(i)});
  }
  // Finer cells have distinct keys in order, so the stable sort is the total order (key, position).
  sort_by_cell(keyed, scratch.sorted);
  for (auto run = keyed.begin(); run != keyed.end();) {
    const auto end = std::find_if(run, keyed.end(), [&](const KeyedIndex& k) { return k.key != run->key; });
    PoolAccumulator pooled;
    for (auto it = run; it != end; ++it) pooled.add(finer[it->index].distribution);
    VoxelDistribution d = pooled.result();
    // The pooled cell is stamped with this scan, since eviction compares the stamp with the
    // current scan.
    d.last_scan = scan;
    if (d.is_finite()) coarser.push_back({run->key, d});
    run = end;
  }
}

std::vector<ScanCell> coarsen(const std::vector<ScanCell>& finer, std::uint64_t scan) {
  std::vector<ScanCell> coarser;
  BinningScratch scratch;
  coarsen(finer, scan, coarser, scratch);
  return coarser;
}

// Each pass must be stable: the pass over x leaves cells of equal x in the y, z order the earlier
// passes gave them.
void sort_by_cell(std::vector<KeyedIndex>& items, std::vector<KeyedIndex>& scratch) {
  // Least significant first: z, then y, then x, each over its range from its smallest value.
  for (const auto coord : {&CellKey::z, &CellKey::y, &CellKey::x}) {
    core::stable_radix_sort_by(items, scratch, [coord](const KeyedIndex& item) { return item.key.*coord; });
  }
}

// Maps the key to a position, creating its brick on first use. Setting a key that is already there
// only replaces the position, so the cell counts stay right when a cell is moved.
void CellBricks::set(const CellKey& key, std::uint32_t position) {
  const CellKey b = brick_of(key);
  auto it = bricks_.find(b);
  if (it == bricks_.end()) {
    std::uint32_t n;
    // Numbers of released bricks are used up before the storage grows. In both cases the number
    // stays a valid index into the storage.
    if (released_.empty()) {
      n = static_cast<std::uint32_t>(storage_.size());
      storage_.emplace_back();
    } else {
      n = released_.back();
      released_.pop_back();
    }
    storage_[n].slots.fill(kAbsent);
    storage_[n].used = 0;
    it = bricks_.emplace(b, n).first;
  }
  // The reference is taken only after the storage may have grown, as growth could move the bricks.
  Stored& stored = storage_[it->second];
  std::uint32_t& slot = stored.slots[slot_of(key)];
  if (slot == kAbsent) {
    ++stored.used;
    ++cells_;
  }
  slot = position;
}

// Same as set() without the brick lookup. The number must be that of the existing brick holding
// the key; another brick would file the cell where find never looks.
void CellBricks::set_in(std::uint32_t brick_number, const CellKey& key, std::uint32_t position) {
  Stored& stored = storage_[brick_number];
  std::uint32_t& slot = stored.slots[slot_of(key)];
  if (slot == kAbsent) {
    ++stored.used;
    ++cells_;
  }
  slot = position;
}

// An absent key or brick is left alone, so the counts drop only for a cell that was really there.
void CellBricks::erase(const CellKey& key) {
  const auto it = bricks_.find(brick_of(key));
  if (it == bricks_.end()) return;
  Stored& stored = storage_[it->second];
  std::uint32_t& slot = stored.slots[slot_of(key)];
  if (slot == kAbsent) return;
  slot = kAbsent;
  --cells_;
  // The last cell takes its brick with it. The number is saved for reuse before the map entry is
  // erased, because erasing invalidates the iterator.
  if (--stored.used == 0) {
    released_.push_back(it->second);
    bricks_.erase(it);
  }
}

// kAbsent stands for an unknown brick and sends the insertion through the lookup in set().
void MultiresLevel::insert(const CellKey& key, const VoxelDistribution& distribution) {
  insert_in(CellBricks::kAbsent, key, distribution);
}

// Appends a cell to the three parallel arrays, which must keep equal lengths because one position
// addresses all of them. The key must not be stored yet: the index would point to the new entry
// and the old one would linger unreachable.
void MultiresLevel::insert_in(std::uint32_t brick_number, const CellKey& key, const VoxelDistribution& distribution) {
  if (!query_fits.empty()) query_fits.clear();
  // The position is read before the arrays grow, so it is the place the cell is about to take.
  const auto position = static_cast<std::uint32_t>(keys.size());
  if (brick_number == CellBricks::kAbsent) {
    index.set(key, position);
  } else {
    index.set_in(brick_number, key, position);
  }
  // An appended cell lies outside the brick order until the next compaction.
  ++displaced;
  keys.push_back(key);
  distributions.push_back(distribution);
  fits.emplace_back();
}

// Rewrites the cells in the order the index visits them, so that neighbours in space lie close in
// memory. Keys and distributions move but fits do not, so the generation must be raised before any
// fit is read again.
void MultiresLevel::compact() {
  std::vector<CellKey> new_keys;
  std::vector<VoxelDistribution> new_distributions;
  new_keys.reserve(keys.size());
  new_distributions.reserve(keys.size());
  // The callback receives a cell's old position and returns its new one: the first cell visited
  // becomes 0, the next 1, and so on.
  index.renumber([&](std::uint32_t position) {
    new_keys.push_back(keys[position]);
    new_distributions.push_back(distributions[position]);
    return static_cast<std::uint32_t>(new_keys.size() - 1);
  });
  keys.swap(new_keys);
  distributions.swap(new_distributions);
  displaced = 0;
  fits.resize(keys.size());  // stale: every insertion starts a new generation
  query_fits.clear();
}

void MultiresLevel::erase(const CellKey& key) {
  const std::uint32_t hole = index.find(key);
  if (hole != CellBricks::kAbsent) erase_at(hole);
}

// Erases in constant time by moving the last cell into the hole. With five cells and hole 1, cell
// 4 moves to position 1 and the arrays shrink to four. Positions held by a caller for the last
// cell are invalid afterwards.
void MultiresLevel::erase_at(std::size_t hole) {
  if (!query_fits.empty()) query_fits.clear();
  // The index entry goes first, while keys[hole] still names the cell being erased.
  index.erase(keys[hole]);
  const std::size_t last = keys.size() - 1;
  if (hole != last) {
    keys[hole] = keys[last];
    distributions[hole] = distributions[last];
    fits[hole] = std::move(fits[last]);
    // The moved cell is already indexed, so this only redirects its entry to the hole.
    index.set(keys[hole], static_cast<std::uint32_t>(hole));
    ++displaced;
  }
  keys.pop_back();
  distributions.pop_back();
  fits.pop_back();
}

// Removes exactly size - capacity cells, those first in eviction order. It does nothing at or
// below capacity, so k is at least 1 from here on and the heap below is never empty.
void evict_over_capacity(MultiresLevel& level, std::uint64_t scan) {
  if (level.size() <= level.capacity) return;
  const std::size_t n = level.size(), k = n - level.capacity;
  const auto candidate = [&](std::size_t i) {
    const VoxelDistribution& d = level.distributions[i];
    return EvictionCandidate{level.keys[i], static_cast<std::uint32_t>(i),
                             CountPerAge::at(scan, d.last_scan, std::max<std::uint64_t>(d.count, 1))};
  };
  // Cells refreshed by this scan rank last, all alike: they are candidates only when the others
  // are too few.
  std::vector<EvictionCandidate> evicted;
  evicted.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (level.distributions[i].last_scan < scan) evicted.push_back(candidate(i));
  }
  // With 10 cells to go and only 6 older than this scan, the older ones cannot cover the excess,
  // so the list is rebuilt from all cells.
  if (evicted.size() < k) {
    evicted.clear();
    for (std::size_t i = 0; i < n; ++i) evicted.push_back(candidate(i));
  }
  const std::size_t m = evicted.size();
  if (k < m) {
    // With 1600 candidates, up to 100 evictions take the heap and 101 or more take the selection.
    if (k * 16 <= m) {
      // Few to go: a heap of the first k seen so far, its last in the order on top.
      std::make_heap(evicted.begin(), evicted.begin() + static_cast<std::ptrdiff_t>(k), evicted_first);
      for (std::size_t i = k; i < m; ++i) {
        // The top is the kept candidate that would be evicted last. One that sorts before it takes
        // its place: pop_heap moves the top to k - 1, where it is overwritten.
        if (evicted_first(evicted[i], evicted.front())) {
          std::pop_heap(evicted.begin(), evicted.begin() + static_cast<std::ptrdiff_t>(k), evicted_first);
          evicted[k - 1] = evicted[i];
          std::push_heap(evicted.begin(), evicted.begin() + static_cast<std::ptrdiff_t>(k), evicted_first);
        }
      }
    } else {
      // Only membership in the first k matters, not their order, so a full sort is not needed.
      std::nth_element(evicted.begin(), evicted.begin() + static_cast<std::ptrdiff_t>(k), evicted.end(), evicted_first);
    }
    evicted.resize(k);
  }
  // Last position first: the cell moved into each hole is never one still to go.
  std::sort(evicted.begin(), evicted.end(),
            [](const EvictionCandidate& a, const EvictionCandidate& b) { return a.position > b.position; });
  // With five cells and positions 4 and 2 to go, 4 is dropped first and then cell 3 fills 2. In
  // rising order cell 4 would move into 2 and survive, and position 4 would no longer exist.
  for (const EvictionCandidate& c : evicted) level.erase_at(c.position);
}

// Splits the capacity evenly and gives the remainder to the finest levels, so the four parts add
// up to the whole: 10 becomes 3, 3, 2, 2.
std::array<std::uint64_t, 4> level_capacities(std::uint64_t capacity) {
  const std::uint64_t q = capacity / 4, m = capacity % 4;
  return {q + (m >= 1 ? 1 : 0), q + (m >= 2 ? 1 : 0), q + (m == 3 ? 1 : 0), q};
}

// Level edges are 0.5, 1, 2 and 4 times the resolution, so 0.5 m gives 0.25, 0.5, 1 and 2 m. The
// thickness is the plane offset two levels may differ by and still agree.
MultiresLevels multires_new(float resolution, std::uint64_t capacity, float sensitivity) {
  MultiresLevels out;
  out.sensitivity = sensitivity;
  out.resolution = resolution;
  out.thickness = 0.15f * resolution;
  const auto capacities = level_capacities(capacity);
  constexpr std::array<float, 4> factors = {0.5f, 1.0f, 2.0f, 4.0f};
  for (std::size_t l = 0; l < 4; ++l) {
    out.levels[l].capacity = capacities[l];
    out.levels[l].edge = factors[l] * resolution;
  }
  const float e0 = out.levels[0].edge;
  // Coarser cells may be derived by shifting only if each edge is an exact power-of-two multiple
  // of the first. A zero, subnormal or overflowing edge rules that out, and queries then divide at
  // every level.
  out.shift_cells = std::isnormal(e0) && std::isfinite(out.levels[3].edge);
  for (std::size_t l = 1; l < 4; ++l) out.shift_cells &= out.levels[l].edge == std::ldexp(e0, static_cast<int>(l));
  return out;
}

// Rounds down on each axis, so with an edge of 0.5 the coordinate -0.3 falls in cell -1 and 0.3 in
// cell 0.
CellKey cell_of(const Eigen::Vector3f& p, float edge) {
  return {core::floor_to_cell(p.x() / edge), core::floor_to_cell(p.y() / edge), core::floor_to_cell(p.z() / edge)};
}

std::optional<std::pair<Eigen::Vector3f, CellKey>> multires_point_key(const core::Pose& pose, const core::Point& point,
                                                                      float edge) {
  const Eigen::Vector3d v(point.x, point.y, point.z);
  const Eigen::Vector3d world = core::rotate(pose.rotation, v) + pose.translation;
  const Eigen::Vector3f p = world.cast<float>();
  // Tested after the cast, because a finite double can become infinite as a float. The key is
  // taken from the same float position, as queries do, so both find the same cell.
  if (!p.allFinite()) return std::nullopt;
  return std::pair{p, cell_of(p, edge)};
}

// Updates the levels from fine to coarse, an order the coarsening depends on. Within a level,
// eviction and compaction come after the update loop because both change the positions it has
// looked up.
void multires_insert(MultiresLevels& levels, std::span<const core::Point> points, const core::Pose& pose,
                     std::uint64_t scan) {
  InsertScratch& scratch = levels.scratch;
  bin_scan(points, pose, scan, levels.levels[0].edge, scratch.cells[0], scratch.binning);
  for (std::size_t l = 0; l < 4; ++l) {
    // Two buffers alternate: level 1 reads cells[0] and writes cells[1], level 2 reads cells[1]
    // and writes cells[0]. The level below is overwritten only once it is no longer needed.
    if (l > 0) coarsen(scratch.cells[(l - 1) & 1], scan, scratch.cells[l & 1], scratch.binning);
    const std::vector<ScanCell>& scan_cells = scratch.cells[l & 1];
    MultiresLevel& level = levels.levels[l];
    // Every stored cell and brick found first (the scan's keys are distinct and nothing is
    // released, so insertions change nothing that was found), then the cells updated with the
    // ones a few ahead already on their way to the cache, and new cells put in their bricks.
    std::vector<std::uint32_t>& found = scratch.positions;
    found.resize(scan_cells.size());
    std::vector<std::uint32_t>& bricks = scratch.bricks;
    bricks.resize(scan_cells.size());
    for (std::size_t i = 0; i < scan_cells.size(); ++i) found[i] = level.index.locate(scan_cells[i].key, bricks[i]);
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < scan_cells.size(); ++i) {
      if (i + kAhead < found.size() && found[i + kAhead] != CellBricks::kAbsent) {
        __builtin_prefetch(&level.distributions[found[i + kAhead]], 1);
      }
      const ScanCell& c = scan_cells[i];
      if (found[i] != CellBricks::kAbsent) {
        distribution_update(level.distributions[found[i]], c.distribution, scan, levels.sensitivity);
      } else {
        // Two new cells of one missing brick both go through set(): the first creates the brick
        // and the second finds it.
        level.insert_in(bricks[i], c.key, c.distribution);
      }
    }
    evict_over_capacity(level, scan);
    // Once a quarter of the cells sit out of brick order (new ones at the end, holes filled from
    // it), the level is stored brick by brick again.
    if (level.displaced * 4 > level.size()) level.compact();
    level.query_fits.clear();  // neighbours may have changed without any cell coming or going
  }
  ++levels.generation;  // empties every fit cache
}

// Pools the stored cells among the 27 around c. They span at most two bricks per axis, so at most
// eight brick lookups replace 27 cell lookups. An empty level gives a default distribution.
VoxelDistribution neighbourhood_gaussian(const MultiresLevel& level, const CellKey& c) {
  if (level.empty()) return VoxelDistribution{};
  // Per axis the three indices, which of at most two bricks each falls in, and its slot bits.
  struct Axis {
    std::array<std::int32_t, 3> at;
    std::array<std::uint8_t, 3> brick;
    std::size_t bricks;
  };
  const auto axis = [](std::int32_t v) {
    Axis a{{saturating_add(v, -1), v, saturating_add(v, 1)}, {}, 1};
    // For v = 3 the indices 2, 3, 4 fall in bricks 0, 0, 1, so two bricks are needed; for v = 5
    // the indices 4, 5, 6 share brick 1.
    for (std::size_t i = 0; i < 3; ++i) a.brick[i] = (a.at[i] >> 2) != (a.at[0] >> 2) ? 1 : 0;
    a.bricks = a.brick[2] + 1u;
    return a;
  };
  const Axis ax = axis(c.x), ay = axis(c.y), az = axis(c.z);
  std::array<const CellBricks::Brick*, 8> bricks{};
  for (std::size_t i = 0; i < ax.bricks; ++i) {
    for (std::size_t j = 0; j < ay.bricks; ++j) {
      for (std::size_t k = 0; k < az.bricks; ++k) {
        // i * 2 picks the first or last of the three indices, which between them touch every brick
        // on the axis. A brick that is not stored leaves a null, skipped below.
        bricks[i * 4 + j * 2 + k] = level.index.brick({ax.at[i * 2] >> 2, ay.at[j * 2] >> 2, az.at[k * 2] >> 2});
      }
    }
  }
  // Every stored neighbour first, its distribution fetched ahead, then the pooling in the same
  // order: the misses overlap instead of each waiting behind the previous neighbour's pooling.
  std::array<const VoxelDistribution*, 27> found;
  std::size_t n = 0;
  for (std::size_t dx = 0; dx < 3; ++dx) {
    for (std::size_t dy = 0; dy < 3; ++dy) {
      for (std::size_t dz = 0; dz < 3; ++dz) {
        const CellBricks::Brick* b = bricks[ax.brick[dx] * 4u + ay.brick[dy] * 2u + az.brick[dz]];
        if (b == nullptr) continue;
        const std::uint32_t i = (*b)[CellBricks::slot_of({ax.at[dx], ay.at[dy], az.at[dz]})];
        if (i == CellBricks::kAbsent) continue;
        found[n] = &level.distributions[i];
        __builtin_prefetch(found[n]);
        // A distribution may straddle cache lines, so its last byte is fetched as well as its
        // first.
        __builtin_prefetch(reinterpret_cast<const char*>(found[n]) + sizeof(VoxelDistribution) - 1);
        ++n;
      }
    }
  }
  PoolAccumulator pooled;
  for (std::size_t k = 0; k < n; ++k) pooled.add(*found[k]);
  return pooled.result();
}

VoxelDistribution neighbourhood_gaussian(const MultiresLevel& level, float edge, const Eigen::Vector3f& p) {
  return neighbourhood_gaussian(level, cell_of(p, edge));
}

namespace {

// p / (e 2^l) is (p / e) / 2^l exactly while the quotient stays a normal float, and
// floor(y / 2^l) = floor(floor(y) / 2^l) while floor(y) does not saturate.
bool shift_safe(float q) {
  // NaN and infinity fail the upper bound and take the division path. The lower bound leaves room
  // for the division by 8 at level 3.
  const float a = std::fabs(q);
  return a < 1073741824.0f && (a == 0.0f || a >= 7.8886091e-31f);  // 2^30, 2^-100
}

// The fit of a level's query cell: the stored cell's cached fit, or the level's memo.
const PlaneFit& level_fit(const MultiresLevels& levels, std::size_t l, const CellKey& key) {
  const MultiresLevel& level = levels.levels[l];
  const auto compute = [&]() noexcept {
    return plane_fit_jacobi(neighbourhood_gaussian(level, key), l, levels.resolution);
  };
  // A stored cell carries its own cache, checked against the generation. A query cell that is not
  // stored can still have stored neighbours, so its fit is kept by key in the level's memo.
  if (const FitCache* cached = level.fit(key)) return cached->get(levels.generation, compute);
  if (const PlaneFit* known = level.query_fits.find(key)) return *known;
  return level.query_fits.emplace(key, compute());
}

// Divides once and derives the other levels by shifting. On false, out is untouched and the caller
// must divide per level.
bool query_cells_shift(const MultiresLevels& levels, const Eigen::Vector3f& p, std::array<CellKey, 4>& out) {
  if (!levels.shift_cells) return false;
  const float e = levels.levels[0].edge;
  const float qx = p.x() / e, qy = p.y() / e, qz = p.z() / e;
  if (!shift_safe(qx) || !shift_safe(qy) || !shift_safe(qz)) return false;
  const CellKey c{core::floor_to_cell(qx), core::floor_to_cell(qy), core::floor_to_cell(qz)};
  for (std::size_t l = 0; l < 4; ++l) {
    const int s = static_cast<int>(l);
    // Level-0 index 13 gives 13, 6, 3, 1 and -5 gives -5, -3, -2, -1.
    out[l] = CellKey{c.x >> s, c.y >> s, c.z >> s};
  }
  return true;
}

}  // namespace

std::array<CellKey, 4> query_cells(const MultiresLevels& levels, const Eigen::Vector3f& p) {
  std::array<CellKey, 4> out;
  if (query_cells_shift(levels, p, out)) return out;
  for (std::size_t l = 0; l < 4; ++l) out[l] = cell_of(p, levels.levels[l].edge);
  return out;
}

// Walks from fine to coarse and returns the best fit among the levels that agree, or null. The
// result points into the walk, so it lasts only until the walk is used again or destroyed. Passing
// the same walk for nearby points saves the fits of levels whose cell has not changed.
const PlaneFit* multires_find_plane(const MultiresLevels& levels, const Eigen::Vector3f& p, LevelWalk& walk) {
  if (!p.allFinite()) return nullptr;
  std::array<CellKey, 4> cells;
  const bool shifted = query_cells_shift(levels, p, cells);
  if (!shifted) {
    for (std::size_t l = 0; l < 4; ++l) cells[l] = cell_of(p, levels.levels[l].edge);
  }
  // Coarser cells follow from the level-0 cell only when they come by shift.
  if (!shifted || walk.map != &levels || walk.generation != levels.generation) {
    // A null map makes the next call start afresh, since the shifts below could not be trusted to
    // recover the old coarser cells.
    walk.map = shifted ? &levels : nullptr;
    walk.generation = levels.generation;
    walk.filled = 0;
  } else if (walk.cell != cells[0]) {
    // The levels whose cell the point left; the coarser ones often keep theirs.
    for (int l = 0; l < 4; ++l) {
      // Moving from x = 5 to x = 6 changes levels 0 and 1 (5 to 6, 2 to 3) but not levels 2 and 3,
      // so only the first two bits are cleared.
      if ((walk.cell.x >> l) != cells[l].x || (walk.cell.y >> l) != cells[l].y || (walk.cell.z >> l) != cells[l].z) {
        walk.filled &= static_cast<std::uint8_t>(~(1u << l));
      }
    }
  }
  walk.cell = cells[0];
  const PlaneFit* selected = nullptr;
  for (std::size_t l = 0; l < 4; ++l) {
    // Fits are obtained only when the walk reaches their level, so an early stop costs nothing for
    // the coarser ones.
    if ((walk.filled & (1u << l)) == 0) {
      walk.fits[l] = level_fit(levels, l, cells[l]);
      walk.filled |= static_cast<std::uint8_t>(1u << l);
    }
    const PlaneFit& fit = walk.fits[l];
    if (fit.status == FitStatus::Insufficient) continue;
    // Too little data says nothing about coarser levels, so that case moves on; a conflict ends
    // the walk with whatever was selected so far.
    if (fit.status == FitStatus::Conflicting) break;
    const Eigen::Vector3f delta = p - fit.mean;
    // The plane counts only within its extents along both tangents. A point beyond them may still
    // lie on a coarser level's plane.
    if (std::fabs(fit.tangent1.dot(delta)) > fit.extent1 || std::fabs(fit.tangent2.dot(delta)) > fit.extent2) continue;
    if (selected == nullptr) {
      selected = &fit;
      continue;
    }
    const PlaneFit& s = *selected;
    const float cos = std::min(std::fabs(s.normal.dot(fit.normal)), 1.0f);
    // The normals must agree within a fixed cone, and their squared sine within the two qualities
    // together: a cosine of 0.99 gives 0.0199, which passes with qualities 0.01 and 0.01 but not
    // 0.008 and 0.01. The negated form also stops on NaN.
    if (!(cos >= 0.98f && 1.0f - cos * cos <= s.quality + fit.quality)) break;
    // The offset between the planes is measured along both normals, as tilted planes can look
    // close along one and far apart along the other.
    if (std::fabs(s.normal.dot(fit.mean - s.mean)) > levels.thickness ||
        std::fabs(fit.normal.dot(s.mean - fit.mean)) > levels.thickness) {
      break;
    }
    // A lower quality value wins, and a tie keeps the finer level.
    if (fit.quality < s.quality) selected = &fit;
  }
  return selected;
}

// The fit is copied out because the walk it points into ends with this call.
std::optional<PlaneFit> multires_find_plane(const MultiresLevels& levels, const Eigen::Vector3f& p) {
  LevelWalk walk;
  const PlaneFit* fit = multires_find_plane(levels, p, walk);
  if (fit == nullptr) return std::nullopt;
  return *fit;
}

// Insertion runs the same way whatever the parallel flag says. No cost is returned, so insert_scan
// records nothing for this map.
std::optional<double> MultiResolutionMap::add(std::span<const core::Point> points, const core::Pose& pose,
                                              std::uint64_t scan, bool /*parallel*/) {
  multires_insert(levels_, points, pose, scan);
  return std::nullopt;
}

bool MultiResolutionMap::is_empty() const {
  return std::all_of(levels_.levels.begin(), levels_.levels.end(), [](const MultiresLevel& l) { return l.empty(); });
}

std::optional<Plane> MultiResolutionMap::find_plane(const Eigen::Vector3f& p, LevelWalk& walk) const {
  const PlaneFit* fit = multires_find_plane(levels_, p, walk);
  if (fit == nullptr) return std::nullopt;
  CORVANE_LOG_TRACE("corvane_localmap", "Multi-resolution correspondence at level {}", fit->level);
  return Plane{fit->normal, fit->d};
}

// Uses a fresh walk, so nothing is carried from one point to the next; callers with many nearby
// points gain from keeping their own.
std::optional<Plane> MultiResolutionMap::find_plane(const Eigen::Vector3f& p) const {
  LevelWalk walk;
  return find_plane(p, walk);
}

}  // namespace corvane::localmap
