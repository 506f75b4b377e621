// The three scenes: a hall with boxes and pillars, a street canyon, and a featureless corridor.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "sim/rng.h"
#include "sim/scene.h"

namespace corvane::sim {
namespace {

// Starts inside out, min at the largest double and max at the lowest, so the first point folded in
// sets both corners.
struct Bounds {
  Eigen::Vector2d min{std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
  Eigen::Vector2d max{std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest()};
};

Bounds horizontal_bounds(std::span<const Eigen::Vector3d> path) {
  Bounds b;
  for (const auto& p : path) {
    b.min = b.min.cwiseMin(p.head<2>());
    b.max = b.max.cwiseMax(p.head<2>());
  }
  // Without points the box would stay inside out and be useless for sizing a scene, so it
  // collapses to the origin; the hall is then 20 by 20 m around it.
  if (path.empty()) b.min = b.max = Eigen::Vector2d::Zero();
  return b;
}

// Whether a shape of horizontal radius `radius` at `center` keeps `clearance` from every path sample.
bool clear_of(std::span<const Eigen::Vector3d> path, const Eigen::Vector2d& center, double radius, double clearance) {
  // Only horizontal distance counts, so a shape far above or below the path is still rejected.
  // With an empty path every position is clear.
  return std::none_of(path.begin(), path.end(),
                      [&](const Eigen::Vector3d& p) { return (p.head<2>() - center).norm() < radius + clearance; });
}

Plane plane(const Eigen::Vector3d& normal, double offset) { return {normal, offset}; }

// The room is the path's bounding box grown by 10 m on each side: a handheld loop spanning about
// ±10 by ±6 m gives 40 by 32 m. All draws come from one generator in turn, so adding, dropping or
// reordering one changes what is placed after it.
Scene make_hall(Rng& rng, std::span<const Eigen::Vector3d> path, double clearance) {
  const Bounds b = horizontal_bounds(path);
  const double margin = 10.0, height = 8.0;
  const Eigen::Vector2d lo = b.min.array() - margin, hi = b.max.array() + margin;
  Scene s;
  s.planes = {{plane(Eigen::Vector3d::UnitZ(), 0.0), 90.0f},
              {plane(Eigen::Vector3d::UnitZ(), height), 60.0f},
              {plane(Eigen::Vector3d::UnitX(), lo.x()), static_cast<float>(rng.uniform(60, 140))},
              {plane(Eigen::Vector3d::UnitX(), hi.x()), static_cast<float>(rng.uniform(60, 140))},
              {plane(Eigen::Vector3d::UnitY(), lo.y()), static_cast<float>(rng.uniform(60, 140))},
              {plane(Eigen::Vector3d::UnitY(), hi.y()), static_cast<float>(rng.uniform(60, 140))}};

  // Pillars on a regular grid, floor to ceiling.
  const double spacing = 9.0;
  // The grid starts half a spacing in from the wall: for walls at -20 and 20 the pillars stand at
  // x = -15.5, -6.5, 2.5 and 11.5.
  for (double x = lo.x() + spacing / 2; x < hi.x(); x += spacing) {
    for (double y = lo.y() + spacing / 2; y < hi.y(); y += spacing) {
      const double r = rng.uniform(0.25, 0.45);
      // A rejected pillar has used its radius draw but not a reflectivity draw, so a changed path
      // or clearance also shifts the later random values.
      if (!clear_of(path, {x, y}, r, clearance)) continue;
      s.cylinders.push_back({{{x, y}, r, 0.0, height}, static_cast<float>(rng.uniform(40, 200))});
    }
  }

  // Boxes standing on the floor, scattered at random, about one per 25 square metres.
  const Eigen::Vector2d size = hi - lo;
  // A 40 by 32 m room gives 1280 / 25 = 51.2, hence 51 boxes.
  const int count = static_cast<int>(size.x() * size.y() / 25.0);
  // Rejected positions are retried, but the cap of 20 attempts per wanted box ends the loop with
  // fewer boxes when little floor is free.
  for (int attempt = 0, placed = 0; placed < count && attempt < 20 * count; ++attempt) {
    const Eigen::Vector3d half(rng.uniform(0.2, 1.5), rng.uniform(0.2, 1.5), rng.uniform(0.2, 1.6));
    const Eigen::Vector2d c(rng.uniform(lo.x() + 1, hi.x() - 1), rng.uniform(lo.y() + 1, hi.y() - 1));
    const double yaw = rng.uniform(0.0, std::numbers::pi);
    const float reflectivity = static_cast<float>(rng.uniform(20, 250));
    // The half-diagonal covers the footprint at any yaw: half sizes of 1.5 by 1.5 count as radius
    // 2.12. Only the path is tested, so boxes may overlap pillars, walls and one another.
    if (!clear_of(path, c, half.head<2>().norm(), clearance)) continue;
    s.boxes.push_back({{{c.x(), c.y(), half.z()}, half, yaw}, reflectivity});
    ++placed;
  }
  return s;
}

// The street follows x and is centred on y = 0, whatever the path's y extent, and runs 80 m past
// both ends of the path.
Scene make_street(Rng& rng, std::span<const Eigen::Vector3d> path, double clearance) {
  const Bounds b = horizontal_bounds(path);
  const double x_begin = b.min.x() - 80.0, x_end = b.max.x() + 80.0;
  Scene s;
  s.planes = {{plane(Eigen::Vector3d::UnitZ(), 0.0), 40.0f}};
  for (const double side : {-1.0, 1.0}) {
    // Building blocks with side streets between some of them.
    for (double x = x_begin; x < x_end;) {
      const double width = rng.uniform(8.0, 25.0);
      const double setback = rng.uniform(7.0, 9.0);
      const double depth = 12.0;
      const double height = rng.uniform(6.0, 35.0);
      const double yaw = rng.uniform(-0.03, 0.03);
      const Eigen::Vector3d half(width / 2, depth / 2, height / 2);
      // The setback runs from the centre line to the facade. Buildings get no clearance test: they
      // start about 7 m out, while the street paths weave by at most 1.5 m.
      const Eigen::Vector2d c(x + width / 2, side * (setback + depth / 2));
      const float reflectivity = static_cast<float>(rng.uniform(30, 200));
      s.boxes.push_back({{{c.x(), c.y(), half.z()}, half, yaw}, reflectivity});
      // The step is at least the minimum width of 8 m, so the loop ends; the last building may
      // reach past x_end.
      x += width + (rng.uniform() < 0.25 ? rng.uniform(5.0, 12.0) : rng.uniform(0.0, 0.5));
    }
    // Lamp posts along the kerb.
    for (double x = x_begin + rng.uniform(0.0, 10.0); x < x_end; x += rng.uniform(15.0, 25.0)) {
      // This is just beyond the parked cars, whose outer edge reaches about 5.6 m (4.6 + 0.9, plus
      // up to 0.11 from yaw).
      const Eigen::Vector2d c(x, side * 5.8);
      if (!clear_of(path, c, 0.12, clearance)) continue;
      s.cylinders.push_back({{c, 0.12, 0.0, 6.0}, 180.0f});
    }
    // Parked cars.
    for (double x = x_begin + rng.uniform(0.0, 10.0); x < x_end; x += rng.uniform(6.0, 20.0)) {
      const Eigen::Vector3d half(2.2, 0.9, 0.75);
      const Eigen::Vector2d c(x, side * rng.uniform(4.0, 4.6));
      const float reflectivity = static_cast<float>(rng.uniform(20, 250));
      // The car counts as a circle of radius 2.38 m. A path weaving out to 1.5 m can come within
      // 2.5 m of a car centred at 4.0 m, so a clearance above 0.12 m can thin out the row.
      if (!clear_of(path, c, half.head<2>().norm(), clearance)) continue;
      s.boxes.push_back({{{c.x(), c.y(), half.z()}, half, rng.uniform(-0.05, 0.05)}, reflectivity});
    }
  }
  return s;
}

// Four infinite planes: nothing fixes the position along the corridor.
Scene make_corridor(Rng& rng) {
  // Corridor paths weave 0.3 m about y = 0 and so keep 0.9 m from both walls.
  const double half_width = 1.2, height = 2.8;
  Scene s;
  s.planes = {{plane(Eigen::Vector3d::UnitZ(), 0.0), static_cast<float>(rng.uniform(40, 120))},
              {plane(Eigen::Vector3d::UnitZ(), height), static_cast<float>(rng.uniform(40, 120))},
              {plane(Eigen::Vector3d::UnitY(), -half_width), static_cast<float>(rng.uniform(40, 120))},
              {plane(Eigen::Vector3d::UnitY(), half_width), static_cast<float>(rng.uniform(40, 120))}};
  return s;
}

}  // namespace

Scene make_scene(SceneKind kind, std::uint64_t seed, std::span<const Eigen::Vector3d> path, double clearance) {
  Rng rng(derive_seed(seed, 1));
  switch (kind) {
    case SceneKind::Hall:
      return make_hall(rng, path, clearance);
    case SceneKind::Street:
      return make_street(rng, path, clearance);
    case SceneKind::Corridor:
      return make_corridor(rng);
  }
  // Reached only by a value outside the enumerators, since each case returns.
  return make_hall(rng, path, clearance);
}

}  // namespace corvane::sim
