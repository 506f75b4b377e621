/*
 * Checks which lidar-style points survive a configurable chain of filters, and the two geometric
 * tests for sectors and polygons on their own. One table drives point_passes_filters: each row
 * edits a fresh configuration, supplies a point and states whether it is kept. The remaining tests
 * call fov_contains and polygon_contains directly for whole turns, signed zeros and a concave
 * outline. The cases share no mutable state, so rows can be added or reordered freely.
 */
#include "corvane_sync/point_filters.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::sync {
namespace {

using core::Point;
using core::PointFilterConfig;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Radians per degree. The cases multiply by it even when filling horizontal_fov.degrees, so that
// field receives radians despite its name: 30 becomes about 0.5236.
constexpr float kDeg = 0.017453292f;

Point at(float x, float y, float z = 0.0f, float intensity = 0.5f) { return Point{x, y, z, intensity, 0.0f}; }

// Defaults with the distance filter opened, so each case shows one filter.
PointFilterConfig open_filters() {
  PointFilterConfig f;
  // Without this the default 4 m minimum would drop the near points used below, such as (0.5,
  // 0.5), which lies only about 0.71 m out.
  f.distance.range = {0.0f, kInf};
  return f;
}

// Corners run counter-clockwise and the first is not repeated, so the closing edge from (0, 1) to
// (0, 0) is implied.
std::vector<Eigen::Vector2f> unit_square() { return {{0, 0}, {1, 0}, {1, 1}, {0, 1}}; }

TEST(PointFilters, KeepOrDropByEachFilter) {
  struct Case {
    std::string name;
    // Receives the opened configuration by reference and changes only what the case is about; an
    // empty lambda leaves all filters as open_filters() set them.
    std::function<void(PointFilterConfig&)> configure;
    Point point;
    bool kept;
  };
  const std::vector<Case> cases = {
      // Distance, default 4m..
      {"default distance drops 3 m", [](auto& f) { f = PointFilterConfig{}; }, at(3, 0), false},
      {"default distance keeps 5 m", [](auto& f) { f = PointFilterConfig{}; }, at(5, 0), true},
      {"inverted distance keeps 3 m",
       [](auto& f) {
         // Assigning a fresh configuration undoes open_filters(), bringing the default distance
         // range back before it is inverted.
         f = PointFilterConfig{};
         f.distance.invert = true;
       },
       at(3, 0), true},
      {"inverted distance drops 5 m",
       [](auto& f) {
         f = PointFilterConfig{};
         f.distance.invert = true;
       },
       at(5, 0), false},
      {"exactly at min passes",
       [](auto& f) {
         // Both ends belong to the range. The point (4, 0) has a distance of exactly 4 in float,
         // so rounding cannot blur the boundary.
         f.distance.range = {4, 8};
       },
       at(4, 0), true},
      {"exactly at max passes",
       [](auto& f) {
         f.distance.range = {4, 8};
       },
       at(8, 0), true},
      {"exactly at min fails inverted",
       [](auto& f) {
         // Inversion is the exact complement: a point on the bound counts as in range, so the
         // inverted filter must drop it.
         f.distance.range = {4, 8};
         f.distance.invert = true;
       },
       at(4, 0), false},
      {"exactly at max fails inverted",
       [](auto& f) {
         f.distance.range = {4, 8};
         f.distance.invert = true;
       },
       at(8, 0), false},
      // Finiteness comes first, whatever the filters say.
      {"x = +inf dropped",
       [](auto& f) {
         // An infinite distance lies outside 1..2, so the inverted filter alone would keep this
         // point; only the finiteness check can drop it.
         f.distance.invert = true;
         f.distance.range = {1, 2};
       },
       at(kInf, 0), false},
      {"y = NaN dropped", [](auto&) {}, at(1, kNaN), false},
      {"z = -inf dropped",
       [](auto& f) {
         // With x = 1 outside 5..6 the inverted box would let the point through, which leaves the
         // infinite z as the reason for the drop.
         f.bounding_box.invert = true;
         f.bounding_box.x = {5, 6};
       },
       at(1, 1, -kInf), false},
      // Intensity (normalised scale).
      {"full intensity range inverted drops all", [](auto& f) { f.intensity.invert = true; }, at(5, 0, 0, 0.5f), false},
      {"0.5.. keeps 127.5/255",
       [](auto& f) {
         // 127.5 / 255 is exactly 0.5, so this also pins the lower bound as inclusive; 127 / 255
         // is about 0.498 and falls just short.
         f.intensity.values = {0.5f, kInf};
       },
       at(5, 0, 0, 127.5f / 255.0f), true},
      {"0.5.. drops 127/255",
       [](auto& f) {
         f.intensity.values = {0.5f, kInf};
       },
       at(5, 0, 0, 127.0f / 255.0f), false},
      {"NaN intensity dropped", [](auto&) {}, at(5, 0, 0, kNaN), false},
      {"NaN intensity dropped inverted",
       [](auto& f) {
         // NaN compares false against both bounds, so merely negating an in-range test would keep
         // it. The drop has to hold with and without inversion.
         f.intensity.values = {0.2f, 0.4f};
         f.intensity.invert = true;
       },
       at(5, 0, 0, kNaN), false},
      // Box.
      {"box x 1..3 keeps (2,10,-4)",
       [](auto& f) {
         // Only x is limited; y = 10 and z = -4 pass because the other axes keep their open
         // defaults.
         f.bounding_box.x = {1, 3};
       },
       at(2, 10, -4), true},
      {"box x 1..3 inverted drops (2,10,-4)",
       [](auto& f) {
         f.bounding_box.x = {1, 3};
         f.bounding_box.invert = true;
       },
       at(2, 10, -4), false},
      {"box x 1..3 drops x = 4",
       [](auto& f) {
         f.bounding_box.x = {1, 3};
       },
       at(4, 0), false},
      // Horizontal field of view (clockwise from forward).
      {"fov 10..42 keeps 30 deg clockwise",
       [](auto& f) {
         // Clockwise angles are positive, so with forward along +x a point 30 degrees clockwise
         // has negative y.
         f.horizontal_fov.enabled = true;
         f.horizontal_fov.degrees = {10 * kDeg, 42 * kDeg};
       },
       at(std::cos(30 * kDeg), -std::sin(30 * kDeg)), true},
      {"fov 10..42 drops 30 deg counter-clockwise",
       [](auto& f) {
         f.horizontal_fov.enabled = true;
         f.horizontal_fov.degrees = {10 * kDeg, 42 * kDeg};
       },
       at(std::cos(30 * kDeg), std::sin(30 * kDeg)), false},
      {"fov 10..42 inverted keeps 30 deg counter-clockwise",
       [](auto& f) {
         f.horizontal_fov.enabled = true;
         f.horizontal_fov.degrees = {10 * kDeg, 42 * kDeg};
         f.horizontal_fov.invert = true;
       },
       at(std::cos(30 * kDeg), std::sin(30 * kDeg)), true},
      {"fov forward -y: 30 deg clockwise of -y is inside",
       [](auto& f) {
         // Seen from above, turning clockwise from -y leads towards -x, hence the point near
         // (-0.5, -0.87).
         f.horizontal_fov.enabled = true;
         f.horizontal_fov.degrees = {10 * kDeg, 42 * kDeg};
         f.horizontal_fov.forward = {0.0f, -1.0f};
       },
       at(-std::sin(30 * kDeg), -std::cos(30 * kDeg)), true},
      {"fov disabled ignores its settings",
       [](auto& f) {
         f.horizontal_fov.degrees = {10 * kDeg, 11 * kDeg};
         f.horizontal_fov.invert = true;
       },
       at(-1, 0.5f), true},
      // The default full range, and any range of a whole turn, keeps every direction.
      {"fov enabled with default .. keeps behind", [](auto& f) { f.horizontal_fov.enabled = true; }, at(-5, 0.001f),
       true},
      {"fov enabled with default .. keeps ahead", [](auto& f) { f.horizontal_fov.enabled = true; }, at(5, 0), true},
      {"fov -180..180 keeps the side",
       [](auto& f) {
         f.horizontal_fov.enabled = true;
         // Both ends name the same direction, so wrapping them before measuring the width would
         // leave an empty sector instead of a full one.
         f.horizontal_fov.degrees = {-180 * kDeg, 180 * kDeg};
       },
       at(0, 5), true},
      {"fov 0..360 keeps the side",
       [](auto& f) {
         f.horizontal_fov.enabled = true;
         f.horizontal_fov.degrees = {0.0f, 360 * kDeg};
       },
       at(0, -5), true},
      {"fov default .. inverted drops everything",
       [](auto& f) {
         f.horizontal_fov.enabled = true;
         f.horizontal_fov.invert = true;
       },
       at(5, 0), false},
      // Polygon.
      {"square keeps inside", [](auto& f) { f.polygon_2d.coords = unit_square(); }, at(0.5f, 0.5f), true},
      {"square drops outside", [](auto& f) { f.polygon_2d.coords = unit_square(); }, at(1.5f, 0.5f), false},
      {"clockwise square keeps inside",
       [](auto& f) {
         // The same square listed in reverse: the winding number changes sign, but membership must
         // not.
         f.polygon_2d.coords = std::vector<Eigen::Vector2f>{{0, 0}, {0, 1}, {1, 1}, {1, 0}};
       },
       at(0.5f, 0.5f), true},
      {"clockwise square drops outside",
       [](auto& f) {
         f.polygon_2d.coords = std::vector<Eigen::Vector2f>{{0, 0}, {0, 1}, {1, 1}, {1, 0}};
       },
       at(1.5f, 0.5f), false},
      {"inverted square drops inside",
       [](auto& f) {
         f.polygon_2d.coords = unit_square();
         f.polygon_2d.invert = true;
       },
       at(0.5f, 0.5f), false},
      {"inverted square keeps outside",
       [](auto& f) {
         f.polygon_2d.coords = unit_square();
         f.polygon_2d.invert = true;
       },
       at(1.5f, 0.5f), true},
      {"no polygon keeps",
       [](auto& f) {
         // With no polygon set the filter is skipped altogether, so the invert flag has no effect.
         f.polygon_2d.coords.reset();
         f.polygon_2d.invert = true;
       },
       at(1.5f, 0.5f), true},
  };
  for (const Case& c : cases) {
    // Built anew for each row so that no setting leaks into the next one.
    PointFilterConfig f = open_filters();
    c.configure(f);
    EXPECT_EQ(point_passes_filters(c.point, f), c.kept) << c.name;
  }
}

TEST(PointFilters, SectorOfAWholeTurnHoldsEveryDirection) {
  const Eigen::Vector2f forward{1.0f, 0.0f};
  for (int deg = -180; deg < 180; deg += 15) {
    const float a = static_cast<float>(deg) * kDeg;
    // fov_contains takes the end of the sector before its start, the reverse of the order in the
    // configuration ranges.
    EXPECT_TRUE(fov_contains(std::cos(a), std::sin(a), forward, core::kPiF, -core::kPiF)) << deg;
  }
  // A sector just short of a whole turn still leaves a gap around its start.
  EXPECT_FALSE(fov_contains(1.0f, 0.05f, forward, 350 * kDeg, 0.0f));
  // The point lies about 2.9 degrees clockwise, inside 0..350; its mirror image above sits at
  // about 357.1 degrees, in the gap.
  EXPECT_TRUE(fov_contains(1.0f, -0.05f, forward, 350 * kDeg, 0.0f));
}

// A negative zero coordinate lies where the positive zero does, through the filter and in the sector test.
TEST(PointFilters, NegativeZeroIsZeroForTheFieldOfView) {
  const Eigen::Vector2f forward{1.0f, 0.0f};
  // End comes first, as in the fov_contains arguments. The sectors touch or span 0 or 180 degrees,
  // where a flipped zero sign could move a point across a bound.
  const struct {
    float end;
    float start;
  } sectors[] = {{10 * kDeg, 0.0f},          {0.0f, -10 * kDeg},        {190 * kDeg, 170 * kDeg},
                 {-170 * kDeg, -190 * kDeg}, {core::kPiF, 170 * kDeg},  {190 * kDeg, core::kPiF},
                 {-core::kPiF, -190 * kDeg}, {-170 * kDeg, -core::kPiF}};
  // Each point with negative zeros and its twin with positive ones.
  const struct {
    // The sign matters to atan2: it gives +pi for (y, x) = (+0, -3) but -pi for (-0, -3), and +pi
    // rather than 0 for (+0, -0).
    float x, y, twin_x, twin_y;
  } points[] = {{-0.0f, 0.0f, 0.0f, 0.0f},
                {0.0f, -0.0f, 0.0f, 0.0f},
                {-0.0f, -0.0f, 0.0f, 0.0f},
                {-3.0f, -0.0f, -3.0f, 0.0f},
                {-0.0f, 2.0f, 0.0f, 2.0f}};
  for (const auto& s : sectors) {
    for (const auto& p : points) {
      // This demands only that both twins get the same answer; the fixed expectations after the
      // loops settle which answer is right. The message uses signbit because -0 == 0 holds.
      EXPECT_EQ(fov_contains(p.x, p.y, forward, s.end, s.start),
                fov_contains(p.twin_x, p.twin_y, forward, s.end, s.start))
          << p.x << (p.x == 0.0f && std::signbit(p.x) ? " (-0)" : "") << ", " << p.y
          << (p.y == 0.0f && std::signbit(p.y) ? " (-0)" : "") << " in " << s.start << ".." << s.end;
    }
  }
  // Straight above the sensor: ahead like (0, 0), so inside 0..10 degrees and outside 170..190.
  EXPECT_TRUE(fov_contains(-0.0f, 0.0f, forward, 10 * kDeg, 0.0f));
  EXPECT_TRUE(fov_contains(-0.0f, -0.0f, forward, 10 * kDeg, 0.0f));
  // A raw atan2(-0, -0) is -pi, which would wrongly place this point in the sector behind.
  EXPECT_FALSE(fov_contains(-0.0f, -0.0f, forward, 190 * kDeg, 170 * kDeg));
  PointFilterConfig f = open_filters();
  f.horizontal_fov.enabled = true;
  // Start comes first here, unlike in the direct calls above.
  f.horizontal_fov.degrees = {0.0f, 10 * kDeg};
  EXPECT_TRUE(point_passes_filters(at(-0.0f, 0.0f, 5.0f), f));
  EXPECT_TRUE(point_passes_filters(at(-0.0f, -0.0f, 5.0f), f));
}

// Points in both arms and the base must be inside, while the notch, although within the convex
// hull, must not be.
TEST(PointFilters, PolygonWindingOnConcaveShape) {
  // A "U": the notch between the arms is outside.
  const std::vector<Eigen::Vector2f> u = {{0, 0}, {3, 0}, {3, 3}, {2, 3}, {2, 1}, {1, 1}, {1, 3}, {0, 3}};
  EXPECT_TRUE(polygon_contains(u, 0.5f, 2.5f));
  EXPECT_TRUE(polygon_contains(u, 2.5f, 2.5f));
  EXPECT_TRUE(polygon_contains(u, 1.5f, 0.5f));
  EXPECT_FALSE(polygon_contains(u, 1.5f, 2.0f));
  // An empty outline contains nothing, whereas a configuration without a polygon keeps the point.
  EXPECT_FALSE(polygon_contains({}, 0.0f, 0.0f));
}

}  // namespace
}  // namespace corvane::sync
