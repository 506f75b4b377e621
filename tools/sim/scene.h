// A scene of planes, boxes and cylinders with a reflectivity per surface, and ray casting against it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sim/geometry.h"

namespace corvane::sim {

enum class SceneKind { Hall, Street, Corridor };

std::string_view scene_name(SceneKind kind);
std::optional<SceneKind> parse_scene(std::string_view name);

template <class Shape>
struct Surface {
  Shape shape;
  float reflectivity;  // 0..255
};

struct SceneHit {
  double distance;
  Eigen::Vector3d normal;
  float reflectivity;
};

struct Scene {
  std::vector<Surface<Plane>> planes;
  std::vector<Surface<Box>> boxes;
  std::vector<Surface<Cylinder>> cylinders;

  // The nearest surface along the ray with distance in [near, far].
  [[nodiscard]] std::optional<SceneHit> cast(const Ray& ray, double near, double far) const;
  // A copy holding the planes and every shape that may come within `radius` of `center`.
  [[nodiscard]] Scene around(const Eigen::Vector3d& center, double radius) const;
};

// Builds a scene deterministically from the seed, sized to hold `path` (samples of the trajectory's
// positions) and keeping every shape at least `clearance` metres (horizontally) away from it.
Scene make_scene(SceneKind kind, std::uint64_t seed, std::span<const Eigen::Vector3d> path, double clearance = 2.0);

}  // namespace corvane::sim
