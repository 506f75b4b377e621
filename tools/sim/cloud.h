// Scans and poses as the library's own records: PointCloud2-style messages, points, poses.
#pragma once

#include <string>
#include <vector>

#include "corvane_core/geometry/point.h"
#include "corvane_core/geometry/pose.h"
#include "corvane_core/pointcloud2/cloud_message.h"
#include "corvane_core/result.h"

#include "sim/lidar.h"

namespace corvane::sim {

// One row of points with fields x, y, z, intensity (FLOAT32) and t (UINT32, ns after the stamp), 20 bytes
// each, little-endian; stamped with the scan's start.
core::CloudMessage to_cloud_message(const Scan& scan, const std::string& frame_id = "lidar");

// Reads the five fields by name (any offsets); the stamp is given since a PCD file does not carry one.
core::Result<Scan> scan_from_cloud(const core::CloudMessage& cloud, std::int64_t stamp_ns, std::int64_t end_ns);

// The points with t in seconds after the scan stamp.
std::vector<core::Point> to_points(const Scan& scan);

core::Pose to_pose(const Eigen::Isometry3d& pose);

}  // namespace corvane::sim
