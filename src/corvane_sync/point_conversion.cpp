#include "corvane_sync/point_conversion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "corvane_core/log.h"
#include "corvane_core/log_debouncer.h"
#include "corvane_core/parallel.h"
#include "corvane_core/pointcloud2/reader.h"
#include "corvane_sync/point_filters.h"

namespace corvane::sync {
namespace {

using core::Point;
using core::PointLayoutKind;
using core::PointReader;

constexpr const char* kTarget = "corvane_sync";

// Points whose time lies further than this from the scan's time base are dropped like non-finite ones: no scan
// spans an hour, and such a time would stretch the scan's window without bound.
constexpr double kMaxPointTime = 3600.0;

// A point as the filters see it (normalised intensity) and the intensity it is stored with.
struct Converted {
  Point candidate;
  float stored_i;
};

// The points of one cloud dropped for their times: how many, and the first one's time in index order
// (seconds from the cloud's stamp, as tested).
struct TimeDrops {
  std::uint64_t count = 0;
  double first = 0.0;

  void add(double t) {
    if (count++ == 0) first = t;
  }
  // Appends the drops of a later index range.
  void append(const TimeDrops& later) {
    if (count == 0) first = later.first;
    count += later.count;
  }
};

// A validated point time, or nothing when the point is dropped for its time.
std::optional<float> checked_time(double t, TimeDrops& drops) {
  if (!std::isfinite(t) || std::fabs(t) > kMaxPointTime) {
    drops.add(t);
    return std::nullopt;
  }
  const float t32 = static_cast<float>(t);
  return t32;
}

std::optional<float> time_from_f32(float raw, TimeDrops& drops) { return checked_time(raw, drops); }

std::optional<float> time_from_nanos(std::uint32_t ns, TimeDrops& drops) {
  return checked_time(static_cast<double>(ns) * 1e-9, drops);
}

// 64-bit time after the vendor's scaling, made relative to the base and clamped at 0.
std::optional<float> time_after_base(double t, double time_base, TimeDrops& drops) {
  if (!std::isfinite(t)) {
    drops.add(t);
    return std::nullopt;
  }
  const double d = t - time_base;
  return checked_time(d > 0.0 ? d : 0.0, drops);  // a NaN difference also gives 0
}

// One warning per debounce interval when a cloud lost points for their times.
void warn_dropped_times(const TimeDrops& drops, std::uint64_t point_count) {
  if (drops.count == 0 || !log::enabled(log::Level::Warn) || !core::should_warn("drop_points_bad_time")) return;
  const std::string first =
      std::isfinite(drops.first) ? fmt::format("{} s from the stamp", drops.first) : fmt::format("{}", drops.first);
  CORVANE_LOG_WARN(kTarget,
                   "Dropped {} of {} points of a cloud for their times, which were not finite or more than {} s "
                   "from the cloud's stamp (first such time: {}). Check the cloud's header stamp and the unit of "
                   "its time field.",
                   drops.count, point_count, kMaxPointTime, first);
}

Converted with_intensity(float x, float y, float z, float normalised, float t) {
  return {Point{x, y, z, normalised, t}, 255.0f * normalised};
}

Converted with_integer_intensity(float x, float y, float z, std::uint32_t raw, float t) {
  const float normalised = static_cast<float>(raw) / 255.0f;
  return {Point{x, y, z, normalised, t}, normalised * 255.0f};
}

Converted without_intensity(float x, float y, float z, float t, float value) {
  return {Point{x, y, z, value, t}, value * 255.0f};
}

// Records through the reader's checked decoders.
struct CheckedRecords {
  const PointReader& reader;

  core::PointRecord5x32 five(std::uint64_t k) const { return core::decode_point_5x32(reader, k); }
  core::PointRecord4x32 four(std::uint64_t k) const { return core::decode_point_4x32(reader, k); }
  core::PointRecord3x32 three(std::uint64_t k) const { return core::decode_point_3x32(reader, k); }
  core::PointRecord4x32F64 four_f64(std::uint64_t k) const { return core::decode_point_4x32_f64(reader, k); }
  core::PointRecord3x32F64 three_f64(std::uint64_t k) const { return core::decode_point_3x32_f64(reader, k); }
};

// Records of a plain reader read straight from the cloud, for indices below its size; the same bytes.
struct PlainRecords {
  CheckedRecords checked;
  PointReader::PlainFields fields;

  template <class Record, std::size_t n>
  Record read(std::uint64_t k) const {
    Record r;
    const std::uint8_t* point = fields.data + k * fields.step;
    for (std::size_t i = 0; i < n; ++i) std::memcpy(&r.f[i].bits, point + fields.offset[i], 4);
    return r;
  }
  core::PointRecord5x32 five(std::uint64_t k) const { return read<core::PointRecord5x32, 5>(k); }
  core::PointRecord4x32 four(std::uint64_t k) const { return read<core::PointRecord4x32, 4>(k); }
  core::PointRecord3x32 three(std::uint64_t k) const { return read<core::PointRecord3x32, 3>(k); }
  // Never plain: an 8-byte field.
  core::PointRecord4x32F64 four_f64(std::uint64_t k) const { return checked.four_f64(k); }
  core::PointRecord3x32F64 three_f64(std::uint64_t k) const { return checked.three_f64(k); }
};

// One reading rule per layout: decoded record -> converted point, or nothing when its time drops it.
template <class Records>
[[gnu::always_inline]] inline std::optional<Converted> convert_one(PointLayoutKind layout, const Records& reader,
                                                                   std::uint64_t k, double time_base,
                                                                   TimeDrops& drops) {
  switch (layout) {
    case PointLayoutKind::VelodynePoint:
    case PointLayoutKind::SickMultiScanPoint: {
      const auto r = reader.five(k);
      const auto t = time_from_f32(r.f[4].f32(), drops);
      if (!t) return std::nullopt;
      return with_intensity(r.f[0].f32(), r.f[1].f32(), r.f[2].f32(), r.f[3].f32() / 255.0f, *t);
    }
    case PointLayoutKind::VelodynePointNoIntensity:
    case PointLayoutKind::SickMultiScanPointNoIntensity: {
      const auto r = reader.four(k);
      const auto t = time_from_f32(r.f[3].f32(), drops);
      if (!t) return std::nullopt;
      return without_intensity(r.f[0].f32(), r.f[1].f32(), r.f[2].f32(), *t, 1.0f);
    }
    case PointLayoutKind::LivoxPoint:
    case PointLayoutKind::LivoxOffsetTimePoint: {
      const auto r = reader.five(k);
      const auto t = time_from_nanos(r.f[3].u32(), drops);
      if (!t) return std::nullopt;
      return with_integer_intensity(r.f[0].f32(), r.f[1].f32(), r.f[2].f32(), r.f[4].u32(), *t);
    }
    case PointLayoutKind::OusterPoint: {
      const auto r = reader.five(k);
      const auto t = time_from_nanos(r.f[4].u32(), drops);
      if (!t) return std::nullopt;
      return with_intensity(r.f[0].f32(), r.f[1].f32(), r.f[2].f32(), r.f[3].f32() / 255.0f, *t);
    }
    case PointLayoutKind::BlickfeldPoint: {
      const auto r = reader.five(k);
      const auto t = time_from_nanos(r.f[4].u32(), drops);
      if (!t) return std::nullopt;
      return with_integer_intensity(r.f[0].f32(), r.f[1].f32(), r.f[2].f32(), r.f[3].u32(), *t);
    }
    case PointLayoutKind::LivoxPointNoIntensity:
    case PointLayoutKind::LivoxOffsetTimePointNoIntensity:
    case PointLayoutKind::OusterPointNoIntensity:
    case PointLayoutKind::BlickfeldPointNoIntensity: {
      const auto r = reader.four(k);
      const auto t = time_from_nanos(r.f[3].u32(), drops);
      if (!t) return std::nullopt;
      return without_intensity(r.f[0].f32(), r.f[1].f32(), r.f[2].f32(), *t, 1.0f);
    }
    case PointLayoutKind::LivoxMid360Point:
    case PointLayoutKind::RobosensePoint:
    case PointLayoutKind::HesaiPoint: {
      const auto r = reader.four_f64(k);
      const double raw = layout == PointLayoutKind::LivoxMid360Point ? r.f64 * 1e-9 : r.f64;
      const auto t = time_after_base(raw, time_base, drops);
      if (!t) return std::nullopt;
      return with_intensity(r.f[0].f32(), r.f[1].f32(), r.f[2].f32(), r.f[3].f32() / 255.0f, *t);
    }
    case PointLayoutKind::LivoxMid360PointNoIntensity:
    case PointLayoutKind::RobosensePointNoIntensity:
    case PointLayoutKind::HesaiPointNoIntensity: {
      const auto r = reader.three_f64(k);
      const double raw = layout == PointLayoutKind::LivoxMid360PointNoIntensity ? r.f64 * 1e-9 : r.f64;
      const auto t = time_after_base(raw, time_base, drops);
      if (!t) return std::nullopt;
      const float value = layout == PointLayoutKind::RobosensePointNoIntensity ? 0.0f : 1.0f;
      return without_intensity(r.f[0].f32(), r.f[1].f32(), r.f[2].f32(), *t, value);
    }
    case PointLayoutKind::NoTimestampPoint: {
      const auto r = reader.four(k);
      return with_intensity(r.f[0].f32(), r.f[1].f32(), r.f[2].f32(), r.f[3].f32() / 255.0f, 0.0f);
    }
    case PointLayoutKind::NoTimestampPointNoIntensity: {
      const auto r = reader.three(k);
      return without_intensity(r.f[0].f32(), r.f[1].f32(), r.f[2].f32(), 0.0f, 1.0f);
    }
  }
  return std::nullopt;
}

// Kept points written one after another from `at` into room already made for them.
struct SlotWriter {
  Point* at;
  void push_back(const Point& p) { *at++ = p; }
};

// The per-point steps over one index range for one layout, appending the kept points in index order.
template <PointLayoutKind layout, class Records, class Out>
void convert_records(const Records& records, std::uint64_t begin, std::uint64_t end,
                     const core::PointFilterConfig& filter, double time_base, Out& out, TimeDrops& drops) {
  for (std::uint64_t k = begin; k < end; ++k) {
    const auto c = convert_one(layout, records, k, time_base, drops);
    if (c && point_passes_filters(c->candidate, filter)) {
      out.push_back(Point{c->candidate.x, c->candidate.y, c->candidate.z, c->stored_i, c->candidate.t});
    }
  }
}

template <PointLayoutKind layout, class Out>
void convert_range_as(const PointReader& reader, std::uint64_t begin, std::uint64_t end,
                      const core::PointFilterConfig& filter, double time_base, Out& out, TimeDrops& drops) {
  const CheckedRecords checked{reader};
  if (reader.plain() && end <= reader.size()) {
    convert_records<layout>(PlainRecords{checked, reader.plain_fields()}, begin, end, filter, time_base, out, drops);
  } else {
    convert_records<layout>(checked, begin, end, filter, time_base, out, drops);
  }
}

template <class Out>
using ConvertRange = void (*)(const PointReader&, std::uint64_t, std::uint64_t, const core::PointFilterConfig&, double,
                              Out&, TimeDrops&);

template <class Out, std::size_t... kinds>
constexpr std::array<ConvertRange<Out>, sizeof...(kinds)> convert_ranges(std::index_sequence<kinds...>) {
  return {&convert_range_as<static_cast<PointLayoutKind>(kinds), Out>...};
}

// The loop chosen once per range, not the layout's rule once per point.
template <class Out>
void convert_range(PointLayoutKind layout, const PointReader& reader, std::uint64_t begin, std::uint64_t end,
                   const core::PointFilterConfig& filter, double time_base, Out& out, TimeDrops& drops) {
  static constexpr auto kRanges = convert_ranges<Out>(std::make_index_sequence<core::kPointLayoutCount>());
  kRanges[static_cast<std::size_t>(layout)](reader, begin, end, filter, time_base, out, drops);
}

// Points per part of the conversion on the pool.
constexpr std::size_t kConvertPart = 4096;

// Converts every point in index order, in one loop or on the worker pool. On the pool each part writes its kept
// points from its own first slot; the parts are then closed up in index order, their dropped times too, which
// gives the one-loop result without a list per part.
TimeDrops convert_all(PointLayoutKind layout, const PointReader& reader, const core::PointFilterConfig& filter,
                      double time_base, bool use_multi_core, std::vector<Point>& points) {
  const auto n = static_cast<std::size_t>(reader.size());
  TimeDrops drops;
  if (!use_multi_core || n <= kConvertPart) {
    convert_range(layout, reader, 0, n, filter, time_base, points, drops);
    return drops;
  }
  const std::size_t base = points.size();
  const std::size_t parts = (n + kConvertPart - 1) / kConvertPart;
  std::vector<TimeDrops> part_drops(parts);
  std::vector<std::size_t> part_kept(parts, 0);
  points.resize(base + n);
  Point* const slots = points.data() + base;
  core::parallel_parts(parts, [&](std::size_t p) {
    const std::size_t begin = p * kConvertPart;
    SlotWriter out{slots + begin};
    convert_range(layout, reader, begin, std::min(n, begin + kConvertPart), filter, time_base, out, part_drops[p]);
    part_kept[p] = static_cast<std::size_t>(out.at - (slots + begin));
  });
  // Every part starts at or after its place in the joined list, so moving them in order overwrites nothing unread.
  std::size_t kept = 0;
  for (std::size_t p = 0; p != parts; ++p) {
    const std::size_t begin = p * kConvertPart;
    if (kept != begin && part_kept[p] != 0) std::memmove(slots + kept, slots + begin, part_kept[p] * sizeof(Point));
    kept += part_kept[p];
    drops.append(part_drops[p]);
  }
  points.resize(base + kept);
  return drops;
}

// One attempt: open the view with the layout, then convert every point.
core::OpenResult<TimeDrops> attempt(const PointCloudView& view, PointLayoutKind layout,
                                    const core::PointFilterConfig& filter, double time_base, bool use_multi_core,
                                    std::vector<Point>& points) {
  CORVANE_TRY_ASSIGN(auto reader, core::open_point_reader(view, core::point_layout(layout)));
  // The reader has checked the declared size against the data, so this room is backed by real bytes.
  points.reserve(static_cast<std::size_t>(reader.size()));
  return convert_all(layout, reader, filter, time_base, use_multi_core, points);
}

// Whether a failed attempt may be retried with a layout without intensity: the reader missed fields, among them
// the intensity field. That field is `intensity` for every vendor but SickMultiScan, whose is `i`; looking for
// that name keeps the vendor's layout without intensity reachable.
bool missing_intensity(const core::OpenResult<TimeDrops>& failed, core::LidarVendor vendor) {
  return failed.error().kind == core::OpenFailure::Kind::MissingFields &&
         failed.error().is_missing(vendor == core::LidarVendor::SickMultiScan ? "i" : "intensity");
}

// The outcome of the last attempt, as the scan's status; a converted cloud reports its dropped times.
core::Status final_outcome(const core::OpenResult<TimeDrops>& last, const PointCloudView& view) {
  if (!last) return tl::unexpected(core::Error(last.error()));
  warn_dropped_times(*last, view.view_point_count());
  return {};
}

struct LayoutPair {
  PointLayoutKind with_intensity;
  PointLayoutKind without_intensity;
};

LayoutPair layouts_of(core::LidarVendor vendor) {
  switch (vendor) {
    case core::LidarVendor::Velodyne:
      return {PointLayoutKind::VelodynePoint, PointLayoutKind::VelodynePointNoIntensity};
    case core::LidarVendor::Livox:
      return {PointLayoutKind::LivoxPoint, PointLayoutKind::LivoxPointNoIntensity};
    case core::LidarVendor::LivoxMid360:
      return {PointLayoutKind::LivoxMid360Point, PointLayoutKind::LivoxMid360PointNoIntensity};
    case core::LidarVendor::Ouster:
      return {PointLayoutKind::OusterPoint, PointLayoutKind::OusterPointNoIntensity};
    case core::LidarVendor::Robosense:
      return {PointLayoutKind::RobosensePoint, PointLayoutKind::RobosensePointNoIntensity};
    case core::LidarVendor::Hesai:
      return {PointLayoutKind::HesaiPoint, PointLayoutKind::HesaiPointNoIntensity};
    case core::LidarVendor::Blickfeld:
      return {PointLayoutKind::BlickfeldPoint, PointLayoutKind::BlickfeldPointNoIntensity};
    case core::LidarVendor::SickMultiScan:
      return {PointLayoutKind::SickMultiScanPoint, PointLayoutKind::SickMultiScanPointNoIntensity};
    case core::LidarVendor::NoTimestamp:
      break;
  }
  return {PointLayoutKind::NoTimestampPoint, PointLayoutKind::NoTimestampPointNoIntensity};
}

}  // namespace

core::LidarVendor vendor_from_byte(std::uint8_t byte) {
  return byte <= 7 ? static_cast<core::LidarVendor>(byte) : core::LidarVendor::NoTimestamp;
}

bool vendor_time_sorted(core::LidarVendor vendor) { return vendor != core::LidarVendor::NoTimestamp; }

bool vendor_has_time_base(core::LidarVendor vendor) {
  return vendor == core::LidarVendor::Velodyne || vendor == core::LidarVendor::LivoxMid360 ||
         vendor == core::LidarVendor::Robosense || vendor == core::LidarVendor::Hesai;
}

core::Status convert_points(const PointCloudView& view, core::LidarVendor vendor, const core::PointFilterConfig& filter,
                            double time_base, bool use_multi_core, std::vector<Point>& points) {
  const auto run = [&](PointLayoutKind layout) {
    return attempt(view, layout, filter, time_base, use_multi_core, points);
  };
  if (vendor != core::LidarVendor::Livox) {
    const LayoutPair pair = layouts_of(vendor);
    const auto first = run(pair.with_intensity);
    if (first || !missing_intensity(first, vendor)) return final_outcome(first, view);
    return final_outcome(run(pair.without_intensity), view);
  }
  const auto first = run(PointLayoutKind::LivoxPoint);
  if (first) return final_outcome(first, view);
  const auto second = run(PointLayoutKind::LivoxOffsetTimePoint);
  if (second) return final_outcome(second, view);
  if (missing_intensity(second, vendor)) {
    return final_outcome(run(PointLayoutKind::LivoxOffsetTimePointNoIntensity), view);
  }
  if (missing_intensity(first, vendor)) return final_outcome(run(PointLayoutKind::LivoxPointNoIntensity), view);
  return final_outcome(second, view);
}

}  // namespace corvane::sync
