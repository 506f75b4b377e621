/*
 * Keeps a voxel map at several resolutions, merged on the host and queried for planes on the GPU.
 * An insertion bins the scan, merges it level by level into the inactive one of two cell buffers,
 * evicts what exceeds the level's capacity and swaps the buffers. It then commits a GPU pass that
 * rebuilds the lookup tables and fits, without waiting for it. The next insertion or query waits
 * for that pass before touching the same buffers. Generation and epoch numbers tell the query
 * kernel how its fit cache relates to the latest insertion.
 */
#include "corvane_metal/multires_map.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>

#include "corvane_core/log.h"
#include "corvane_localmap/count_per_age.h"
#include "corvane_localmap/multires_map.h"
#include "corvane_localmap/voxel_distribution.h"
#include "corvane_metal/gpu_quaternion.h"
#include "corvane_metal/voxel_map.h"

namespace corvane::metal {
namespace {

constexpr const char* kTarget = "corvane_metal::multiresolution";
using Clock = std::chrono::steady_clock;
using localmap::CellKey;
using localmap::ScanCell;
using localmap::VoxelDistribution;

CellKey key_of(const Cell& c) { return {c.key[0], c.key[1], c.key[2]}; }

// Inverse of cell_of for the count, scan, mean and covariance. The covariance is stored row by
// row, so element (1, 2) is cov[5]. Both functions must keep the same layout.
VoxelDistribution distribution_of(const Cell& c) {
  VoxelDistribution d;
  d.count = c.count;
  d.last_scan = c.scan;
  d.mean = Eigen::Vector3f(c.mean[0], c.mean[1], c.mean[2]);
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) d.covariance(r, k) = c.cov[3 * r + k];
  }
  return d;
}

Cell cell_of(const CellKey& key, const VoxelDistribution& d, std::uint32_t scan) {
  Cell c;
  c.key[0] = key.x;
  c.key[1] = key.y;
  c.key[2] = key.z;
  c.scan = scan;
  c.count = d.count;
  for (int r = 0; r < 3; ++r) {
    c.mean[r] = d.mean[r];
    for (int k = 0; k < 3; ++k) c.cov[3 * r + k] = d.covariance(r, k);
  }
  return c;
}

// Fewest points per scan since the last refresh first (count floored at 1, age 0 last), then
// the smallest key.
bool evicted_first(const Cell& a, const Cell& b, std::uint32_t scan) {
  // Keys are unique within a level, so the key tie-break makes this a strict total order and the
  // set of evicted cells does not depend on how nth_element arranges them.
  const auto rank = [scan](const Cell& c) {
    return localmap::CountPerAge::at(scan, c.scan, std::max<std::uint64_t>(c.count, 1));
  };
  const auto order = rank(a) <=> rank(b);
  if (order != 0) return order < 0;
  return key_of(a) < key_of(b);
}

}  // namespace

core::Result<GpuMultiresMap> GpuMultiresMap::create(Stream& stream, std::uint64_t capacity, float resolution,
                                                    float sensitivity) {
  if (capacity < kLevels || !std::isfinite(resolution) || !(resolution > 0.0f)) {
    return core::fail("assertion failed: capacity >= LEVELS && base.is_finite() && base > 0.0");
  }
  if (capacity > kMaxCapacity) return core::fail("multiresolution map capacity {} is too large", capacity);
  const auto capacities = localmap::level_capacities(capacity);
  // One table size serves every level: twice the capacity of level 0, rounded up to a power of
  // two. A capacity of 1000 gives 2000, then 2048 slots.
  const std::uint32_t table_cap = static_cast<std::uint32_t>(std::bit_ceil(2 * capacities[0]));
  std::vector<Level> levels;
  levels.reserve(kLevels);
  for (std::size_t l = 0; l < kLevels; ++l) {
    CORVANE_TRY_ASSIGN(Buffer a, buffer_new(stream, sizeof(Cell), capacities[l]));
    CORVANE_TRY_ASSIGN(Buffer b, buffer_new(stream, sizeof(Cell), capacities[l]));
    CORVANE_TRY_ASSIGN(Buffer fits, buffer_new(stream, sizeof(Fit), capacities[l]));
    CORVANE_TRY_ASSIGN(Buffer table, buffer_new(stream, sizeof(std::uint32_t), table_cap));
    a.set_len(0);
    b.set_len(0);
    fits.set_len(0);
    // A query binds these tables even before the first insertion, so they must start out filled
    // with the empty mark.
    std::fill_n(table.elements<std::uint32_t>().data(), table_cap, kMrEmptySlot);
    levels.push_back(Level{{std::move(a), std::move(b)}, 0, 0, capacities[l], std::move(fits), std::move(table)});
  }
  CORVANE_TRY_ASSIGN(Buffer flags, buffer_new(stream, sizeof(std::uint32_t), kMrFitCacheCap));
  CORVANE_TRY_ASSIGN(Buffer keys, buffer_new(stream, 4 * sizeof(std::int32_t), kMrFitCacheCap));
  CORVANE_TRY_ASSIGN(Buffer fc_fits, buffer_new(stream, sizeof(Fit), kMrFitCacheCap));
  // Zero marks a cache entry as free; the keys and fits behind it need no initial value.
  std::memset(flags.contents(), 0, flags.capacity() * sizeof(std::uint32_t));
  return GpuMultiresMap(std::move(levels), std::move(flags), std::move(keys), std::move(fc_fits), table_cap, resolution,
                        sensitivity);
}

std::uint32_t GpuMultiresMap::len() const {
  std::uint32_t n = 0;
  for (const Level& l : levels_) n += l.size;
  return n;
}

// The span points into the active buffer. An insertion swaps or replaces that buffer, so do not
// keep the span across add.
std::span<const Cell> GpuMultiresMap::cells(std::size_t level) const {
  const Level& l = levels_[level];
  return l.cells[l.active].elements<const Cell>().first(l.size);
}

// The values are written by the pass that add commits without waiting, so they are complete only
// once complete_pending has run.
std::span<const Fit> GpuMultiresMap::fits(std::size_t level) const {
  const Level& l = levels_[level];
  return l.fits.elements<const Fit>().first(l.size);
}

void GpuMultiresMap::complete_pending() {
  if (!pending_) return;
  pending_->wait();
  pending_.reset();
}

// Returns 0.0 on success, since the GPU work is only committed here and has no measured time yet.
core::Result<double> GpuMultiresMap::add(Stream& stream, const Buffer& cloud, const Eigen::Vector3d& translation,
                                         const core::Quaternion& rotation, std::uint32_t scan) {
  if (cloud.element_size() != sizeof(core::Point)) throw std::logic_error("element size mismatch");
  // The previous insertion's pass still uses buffers that may be replaced below, and its tables
  // and fits are about to be rebuilt.
  complete_pending();
  const double norm = rotation.xyzw().norm();
  if (!std::isfinite(norm) || norm == 0.0) return core::fail("rotation with norm {} cannot be normalised", norm);
  const core::Pose pose{core::Quaternion::from_xyzw(rotation.xyzw() / norm), translation};
  const std::size_t n = std::min(cloud.len(), cloud.capacity());
  const auto points = cloud.elements<const core::Point>().first(n);

  const auto raw_start = Clock::now();
  // Only level 0 is binned from the points, at half of resolution_: 0.25 for a resolution of 0.5.
  // The other levels are coarsened from these scan cells.
  std::vector<ScanCell> scan_cells = localmap::bin_scan(points, pose, scan, 0.5f * resolution_);
  // An empty scan leaves cells, tables and epoch as they were.
  if (scan_cells.empty()) return 0.0;
  const auto raw_end = Clock::now();

  Clock::duration pool_time{}, update_time{}, evict_time{};
  for (std::size_t l = 0; l < kLevels; ++l) {
    const auto pool_start = Clock::now();
    // This coarsens the scan's own cells, not the stored ones, so an eviction at one level does
    // not alter the next.
    if (l > 0) scan_cells = localmap::coarsen(scan_cells, scan);
    const auto update_start = Clock::now();
    pool_time += update_start - pool_start;

    Level& level = levels_[l];
    // Worst case for the merge, when no key is shared: 900 stored and 300 new cells need room for
    // 1200, even if eviction then shrinks the result.
    const std::size_t needed = level.size + scan_cells.size();
    if (level.cells[0].capacity() < needed) {
      CORVANE_TRY_ASSIGN(Buffer a, buffer_new(stream, sizeof(Cell), needed));
      CORVANE_TRY_ASSIGN(Buffer b, buffer_new(stream, sizeof(Cell), needed));
      // The stored cells must be copied before level.cells is reassigned. They land in the first
      // buffer, hence active becomes 0.
      std::copy_n(cells(l).data(), level.size, a.elements<Cell>().data());
      level.cells = {std::move(a), std::move(b)};
      level.active = 0;
    }
    const std::span<const Cell> stored = level.cells[level.active].elements<const Cell>().first(level.size);
    Cell* merged = level.cells[1 - level.active].elements<Cell>().data();
    std::size_t m = 0, i = 0, j = 0;
    // Merges two lists sorted by key, and the result is sorted again for the next insertion.
    // Stored keys A, C and scan keys C, D give A unchanged, C updated and D added, so m is 3.
    while (i < stored.size() || j < scan_cells.size()) {
      // The end tests come before the key comparisons so that neither list is read past its end.
      if (j == scan_cells.size() || (i < stored.size() && key_of(stored[i]) < scan_cells[j].key)) {
        merged[m++] = stored[i++];
      } else if (i == stored.size() || scan_cells[j].key < key_of(stored[i])) {
        merged[m++] = cell_of(scan_cells[j].key, scan_cells[j].distribution, scan);
        ++j;
      } else {
        // A key present in both lists is combined into one cell, which also takes the current scan
        // number.
        VoxelDistribution d = distribution_of(stored[i]);
        localmap::distribution_update(d, scan_cells[j].distribution, scan, sensitivity_);
        merged[m++] = cell_of(scan_cells[j].key, d, scan);
        ++i;
        ++j;
      }
    }
    const auto evict_start = Clock::now();
    update_time += evict_start - update_start;

    if (m > level.capacity) {
      // With 1200 merged cells and a capacity of 1000, k is 200. nth_element moves the indices of
      // the 200 cells to evict to the front, without sorting them fully.
      const std::size_t k = m - level.capacity;
      evict_scratch_.resize(m);
      for (std::size_t c = 0; c < m; ++c) evict_scratch_[c] = static_cast<std::uint32_t>(c);
      const auto first = [&](std::uint32_t a, std::uint32_t b) { return evicted_first(merged[a], merged[b], scan); };
      std::nth_element(evict_scratch_.begin(), evict_scratch_.begin() + static_cast<std::ptrdiff_t>(k),
                       evict_scratch_.end(), first);
      evict_marks_.assign(m, 0);
      for (std::size_t c = 0; c < k; ++c) evict_marks_[evict_scratch_[c]] = 1;
      // Compacts in place. kept never passes c, so no unread cell is overwritten, and the key
      // order the next merge relies on survives.
      std::size_t kept = 0;
      for (std::size_t c = 0; c < m; ++c) {
        if (!evict_marks_[c]) merged[kept++] = merged[c];
      }
      m = kept;
    }
    evict_time += Clock::now() - evict_start;
    // Swapped only after eviction, when the merged buffer holds the level's final cells.
    level.active = 1 - level.active;
    level.size = static_cast<std::uint32_t>(m);
  }

  for (std::size_t l = 0; l < kLevels; ++l) {
    Level& level = levels_[l];
    // An empty level still asks for one element. Old fits are not copied when growing, because
    // encode_index dispatches their computation for every cell.
    const std::size_t need = std::max<std::size_t>(level.size, 1);
    if (level.fits.capacity() < need) {
      CORVANE_TRY_ASSIGN(level.fits, buffer_new(stream, sizeof(Fit), need));
    }
    level.fits.set_len(level.size);
    level.cells[level.active].set_len(level.size);
  }

  const auto enqueue_start = Clock::now();
  CORVANE_TRY(encode_index(stream));
  // The next query raises generation_ to exactly this value: after generation 7 the epoch is 8,
  // and that query runs as 8. Cache entries with lower generations predate this insertion.
  epoch_ = generation_ + 1;
  const auto done = Clock::now();
  CORVANE_LOG_DEBUG(kTarget, "[Metal-Multires] add: raw={}, pool={}, update={}, evict={}, gpu_enqueue={}, cells={}",
                    format_duration(raw_end - raw_start), format_duration(pool_time), format_duration(update_time),
                    format_duration(evict_time), format_duration(done - enqueue_start), len());
  return 0.0;
}

// Encodes three stages in order: clear the tables, insert the cells, compute the fits. Barriers
// stand only between stages, since the dispatches within a stage write to a different buffer for
// each level.
core::Status GpuMultiresMap::encode_index(Stream& stream) {
  CORVANE_TRY_ASSIGN(ComputePass pass, ComputePass::begin(stream));
  CacheParams all;
  all.cap = table_cap_;
  all.resolution = resolution_;
  pass.use(Kernel::mr_table_init);
  for (const Level& level : levels_) {
    pass.bind(arg(Kernel::mr_table_init, "table"), level.table);
    pass.bind_value(arg(Kernel::mr_table_init, "params"), all);
    pass.dispatch_threads(table_cap_);
  }
  pass.barrier();
  pass.use(Kernel::mr_table_build);
  for (const Level& level : levels_) {
    // An empty level has nothing to insert, but its table was still cleared above.
    if (level.size == 0) continue;
    CacheParams p = all;
    p.n = level.size;
    pass.bind(arg(Kernel::mr_table_build, "table"), level.table);
    pass.bind(arg(Kernel::mr_table_build, "cells"), level.cells[level.active]);
    pass.bind_value(arg(Kernel::mr_table_build, "params"), p);
    pass.dispatch_threads(level.size);
  }
  // The fit kernel is bound to the tables, so they must be fully built first.
  pass.barrier();
  pass.use(Kernel::mr_cache_fits);
  for (const Level& level : levels_) {
    if (level.size == 0) continue;
    CacheParams p = all;
    p.n = level.size;
    pass.bind(arg(Kernel::mr_cache_fits, "cells"), level.cells[level.active]);
    pass.bind(arg(Kernel::mr_cache_fits, "fits"), level.fits);
    pass.bind(arg(Kernel::mr_cache_fits, "table"), level.table);
    pass.bind_value(arg(Kernel::mr_cache_fits, "params"), p);
    pass.dispatch_threads(level.size);
  }
  pass.commit();
  // Keeping the committed pass lets complete_pending wait for it later.
  pending_ = std::make_unique<ComputePass>(std::move(pass));
  return {};
}

void GpuMultiresMap::next_generation() {
  // The flag of a cache entry is its generation + 2; before that would wrap onto the free and
  // writing marks, every entry is dropped and the count starts again.
  if (generation_ >= 0xFFFFFFFFu - kMrFcGenBias) {
    // The highest generation used is 0xFFFFFFFD, whose flag is 0xFFFFFFFF. The following call
    // clears the flags and continues with generation 1.
    std::memset(fc_flags_.contents(), 0, fc_flags_.capacity() * sizeof(std::uint32_t));
    generation_ = 0;
    epoch_ = 0;
  }
  ++generation_;
}

core::Result<double> GpuMultiresMap::planes(Stream& stream, const Buffer& cloud, const core::Pose& pose,
                                            const core::Pose& extrinsic, std::vector<reg::PlaneMatch>& out,
                                            Buffer& planes) {
  if (cloud.element_size() != sizeof(core::Point)) throw std::logic_error("element size mismatch");
  const auto start = Clock::now();
  out.clear();
  // The pending insertion may sit on another stream's queue: the tables and fits it builds
  // must be complete before this query reads them.
  complete_pending();
  const std::size_t n = std::min(cloud.len(), cloud.capacity());
  if (n == 0) return 0.0;
  if (n > UINT32_MAX) return core::fail("a scan of {} points is too large for the GPU plane query", n);
  // The buffer only grows, and its old contents are not carried over.
  if (planes.capacity() < n) {
    CORVANE_TRY_ASSIGN(planes, buffer_new(stream, sizeof(PointNormal), n));
  }
  CORVANE_TRY_ASSIGN(const core::QuaternionF q_pose, to_gpu_quaternion(pose.rotation));
  CORVANE_TRY_ASSIGN(const core::QuaternionF q_ext, to_gpu_quaternion(extrinsic.rotation));
  // Comes after both conversions, so a refused rotation does not use up a generation.
  next_generation();
  QueryParams params;
  for (int k = 0; k < 4; ++k) {
    params.lidar_to_imu_quat[k] = q_ext.xyzw()[k];
    params.pose_quat[k] = q_pose.xyzw()[k];
  }
  for (int k = 0; k < 3; ++k) {
    params.lidar_to_imu_pos[k] = static_cast<float>(extrinsic.translation[k]);
    params.pose_trans[k] = static_cast<float>(pose.translation[k]);
  }
  params.resolution = resolution_;
  params.table_cap = table_cap_;
  // Cannot truncate, as larger scans were refused above.
  params.n = static_cast<std::uint32_t>(n);
  for (std::size_t l = 0; l < kLevels; ++l) params.level_sizes[l] = levels_[l].size;
  params.fitcache_cap = kMrFitCacheCap;
  params.fitcache_gen = generation_;
  params.fitcache_epoch = epoch_;

  CORVANE_TRY_ASSIGN(ComputePass pass, ComputePass::begin(stream));
  constexpr Kernel k = Kernel::mr_query;
  // arg is evaluated at compile time and cannot take a name built in the loop, so the slots of
  // each level are listed in arrays.
  constexpr std::array<std::uint32_t, kLevels> cell_slots = {arg(k, "cells0"), arg(k, "cells1"), arg(k, "cells2"),
                                                             arg(k, "cells3")};
  constexpr std::array<std::uint32_t, kLevels> fit_slots = {arg(k, "fits0"), arg(k, "fits1"), arg(k, "fits2"),
                                                            arg(k, "fits3")};
  constexpr std::array<std::uint32_t, kLevels> table_slots = {arg(k, "table0"), arg(k, "table1"), arg(k, "table2"),
                                                              arg(k, "table3")};
  pass.use(k);
  pass.bind(arg(k, "cloud"), cloud);
  for (std::size_t l = 0; l < kLevels; ++l) {
    const Level& level = levels_[l];
    pass.bind(cell_slots[l], level.cells[level.active]);
    pass.bind(fit_slots[l], level.fits);
    pass.bind(table_slots[l], level.table);
  }
  pass.bind(arg(k, "fc_flags"), fc_flags_);
  pass.bind(arg(k, "fc_keys"), fc_keys_);
  pass.bind(arg(k, "fc_fits"), fc_fits_);
  pass.bind(arg(k, "out"), planes);
  pass.bind_value(arg(k, "params"), params);
  pass.dispatch_threads(n);
  // Unlike add, this needs the results at once, so the pass must finish before the host reads
  // planes.
  const double gpu_ms = pass.finish();

  for (const PointNormal& r : planes.elements<const PointNormal>().first(n)) {
    // A zero normal marks a point without a plane. Such rows stay in planes but are left out of
    // out, which can therefore be shorter than n.
    if (r.nx == 0.0f && r.ny == 0.0f && r.nz == 0.0f) continue;
    out.push_back(reg::PlaneMatch{r.x, r.y, r.z, r.intensity, r.nx, r.ny, r.nz, 0.0f});
  }
  CORVANE_LOG_DEBUG(kTarget, "[Metal-Multires] planes: gpu={}, gpu_time={:.2f}ms, valid={}",
                    format_duration(Clock::now() - start), gpu_ms, out.size());
  return gpu_ms;
}

}  // namespace corvane::metal
