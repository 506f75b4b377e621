#pragma once

namespace corvane::core {

// One preprocessed LiDAR point; t in seconds relative to the scan's time base.
// Same 20-byte layout on the CPU and the GPU.
struct Point {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  float i = 0.0f;
  float t = 0.0f;
};
static_assert(sizeof(Point) == 20);

}  // namespace corvane::core
