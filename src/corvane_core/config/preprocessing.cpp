// preprocessing: downsampling and the point filters.
#include <limits>

#include "corvane_core/config/reader.h"
#include "corvane_core/config/sections.h"

namespace corvane::core {

// The caller decides what an open end means, which lets the same function serve lower and upper
// ends; key_name is used in the message alone.
Result<double> range_bound_length(const std::optional<Value>& bound, double open, std::string_view key_name) {
  if (!bound) return open;
  if (auto length = bound->as_length()) return *length;
  return fail("Expected a united length value for range '{}'", key_name);
}

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr float kDegreesToRadians = 0.017453292f;

// Bridges two forms of a range end: Range holds a pointer that is null when the end is open, while
// range_bound_length takes an optional. The value is copied, so the result does not depend on the
// range staying alive.
std::optional<Value> bound_value(const std::shared_ptr<const Value>& bound) {
  if (!bound) return std::nullopt;
  return *bound;
}

// Each end is resolved on its own, so a range may be open on one side, both or neither. The upper
// end always opens to infinity; the lower one opens to whatever the caller passes.
Status read_length_range(const ScopePair& scope, std::string_view name, double open_lower, Interval& out) {
  CORVANE_TRY_ASSIGN(auto value, require(scope, name));
  const Range* range = value.as_range();
  if (!range) return pattern_mismatch(name, type_name::kLengthRange);
  CORVANE_TRY_ASSIGN(auto lower, range_bound_length(bound_value(range->lower), open_lower, name));
  CORVANE_TRY_ASSIGN(auto upper, range_bound_length(bound_value(range->upper), kInfinity, name));
  // An infinite double stays infinite as a float, so an open end remains open after narrowing.
  out = Interval{narrow_to_float(lower), narrow_to_float(upper)};
  return {};
}

// Degrees may be written as integers or floats, so 90 and 90.0 both work. The intensity bounds are
// stricter and go through float_bound instead.
std::optional<float> number_as_float(const Value& value) {
  if (auto i = value.as_integer()) return static_cast<float>(*i);
  if (auto f = value.as_float()) return narrow_to_float(*f);
  return std::nullopt;
}

// Sector bounds in degrees, stored in radians.
Status read_degrees(const ScopePair& scope, Interval& out) {
  CORVANE_TRY_ASSIGN(auto value, require(scope, "degrees"));
  const Range* range = value.as_range();
  if (!range) return fail("Expected a range expression for field 'degrees'");
  // The full range takes kPiF directly, so its two ends are exactly symmetric and do not go
  // through the rounded degree factor.
  if (range->full()) {
    out = Interval{-kPiF, kPiF};
    return {};
  }
  // Held in degrees until the final line converts it, whereas `to` below is in radians from the
  // start. Changing one default or moving one conversion without the other would mix the units. A
  // range from 0 to 90 gives 0 * 0.017453292 = 0 and 90 * 0.017453292, about 1.5708; an open lower
  // end gives about -3.1416.
  float from = -180.0f;
  if (range->lower) {
    auto degrees = number_as_float(*range->lower);
    if (!degrees) return fail("Expected numeric value for 'from' in angle range 'degrees'");
    from = *degrees;
  }
  float to = kPiF;
  if (range->upper) {
    auto degrees = number_as_float(*range->upper);
    if (!degrees) return fail("Expected numeric value for 'to' in angle range 'degrees'");
    // Converted at once, because the default it replaces is already in radians.
    to = *degrees * kDegreesToRadians;
  }
  out = Interval{from * kDegreesToRadians, to};
  return {};
}

Status read_forward(const ScopePair& scope, Eigen::Vector2f& out) {
  CORVANE_TRY_ASSIGN(auto value, require(scope, "forward"));
  const std::vector<Value>* items = value.as_list();
  if (!items) return pattern_mismatch("forward", type_name::kFloatList);
  // Two components are needed and further ones are ignored. The vector is stored as written,
  // without being scaled to unit length.
  if (items->size() < 2) return fail("Expected two components for forward vector.");
  auto x = (*items)[0].as_float();
  auto y = (*items)[1].as_float();
  if (!x || !y) return fail("Forward vector components must be floats.");
  out = Eigen::Vector2f(narrow_to_float(*x), narrow_to_float(*y));
  return {};
}

// Vertices are gathered in a local list and moved out at the end, so a bad vertex leaves the field
// as it was.
Status read_polygon(const ScopePair& scope, std::optional<std::vector<Eigen::Vector2f>>& out) {
  CORVANE_TRY_ASSIGN(auto value, require(scope, "coords"));
  const std::vector<Value>* items = value.as_list();
  if (!items) return pattern_mismatch("coords", type_name::kPolygon);
  std::vector<Eigen::Vector2f> vertices;
  vertices.reserve(items->size());
  for (const Value& item : *items) {
    const std::vector<Value>* vertex = item.as_list();
    if (!vertex) return fail("Expected polygon vertex to be an array [x, y].");
    // Must precede the indexing below, which needs two items. A vertex with three lengths keeps
    // the first two.
    if (vertex->size() < 2) return fail("Expected two components [x, y] for polygon vertex.");
    auto x = (*vertex)[0].as_length();
    auto y = (*vertex)[1].as_length();
    if (!x || !y) return fail("Polygon vertex components must be united values (e.g., in meters).");
    vertices.emplace_back(narrow_to_float(*x), narrow_to_float(*y));
  }
  // An empty list becomes an absent polygon, so code using the field has one form of "no polygon"
  // to test for and never meets a polygon without vertices.
  out = vertices.empty() ? std::nullopt : std::optional(std::move(vertices));
  return {};
}

Result<float> float_bound(const std::shared_ptr<const Value>& bound, float open, const char* which) {
  if (!bound) return open;
  if (auto f = bound->as_float()) return narrow_to_float(*f);
  // The integer test only picks the message: a bound of 10 is refused just as a text is, but the
  // reader is told that a floating value is wanted, as 10.0 would be.
  if (bound->as_integer()) return fail("Expected floating value for '{}' in float range 'values'", which);
  return fail("Expected numeric value for '{}' in float range 'values'", which);
}

Status read_intensity(const ScopePair& scope, Interval& out) {
  CORVANE_TRY_ASSIGN(auto value, require(scope, "values"));
  const Range* range = value.as_range();
  if (!range) return pattern_mismatch("values", type_name::kFloatRange);
  CORVANE_TRY_ASSIGN(auto lower, float_bound(range->lower, -kInfinityF, "from"));
  CORVANE_TRY_ASSIGN(auto upper, float_bound(range->upper, kInfinityF, "to"));
  out = Interval{lower, upper};
  return {};
}

}  // namespace

// Filter settings are read and checked whether or not the filter is switched on, so a wrong value
// in an unused filter still fails the build.
Status read_preprocessing(const ConfigSources& sources, Config& config) {
  auto& pre = config.intake.preprocessing;
  CORVANE_TRY(read_count(sources.scope("preprocessing"), "initial_scan_accumulate", pre.initial_scan_accumulate));

  const ScopePair downsample = sources.scope("preprocessing.downsample");
  CORVANE_TRY(read_count(downsample, "point_skip", pre.downsample.point_skip));
  CORVANE_TRY_ASSIGN(auto backend, read_word(downsample, "backend", "PreprocessingBackend", WordForm::TextOnly));
  CORVANE_TRY_ASSIGN(auto parsed_backend, parse_preprocessing_backend(backend));
  pre.downsample.backend = parsed_backend;
  CORVANE_TRY(read_bool(downsample, "bypass_output_downsample", pre.downsample.bypass_output_downsample));
  double factor = 0.0;
  CORVANE_TRY(read_float(downsample, "query_resolution_factor", factor));
  // The factor is relative to the map: resolution 0.5 with factor 1.5 gives a voxel edge of 0.75.
  // The product is formed in double and rounded once. read_registration must have run, or the
  // resolution used would be the record's initial value and not the configured one.
  pre.downsample.voxel_size = narrow_to_float(config.registration.map.resolution * factor);

  auto& filter = pre.filter;
  const ScopePair box = sources.scope("preprocessing.filter.bounding_box");
  // A box axis can be negative, so an open lower end reaches down to minus infinity.
  CORVANE_TRY(read_length_range(box, "x", -kInfinity, filter.bounding_box.x));
  CORVANE_TRY(read_length_range(box, "y", -kInfinity, filter.bounding_box.y));
  CORVANE_TRY(read_length_range(box, "z", -kInfinity, filter.bounding_box.z));
  CORVANE_TRY(read_bool(box, "invert", filter.bounding_box.invert));

  const ScopePair distance = sources.scope("preprocessing.filter.distance");
  // Distances start at zero, so zero is the open lower end here in place of minus infinity.
  CORVANE_TRY(read_length_range(distance, "range", 0.0, filter.distance.range));
  CORVANE_TRY(read_bool(distance, "invert", filter.distance.invert));

  const ScopePair fov = sources.scope("preprocessing.filter.horizontal_fov");
  CORVANE_TRY(read_degrees(fov, filter.horizontal_fov.degrees));
  // The switch shares its name with the block, so it is looked up in the parent filter scope.
  CORVANE_TRY(read_bool(sources.scope("preprocessing.filter"), "horizontal_fov", filter.horizontal_fov.enabled));
  CORVANE_TRY(read_bool(fov, "invert", filter.horizontal_fov.invert));
  CORVANE_TRY(read_forward(fov, filter.horizontal_fov.forward));

  const ScopePair polygon = sources.scope("preprocessing.filter.polygon_2d");
  CORVANE_TRY(read_polygon(polygon, filter.polygon_2d.coords));
  CORVANE_TRY(read_bool(polygon, "invert", filter.polygon_2d.invert));
  CORVANE_TRY(read_text_or_path(polygon, "global_zero_frame", filter.polygon_2d.global_zero_frame));

  const ScopePair intensity = sources.scope("preprocessing.filter.intensity");
  CORVANE_TRY(read_intensity(intensity, filter.intensity.values));
  CORVANE_TRY(read_bool(intensity, "invert", filter.intensity.invert));
  return {};
}

}  // namespace corvane::core
