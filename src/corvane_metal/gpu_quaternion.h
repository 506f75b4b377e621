// Rotations as the kernels take them: unit quaternions in 32-bit floats.
#pragma once

#include "corvane_core/geometry/quaternion.h"
#include "corvane_core/result.h"

namespace corvane::metal {

// Normalised in 64-bit, then each component rounded to 32-bit (the kernels read it x, y, z,
// w, as xyzw() gives it). A zero or non-finite norm is refused.
core::Result<core::QuaternionF> to_gpu_quaternion(const core::Quaternion& rotation);

}  // namespace corvane::metal
