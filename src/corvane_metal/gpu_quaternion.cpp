/*
 * Turns a 64-bit rotation into a 32-bit unit quaternion, dividing by the norm before narrowing.
 */
#include "corvane_metal/gpu_quaternion.h"

#include <cmath>

namespace corvane::metal {

core::Result<core::QuaternionF> to_gpu_quaternion(const core::Quaternion& rotation) {
  const double w = rotation.w(), x = rotation.x(), y = rotation.y(), z = rotation.z();
  const double n = std::sqrt(w * w + x * x + y * y + z * z);
  // A NaN or infinite component makes the norm non-finite too, so this one test covers all four.
  if (!std::isfinite(n) || n == 0.0) return core::fail("rotation with norm {} cannot be normalised", n);
  return core::QuaternionF::from_xyzw(static_cast<float>(x / n), static_cast<float>(y / n), static_cast<float>(z / n),
                                      static_cast<float>(w / n));
}

}  // namespace corvane::metal
