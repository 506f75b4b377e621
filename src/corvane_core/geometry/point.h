// One preprocessed LiDAR point: the same 20-byte layout on CPU and GPU.
#pragma once

namespace corvane::core {

// x, y, z in metres (LiDAR frame), intensity, and the time in seconds relative to the scan's time base.
struct Point {
  float x;
  float y;
  float z;
  float i;
  float t;

  bool operator==(const Point&) const = default;
};

static_assert(sizeof(Point) == 20, "Point must stay five packed 32-bit floats");

}  // namespace corvane::core
