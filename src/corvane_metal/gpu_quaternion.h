// Rotations as the kernels take them: unit quaternions in 32-bit floats, x, y, z, w.
#pragma once

#include <array>

#include "corvane_core/result.h"

namespace corvane::metal {

// From w, x, y, z: normalised in 64-bit, then each component rounded to 32-bit; stored x, y,
// z, w. A zero or non-finite norm is refused.
core::Result<std::array<float, 4>> to_gpu_quaternion(double w, double x, double y, double z);

}  // namespace corvane::metal
