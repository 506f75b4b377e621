// Analytic ray intersection with planes, yawed boxes and vertical cylinders.
#pragma once

#include <optional>

#include <Eigen/Core>

namespace corvane::sim {

struct Ray {
  Eigen::Vector3d origin;
  Eigen::Vector3d direction;  // unit length
};

// Distance along the ray and the surface normal (unit, facing the ray) at the hit.
struct RayHit {
  double distance;
  Eigen::Vector3d normal;
};

// Points x with normal . x = offset.
struct Plane {
  Eigen::Vector3d normal;
  double offset;
};

// A box standing upright, rotated by yaw about the world z axis.
struct Box {
  Eigen::Vector3d center;
  Eigen::Vector3d half_size;
  double yaw = 0.0;
};

// A cylinder with a vertical axis between z_min and z_max, with caps.
struct Cylinder {
  Eigen::Vector2d center;
  double radius;
  double z_min, z_max;
};

// The nearest hit with distance in [near, far], if any.
std::optional<RayHit> intersect(const Ray& ray, const Plane& plane, double near, double far);
std::optional<RayHit> intersect(const Ray& ray, const Box& box, double near, double far);
std::optional<RayHit> intersect(const Ray& ray, const Cylinder& cylinder, double near, double far);

// Radius of a sphere about the shape's centre that holds it (for culling).
double bounding_radius(const Box& box);
double bounding_radius(const Cylinder& cylinder);
Eigen::Vector3d bounding_center(const Box& box);
Eigen::Vector3d bounding_center(const Cylinder& cylinder);

}  // namespace corvane::sim
