#pragma once

// A stored quaternion moved onto the nearest rotation, as every pose leaving the filter is.

#include "corvane_reg/quaternion.h"

namespace corvane::reg {

// The quaternion (trace method) of the rotation nearest to R(q) in the homogeneous form.
Quat quat_project(const Quat& q);

// Scalar-first order (w, x, y, z) of a stored quaternion.
inline Eigen::Vector4d quat_wxyz(const Quat& q) { return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()); }

}  // namespace corvane::reg
