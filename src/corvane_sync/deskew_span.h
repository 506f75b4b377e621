// The sync worker's hand-off of one scan to the estimator, and the dead reckoning used for
// a pose when there is no state query.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "corvane_core/geometry/point.h"
#include "corvane_core/geometry/pose.h"
#include "corvane_core/stage_timers.h"
#include "corvane_sync/records.h"

namespace corvane::sync {

// What the hand-off to the IMU batch callback gives back.
struct DeskewSpan {
  std::vector<core::Point> points;
  std::optional<std::vector<core::Point>> full_cloud;
  std::array<double, 3> angular_velocity{};  // of the window's last IMU sample
  core::Pose pose;                           // from the callback; identity without one
};

// Calls the IMU batch callback (when present) on the scan's points and full cloud, timed
// under "deskew"; `imu` must not be empty.
DeskewSpan deskew_begin(core::StageTimers& deskew_timers, std::vector<core::Point> points,
                        std::optional<std::vector<core::Point>> full_cloud, const std::vector<ImuMsg>& imu,
                        const std::vector<OdometryMsg>& odometry, const SpanTimes& times,
                        const ImuBatchCallback* callback);

// Dead reckoning over the samples stamped at or after `start`, in the frame of the IMU at
// `start` (taken as gravity-aligned): each step runs from the previous sample's time with the
// mean of the two angular velocities, the rotation composed step by step and the specific
// force rotated into the start frame before the gravity `gravity` (m/s^2, along z) is removed.
core::Pose preintegrate_imu(const std::vector<ImuMsg>& imu, double start, double gravity);

}  // namespace corvane::sync
