// Trajectory accuracy: absolute trajectory error after an SE(3) alignment, and relative pose error.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Geometry>

#include "corvane_core/result.h"

namespace corvane::sim {

struct StampedPose {
  double t = 0.0;  // seconds
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
};

// The pose at t, interpolated (linear position, slerp orientation) between the samples around it;
// none outside the samples' time range. Samples must be sorted by time.
std::optional<Eigen::Isometry3d> interpolate_pose(std::span<const StampedPose> samples, double t);

// Rigid transform T minimising sum |T * source_i - target_i|^2 (Umeyama without scale).
Eigen::Isometry3d align_se3(std::span<const Eigen::Vector3d> source, std::span<const Eigen::Vector3d> target);

struct ErrorStats {
  std::size_t count = 0;
  double rmse = 0.0, mean = 0.0, median = 0.0, max = 0.0;
};

struct AteResult {
  Eigen::Isometry3d alignment = Eigen::Isometry3d::Identity();  // applied to the estimate
  ErrorStats translation;                                       // metres
  ErrorStats rotation;                                          // degrees
};

// Compares each estimated pose with the ground truth interpolated at its time. With `align`, the estimate
// is first moved by the SE(3) fit of its positions onto the ground truth's.
core::Result<AteResult> absolute_trajectory_error(std::span<const StampedPose> estimate,
                                                  std::span<const StampedPose> ground_truth, bool align = true);

struct RpeResult {
  ErrorStats translation;  // metres per delta
  ErrorStats rotation;     // degrees per delta
};

// Over every pair of estimated poses (i, j) where j is the first pose at least delta seconds after i:
// the error of the estimated relative motion against the ground truth's.
core::Result<RpeResult> relative_pose_error(std::span<const StampedPose> estimate,
                                            std::span<const StampedPose> ground_truth, double delta);

ErrorStats error_stats(std::vector<double> errors);

}  // namespace corvane::sim
