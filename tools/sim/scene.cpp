/*
 * Maps scene kinds to names and back, casts rays against a scene, and cuts out the part of a scene
 * near a point. Both geometric operations use bounding spheres to discard boxes and cylinders
 * cheaply, while planes have no such test.
 */
#include "sim/scene.h"

namespace corvane::sim {

std::string_view scene_name(SceneKind kind) {
  switch (kind) {
    case SceneKind::Hall:
      return "hall";
    case SceneKind::Street:
      return "street";
    case SceneKind::Corridor:
      return "corridor";
  }
  return "hall";
}

std::optional<SceneKind> parse_scene(std::string_view name) {
  for (const SceneKind k : {SceneKind::Hall, SceneKind::Street, SceneKind::Corridor}) {
    if (scene_name(k) == name) return k;
  }
  return std::nullopt;
}

std::optional<SceneHit> Scene::cast(const Ray& ray, double near, double far) const {
  std::optional<SceneHit> best;
  // Shapes whose bounding sphere the ray misses, or that lie beyond the nearest hit so far, are skipped.
  auto may_hit = [&](const Eigen::Vector3d& center, double radius) {
    const Eigen::Vector3d to_center = center - ray.origin;
    const double along = to_center.dot(ray.direction);
    if (along + radius < near || along - radius > far) return false;
    // With a unit direction this is the squared distance from the centre to the ray's line. For a
    // ray along x from the origin and a centre at (10, 3, 0) it is 109 - 100 = 9, so a radius of 3
    // just passes.
    return to_center.squaredNorm() - along * along <= radius * radius;
  };
  for (const auto& s : planes) {
    if (const auto hit = intersect(ray, s.shape, near, far)) {
      // Shrinking far means a later hit must be at least as near, so best ends as the nearest.
      far = hit->distance;
      best = SceneHit{hit->distance, hit->normal, s.reflectivity};
    }
  }
  auto visit = [&](const auto& surfaces) {
    for (const auto& s : surfaces) {
      if (!may_hit(bounding_center(s.shape), bounding_radius(s.shape))) continue;
      if (const auto hit = intersect(ray, s.shape, near, far)) {
        far = hit->distance;
        best = SceneHit{hit->distance, hit->normal, s.reflectivity};
      }
    }
  };
  visit(boxes);
  visit(cylinders);
  return best;
}

Scene Scene::around(const Eigen::Vector3d& center, double radius) const {
  Scene out;
  out.planes = planes;
  auto keep = [&](const auto& from, auto& to) {
    for (const auto& s : from) {
      if ((bounding_center(s.shape) - center).norm() <= radius + bounding_radius(s.shape)) to.push_back(s);
    }
  };
  keep(boxes, out.boxes);
  keep(cylinders, out.cylinders);
  return out;
}

}  // namespace corvane::sim
