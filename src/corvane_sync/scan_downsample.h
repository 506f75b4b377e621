// One scan's downsampling, timed step by step: on the CPU (single-core or worker pool) or on the GPU.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "corvane_core/config/config.h"
#include "corvane_core/result.h"
#include "corvane_core/stage_timers.h"
#include "corvane_sync/downsample.h"
#include "corvane_sync/gpu_downsample.h"

namespace corvane::sync {

// Lists the preprocessing thread reuses from scan to scan.
struct ConversionScratch {
  std::vector<Point> points;  // converted and filtered points of the current scan, in input order
  std::vector<KeyedPoint> keyed;
  SortScratch<KeyedPoint> keyed_sort;
  SortScratch<Point> time_sort;    // of the downsampled points
  SortScratch<Point> bypass_sort;  // of the full cloud, beside the keyed branch
};

struct DownsampledScan {
  std::vector<Point> points;                     // for registration
  std::optional<std::vector<Point>> full_cloud;  // every filtered point, with the bypass option
  bool timing_valid = true;                      // false when the GPU did the downsampling
};

// Thinning and keying of the scratch points into the keyed list.
void filter_map_down(const std::vector<Point>& points, std::uint64_t skip, std::vector<KeyedPoint>& keyed,
                     core::StageTimers& timers, bool use_multi_core, float resolution);

// Keyed sort, one medoid per voxel into `out`, and the time sort of `out` when `time_sorted`.
void filter_downsample_keyed_branch(ConversionScratch& scratch, std::vector<Point>& out, bool time_sorted,
                                    core::StageTimers& timers, bool use_multi_core);

void downsample_cpu(ConversionScratch& scratch, std::uint64_t skip, float resolution, std::vector<Point>& out,
                    bool time_sorted, core::StageTimers& timers, bool use_multi_core);

// The time sort of the scratch points.
void sort_bypass_points(ConversionScratch& scratch, core::StageTimers& timers, bool use_multi_core);

// Records the GPU stage times (microseconds): the total always, the others when not 0.
void record_gpu_downsample_timings(core::StageTimers& timers, const std::array<std::uint64_t, 11>& micros);

// Downsamples the scratch points by the configured path. With the bypass option the scratch point list itself
// leaves as the full cloud (time-sorted when `time_sorted`) and the scratch starts the next scan empty. A GPU
// failure is logged, the scan is downsampled on the CPU, and `gpu` stays off for later scans.
core::Result<DownsampledScan> downsample_scan(ConversionScratch& scratch, const core::IntakeConfig& config,
                                              bool time_sorted, core::StageTimers& timers, bool use_multi_core,
                                              GpuDownsampleContext& gpu);

}  // namespace corvane::sync
