#pragma once

// Motion compensation of a scan: every point is moved from the sensor pose at its own
// time to the LiDAR frame at the scan end, from states propagated through the scan.

#include <span>
#include <vector>

#include "corvane_core/geometry/point.h"
#include "corvane_reg/nav_state.h"

namespace corvane::reg {

// One propagated state inside the scan.
struct DeskewKnot {
  double time = 0.0;                     // s, on the point times' origin
  Vec3 acceleration = Vec3::Zero();      // world frame, gravity included
  Vec3 angular_velocity = Vec3::Zero();  // IMU frame, bias removed
  Vec3 velocity = Vec3::Zero();          // world frame
  Quaternion orientation;                // world-from-IMU
  Vec3 position = Vec3::Zero();          // IMU in the world
};

// Everything the per-point deskew reads; knots in increasing time.
struct DeskewContext {
  std::vector<DeskewKnot> knots;
  Vec3 end_position = Vec3::Zero();              // IMU position at the scan end
  Mat3 extrinsic_rotation = Mat3::Identity();    // R_x, IMU-from-LiDAR
  Vec3 extrinsic_translation = Vec3::Zero();     // t_x
  Mat3 extrinsic_rotation_t = Mat3::Identity();  // R_xᵀ
  Mat3 end_rotation_t = Mat3::Identity();        // R_eᵀ, IMU orientation at the scan end
};

// Moves one point (x, y, z) in place; intensity and time are kept. A point at or before
// the first knot takes the first knot's pose; one after the last knot is carried on with
// the last knot's motion.
void deskew_point(const DeskewContext& context, core::Point& point);

// deskew_point over every point, in one loop or on the worker pool; both give the same
// result bit for bit.
void deskew_points(const DeskewContext& context, std::span<core::Point> points, bool multi_core);

}  // namespace corvane::reg
