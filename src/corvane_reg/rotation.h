#pragma once

// Matrix-to-quaternion conversion onto the nearest rotation.

#include "corvane_reg/quaternion.h"

namespace corvane::reg {

// Quaternion (x, y, z, w) of the rotation nearest to m (Frobenius norm, determinant +1).
Quat quat_from_rotation(const Mat3& m);

}  // namespace corvane::reg
