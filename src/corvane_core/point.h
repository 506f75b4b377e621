// One preprocessed LiDAR point, the same 20-byte layout on every backend.
#pragma once

namespace corvane::core {

struct Point {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  float i = 0.0f;  // intensity
  float t = 0.0f;  // seconds relative to the scan's time base
};

static_assert(sizeof(Point) == 20, "Point is five packed 32-bit floats");

}  // namespace corvane::core
