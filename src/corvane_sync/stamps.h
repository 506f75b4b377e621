// Seconds to stamps, the one rule every stamp the synchronizer writes follows.
#pragma once

#include "corvane_sync/records.h"

namespace corvane::sync {

// (floor(t), floor(fraction * 1e9)), the nanoseconds kept below 1e9. Times outside the
// signed 32-bit second range saturate to its ends with 0 ns; NaN gives the zero stamp.
Stamp stamp_from_seconds(double t);

}  // namespace corvane::sync
