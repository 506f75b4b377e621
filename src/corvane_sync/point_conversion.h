// Per-vendor conversion of a PointCloud2 cloud into filtered `Point`s.
#pragma once

#include <cstdint>
#include <vector>

#include "corvane_core/config/config.h"
#include "corvane_core/geometry/point.h"
#include "corvane_core/result.h"
#include "corvane_sync/point_cloud_source.h"

namespace corvane::sync {

// The vendor of a vendor byte; every byte above 7 reads as NoTimestamp.
core::LidarVendor vendor_from_byte(std::uint8_t byte);

// Whether the vendor's points carry times (all but NoTimestamp).
bool vendor_time_sorted(core::LidarVendor vendor);

// Whether the vendor's conversion has a time base (the header stamp): Velodyne, LivoxMid360, Robosense, Hesai.
bool vendor_has_time_base(core::LidarVendor vendor);

// Opens the view with the vendor's layouts in their attempt order and appends every point that passes the
// filters to `points`, in input order, with its time relative to `time_base` where the vendor's rule uses it.
// Room for the cloud's points is made only once a layout has accepted the cloud's size. On failure `points`
// holds nothing of the cloud and the error is the last attempt's.
core::Status convert_points(const PointCloudView& view, core::LidarVendor vendor, const core::PointFilterConfig& filter,
                            double time_base, bool use_multi_core, std::vector<core::Point>& points);

}  // namespace corvane::sync
