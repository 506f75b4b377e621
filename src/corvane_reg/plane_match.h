#pragma once

// One point-to-plane correspondence, laid out like the GPU plane query's output record.

#include <cstddef>

namespace corvane::reg {

// The point x (LiDAR frame, as stored in the scan) and the plane n · y + d = 0 of world points y.
struct alignas(16) PlaneMatch {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  float d = 0.0f;
  float nx = 0.0f;
  float ny = 0.0f;
  float nz = 0.0f;
  float pad = 0.0f;

  bool operator==(const PlaneMatch&) const = default;
};

static_assert(sizeof(PlaneMatch) == 32 && alignof(PlaneMatch) == 16);
static_assert(offsetof(PlaneMatch, d) == 12 && offsetof(PlaneMatch, nx) == 16);

}  // namespace corvane::reg
