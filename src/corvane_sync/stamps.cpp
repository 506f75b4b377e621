/*
 * Converts seconds to a stamp by flooring, which keeps the nanoseconds non-negative for negative
 * times too.
 */
#include "corvane_sync/stamps.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace corvane::sync {

Stamp stamp_from_seconds(double t) {
  if (std::isnan(t)) return Stamp{};
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  // For -0.25 this gives -1 and leaves a fraction of 0.75: -1 s and 750000000 ns.
  const double whole = std::floor(t);
  // Casting an out-of-range double to an integer is undefined, hence these limits.
  if (whole < kMin) return Stamp{std::numeric_limits<std::int32_t>::min(), 0};
  if (whole > kMax) return Stamp{std::numeric_limits<std::int32_t>::max(), 0};
  // The fraction lies in [0, 1); its product can still round up to 1e9.
  const double nanos = std::min(std::floor((t - whole) * 1e9), 999'999'999.0);
  return Stamp{static_cast<std::int32_t>(whole), static_cast<std::uint32_t>(nanos)};
}

}  // namespace corvane::sync
