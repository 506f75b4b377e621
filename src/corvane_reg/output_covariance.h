#pragma once

// 6×6 covariances of the reported pose and twist, mapped from the filter's 24×24 covariance.

#include <Eigen/Core>

#include "corvane_core/geometry/pose.h"
#include "corvane_reg/eqf_filter.h"

namespace corvane::reg {

using Mat6 = Eigen::Matrix<double, 6, 6>;

// Position (world frame) and rotation (output frame) of the pose LiDAR ∘ transform. With the
// extrinsic not estimated, its tangent components are inert and contribute nothing.
Mat6 pose_covariance(const EqfFilter& filter, const core::Pose& transform);

// Linear velocity in the axes of the LiDAR pose; the angular block is a fixed 0.0001 in every entry.
Mat6 twist_covariance(const EqfFilter& filter, const core::Pose& lidar);

}  // namespace corvane::reg
