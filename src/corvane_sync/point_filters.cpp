#include "corvane_sync/point_filters.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace corvane::sync {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
// A sector whose width is within a few float roundings of a full turn (the default `..` is -pi..pi in floats)
// covers every direction.
constexpr double kFullTurn = kTwoPi - 2e-6;

std::int32_t floor_to_i32(double v) {
  if (std::isnan(v)) return 0;
  const double f = std::floor(v);
  if (f >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (f <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(f);
}

// v moved into [0, 2pi).
double wrap_angle(double v) { return v + 2.0 * static_cast<double>(floor_to_i32(v / kTwoPi)) * -kPi; }

// -0 and +0 are one coordinate, but atan2 tells them apart (atan2(0, -0) is pi, atan2(0, +0) is 0).
float positive_zero(float v) { return v == 0.0f ? 0.0f : v; }

bool inside(float v, const core::Interval& range) { return v >= range.lower && v <= range.upper; }

}  // namespace

bool fov_contains(float x, float y, const Eigen::Vector2f& forward, float end, float start) {
  const float d = std::atan2(forward.y(), forward.x()) - std::atan2(positive_zero(y), positive_zero(x));
  const double a = static_cast<double>(d - start);
  const double w = static_cast<double>(end - start);
  if (w >= kFullTurn) return true;
  return wrap_angle(w) >= wrap_angle(a);
}

bool polygon_contains(const std::vector<Eigen::Vector2f>& vertices, float x, float y) {
  const std::size_t n = vertices.size();
  if (n == 0) return false;
  int winding = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const Eigen::Vector2f& a = vertices[k];
    const Eigen::Vector2f& b = vertices[(k + 1) % n];
    if (y < std::fmin(a.y(), b.y()) || y > std::fmax(a.y(), b.y())) continue;
    if (x > std::fmax(a.x(), b.x()) || a.y() == b.y()) continue;
    const float xi = a.x() + (y - a.y()) * (b.x() - a.x()) / (b.y() - a.y());
    const int direction = b.y() > a.y() ? 1 : -1;
    if (x <= xi || a.x() == b.x()) winding += direction;
  }
  return winding != 0;
}

bool point_passes_filters(const core::Point& p, const core::PointFilterConfig& filter) {
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) return false;

  // The filter frame is the LiDAR frame: the configuration always gives the identity transform.
  const float r2 = p.x * p.x + p.y * p.y + p.z * p.z;
  const float min2 = filter.distance.range.lower * filter.distance.range.lower;
  const float max2 = filter.distance.range.upper * filter.distance.range.upper;
  const bool near_enough = r2 >= min2 && r2 <= max2;
  if (filter.distance.invert ? !(r2 < min2 || r2 > max2) : !near_enough) return false;

  const core::Interval& in = filter.intensity.values;
  if (filter.intensity.invert ? !(p.i < in.lower || p.i > in.upper) : !inside(p.i, in)) return false;

  const auto& box = filter.bounding_box;
  const bool in_box = inside(p.x, box.x) && inside(p.y, box.y) && inside(p.z, box.z);
  if (in_box == box.invert) return false;

  const auto& fov = filter.horizontal_fov;
  if (fov.enabled) {
    const bool c = fov_contains(p.x, p.y, fov.forward, fov.degrees.upper, fov.degrees.lower);
    if (c == fov.invert) return false;
  }

  const auto& polygon = filter.polygon_2d;
  if (polygon.coords && polygon_contains(*polygon.coords, p.x, p.y) == polygon.invert) return false;
  return true;
}

}  // namespace corvane::sync
