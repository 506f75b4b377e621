#include "corvane_metal/gpu_quaternion.h"

#include <cmath>

namespace corvane::metal {

core::Result<std::array<float, 4>> to_gpu_quaternion(double w, double x, double y, double z) {
  const double n = std::sqrt(w * w + x * x + y * y + z * z);
  if (!std::isfinite(n) || n == 0.0) return core::fail("rotation with norm {} cannot be normalised", n);
  return std::array<float, 4>{static_cast<float>(x / n), static_cast<float>(y / n), static_cast<float>(z / n),
                              static_cast<float>(w / n)};
}

}  // namespace corvane::metal
