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

}  // namespace corvane::sync
