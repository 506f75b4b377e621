#pragma once

// Nearest-rotation projection and matrix-to-quaternion conversion.

#include "corvane_reg/quaternion.h"

namespace corvane::reg {

// The rotation closest to m in the Frobenius norm (SVD, determinant +1).
Mat3 rotation_orthonormalize(const Mat3& m);

// Quaternion (x, y, z, w) of the rotation nearest to m.
Quat quat_from_rotation(const Mat3& m);

}  // namespace corvane::reg
