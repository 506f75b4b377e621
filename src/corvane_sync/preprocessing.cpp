/*
 * Runs the thread that turns queued clouds into scans for the sync worker. The loop takes a cloud
 * and passes it to process_cloud, which has filter_downsample convert, filter and downsample it
 * and then sends the result on. Timers, scratch lists, mode selector and GPU context belong to the
 * loop and carry over from cloud to cloud. A cloud that fails or is filtered out is logged and
 * skipped, while a failed send or an exception that reaches the loop ends the thread.
 */
#include "corvane_sync/preprocessing.h"

#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

#include "corvane_core/log.h"
#include "corvane_core/log_debouncer.h"
#include "corvane_sync/point_conversion.h"

namespace corvane::sync {
namespace {

constexpr const char* kTarget = "corvane_sync";

// First and last point time of a finished scan, or nothing when the scan is filtered out.
bool set_point_times(FilteredScanData& scan, bool time_sorted) {
  // Without time order the ends of the list are not its earliest and latest points, so both times
  // are set to 0 and the scan is kept.
  if (!scan.points.empty() && !time_sorted) {
    scan.first_point_time = scan.last_point_time = 0.0;
    return true;
  }
  // The list is sorted by time here, so its ends give the range: points at 0.00, 0.05 and 0.10
  // yield 0.00 and 0.10.
  if (!scan.points.empty() && scan.points.back().t > 0.0f) {
    scan.first_point_time = scan.points.front().t;
    scan.last_point_time = scan.points.back().t;
    return true;
  }
  // Reached when the downsampled list is empty or its last time is not above 0. The full cloud can
  // still reach further, for example to 0.10 when the downsampled points all lie at 0.
  if (scan.full_cloud && !scan.full_cloud->empty() && !(scan.full_cloud->back().t <= 0.0f)) {
    scan.first_point_time = scan.full_cloud->front().t;
    scan.last_point_time = scan.full_cloud->back().t;
    return true;
  }
  // A time-sorted scan whose points all have time 0 also ends here, so it is dropped as filtered
  // out and not reported as an error.
  return false;
}

// Logs why the thread ends early; swallows anything the logging itself throws.
void log_failure(std::exception_ptr failure) noexcept {
  // Rethrowing is how the type behind the pointer is recovered. The outer try is needed because an
  // exception thrown inside one of the inner handlers is not caught by its sibling, and leaving a
  // noexcept function would terminate the program.
  try {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      CORVANE_LOG_ERROR(kTarget, "Closing filtering Thread after a failure: {}", e.what());
    } catch (...) {
      CORVANE_LOG_ERROR(kTarget, "Closing filtering Thread after a failure");
    }
  } catch (...) {
  }
}

// One cloud taken from the queue; false when the thread should end.
bool process_cloud(PreprocessingSettings& settings, PointCloudInput input, core::StageTimers& timers,
                   ConversionScratch& scratch, core::ExecutionModeSelector& selector, GpuDownsampleContext& gpu) {
  // The size of the raw cloud, before any filtering, is the divisor for the per-point cost
  // reported to the selector.
  const std::uint64_t n = input.cloud->cloud_view().view_point_count();
  FilteredScan result;
  {
    const core::ScopedStageTimer timer(timers, "filter_downsample");
    core::run_stage(selector, core::StageKey::Preprocessing, kTarget, [&](bool use_multi_core) {
      try {
        result =
            filter_downsample(*input.cloud, settings.config, settings.vendor, timers, scratch, use_multi_core, gpu);
      } catch (const std::bad_alloc&) {
        // Running out of memory becomes an error of this one cloud, so the thread can go on with
        // the next. Exceptions of other types are not caught here.
        result = core::fail_message("out of memory while processing the cloud");
      } catch (const std::length_error&) {
        result = core::fail_message("the cloud is too large to process");
      }
      // Only a CPU run that produced a scan is a comparable sample.
      return result && *result && (*result)->timing_valid ? core::StageCost::per_point(n) : core::StageCost::none();
    });
  }

  if (!result) {
    // A host can hand in one bad cloud after another: one record per debounce interval.
    if (core::should_warn("pointcloud_processing_error")) {
      CORVANE_LOG_ERROR(kTarget, "Error processing pointcloud: {}", result.error().message);
    }
    return true;
  }
  if (!*result) {
    CORVANE_LOG_INFO(kTarget, "Pointcloud was filtered out");
    return true;
  }
  FilteredScanData& scan = **result;

  // The values are matched to the fields of PreprocessedScan by position. Swapping the two times
  // would still compile. The timers are copied, not moved, because the loop goes on using them,
  // and the stage timer's scope has already closed.
  PreprocessedScan out{std::move(scan.points),
                       std::move(scan.full_cloud),
                       scan.first_point_time,
                       scan.last_point_time,
                       std::move(scan.frame_id),
                       scan.stamp,
                       scan.seq,
                       input.arrival,
                       input.scan_number,
                       timers,
                       input.ingest_sequence};
  // Gives up this thread's hold on the input cloud before the send, since nothing below reads it.
  input.cloud.reset();
  if (auto sent = settings.output.send(std::move(out)); !sent) {
    CORVANE_LOG_INFO(kTarget, "Closing filtering Thread: {}", to_string(sent.error().error));
    return false;
  }
  return true;
}

}  // namespace

FilteredScan filter_downsample(const PointCloudSource& source, const core::IntakeConfig& config,
                               std::uint8_t vendor_byte, core::StageTimers& timers, ConversionScratch& scratch,
                               bool use_multi_core, GpuDownsampleContext& gpu) {
  const core::LidarVendor vendor = vendor_from_byte(vendor_byte);
  const bool time_sorted = vendor_time_sorted(vendor);
  core::CloudHeader header = source.cloud_header();
  // Vendors without a time base get 0, so the conversion receives no header offset for them.
  const double time_base = vendor_has_time_base(vendor) ? header.stamp.seconds() : 0.0;

  // Room for the cloud is made by the conversion, once a layout has accepted the cloud's declared size.
  // The keyed list keeps its size: keying overwrites every entry, and resizing a cleared list would zero it first.
  scratch.points.clear();

  {
    const core::ScopedStageTimer timer(timers, "filter_downsample/bypass_filter_map");
    CORVANE_TRY(convert_points(source.cloud_view(), vendor, config.preprocessing.filter, time_base, use_multi_core,
                               scratch.points));
  }

  CORVANE_TRY_ASSIGN(DownsampledScan && downsampled,
                     downsample_scan(scratch, config, time_sorted, timers, use_multi_core, gpu));

  FilteredScanData scan;
  scan.points = std::move(downsampled.points);
  scan.full_cloud = std::move(downsampled.full_cloud);
  scan.timing_valid = downsampled.timing_valid;
  // Must follow the two moves above, because it reads both lists of the scan. The empty optional
  // means filtered out.
  if (!set_point_times(scan, time_sorted)) return std::nullopt;
  scan.frame_id = std::move(header.frame_id);
  scan.stamp = header.stamp;
  scan.seq = header.seq;
  return scan;
}

void preprocessing_thread_loop(PreprocessingSettings settings) noexcept {
  try {
    core::StageTimers timers;
    ConversionScratch scratch;
    const auto& parallelism = settings.config.parallelism;
    core::ExecutionModeSelector selector(parallelism.decision_samples_per_mode, parallelism.execution_mode,
                                         parallelism.decision_threshold_stddevs);
    // The backend pointer is dereferenced unchecked, so it must not be null; the default setting
    // points to the null backend.
    GpuDownsampleContext gpu(*settings.gpu);
    while (true) {
      auto input = settings.input.recv();
      if (!input) break;
      // Released for each cloud received, before the checks below, so that empty and discarded
      // clouds also leave the count.
      if (settings.queue_len) settings.queue_len->release();
      // Continues instead of breaking: after a stop request the queue is still drained until recv
      // reports its end.
      if (!input->cloud || settings.stop.stop_requested()) continue;
      if (!process_cloud(settings, std::move(*input), timers, scratch, selector, gpu)) break;
    }
  } catch (...) {
    log_failure(std::current_exception());
  }
}

}  // namespace corvane::sync
