/*
 * Thins a point scan on the GPU in a single compute pass: one kernel picks the kept points and
 * writes a voxel key for each, a radix sort brings equal keys together, a run-length kernel marks
 * the runs, and a last kernel writes one medoid per run. The CPU then reads the run count, copies
 * that many medoids out and sorts them by time. Work buffers live in one process-wide state whose
 * mutex is held for the whole call, so calls from different streams take turns, and a scan larger
 * than the current capacity replaces the buffers.
 */
#include "corvane_metal/downsample.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "corvane_metal/compute_pass.h"
#include "corvane_metal/radix_sort.h"
#include "corvane_metal/records.h"
#include "corvane_sync/downsample.h"

namespace corvane::metal {
namespace {

using Clock = std::chrono::steady_clock;

// Positions of the stage times in the result.
enum Stage : std::size_t {
  kTotal,
  kUpload,
  // Receives the time of the whole pass, sort, runs and medoids included, because the pass is
  // finished just once.
  kKeyBuild,
  kKeyedSort,
  kRunLengthEncode,
  kRunStartsScan,
  kUniqueCountSync,
  kMedoidReduce,
  kTimestampKeyBuild,
  kTimestampSort,
  kDownload,
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The work buffers, `capacity` elements each (the counter one).
struct GpuDownsampler {
  Buffer input;     // Point: the scan
  Buffer selected;  // Point: the kept points in kept order
  Buffer keys;      // voxel keys of the kept points, sorted in place
  Buffer indices;   // position of each key in `selected`, permuted with the keys
  Buffer run_starts;
  Buffer run_ends;
  Buffer counter;  // the number of runs
  Buffer medoids;  // Point: one per run
  RadixSorter sorter;
  // Number of elements the point and word buffers were made for; run compares it with the scan
  // size to decide whether they can be reused.
  std::uint64_t capacity;
};

// Allocates one buffer after another and returns the first error, in which case the buffers made
// so far are released by their destructors and no half-filled downsampler comes out.
core::Result<GpuDownsampler> downsampler_new(const Stream& stream, std::uint64_t capacity) {
  auto points = [&] { return buffer_new(stream, sizeof(core::Point), capacity); };
  auto words = [&](std::uint64_t count) { return buffer_new(stream, sizeof(std::uint32_t), count); };
  CORVANE_TRY_ASSIGN(Buffer input, points());
  CORVANE_TRY_ASSIGN(Buffer selected, points());
  CORVANE_TRY_ASSIGN(Buffer keys, words(capacity));
  CORVANE_TRY_ASSIGN(Buffer indices, words(capacity));
  CORVANE_TRY_ASSIGN(Buffer run_starts, words(capacity));
  CORVANE_TRY_ASSIGN(Buffer run_ends, words(capacity));
  CORVANE_TRY_ASSIGN(Buffer counter, words(1));
  CORVANE_TRY_ASSIGN(Buffer medoids, points());
  CORVANE_TRY_ASSIGN(RadixSorter sorter, RadixSorter::create(stream, capacity));
  return GpuDownsampler{
      std::move(input),    std::move(selected), std::move(keys),    std::move(indices), std::move(run_starts),
      std::move(run_ends), std::move(counter),  std::move(medoids), std::move(sorter),  capacity};
}

// The process's downsampler: absent until the first call with points; `poisoned` once a call
// failed half-way.
struct State {
  std::mutex mutex;
  std::optional<GpuDownsampler> downsampler;
  bool poisoned = false;
};

State& state() {
  // Built on the first call, which the language makes thread-safe; the same object then serves
  // gpu_downsample and reset_downsampler.
  static State s;
  return s;
}

// The locked part of gpu_downsample.
core::Status run(Stream& stream, std::span<const core::Point> points, std::uint64_t point_skip, float resolution,
                 std::optional<GpuDownsampler>& downsampler, sync::GpuDownsampleResult& result) {
  // At least 1, since gpu_downsample returns early for an empty scan; the clamp below needs that,
  // as its lower bound may not exceed its upper one.
  const std::uint64_t n = points.size();
  if (n > UINT32_MAX) return core::fail("GPU downsampling takes at most {} points, not {}", UINT32_MAX, n);
  // Beyond n a larger skip keeps the same single point, and the clamped value fits the kernels.
  const std::uint64_t skip = std::clamp<std::uint64_t>(point_skip, 1, n);
  // Rounds up, because the first point is kept even when the last stride is incomplete: 10 points
  // with a skip of 3 give (10 + 2) / 3 = 4 kept points.
  const std::uint64_t selected = (n + skip - 1) / skip;

  if (!downsampler || downsampler->capacity < n || downsampler->sorter.capacity() < n) {
    // Rounding up to a power of two spares a new allocation for each slightly larger scan: 1000
    // points give a capacity of 1024, which also serves a scan of 1020. The old buffers are still
    // held while the new ones are allocated, so growing needs room for both.
    CORVANE_TRY_ASSIGN(downsampler, downsampler_new(stream, std::bit_ceil(n)));
  }
  GpuDownsampler& d = *downsampler;

  const Clock::time_point upload = Clock::now();
  CORVANE_TRY(d.input.write_points(points));
  // The counter still holds the run count of the previous call, so it has to go back to zero
  // before the run-length kernel counts into it.
  const std::uint32_t zero = 0;
  CORVANE_TRY(d.counter.write_u32({&zero, 1}));
  result.times_ms[kUpload] = ms_since(upload);

  DownsampleParams params;
  params.voxel_size = resolution;
  // Neither cast loses bits: both values are at most n, which was checked against UINT32_MAX.
  params.selected_count = static_cast<std::uint32_t>(selected);
  params.point_skip = static_cast<std::uint32_t>(skip);
  CORVANE_TRY_ASSIGN(ComputePass pass, ComputePass::begin(stream));

  constexpr Kernel build = Kernel::downsample_build_keys;
  pass.use(build);
  pass.bind(arg(build, "input"), d.input);
  pass.bind(arg(build, "selected"), d.selected);
  pass.bind(arg(build, "keys"), d.keys);
  pass.bind(arg(build, "indices"), d.indices);
  pass.bind_value(arg(build, "params"), params);
  pass.dispatch_threads(selected);
  // The sort reads the keys and indices this dispatch writes; without the barrier it could see
  // stale ones.
  pass.barrier();

  // Signed order, equal keys in kept order.
  radix_sort_pairs(pass, d.keys, d.indices, d.sorter, selected, kSignedKeyXor);

  constexpr Kernel rle = Kernel::downsample_rle;
  pass.use(rle);
  pass.bind(arg(rle, "keys"), d.keys);
  pass.bind(arg(rle, "run_starts"), d.run_starts);
  pass.bind(arg(rle, "run_ends"), d.run_ends);
  pass.bind(arg(rle, "counter"), d.counter);
  pass.bind_value(arg(rle, "params"), params);
  pass.dispatch_threads(selected);
  // Makes the run bounds and the counter visible to the medoid kernel.
  pass.barrier();

  constexpr Kernel medoids = Kernel::downsample_medoids;
  pass.use(medoids);
  pass.bind(arg(medoids, "selected"), d.selected);
  pass.bind(arg(medoids, "indices"), d.indices);
  pass.bind(arg(medoids, "run_starts"), d.run_starts);
  pass.bind(arg(medoids, "run_ends"), d.run_ends);
  pass.bind(arg(medoids, "medoids"), d.medoids);
  pass.bind(arg(medoids, "counter"), d.counter);
  pass.bind_value(arg(medoids, "params"), params);
  // The number of runs is not known to the CPU while it encodes, so the dispatch covers the
  // largest possible number, one run per kept point, and the kernel is given the counter as well.
  pass.dispatch_threads(selected);
  result.times_ms[kKeyBuild] = pass.finish();

  const Clock::time_point sync = Clock::now();
  // Read after finish, when the device's writes to the counter have become visible to the host.
  const std::uint32_t runs = d.counter.elements<std::uint32_t>()[0];
  result.times_ms[kUniqueCountSync] = ms_since(sync);
  // Keeps a wrong count from reaching set_len and first below, which would otherwise go past the
  // medoids of this scan.
  if (runs > selected) return core::fail("GPU downsampling counted {} voxels for {} points", runs, selected);
  if (runs == 0) return {};

  const Clock::time_point download = Clock::now();
  d.medoids.set_len(runs);
  const auto found = d.medoids.elements<core::Point>().first(runs);
  result.points.assign(found.begin(), found.end());
  result.times_ms[kDownload] = ms_since(download);

  if (runs > 1) {
    // The CPU's time order, a total order: whatever order the runs had, one result.
    const Clock::time_point sort = Clock::now();
    std::sort(result.points.begin(), result.points.end(), sync::compare_points_by_time);
    result.times_ms[kTimestampSort] = ms_since(sort);
  }
  return {};
}

}  // namespace

core::Result<sync::GpuDownsampleResult> gpu_downsample(Stream& stream, std::span<const core::Point> points,
                                                       std::uint64_t point_skip, float resolution) {
  sync::GpuDownsampleResult result;
  if (points.empty()) return result;
  // Taken before the lock, so the total also contains the time spent waiting for another stream's
  // call.
  const Clock::time_point start = Clock::now();
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.poisoned) return core::fail("metal downsample mutex poisoned");
  try {
    // An error returned by run leaves from here without touching `poisoned`, so the next call may
    // try again. An exception goes to the handlers below, which set it because the shared buffers
    // may have been left in the middle of an update.
    CORVANE_TRY(run(stream, points, point_skip, resolution, s.downsampler, result));
  } catch (const std::exception& e) {
    s.poisoned = true;
    return core::fail("GPU downsampling failed: {}", e.what());
  } catch (...) {
    s.poisoned = true;
    return core::fail("GPU downsampling failed");
  }
  result.times_ms[kTotal] = ms_since(start);
  return result;
}

void reset_downsampler() {
  State& s = state();
  // Waits for a running call to finish, so its buffers are not freed under it; the next call with
  // points allocates anew.
  std::lock_guard lock(s.mutex);
  s.downsampler.reset();
  s.poisoned = false;
}

}  // namespace corvane::metal
