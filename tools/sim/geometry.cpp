/*
 * Solves each shape's equation for t, the distance along the ray, which is a true distance because
 * ray directions have unit length. Each overload keeps only a hit within [near, far] and passes
 * its normal through facing, so callers get normals that point against the ray whichever side was
 * struck. The bounding functions give a centre and radius that enclose a box or cylinder.
 */
#include "sim/geometry.h"

#include <cmath>
#include <limits>

namespace corvane::sim {
namespace {

RayHit facing(double distance, Eigen::Vector3d normal, const Ray& ray) {
  if (normal.dot(ray.direction) > 0.0) normal = -normal;
  return {distance, normal};
}

}  // namespace

std::optional<RayHit> intersect(const Ray& ray, const Plane& plane, double near, double far) {
  const double denom = plane.normal.dot(ray.direction);
  if (std::abs(denom) < 1e-12) return std::nullopt;
  const double t = (plane.offset - plane.normal.dot(ray.origin)) / denom;
  // Written as a negated range test so that a NaN distance is rejected too.
  if (!(t >= near && t <= far)) return std::nullopt;
  return facing(t, plane.normal, ray);
}

std::optional<RayHit> intersect(const Ray& ray, const Box& box, double near, double far) {
  // Into the box frame: rotate by -yaw about z around the centre.
  const double c = std::cos(box.yaw), s = std::sin(box.yaw);
  const Eigen::Vector3d d0 = ray.origin - box.center;
  const Eigen::Vector3d o(c * d0.x() + s * d0.y(), -s * d0.x() + c * d0.y(), d0.z());
  const Eigen::Vector3d d(c * ray.direction.x() + s * ray.direction.y(), -s * ray.direction.x() + c * ray.direction.y(),
                          ray.direction.z());
  // Slab method: the ray is inside the box between its latest entry and its earliest exit over the
  // three axes. With half size 1 and a ray from x = -5 along +x, the x slab gives 4 and 6, so the
  // hit is at 4. Rotation preserves lengths, so t found in the box frame holds in the world.
  double t_enter = -std::numeric_limits<double>::infinity();
  double t_exit = std::numeric_limits<double>::infinity();
  int enter_axis = -1, exit_axis = -1;
  for (int a = 0; a < 3; ++a) {
    const double h = box.half_size[a];
    // A ray parallel to a slab never crosses its faces: it either misses the box outright or this
    // axis sets no limit. Dividing by d[a] here could give infinities or NaN.
    if (std::abs(d[a]) < 1e-15) {
      if (o[a] < -h || o[a] > h) return std::nullopt;
      continue;
    }
    double t0 = (-h - o[a]) / d[a];
    double t1 = (h - o[a]) / d[a];
    if (t0 > t1) std::swap(t0, t1);
    if (t0 > t_enter) {
      t_enter = t0;
      enter_axis = a;
    }
    if (t1 < t_exit) {
      t_exit = t1;
      exit_axis = a;
    }
  }
  if (t_enter > t_exit) return std::nullopt;
  // From outside the entry face; from inside (never in a sane scene) the exit face.
  const bool outside = t_enter >= near;
  const double t = outside ? t_enter : t_exit;
  const int axis = outside ? enter_axis : exit_axis;
  // The axis is still -1 when no slab limited the ray, and must not be used as an index below.
  if (!(t >= near && t <= far) || axis < 0) return std::nullopt;
  Eigen::Vector3d n_local = Eigen::Vector3d::Zero();
  // The sign does not matter, since facing flips the normal when needed.
  n_local[axis] = 1.0;
  const Eigen::Vector3d n(c * n_local.x() - s * n_local.y(), s * n_local.x() + c * n_local.y(), n_local.z());
  return facing(t, n, ray);
}

std::optional<RayHit> intersect(const Ray& ray, const Cylinder& cyl, double near, double far) {
  std::optional<RayHit> best;
  // Keeps the nearest valid candidate, so the side and the caps can be tried in any order.
  auto consider = [&](double t, const Eigen::Vector3d& n) {
    if (t >= near && t <= far && (!best || t < best->distance)) best = facing(t, n, ray);
  };
  const Eigen::Vector2d o = ray.origin.head<2>() - cyl.center;
  const Eigen::Vector2d d = ray.direction.head<2>();
  const double a = d.squaredNorm();
  // A vertical ray has no horizontal part and can only meet the caps; skipping the side avoids
  // dividing by zero.
  if (a > 1e-18) {
    const double b = o.dot(d);
    const double c = o.squaredNorm() - cyl.radius * cyl.radius;
    // b is half the usual linear coefficient, hence no factors 4 and 2. For radius 1 and a ray
    // from x = -3 along +x: a = 1, b = -3, c = 8, disc = 1, roots 2 and 4.
    const double disc = b * b - a * c;
    if (disc >= 0.0) {
      const double root = std::sqrt(disc);
      for (const double t : {(-b - root) / a, (-b + root) / a}) {
        const double z = ray.origin.z() + t * ray.direction.z();
        if (z >= cyl.z_min && z <= cyl.z_max) {
          const Eigen::Vector2d p = o + t * d;
          consider(t, Eigen::Vector3d(p.x(), p.y(), 0.0) / cyl.radius);
        }
      }
    }
  }
  if (std::abs(ray.direction.z()) > 1e-15) {
    for (const double zc : {cyl.z_min, cyl.z_max}) {
      const double t = (zc - ray.origin.z()) / ray.direction.z();
      if ((o + t * d).squaredNorm() <= cyl.radius * cyl.radius) consider(t, Eigen::Vector3d::UnitZ());
    }
  }
  return best;
}

double bounding_radius(const Box& box) { return box.half_size.norm(); }
// Half the diagonal of the upright section: radius 3 and height 8 give 5.
double bounding_radius(const Cylinder& cyl) { return std::hypot(cyl.radius, 0.5 * (cyl.z_max - cyl.z_min)); }
Eigen::Vector3d bounding_center(const Box& box) { return box.center; }
Eigen::Vector3d bounding_center(const Cylinder& cyl) {
  return {cyl.center.x(), cyl.center.y(), 0.5 * (cyl.z_min + cyl.z_max)};
}

}  // namespace corvane::sim
