// The kernels of the shader text compiled as C++, with the trampolines that take their
// arguments from the binding table, and the phase-split form of the two kernels with
// threadgroup barriers.
#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "corvane_metal/emulation/kernel_args.h"
#include "corvane_metal/kernels.h"
#include "corvane_metal/records.h"
// Last: it defines the address-space macros while it compiles the shader text.
#include "corvane_metal/emulation/shader_cxx.h"

namespace corvane::metal::emulation {
namespace {

namespace sh = ::metal::shader;
using ::metal::uint;

// Buffers filled through the host records are read by the kernels through the shader's own
// structs, so both must agree byte for byte. Sizes alone would not notice fields that moved within
// a struct, so the offsets of selected fields are pinned as well. A change to a record on one side
// has to be made on the other, or the build stops here.
static_assert(sizeof(sh::Point) == sizeof(core::Point));
static_assert(sizeof(sh::PointNormal) == sizeof(PointNormal));
static_assert(sizeof(sh::VoxelDistribution) == sizeof(GpuVoxelDist));
static_assert(offsetof(sh::VoxelDistribution, point_count) == offsetof(GpuVoxelDist, point_count));
static_assert(offsetof(sh::VoxelDistribution, mean) == offsetof(GpuVoxelDist, mean));
static_assert(offsetof(sh::VoxelDistribution, cov) == offsetof(GpuVoxelDist, cov));
static_assert(offsetof(sh::VoxelDistribution, last_scan) == offsetof(GpuVoxelDist, last_scan));
static_assert(sizeof(sh::BuildVoxelsParams) == sizeof(BuildVoxelsParams));
static_assert(offsetof(sh::BuildVoxelsParams, n_points) == offsetof(BuildVoxelsParams, n_points));
// Marker values are declared on both sides too; if they drifted apart, one side would take the
// other's empty or missing entry for real data.
static_assert(sh::EMPTY_KEY == kEmptyKey && sh::NOT_FOUND == kNotFound);
static_assert(sizeof(sh::DownsampleParams) == sizeof(DownsampleParams));
static_assert(offsetof(sh::DownsampleParams, point_skip) == offsetof(DownsampleParams, point_skip));
static_assert(sizeof(sh::PlanesParams) == sizeof(PlanesParams));
static_assert(offsetof(sh::PlanesParams, nbtype) == offsetof(PlanesParams, nbtype));
static_assert(sizeof(sh::AssignParams) == sizeof(AssignParams));
static_assert(sizeof(sh::MRCell) == sizeof(Cell) && offsetof(sh::MRCell, count) == offsetof(Cell, count) &&
              offsetof(sh::MRCell, cov) == offsetof(Cell, cov));
static_assert(sizeof(sh::MRFit) == sizeof(Fit) && offsetof(sh::MRFit, d) == offsetof(Fit, d));
static_assert(sizeof(sh::MRQueryParams) == sizeof(QueryParams) &&
              offsetof(sh::MRQueryParams, fitcache_epoch) == offsetof(QueryParams, fitcache_epoch));
static_assert(sizeof(sh::MRCacheParams) == sizeof(CacheParams));
static_assert(sh::MR_EMPTY_SLOT == kMrEmptySlot && sh::MR_FC_GEN_BIAS == kMrFcGenBias);

// The block kernels keep 256 entries of threadgroup memory.
void check_block(std::span<const std::uint32_t> order) {
  // `order` holds one id per thread of the group, so its length is the group size of the dispatch.
  // The callers index fixed arrays of 256 with these ids; a larger group would run past them, and
  // a smaller one would leave entries unset.
  if (order.size() != 256) throw std::logic_error("radix block kernels run in threadgroups of 256");
}

// The pattern for the per-thread trampolines below: arg finds the binding index by the argument's
// name, buffer gives a typed pointer to what is bound there, value reads one inline constant, and
// gid is the thread's id in the grid. The names pick the bindings, but the order of the call must
// follow the shader function's parameters; two arguments of the same type swapped by mistake would
// still compile.
void hashmap_init(const KernelArgs& a, std::uint32_t gid) {
  constexpr Kernel k = Kernel::hashmap_init;
  sh::hashmap_init(a.buffer<::metal::atomic_int>(arg(k, "table_keys")), a.value<uint>(arg(k, "capacity")), gid);
}

// Writes table_vals and takes dist_keys as const. In assign_indices it is the other way round:
// there dist_keys can change and table_vals is const, so new table values have to come from this
// kernel.
void rebuild_hashmap_keyed(const KernelArgs& a, std::uint32_t gid) {
  constexpr Kernel k = Kernel::rebuild_hashmap_keyed;
  sh::rebuild_hashmap_keyed(a.buffer<::metal::atomic_int>(arg(k, "table_keys")), a.buffer<uint>(arg(k, "table_vals")),
                            a.buffer<const int>(arg(k, "dist_keys")), a.value<uint>(arg(k, "valid_size")),
                            a.value<uint>(arg(k, "table_cap")), gid);
}

// Only the cloud is const: the key and index arrays are outputs here, despite their names, and
// bindings of the same names are read-only inputs of rle and reorder_points.
void calculate_keys(const KernelArgs& a, std::uint32_t gid) {
  constexpr Kernel k = Kernel::calculate_keys;
  sh::calculate_keys(a.buffer<const sh::Point>(arg(k, "cloud")), a.buffer<int>(arg(k, "sorted_keys")),
                     a.buffer<uint>(arg(k, "sorted_indices")), a.value<sh::BuildVoxelsParams>(arg(k, "params")), gid);
}

// Source and destination are separate bindings; the cloud and the indices stay unchanged while
// sorted_points is filled.
void reorder_points(const KernelArgs& a, std::uint32_t gid) {
  constexpr Kernel k = Kernel::reorder_points;
  sh::reorder_points(a.buffer<const sh::Point>(arg(k, "cloud")), a.buffer<sh::Point>(arg(k, "sorted_points")),
                     a.buffer<const uint>(arg(k, "sorted_indices")), a.value<sh::BuildVoxelsParams>(arg(k, "params")),
                     gid);
}

// Takes the keys as signed int and also emits the key of each run, unlike downsample_rle, which
// takes unsigned keys and reports just the bounds and the count.
void rle(const KernelArgs& a, std::uint32_t gid) {
  constexpr Kernel k = Kernel::rle;
  sh::rle(a.buffer<const int>(arg(k, "sorted_keys")), a.buffer<int>(arg(k, "unique_keys")),
          a.buffer<uint>(arg(k, "run_starts")), a.buffer<uint>(arg(k, "run_ends")),
          a.buffer<::metal::atomic_uint>(arg(k, "counters")), a.value<sh::BuildVoxelsParams>(arg(k, "params")), gid);
}

// Has two inline structs, `params` and `assign`, with buffers bound after each of them, so a new
// argument must go where the shader function declares it and not simply at the end. table_keys is
// typed atomic here although plane_krnl takes it as plain const int; the two views agree because
// the atomic type has the same width as the integer it wraps.
void assign_indices(const KernelArgs& a, std::uint32_t gid) {
  constexpr Kernel k = Kernel::assign_indices;
  sh::assign_indices(a.buffer<const int>(arg(k, "unique_keys")), a.buffer<::metal::atomic_int>(arg(k, "table_keys")),
                     a.buffer<const uint>(arg(k, "table_vals")), a.buffer<int>(arg(k, "dist_keys")),
                     a.buffer<const uint>(arg(k, "lru_mapping")), a.buffer<uint>(arg(k, "target_indices")),
                     a.buffer<uint>(arg(k, "update_flags")), a.buffer<::metal::atomic_uint>(arg(k, "counters")),
                     a.value<sh::BuildVoxelsParams>(arg(k, "params")), a.buffer<uint>(arg(k, "slot_claims")),
                     a.value<sh::AssignParams>(arg(k, "assign")), a.buffer<uint>(arg(k, "run_at")),
                     a.buffer<const uint>(arg(k, "run_starts")), gid);
}

// Besides the atomic counters, dists is the one argument that can be written. Points, run bounds,
// target indices and update flags are const, so they must have been filled by earlier dispatches,
// with a barrier in between on a real device.
void build_voxels(const KernelArgs& a, std::uint32_t gid) {
  constexpr Kernel k = Kernel::build_voxels;
  sh::build_voxels(a.buffer<const sh::Point>(arg(k, "sorted_points")), a.buffer<const uint>(arg(k, "sorted_indices")),
                   a.buffer<const uint>(arg(k, "run_starts")), a.buffer<const uint>(arg(k, "run_ends")),
                   a.buffer<const int>(arg(k, "unique_keys")), a.buffer<const uint>(arg(k, "target_indices")),
                   a.buffer<const uint>(arg(k, "update_flags")), a.buffer<sh::VoxelDistribution>(arg(k, "dists")),
                   a.buffer<::metal::atomic_uint>(arg(k, "counters")), a.value<sh::BuildVoxelsParams>(arg(k, "params")),
                   gid);
}

// Reads the distributions and fills lru_keys and lru_mapping; a binding named lru_mapping is then
// a const input of assign_indices.
void lru_score(const KernelArgs& a, std::uint32_t gid) {
  constexpr Kernel k = Kernel::lru_score;
  sh::lru_score(a.buffer<const sh::VoxelDistribution>(arg(k, "dists")), a.buffer<uint>(arg(k, "lru_keys")),
                a.buffer<uint>(arg(k, "lru_mapping")), a.value<sh::BuildVoxelsParams>(arg(k, "params")), gid);
}

// The hash table and the distributions are const, so this kernel can look voxels up but not insert
// them. Results go to `out`, with out_size as an atomic because all threads share it.
void plane_krnl(const KernelArgs& a, std::uint32_t gid) {
  constexpr Kernel k = Kernel::plane_krnl;
  sh::plane_krnl(a.buffer<const sh::Point>(arg(k, "cloud")), a.buffer<const int>(arg(k, "table_keys")),
                 a.buffer<const uint>(arg(k, "table_vals")), a.buffer<const sh::VoxelDistribution>(arg(k, "dists")),
                 a.buffer<::metal::atomic_uint>(arg(k, "out_size")), a.buffer<sh::PointNormal>(arg(k, "out")),
                 a.value<sh::PlanesParams>(arg(k, "params")), gid);
}

// Plain writes suffice where threads do not share an entry, so the histograms are not typed atomic
// here; the length comes in as an inline value because a bare pointer carries none.
void radix_zero_hist(const KernelArgs& a, std::uint32_t gid) {
  constexpr Kernel k = Kernel::radix_zero_hist;
  sh::radix_zero_hist(a.buffer<uint>(arg(k, "block_histograms")), a.value<uint>(arg(k, "total_entries")), gid);
}

// Runs one whole threadgroup. A barrier in the shader means that each thread of the group reaches
// it before any goes on; on one CPU thread, a full loop per phase has the same effect. Merged into
// a single loop, thread 0 would write its histogram entry before thread 1 had counted its key.
void radix_block_histogram(const KernelArgs& a, std::uint32_t b, std::span<const std::uint32_t> order) {
  constexpr Kernel k = Kernel::radix_block_histogram;
  check_block(order);
  const uint* keys = a.buffer<const uint>(arg(k, "keys"));
  uint* histograms = a.buffer<uint>(arg(k, "block_histograms"));
  const uint n = a.value<uint>(arg(k, "n"));
  const uint shift = a.value<uint>(arg(k, "shift"));
  const uint key_xor = a.value<uint>(arg(k, "key_xor"));
  // Stands in for the threadgroup memory, so each group has its own. It starts without defined
  // counts, and the first loop has to cover all 256 entries before the second one adds to them.
  std::array<::metal::atomic_uint, 256> counters;
  for (std::uint32_t t : order) sh::radix_histogram_zero(counters.data(), t);
  for (std::uint32_t t : order) sh::radix_histogram_count(counters.data(), keys, n, shift, key_xor, b, t);
  for (std::uint32_t t : order) sh::radix_histogram_write(counters.data(), histograms, b, t);
}

// Second step of a radix round: the per-block histograms become block_offsets and bucket_counts,
// radix_bucket_offsets turns the counts into bucket_offsets, and radix_scatter_pairs needs both
// kinds of offset to place a pair. Each step takes the previous one's output as const, so the
// order cannot change.
void radix_prefix_blocks(const KernelArgs& a, std::uint32_t gid) {
  constexpr Kernel k = Kernel::radix_prefix_blocks;
  sh::radix_prefix_blocks(a.buffer<const uint>(arg(k, "block_histograms")), a.buffer<uint>(arg(k, "block_offsets")),
                          a.buffer<uint>(arg(k, "bucket_counts")), a.value<uint>(arg(k, "num_blocks")), gid);
}

// Takes no length, unlike its neighbours; the number of buckets is fixed inside the shader
// function.
void radix_bucket_offsets(const KernelArgs& a, std::uint32_t gid) {
  constexpr Kernel k = Kernel::radix_bucket_offsets;
  sh::radix_bucket_offsets(a.buffer<const uint>(arg(k, "bucket_counts")), a.buffer<uint>(arg(k, "bucket_offsets")),
                           gid);
}

// Must be given the same n, shift and key_xor as the histogram kernel of the same round. The
// offsets were computed from the digits counted there, and a digit extracted differently here
// would send pairs to places reserved for others.
void radix_scatter_pairs(const KernelArgs& a, std::uint32_t b, std::span<const std::uint32_t> order) {
  constexpr Kernel k = Kernel::radix_scatter_pairs;
  check_block(order);
  const uint* keys_in = a.buffer<const uint>(arg(k, "keys_in"));
  const uint* values_in = a.buffer<const uint>(arg(k, "values_in"));
  uint* keys_out = a.buffer<uint>(arg(k, "keys_out"));
  uint* values_out = a.buffer<uint>(arg(k, "values_out"));
  const uint* block_offsets = a.buffer<const uint>(arg(k, "block_offsets"));
  const uint* bucket_offsets = a.buffer<const uint>(arg(k, "bucket_offsets"));
  const uint n = a.value<uint>(arg(k, "n"));
  const uint shift = a.value<uint>(arg(k, "shift"));
  const uint key_xor = a.value<uint>(arg(k, "key_xor"));
  std::array<uint, 256> digits{};
  // All digits of the group are extracted before the first pair is placed, since the placing step
  // receives the whole array. In a single loop, a thread could look at a neighbour's entry that is
  // still zero, and with shuffled threads the outcome would change from run to run.
  for (std::uint32_t t : order) digits[t] = sh::radix_scatter_digit(keys_in, n, shift, key_xor, b, t);
  for (std::uint32_t t : order) {
    sh::radix_scatter_place(digits.data(), keys_in, values_in, keys_out, values_out, block_offsets, bucket_offsets, n,
                            b, t);
  }
}

// One thread per kept point: gpu_downsample dispatches as many threads as it keeps points, so 10
// points with a skip of 3 give gid 0 to 3. Input and selected are separate bindings, which leaves
// the scan itself unchanged.
void downsample_build_keys(const KernelArgs& a, std::uint32_t gid) {
  constexpr Kernel k = Kernel::downsample_build_keys;
  sh::downsample_build_keys(a.buffer<const sh::Point>(arg(k, "input")), a.buffer<sh::Point>(arg(k, "selected")),
                            a.buffer<uint>(arg(k, "keys")), a.buffer<uint>(arg(k, "indices")),
                            a.value<sh::DownsampleParams>(arg(k, "params")), gid);
}

// Each thread has a position in the sorted keys; the runs they find are counted in the one shared
// atomic, which the host sets to zero before the pass and reads after it.
void downsample_rle(const KernelArgs& a, std::uint32_t gid) {
  constexpr Kernel k = Kernel::downsample_rle;
  sh::downsample_rle(a.buffer<const uint>(arg(k, "keys")), a.buffer<uint>(arg(k, "run_starts")),
                     a.buffer<uint>(arg(k, "run_ends")), a.buffer<::metal::atomic_uint>(arg(k, "counter")),
                     a.value<sh::DownsampleParams>(arg(k, "params")), gid);
}

// The sort permuted the indices along with the keys but left the points where they were, so a
// run's members are reached through indices into `selected`. The counter is bound as atomic
// because it is the same buffer downsample_rle counts into.
void downsample_medoids(const KernelArgs& a, std::uint32_t gid) {
  constexpr Kernel k = Kernel::downsample_medoids;
  sh::downsample_medoids(a.buffer<const sh::Point>(arg(k, "selected")), a.buffer<const uint>(arg(k, "indices")),
                         a.buffer<const uint>(arg(k, "run_starts")), a.buffer<const uint>(arg(k, "run_ends")),
                         a.buffer<sh::Point>(arg(k, "medoids")), a.buffer<::metal::atomic_uint>(arg(k, "counter")),
                         a.value<sh::DownsampleParams>(arg(k, "params")), gid);
}

// Sees the table as plain words, while mr_table_build takes it as atomics, as threads inserting
// cells may meet at one slot. Initialization has to come first: the builder tells free slots by
// the marker value, which a new buffer does not contain.
void mr_table_init(const KernelArgs& a, std::uint32_t gid) {
  constexpr Kernel k = Kernel::mr_table_init;
  sh::mr_table_init(a.buffer<uint>(arg(k, "table")), a.value<sh::MRCacheParams>(arg(k, "params")), gid);
}

void mr_table_build(const KernelArgs& a, std::uint32_t gid) {
  constexpr Kernel k = Kernel::mr_table_build;
  sh::mr_table_build(a.buffer<::metal::atomic_uint>(arg(k, "table")), a.buffer<const sh::MRCell>(arg(k, "cells")),
                     a.value<sh::MRCacheParams>(arg(k, "params")), gid);
}

// The table and the cells are const here, so both must be complete before the fits are computed;
// `fits` is the sole output.
void mr_cache_fits(const KernelArgs& a, std::uint32_t gid) {
  constexpr Kernel k = Kernel::mr_cache_fits;
  sh::mr_cache_fits(a.buffer<const sh::MRCell>(arg(k, "cells")), a.buffer<sh::MRFit>(arg(k, "fits")),
                    a.buffer<const uint>(arg(k, "table")), a.value<sh::MRCacheParams>(arg(k, "params")), gid);
}

// Cells, fits and tables come as four numbered sets, each member a binding of its own. The numbers
// must stay matched, as cells1 belongs with fits1 and table1, and a mix-up would compile because
// the types are equal. The fc_ buffers are writable next to `out`, so a query can leave changes
// behind in them.
void mr_query(const KernelArgs& a, std::uint32_t gid) {
  constexpr Kernel k = Kernel::mr_query;
  sh::mr_query(a.buffer<const sh::Point>(arg(k, "cloud")), a.buffer<const sh::MRCell>(arg(k, "cells0")),
               a.buffer<const sh::MRCell>(arg(k, "cells1")), a.buffer<const sh::MRCell>(arg(k, "cells2")),
               a.buffer<const sh::MRCell>(arg(k, "cells3")), a.buffer<const sh::MRFit>(arg(k, "fits0")),
               a.buffer<const sh::MRFit>(arg(k, "fits1")), a.buffer<const sh::MRFit>(arg(k, "fits2")),
               a.buffer<const sh::MRFit>(arg(k, "fits3")), a.buffer<const uint>(arg(k, "table0")),
               a.buffer<const uint>(arg(k, "table1")), a.buffer<const uint>(arg(k, "table2")),
               a.buffer<const uint>(arg(k, "table3")), a.buffer<::metal::atomic_uint>(arg(k, "fc_flags")),
               a.buffer<int>(arg(k, "fc_keys")), a.buffer<sh::MRFit>(arg(k, "fc_fits")),
               a.buffer<sh::PointNormal>(arg(k, "out")), a.value<sh::MRQueryParams>(arg(k, "params")), gid);
}

// Each entry has a name, a per-thread function and a per-group function, with exactly one of the
// two functions set; the queue tests the per-group one to choose how to run the kernel. The name
// must equal the one in the shader text, as new_pipeline compares both. When adding a kernel,
// raise the array size too: too small a size fails to compile.
constexpr std::array<EmulatedKernel, 21> kEmulated = {{
    {"hashmap_init", hashmap_init, nullptr},
    {"calculate_keys", calculate_keys, nullptr},
    {"reorder_points", reorder_points, nullptr},
    {"build_voxels", build_voxels, nullptr},
    {"rle", rle, nullptr},
    {"assign_indices", assign_indices, nullptr},
    {"lru_score", lru_score, nullptr},
    {"plane_krnl", plane_krnl, nullptr},
    {"rebuild_hashmap_keyed", rebuild_hashmap_keyed, nullptr},
    {"radix_zero_hist", radix_zero_hist, nullptr},
    {"radix_block_histogram", nullptr, radix_block_histogram},
    {"radix_prefix_blocks", radix_prefix_blocks, nullptr},
    {"radix_bucket_offsets", radix_bucket_offsets, nullptr},
    {"radix_scatter_pairs", nullptr, radix_scatter_pairs},
    {"downsample_build_keys", downsample_build_keys, nullptr},
    {"downsample_rle", downsample_rle, nullptr},
    {"downsample_medoids", downsample_medoids, nullptr},
    {"mr_query", mr_query, nullptr},
    {"mr_cache_fits", mr_cache_fits, nullptr},
    {"mr_table_init", mr_table_init, nullptr},
    {"mr_table_build", mr_table_build, nullptr},
}};

}  // namespace

// The span refers to a table with static lifetime, so pointers to its entries, such as those kept
// by pipelines, stay valid.
std::span<const EmulatedKernel> emulated_kernels() { return kEmulated; }

}  // namespace corvane::metal::emulation
