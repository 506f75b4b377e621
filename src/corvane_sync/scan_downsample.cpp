/*
 * Reduces the converted points in the scratch to the list used for registration, on the GPU or the
 * CPU. The CPU path keys the points by voxel, sorts the keyed list, takes one medoid per voxel
 * and, for time-sorted vendors, puts the result back in time order. With the bypass option the
 * scratch points themselves leave as the full cloud, so they are handed over last. A failed GPU
 * dispatch falls through to the CPU path within the same call.
 */
#include "corvane_sync/scan_downsample.h"

#include <string_view>
#include <utility>

#include "corvane_core/log.h"
#include "corvane_core/parallel.h"

namespace corvane::sync {
namespace {

// Index k names the time at index k of the array given to record_gpu_downsample_timings, so the
// order must match the backend's. Entry 0 is the total.
constexpr std::array<std::string_view, 11> kGpuLabels = {
    "filter_downsample/gpu_downsample",
    "filter_downsample/gpu_upload",
    "filter_downsample/gpu_key_build",
    "filter_downsample/gpu_keyed_sort",
    "filter_downsample/gpu_run_length_encode",
    "filter_downsample/gpu_run_starts_scan",
    "filter_downsample/gpu_unique_count_sync",
    "filter_downsample/gpu_medoid_reduce",
    "filter_downsample/gpu_timestamp_key_build",
    "filter_downsample/gpu_timestamp_sort",
    "filter_downsample/gpu_download",
};

}  // namespace

void filter_map_down(const std::vector<Point>& points, std::uint64_t skip, std::vector<KeyedPoint>& keyed,
                     core::StageTimers& timers, bool use_multi_core, float resolution) {
  const core::ScopedStageTimer timer(timers, "filter_downsample/filter_map_down");
  key_points(points, skip, resolution, use_multi_core, keyed);
}

void filter_downsample_keyed_branch(ConversionScratch& scratch, std::vector<Point>& out, bool time_sorted,
                                    core::StageTimers& timers, bool use_multi_core) {
  {
    const core::ScopedStageTimer timer(timers, "filter_downsample/keyed_sort");
    // Sorting by key brings the entries of a voxel together for the reduction that follows.
    sort_keyed_points(scratch.keyed, use_multi_core, scratch.keyed_sort);
  }
  {
    const core::ScopedStageTimer timer(timers, "filter_downsample/medoid_reduce");
    medoid_reduce(scratch.keyed, out, use_multi_core);
  }
  // Without usable times the points stay in the order the reduction left them.
  if (!time_sorted) return;
  const core::ScopedStageTimer timer(timers, "filter_downsample/timestamp_sort");
  // set_point_times later reads the scan's first and last time from the ends of this list, which
  // holds only after this sort.
  sort_points_by_time(out, use_multi_core, scratch.time_sort);
}

// The path without a full cloud. The scratch points are only read, so their list keeps its memory
// for the next scan.
void downsample_cpu(ConversionScratch& scratch, std::uint64_t skip, float resolution, std::vector<Point>& out,
                    bool time_sorted, core::StageTimers& timers, bool use_multi_core) {
  filter_map_down(scratch.points, skip, scratch.keyed, timers, use_multi_core, resolution);
  filter_downsample_keyed_branch(scratch, out, time_sorted, timers, use_multi_core);
}

void sort_bypass_points(ConversionScratch& scratch, core::StageTimers& timers, bool use_multi_core) {
  const core::ScopedStageTimer timer(timers, "filter_downsample/bypass_sort");
  // Sorts in place with a buffer of its own, so it can run while the keyed branch uses the other
  // two.
  sort_points_by_time(scratch.points, use_multi_core, scratch.bypass_sort);
}

void record_gpu_downsample_timings(core::StageTimers& timers, const std::array<std::uint64_t, 11>& micros) {
  for (std::size_t k = 0; k < micros.size(); ++k) {
    if (k == 0 || micros[k] != 0) {
      // Microseconds become milliseconds: an array starting 2500, 0, 400 records 2.5 for the
      // total, nothing for the upload and 0.4 for the key build.
      timers.record(kGpuLabels[k], static_cast<double>(micros[k]) / 1000.0);
    }
  }
}

core::Result<DownsampledScan> downsample_scan(ConversionScratch& scratch, const core::IntakeConfig& config,
                                              bool time_sorted, core::StageTimers& timers, bool use_multi_core,
                                              GpuDownsampleContext& gpu) {
  const auto& settings = config.preprocessing.downsample;
  const std::uint64_t skip = settings.point_skip;
  const float r = settings.voxel_size;
  const bool bypass = settings.bypass_output_downsample;
  DownsampledScan scan;

  if (settings.backend == core::PreprocessingBackend::Backend && gpu.available()) {
    auto downsampled = gpu.dispatch(scratch.points, skip, r);
    if (downsampled) {
      // Bound by reference, so the move below takes the list out of the result without a copy.
      auto& [points, micros] = *downsampled;
      scan.points = std::move(points);
      record_gpu_downsample_timings(timers, micros);
      if (bypass) {
        // Reordering the scratch points is allowed only now, after the dispatch has been given
        // them in input order.
        if (time_sorted) sort_bypass_points(scratch, timers, use_multi_core);
        scan.full_cloud = std::exchange(scratch.points, {});
      }
      // Keeps GPU times out of the selector's comparison between single-core and multi-core CPU
      // runs.
      scan.timing_valid = false;
      return scan;
    }
    // The context is off from now on, so this is logged once per thread; the scan is redone on the CPU, and its
    // time, which includes the failed attempt, is not given to the selector.
    CORVANE_LOG_WARN("corvane_sync", "GPU downsampling failed, downsampling on the CPU from now on: {}",
                     downsampled.error().message);
    scan.timing_valid = false;
  }

  // One medoid per voxel can never exceed the number of input points, so this is an upper bound
  // for the output.
  scan.points.reserve(scratch.points.size());
  if (!bypass) {
    downsample_cpu(scratch, skip, r, scan.points, time_sorted, timers, use_multi_core);
    return scan;
  }

  // Keying reads the scratch points in input order, so it must finish before the bypass sort
  // rearranges them, also in the parallel case.
  filter_map_down(scratch.points, skip, scratch.keyed, timers, use_multi_core, r);
  if (!use_multi_core) {
    filter_downsample_keyed_branch(scratch, scan.points, time_sorted, timers, false);
    if (time_sorted) sort_bypass_points(scratch, timers, false);
  } else {
    // The two sides touch disjoint lists and time themselves apart; merged A then B whatever finished first.
    core::StageTimers side_a;
    core::StageTimers side_b;
    core::fork_join(
        true, [&] { filter_downsample_keyed_branch(scratch, scan.points, time_sorted, side_a, true); },
        [&] {
          if (time_sorted) sort_bypass_points(scratch, side_b, true);
        });
    timers.merge(side_a);
    timers.merge(side_b);
  }
  // Done after both sides have finished, since the bypass sort works on this list. The scratch is
  // left with an empty list without capacity, so the next scan allocates anew.
  scan.full_cloud = std::exchange(scratch.points, {});
  return scan;
}

}  // namespace corvane::sync
