/*
 * Keeps a voxel map on the GPU: scans are merged into a fixed set of voxel slots, and plane
 * queries read them through a hash table from voxel key to slot. Adding a scan computes a key per
 * point, sorts by key, finds the runs of equal keys, assigns each run a slot, merges the points
 * and rebuilds the table. New keys take free slots first and then evict old voxels in a sorted
 * order. Slot assignment runs on the device or on the host, and both report through the same
 * counters. Host and device share the buffers, so the host touches them before a pass starts or
 * after it finishes.
 */
#include "corvane_metal/voxel_map.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "corvane_core/log.h"
#include "corvane_core/log_debouncer.h"
#include "corvane_metal/compute_pass.h"
#include "corvane_metal/env_flag.h"
#include "corvane_metal/gpu_quaternion.h"
#include "corvane_metal/hash_table.h"

namespace corvane::metal {
namespace {

constexpr const char* kTarget = "corvane_metal::map";
constexpr std::size_t kCounters = 6;
// Indices into counters_, through which host and kernels exchange counts during add. kAdd and kLru
// carry the slot cursors in and out; the others start from zero at each scan.
enum Counter : std::size_t { kRuns, kAdd, kLru, kUpdates, kInserts, kDropped };

using Clock = std::chrono::steady_clock;

// Sticks at the largest value, so a count cannot wrap round to a small one.
std::uint32_t saturating_inc(std::uint32_t v) { return v == UINT32_MAX ? v : v + 1; }

core::Result<Buffer> u32_buffer(const Stream& stream, std::size_t count) {
  return buffer_new(stream, sizeof(std::uint32_t), count);
}

template <class T>
void fill(const Buffer& buffer, T value) {
  std::span<T> all = buffer.elements<T>();
  std::fill(all.begin(), all.end(), value);
}

// The slot of a key in the host's view of the table, probing as the device does.
std::uint32_t host_lookup(std::span<const std::int32_t> keys, std::span<const std::uint32_t> vals,
                          std::uint32_t table_cap, std::int32_t key) {
  // kEmptyKey marks an unused table entry, so it cannot be looked up as a voxel of its own.
  if (key == kEmptyKey) return kNotFound;
  std::uint32_t h = std::bit_cast<std::uint32_t>(key);
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  // The mask replaces a modulo and needs table_cap to be a power of two, which create ensures.
  // With 8 entries, probing goes on from 7 to (7 + 1) & 7 = 0.
  std::uint32_t s = h & (table_cap - 1);
  for (std::uint32_t probe = 0; probe < table_cap; ++probe) {
    // A matching key without a slot is passed over and the search goes on; an empty entry ends it,
    // and the loop bound ends it in a table with no empty entry.
    if (keys[s] == key && vals[s] != kNotFound) return vals[s];
    if (keys[s] == kEmptyKey) return kNotFound;
    s = (s + 1) & (table_cap - 1);
  }
  return kNotFound;
}

// Each step mixes one key into the running value by xor and multiply, so the result depends on the
// order of the keys as well as on their values.
std::uint64_t dist_hash(std::span<const std::int32_t> keys) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::int32_t k : keys) h = (h ^ std::bit_cast<std::uint32_t>(k)) * 0x100000001b3ull;
  return h;
}

}  // namespace

// Picks the largest unit that fits and prints the remainder as a fraction without trailing zeros.
// For 1'050'000 ns that is 1 ms and a remainder of 50'000, padded to "050000" and trimmed to "05",
// giving "1.05ms"; without the padding it would read "1.5ms".
std::string format_duration(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  const std::int64_t magnitude = ns < 0 ? -ns : ns;
  struct Unit {
    std::int64_t ns;
    int digits;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
  for (const Unit& unit : kUnits) {
    // The ns entry is exempt, so zero and everything below a microsecond end there.
    if (magnitude < unit.ns && unit.ns != 1) continue;
    std::string text = fmt::format("{}", magnitude / unit.ns);
    std::int64_t rest = magnitude % unit.ns;
    if (rest != 0) {
      std::string digits = fmt::format("{:0{}}", rest, unit.digits);
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      text += "." + digits;
    }
    return (ns < 0 ? "-" : "") + text + unit.name;
  }
  return "0ns";
}

// Returns the first broken rule as text, or nullopt. Keys must not decrease, and each run is a
// half-open range [start, end) that covers all occurrences of its key. For keys 3 3 7 the valid
// runs are key 3 with [0, 2) and key 7 with [2, 3). Runs are checked one by one, so a run missing
// from the list is not reported.
std::optional<std::string> check_runs(std::span<const std::int32_t> keys, std::span<const std::int32_t> unique_keys,
                                      std::span<const std::uint32_t> run_starts,
                                      std::span<const std::uint32_t> run_ends) {
  const std::size_t n = keys.size();
  for (std::size_t i = 1; i < n; ++i) {
    if (keys[i] < keys[i - 1]) {
      return fmt::format("sorted_keys not monotonic at i={} prev={} cur={}", i, keys[i - 1], keys[i]);
    }
  }
  // The shortest span limits the loop, so no index leaves any of the three.
  const std::size_t runs = std::min({unique_keys.size(), run_starts.size(), run_ends.size()});
  for (std::size_t i = 0; i < runs; ++i) {
    const std::uint32_t start = run_starts[i], end = run_ends[i];
    const std::int32_t key = unique_keys[i];
    // The bounds are tested first, because the checks below index keys with start and end - 1.
    if (!(start < end && start < n && end <= n)) {
      return fmt::format("invalid run bounds at i={} start={} end={} n={}", i, start, end, n);
    }
    if (key != keys[start]) {
      return fmt::format("run start key mismatch at i={} start={} key={} sorted={}", i, start, key, keys[start]);
    }
    if (start > 0 && keys[start - 1] == key) {
      return fmt::format("run start is not first occurrence at i={} start={} key={}", i, start, key);
    }
    if (keys[end - 1] != key) {
      return fmt::format("run end key mismatch at i={} end={} key={} sorted={}", i, end, key, keys[end - 1]);
    }
    if (end < n && keys[end] == key) {
      return fmt::format("run end is not last occurrence at i={} end={} key={}", i, end, key);
    }
  }
  return std::nullopt;
}

core::Result<GpuVoxelMap> GpuVoxelMap::create(Stream& stream, const VoxelMapSettings& settings) {
  if (settings.capacity == 0) return core::fail("capacity must be > 0");
  if (settings.capacity > kMaxCapacity) {
    return core::fail("GPU map capacity {} exceeds the largest the device indices hold ({})", settings.capacity,
                      kMaxCapacity);
  }
  if (settings.neighbour_code > 3) return core::fail("neighbour code {} is not 0 to 3", settings.neighbour_code);
  // Written as a negated condition so that NaN is refused along with infinity, zero and negative
  // values.
  if (!(std::isfinite(settings.resolution) && settings.resolution > 0.0f)) {
    return core::fail("map resolution must be finite and positive, got {}", settings.resolution);
  }
  if (!(std::isfinite(settings.sensitivity) && settings.sensitivity > 0.0f)) {
    return core::fail("map distribution update sensitivity must be finite and positive, got {}", settings.sensitivity);
  }
  // Rounded up to a power of two, so the map can hold more voxels than asked for: 1000 gives 1024
  // slots and 2048 table entries. The table has twice as many entries as there are slots, which
  // keeps probe chains short.
  const auto dist_cap = static_cast<std::uint32_t>(std::bit_ceil(settings.capacity));
  const std::uint32_t table_cap = 2 * dist_cap;

  CORVANE_TRY_ASSIGN(Buffer table_keys, u32_buffer(stream, table_cap));
  CORVANE_TRY_ASSIGN(Buffer table_vals, u32_buffer(stream, table_cap));
  CORVANE_TRY_ASSIGN(Buffer dists, buffer_new(stream, sizeof(GpuVoxelDist), dist_cap));
  CORVANE_TRY_ASSIGN(Buffer dist_keys, u32_buffer(stream, dist_cap));
  auto one = [&](std::size_t element) { return buffer_new(stream, element, 1); };
  // Scratch buffers depend on the scan size, unknown here, so they start with one element, as does
  // the sorter; reserve replaces them when the first scans arrive.
  CORVANE_TRY_ASSIGN(Buffer sorted_keys, one(4));
  CORVANE_TRY_ASSIGN(Buffer sorted_indices, one(4));
  CORVANE_TRY_ASSIGN(Buffer run_starts, one(4));
  CORVANE_TRY_ASSIGN(Buffer run_ends, one(4));
  CORVANE_TRY_ASSIGN(Buffer unique_keys, one(4));
  CORVANE_TRY_ASSIGN(Buffer target_indices, one(4));
  CORVANE_TRY_ASSIGN(Buffer update_flags, one(4));
  CORVANE_TRY_ASSIGN(Buffer sorted_points, one(sizeof(core::Point)));
  CORVANE_TRY_ASSIGN(Buffer run_at, one(4));
  CORVANE_TRY_ASSIGN(RadixSorter sorter, RadixSorter::create(stream, 1));
  CORVANE_TRY_ASSIGN(Buffer counters, u32_buffer(stream, kCounters));
  CORVANE_TRY_ASSIGN(Buffer lru_keys, u32_buffer(stream, dist_cap));
  CORVANE_TRY_ASSIGN(Buffer lru_mapping, u32_buffer(stream, dist_cap));
  CORVANE_TRY_ASSIGN(Buffer slot_claims, u32_buffer(stream, dist_cap));

  fill<GpuVoxelDist>(dists, GpuVoxelDist{});
  fill<std::int32_t>(dist_keys, kEmptyKey);
  fill<std::uint32_t>(counters, 0);
  // Stamps handed out by next_stamp start at 1, so zero means that no scan has claimed the slot.
  fill<std::uint32_t>(slot_claims, 0);
  // With no slot behind any entry, host_lookup finds nothing until the first merge has rebuilt the
  // table.
  fill<std::uint32_t>(table_vals, kNotFound);
  // Until voxels are first scored, eviction goes in plain slot order.
  const std::span<std::uint32_t> mapping = lru_mapping.elements<std::uint32_t>();
  for (std::uint32_t j = 0; j < dist_cap; ++j) mapping[j] = j;

  {
    CORVANE_TRY_ASSIGN(ComputePass pass, ComputePass::begin(stream));
    constexpr Kernel init = Kernel::hashmap_init;
    pass.use(init);
    // The table's keys are set up by this kernel, and finish is called before the buffers move
    // into the map.
    pass.bind(arg(init, "table_keys"), table_keys);
    pass.bind_value(arg(init, "capacity"), table_cap);
    pass.dispatch_threads(table_cap);
    pass.finish();
  }

  GpuVoxelMap map(std::move(table_keys), std::move(table_vals), std::move(dists), std::move(dist_keys),
                  Scratch{std::move(sorted_keys), std::move(sorted_indices), std::move(run_starts), std::move(run_ends),
                          std::move(unique_keys), std::move(target_indices), std::move(update_flags),
                          std::move(sorted_points), std::move(run_at)},
                  std::move(sorter), std::move(counters), std::move(lru_keys), std::move(lru_mapping),
                  std::move(slot_claims));
  map.dist_cap_ = dist_cap;
  map.table_cap_ = table_cap;
  map.resolution_ = settings.resolution;
  map.sensitivity_ = settings.sensitivity;
  map.min_dist_ = settings.min_dist;
  map.nbtype_ = kNeighbourTypes[settings.neighbour_code];
  // An explicit setting wins; the environment variable counts only when none is given.
  map.parity_trace_ = settings.parity_trace.value_or(env_flag(kParityTraceVariable));
  return map;
}

// Makes scratch and sorter large enough for n points. It may replace buffers, so add calls it
// before taking spans or binding anything.
core::Status GpuVoxelMap::reserve(Stream& stream, std::uint32_t n) {
  if (scratch_cap_ < n) {
    // Growing by half spares a reallocation for each slightly larger scan: 1000 points reserve
    // 1500. For one point 1.5 truncates to 1, and the maximum with n keeps the result from falling
    // short.
    const auto grown = static_cast<std::uint64_t>(static_cast<float>(n) * 1.5f);
    const std::uint64_t cap = std::max<std::uint64_t>(grown, n);
    auto make = [&](std::size_t element) { return buffer_new(stream, element, cap); };
    CORVANE_TRY_ASSIGN(Buffer sorted_keys, make(4));
    CORVANE_TRY_ASSIGN(Buffer sorted_indices, make(4));
    CORVANE_TRY_ASSIGN(Buffer run_starts, make(4));
    CORVANE_TRY_ASSIGN(Buffer run_ends, make(4));
    CORVANE_TRY_ASSIGN(Buffer unique_keys, make(4));
    CORVANE_TRY_ASSIGN(Buffer target_indices, make(4));
    CORVANE_TRY_ASSIGN(Buffer update_flags, make(4));
    CORVANE_TRY_ASSIGN(Buffer sorted_points, make(sizeof(core::Point)));
    CORVANE_TRY_ASSIGN(Buffer run_at, make(4));
    CORVANE_TRY_ASSIGN(RadixSorter sorter, RadixSorter::create(stream, std::max<std::uint64_t>(dist_cap_, cap)));
    // Replaced only once every new buffer and the sorter exist, so a failed allocation leaves the
    // old set and its recorded capacity consistent.
    scratch_ = Scratch{std::move(sorted_keys),  std::move(sorted_indices), std::move(run_starts),
                       std::move(run_ends),     std::move(unique_keys),    std::move(target_indices),
                       std::move(update_flags), std::move(sorted_points),  std::move(run_at)};
    sorter_ = std::move(sorter);
    scratch_cap_ = cap;
  }
  // One sorter serves two sorts: the n point keys and the dist_cap_ eviction scores. A scan may
  // fit the scratch while the sorter still has its initial size, hence this separate check.
  const std::uint64_t sort_need = std::max<std::uint64_t>(n, dist_cap_);
  if (sorter_.capacity() < sort_need) {
    CORVANE_TRY_ASSIGN(RadixSorter sorter, RadixSorter::create(stream, sort_need));
    sorter_ = std::move(sorter);
  }
  return {};
}

std::uint32_t GpuVoxelMap::next_stamp() {
  // A claim counts only if it equals the current stamp, so claims need no clearing between scans.
  // Zero is skipped on wrap-around because it is the unclaimed value.
  if (++stamp_ == 0) {
    // Every stamp has been used: forget the old claims.
    fill<std::uint32_t>(slot_claims_, 0);
    stamp_ = 1;
  }
  return stamp_;
}

bool GpuVoxelMap::assign_on_host() const {
  switch (assignment_) {
    case SlotAssignment::device:
      return false;
    case SlotAssignment::host:
      return true;
    case SlotAssignment::environment:
      break;
  }
  return env_flag(kCpuAssignVariable);
}

// Encodes the device counterpart of assign_slots_on_host, using one kernel whose behaviour is
// selected by the phase. The run count is not known to the host while encoding, so phase 0 is
// dispatched for n_points, the most runs a scan can have.
void GpuVoxelMap::encode_assignment(ComputePass& pass, const BuildVoxelsParams& params, std::uint32_t stamp) {
  constexpr Kernel k = Kernel::assign_indices;
  for (std::uint32_t phase : {0u, 1u}) {
    pass.use(k);
    pass.bind(arg(k, "unique_keys"), scratch_.unique_keys);
    pass.bind(arg(k, "table_keys"), table_keys_);
    pass.bind(arg(k, "table_vals"), table_vals_);
    pass.bind(arg(k, "dist_keys"), dist_keys_);
    pass.bind(arg(k, "lru_mapping"), lru_mapping_);
    pass.bind(arg(k, "target_indices"), scratch_.target_indices);
    pass.bind(arg(k, "update_flags"), scratch_.update_flags);
    pass.bind(arg(k, "counters"), counters_);
    pass.bind_value(arg(k, "params"), params);
    pass.bind(arg(k, "slot_claims"), slot_claims_);
    pass.bind_value(arg(k, "assign"), AssignParams{phase, stamp});
    pass.bind(arg(k, "run_at"), scratch_.run_at);
    pass.bind(arg(k, "run_starts"), scratch_.run_starts);
    // Pass 1 is one thread walking the new keys in key order.
    pass.dispatch_threads(phase == 0 ? params.n_points : 1);
    // Separates the two phases, and the second from the merge kernels, which are bound to the same
    // target_indices and update_flags.
    pass.barrier();
  }
}

// Gives every run a slot or leaves it at kNotFound. All stored keys claim their slots before any
// new key is placed, so a new voxel cannot evict one that this scan updates. Example with 4 slots,
// add 3, lru 0, mapping 0 1 2 3, slot 0 claimed by a stored key and two new keys: the first takes
// free slot 3, the second skips slot 0 and evicts slot 1, leaving add 4 and lru 2.
void GpuVoxelMap::assign_slots_on_host(std::uint32_t runs, std::uint32_t stamp) {
  const auto unique = scratch_.unique_keys.elements<const std::int32_t>();
  const auto starts = scratch_.run_starts.elements<const std::uint32_t>();
  const auto table_keys = table_keys_.elements<const std::int32_t>();
  const auto table_vals = table_vals_.elements<const std::uint32_t>();
  const auto mapping = lru_mapping_.elements<const std::uint32_t>();
  const auto keys = dist_keys_.elements<std::int32_t>();
  const auto claims = slot_claims_.elements<std::uint32_t>();
  const auto targets = scratch_.target_indices.elements<std::uint32_t>();
  const auto flags = scratch_.update_flags.elements<std::uint32_t>();
  const auto counters = counters_.elements<std::uint32_t>();
  // Works on local copies of the cursors; the members change only in add, from the counters
  // written at the end.
  std::uint32_t add = add_cursor_, lru = lru_cursor_, updates = 0, inserts = 0, dropped = 0;

  // Stored keys keep (and claim) their slots.
  std::vector<std::uint32_t> fresh;
  for (std::uint32_t i = 0; i < runs; ++i) {
    // The defaults for a run that is skipped or dropped: no slot, and not an update of a stored
    // voxel.
    targets[i] = kNotFound;
    flags[i] = 0;
    const std::int32_t k = unique[i];
    // Points under the empty key belong to no voxel, so they count neither as update nor as
    // insert.
    if (k == kEmptyKey) continue;
    if (const std::uint32_t s = host_lookup(table_keys, table_vals, table_cap_, k); s != kNotFound) {
      targets[i] = s;
      flags[i] = 1;
      claims[s] = stamp;
      updates = saturating_inc(updates);
      continue;
    }
    // Counted before a slot is found, so dropped voxels are included in the inserts.
    inserts = saturating_inc(inserts);
    fresh.push_back(i);
  }
  // New keys in key order: free slots, then unclaimed slots in eviction order.
  std::sort(fresh.begin(), fresh.end(), [&](std::uint32_t a, std::uint32_t b) { return starts[a] < starts[b]; });
  // run_starts are positions in the sorted keys, so ordering by them gives key order however the
  // runs are listed. That makes the slots handed out repeatable.
  for (std::uint32_t r : fresh) {
    std::uint32_t s = kNotFound;
    if (add < dist_cap_) {
      s = add++;
    } else {
      while (lru < dist_cap_) {
        // The cursor also moves past claimed candidates, so later keys of this scan do not test
        // them again.
        const std::uint32_t candidate = mapping[lru++];
        if (claims[candidate] != stamp) {
          s = candidate;
          break;
        }
      }
    }
    // Every slot is either claimed by this scan or already passed by the cursor. The run keeps
    // kNotFound, and add reports the total as a warning.
    if (s == kNotFound) {
      dropped = saturating_inc(dropped);
      continue;
    }
    claims[s] = stamp;
    targets[r] = s;
    // Only the slot's key changes here. The hash table still describes the previous state until
    // encode_merge rebuilds it, which is why all lookups come first.
    keys[s] = unique[r];
  }
  // The same words the device path is read from, so add can treat both paths alike afterwards.
  counters[kRuns] = runs;
  counters[kAdd] = add;
  counters[kLru] = lru;
  counters[kUpdates] = updates;
  counters[kInserts] = inserts;
  counters[kDropped] = dropped;
}

// Encodes the steps that follow slot assignment, each behind a barrier because it reads what the
// one before wrote: points into sorted order, runs into voxels, slot keys into the table and, if
// asked, a new eviction order. target_indices and update_flags must already be filled or have
// their kernel encoded earlier in the same pass.
void GpuVoxelMap::encode_merge(ComputePass& pass, const Buffer& cloud, const BuildVoxelsParams& params, bool score) {
  const std::uint32_t n = params.n_points;
  constexpr Kernel reorder = Kernel::reorder_points;
  pass.use(reorder);
  pass.bind(arg(reorder, "cloud"), cloud);
  pass.bind(arg(reorder, "sorted_points"), scratch_.sorted_points);
  pass.bind(arg(reorder, "sorted_indices"), scratch_.sorted_indices);
  pass.bind_value(arg(reorder, "params"), params);
  pass.dispatch_threads(n);
  pass.barrier();

  constexpr Kernel build = Kernel::build_voxels;
  pass.use(build);
  pass.bind(arg(build, "sorted_points"), scratch_.sorted_points);
  pass.bind(arg(build, "sorted_indices"), scratch_.sorted_indices);
  pass.bind(arg(build, "run_starts"), scratch_.run_starts);
  pass.bind(arg(build, "run_ends"), scratch_.run_ends);
  pass.bind(arg(build, "unique_keys"), scratch_.unique_keys);
  pass.bind(arg(build, "target_indices"), scratch_.target_indices);
  pass.bind(arg(build, "update_flags"), scratch_.update_flags);
  pass.bind(arg(build, "dists"), dists_);
  pass.bind(arg(build, "counters"), counters_);
  pass.bind_value(arg(build, "params"), params);
  pass.dispatch_threads(n);
  pass.barrier();

  // Inserted and evicted keys have changed dist_keys_, so the table is rebuilt from it; otherwise
  // queries could still reach a slot under its former key.
  encode_hashmap_rebuild(pass, table_keys_, table_vals_, dist_keys_, dist_cap_, table_cap_);

  // Scores all slots after the merge, so this scan's updates count, and sorts the slot numbers
  // along with their scores. The new order serves the next scan; this one has already been
  // assigned from the old one.
  if (score) {
    constexpr Kernel lru = Kernel::lru_score;
    pass.use(lru);
    pass.bind(arg(lru, "dists"), dists_);
    pass.bind(arg(lru, "lru_keys"), lru_keys_);
    pass.bind(arg(lru, "lru_mapping"), lru_mapping_);
    pass.bind_value(arg(lru, "params"), params);
    pass.dispatch_threads(dist_cap_);
    pass.barrier();
    radix_sort_pairs(pass, lru_keys_, lru_mapping_, sorter_, dist_cap_, 0);
  }
}

core::Result<double> GpuVoxelMap::add(Stream& stream, const Buffer& cloud, const Eigen::Vector3d& translation,
                                      const core::Quaternion& rotation, std::uint32_t scan) {
  const auto start = Clock::now();
  scan_number_ = scan;
  if (cloud.element_size() != sizeof(core::Point)) throw std::logic_error("element size mismatch");
  if (cloud.len() > cloud.capacity()) throw std::logic_error("cloud length beyond its buffer");
  // An empty scan leaves voxels, cursors and stamp untouched; only the recorded scan number has
  // changed.
  if (cloud.len() == 0) return 0.0;
  // Checked before the count is narrowed to 32 bits below.
  if (cloud.len() > UINT32_MAX / 2) return core::fail("a scan of {} points is too large for the GPU map", cloud.len());
  const auto n = static_cast<std::uint32_t>(cloud.len());
  CORVANE_TRY(reserve(stream, n));

  // A rotation that cannot be converted returns its error before counters or claims are touched.
  CORVANE_TRY_ASSIGN(const core::QuaternionF q, to_gpu_quaternion(rotation));
  BuildVoxelsParams params;
  for (int k = 0; k < 4; ++k) params.pose_quat[k] = q.xyzw()[k];
  for (int k = 0; k < 3; ++k) params.pose_trans[k] = static_cast<float>(translation[k]);
  params.resolution = resolution_;
  params.scan_number = scan;
  params.sensitivity = sensitivity_;
  params.min_dist = min_dist_;
  params.unique_key_count = 0;
  params.table_cap = table_cap_;
  params.dist_cap = dist_cap_;
  params.n_points = n;

  const auto counters = counters_.elements<std::uint32_t>();
  // The counters still hold the values of the last scan or plane query, so they are cleared and
  // then seeded with the two cursors. This must happen before the pass starts.
  std::fill(counters.begin(), counters.end(), 0u);
  counters[kAdd] = add_cursor_;
  counters[kLru] = lru_cursor_;
  const std::uint32_t add_before = add_cursor_;
  // Taken from the cursor before this scan, so the scan that fills the map does not score yet.
  // With 1024 slots, 1000 of them used, 100 new voxels take 24 free slots and evict 76, leaving
  // lru_cursor_ at 76 if no candidate was claimed. The next scan goes on from 76, then scores, and
  // the cursor returns to 0.
  const bool score = add_before >= dist_cap_;
  const std::uint32_t stamp = next_stamp();
  const bool on_host = assign_on_host();
  if (!on_host) {
    // Only the device assignment is bound to run_at, so the host path skips this clearing. The
    // span is taken after reserve, which may have replaced the buffer.
    const auto run_at = scratch_.run_at.elements<std::uint32_t>().first(n);
    std::fill(run_at.begin(), run_at.end(), 0u);
  }

  CORVANE_TRY_ASSIGN(ComputePass pass, ComputePass::begin(stream));
  constexpr Kernel keys = Kernel::calculate_keys;
  pass.use(keys);
  pass.bind(arg(keys, "cloud"), cloud);
  pass.bind(arg(keys, "sorted_keys"), scratch_.sorted_keys);
  pass.bind(arg(keys, "sorted_indices"), scratch_.sorted_indices);
  pass.bind_value(arg(keys, "params"), params);
  pass.dispatch_threads(n);
  pass.barrier();
  // Voxel keys are signed and check_runs expects them in signed order, hence kSignedKeyXor here,
  // while the eviction scores are sorted with 0.
  radix_sort_pairs(pass, scratch_.sorted_keys, scratch_.sorted_indices, sorter_, n, kSignedKeyXor);

  constexpr Kernel runs = Kernel::rle;
  pass.use(runs);
  pass.bind(arg(runs, "sorted_keys"), scratch_.sorted_keys);
  pass.bind(arg(runs, "unique_keys"), scratch_.unique_keys);
  pass.bind(arg(runs, "run_starts"), scratch_.run_starts);
  pass.bind(arg(runs, "run_ends"), scratch_.run_ends);
  pass.bind(arg(runs, "counters"), counters_);
  pass.bind_value(arg(runs, "params"), params);
  pass.dispatch_threads(n);
  pass.barrier();

  double gpu_ms = 0.0;
  if (on_host) {
    // The run count and the sorted runs can be read by the host only after this pass has finished,
    // so host assignment costs a second pass for the merge.
    gpu_ms += pass.finish();
    const std::uint32_t u = counters[kRuns];
    // Nothing to merge: the cursors, the table and the eviction order stay as they are.
    if (u == 0) return gpu_ms;
    assign_slots_on_host(u, stamp);
    CORVANE_TRY_ASSIGN(ComputePass merge, ComputePass::begin(stream));
    encode_merge(merge, cloud, params, score);
    gpu_ms += merge.finish();
  } else {
    // Everything goes into the one open pass, without a round trip to the host between sorting and
    // merging.
    encode_assignment(pass, params, stamp);
    encode_merge(pass, cloud, params, score);
    gpu_ms += pass.finish();
  }

  // Committed only after the passes have finished, so an error return further up leaves both
  // cursors at their previous values.
  add_cursor_ = std::min(dist_cap_, counters[kAdd]);
  // A fresh eviction order is used from its front.
  lru_cursor_ = score ? 0 : std::min(dist_cap_, counters[kLru]);
  if (counters[kDropped] > 0 && core::should_warn("gpu_map_dropped_voxels")) {
    CORVANE_LOG_WARN(kTarget,
                     "GPU map: {} new voxels of scan {} found no slot and were dropped. Increase the map capacity!",
                     counters[kDropped], scan);
  }
  // Runs straight after the scan, while counters and scratch still hold its results; the next add
  // or plane query overwrites counters.
  if (parity_trace_ && parity_trace_due(scan)) trace_parity(n);
  CORVANE_LOG_DEBUG(
      kTarget, "[Metal] add_to_map: total={}, points={}, unique={}, add_cursor={}, lru_cursor={}, gpu_time={:.2f}ms",
      format_duration(Clock::now() - start), n, counters[kRuns], add_cursor_, lru_cursor_, gpu_ms);
  return gpu_ms;
}

// Logs a fingerprint of the map after a scan so that two runs can be compared. A failed run check
// is logged as an error, and the summary line follows in either case.
void GpuVoxelMap::trace_parity(std::uint32_t n) {
  const auto counters = counters_.elements<const std::uint32_t>();
  const std::uint32_t u = std::min(n, counters[kRuns]);
  // The hash covers the slots in use, at most the first 4096, so a difference beyond them shows
  // only in the other figures.
  const std::size_t m = std::min<std::size_t>({dist_cap_, add_cursor_, 4096});
  const std::uint64_t hash = dist_hash(slot_keys().first(m));
  if (auto failure = check_runs(scratch_.sorted_keys.elements<const std::int32_t>().first(n),
                                scratch_.unique_keys.elements<const std::int32_t>().first(u),
                                scratch_.run_starts.elements<const std::uint32_t>().first(u),
                                scratch_.run_ends.elements<const std::uint32_t>().first(u))) {
    CORVANE_LOG_ERROR(kTarget, "[Metal-Parity] scan={} run-check FAILED: {}", scan_number_, *failure);
  }
  CORVANE_LOG_WARN(kTarget,
                   "[Metal-Parity] scan={} unique={} updates={} inserts={} add_cursor={} lru_cursor={} map_full={} "
                   "dist_hash={:016x}",
                   scan_number_, u, counters[kUpdates], counters[kInserts], add_cursor_, lru_cursor_,
                   add_cursor_ >= dist_cap_, hash);
}

core::Result<double> GpuVoxelMap::planes(Stream& stream, const Buffer& cloud, const core::Pose& pose,
                                         const core::Pose& extrinsic, std::vector<reg::PlaneMatch>& out,
                                         const Buffer& planes) {
  const auto start = Clock::now();
  // Cleared before any check, so no return leaves matches of an earlier query in out.
  out.clear();
  if (cloud.element_size() != sizeof(core::Point) || planes.element_size() != sizeof(PointNormal)) {
    throw std::logic_error("element size mismatch");
  }
  // A length beyond the buffer is cut to its capacity here, whereas add throws for it.
  const std::size_t n = std::min(cloud.len(), cloud.capacity());
  if (n == 0) return 0.0;
  if (n > UINT32_MAX) return core::fail("a scan of {} points is too large for the GPU plane query", n);
  // One record per point is read back below, so the output needs room for all n, matched or not.
  if (planes.capacity() < n) {
    return core::fail("GPU plane query: output buffer of {} records for {} points", planes.capacity(), n);
  }
  CORVANE_TRY_ASSIGN(const core::QuaternionF q_pose, to_gpu_quaternion(pose.rotation));
  CORVANE_TRY_ASSIGN(const core::QuaternionF q_ext, to_gpu_quaternion(extrinsic.rotation));
  // The first counter word doubles as the kernel's out_size. This overwrites the run count of the
  // last scan, which add no longer needs.
  counters_.elements<std::uint32_t>()[0] = 0;
  PlanesParams params;
  for (int k = 0; k < 4; ++k) {
    params.lidar_to_imu_quat[k] = q_ext.xyzw()[k];
    params.pose_quat[k] = q_pose.xyzw()[k];
  }
  for (int k = 0; k < 3; ++k) {
    params.lidar_to_imu_pos[k] = static_cast<float>(extrinsic.translation[k]);
    params.pose_pos[k] = static_cast<float>(pose.translation[k]);
  }
  params.cloud_size = static_cast<std::uint32_t>(n);
  params.table_cap = table_cap_;
  params.resolution = resolution_;
  // Fixed for every query, unlike the resolution and neighbour type, which come from the settings.
  params.sphericity_threshold = 0.5f;
  params.nbtype = nbtype_;

  CORVANE_TRY_ASSIGN(ComputePass pass, ComputePass::begin(stream));
  // The logged gpu span runs from here through encoding and waiting, so it differs from gpu_time,
  // the value finish returns.
  const auto encode_start = Clock::now();
  constexpr Kernel k = Kernel::plane_krnl;
  pass.use(k);
  pass.bind(arg(k, "cloud"), cloud);
  pass.bind(arg(k, "table_keys"), table_keys_);
  pass.bind(arg(k, "table_vals"), table_vals_);
  pass.bind(arg(k, "dists"), dists_);
  pass.bind(arg(k, "out_size"), counters_);
  pass.bind(arg(k, "out"), planes);
  pass.bind_value(arg(k, "params"), params);
  pass.dispatch_threads(n);
  const double gpu_ms = pass.finish();
  const auto copy_start = Clock::now();

  const auto records = planes.elements<const PointNormal>().first(n);
  for (const PointNormal& r : records) {
    // An all-zero normal marks a point without a plane. Such records are left out of out but stay
    // in the planes buffer, so after a gap the index in out no longer matches the index in the
    // buffer: if only record 1 of 3 is empty, record 2 becomes out[1].
    if (r.nx == 0.0f && r.ny == 0.0f && r.nz == 0.0f) continue;
    out.push_back(reg::PlaneMatch{r.x, r.y, r.z, r.intensity, r.nx, r.ny, r.nz, 0.0f});
  }
  const auto done = Clock::now();
  CORVANE_LOG_DEBUG(kTarget, "[Metal] planes: total={}, gpu={}, gpu_time={:.2f}ms, copy={}, valid={}",
                    format_duration(done - start), format_duration(copy_start - encode_start), gpu_ms,
                    format_duration(done - copy_start), out.size());
  return gpu_ms;
}

}  // namespace corvane::metal
