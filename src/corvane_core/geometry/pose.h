#pragma once

#include "corvane_core/geometry/quaternion.h"

namespace corvane::core {

// A rigid transform: rotation, then translation; identity by default.
struct Pose {
  Quaternion rotation;
  Vec3 translation = Vec3::Zero();
};

}  // namespace corvane::core
