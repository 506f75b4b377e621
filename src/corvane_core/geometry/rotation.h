// Rotation matrices: the nearest rotation to a matrix and conversions to quaternions.
#pragma once

#include "corvane_core/geometry/quaternion.h"

namespace corvane::core {

// The rotation nearest to m (orthogonal, determinant +1).
Mat3 rotation_orthonormalize(const Mat3& m);

// Quaternion of a rotation matrix by the trace method, the largest diagonal otherwise.
Quaternion rotation_to_quaternion(const Mat3& m);

// Quaternion of the rotation nearest to m (Frobenius norm, determinant +1).
Quaternion quat_from_rotation(const Mat3& m);

// The quaternion of the rotation nearest to R(q) in the homogeneous form, as every pose
// leaving the filter is.
Quaternion quat_project(const Quaternion& q);

// Element-by-element equality.
bool mat3_equals(const Mat3& a, const Mat3& b);

}  // namespace corvane::core
