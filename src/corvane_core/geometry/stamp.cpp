/*
 * Splits seconds into a Stamp whose nanoseconds count forward from the floor, so -0.25 becomes sec
 * -1 and nanosec 750000000.
 */
#include "corvane_core/geometry/stamp.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane::core {

Stamp Stamp::from_seconds(double seconds) {
  Stamp stamp;
  if (!std::isfinite(seconds)) {
    if (seconds > 0.0) stamp.sec = std::numeric_limits<std::int32_t>::max();
    if (seconds < 0.0) stamp.sec = std::numeric_limits<std::int32_t>::min();
    return stamp;
  }
  const double whole = std::floor(seconds);
  // Range checks come before the cast, since converting an out-of-range double to int32 is
  // undefined.
  if (whole >= 2147483648.0) {
    stamp.sec = std::numeric_limits<std::int32_t>::max();
    stamp.nanosec = 999'999'999u;
    return stamp;
  }
  if (whole < -2147483648.0) {
    stamp.sec = std::numeric_limits<std::int32_t>::min();
    return stamp;
  }
  stamp.sec = static_cast<std::int32_t>(whole);
  const double nanos = std::floor((seconds - whole) * 1e9);
  // For -1e-20 the fraction rounds to 1.0, giving 1e9 nanoseconds; the clamp keeps nanosec below a
  // full second.
  stamp.nanosec = nanos >= 999'999'999.0 ? 999'999'999u : static_cast<std::uint32_t>(std::max(nanos, 0.0));
  return stamp;
}

}  // namespace corvane::core
