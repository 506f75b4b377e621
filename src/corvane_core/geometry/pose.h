#pragma once

namespace corvane::core {

// Orientation quaternion (stored x, y, z, w) and position; identity by default.
struct Pose {
  double qx = 0.0;
  double qy = 0.0;
  double qz = 0.0;
  double qw = 1.0;
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

}  // namespace corvane::core
