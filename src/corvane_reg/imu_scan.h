#pragma once

// Per-scan IMU work: propagation of the filter over the scan's IMU span with the wheel
// odometry and the kinematic constraint fused on the way, then the deskew of its points.

#include <optional>
#include <span>

#include "corvane_core/config/config.h"
#include "corvane_core/geometry/point.h"
#include "corvane_reg/deskew.h"
#include "corvane_reg/eqf_filter.h"
#include "corvane_reg/imu_model.h"
#include "corvane_sync/records.h"

namespace corvane::reg {

// One scan's span as the synchronizer hands it over. All times are in seconds on the
// sensor stamps' time base.
struct ImuScanInput {
  std::span<const sync::ImuMsg> imu;            // sorted by time
  std::span<const sync::OdometryMsg> odometry;  // sorted by time
  std::span<core::Point> points;                // deskewed in place
  double span_start = 0.0;
  double time_base = 0.0;  // the instant at which a point's t is 0; knot times share it
  // With per-point times: the last point time, relative to time_base. Without (NoTimestamp,
  // or `point_times` clear): the scan end itself.
  double scan_span = 0.0;
  std::span<core::Point> full_cloud;  // deskewed in place when not empty
  core::LidarVendor vendor = core::LidarVendor::Ouster;
  bool point_times = true;  // clear for scans whose points carry no usable times
};

// Whether the scan's points carry times to deskew by.
bool scan_has_point_times(const ImuScanInput& input);

// The instant the scan is propagated to and deskewed into.
double scan_end_time(const ImuScanInput& input);

// Propagates the filter to the scan end and deskews the points; returns the deskew cost in
// nanoseconds per point, or nothing when no deskew ran (no point times, or the model not
// yet initialised, in which case neither the filter nor the points change).
std::optional<double> imu_process_scan(ImuModel& model, EqfFilter& filter, const ImuScanInput& input,
                                       const core::KinematicModel& kinematic_model, bool multi_core,
                                       double kinematic_constraint_std);

}  // namespace corvane::reg
