/*
 * Builds the table of supported point records once and looks layouts up in it. Each layout lists
 * its entries in byte order, starting with x, y and z, and names a shape from which record_size()
 * gives the bytes per record. point_layout() uses the numeric value of the kind as an index, so
 * the rows must stand in the order of the PointLayoutKind values.
 */
#include "corvane_core/pointcloud2/point_layouts.h"

#include <initializer_list>
#include <stdexcept>

#include "corvane_core/pointcloud2/cloud_message.h"

namespace corvane::core {
namespace {

using K = PointLayoutKind;
using S = RecordShape;

// These helpers pair each datatype with its size in bytes, as datatype_size() gives it. Names are
// string_views, so they must refer to text that outlives the table, as string literals do.
LayoutEntry f32(std::string_view name) { return {LayoutEntryKind::Field, name, point_field::kFloat32, 4}; }
LayoutEntry u32(std::string_view name) { return {LayoutEntryKind::Field, name, point_field::kUint32, 4}; }
LayoutEntry f64(std::string_view name) { return {LayoutEntryKind::Field, name, point_field::kFloat64, 8}; }
// Fills the gap between z, which ends at byte 12, and a 64-bit timestamp at byte 16. Without it
// the timestamp would start at 12, off its 8-byte alignment, and the entries would add up to 20
// bytes rather than 24.
LayoutEntry pad4() { return {LayoutEntryKind::Padding, {}, 0, 4}; }

// x, y, z as 32-bit floats, then the layout's own entries.
PointLayout layout(K kind, std::string_view name, S shape, std::initializer_list<LayoutEntry> rest) {
  // The coordinates take bytes 0 to 11, so the entries in rest start at byte 12.
  PointLayout l{kind, name, shape, {f32("x"), f32("y"), f32("z")}};
  l.entries.insert(l.entries.end(), rest.begin(), rest.end());
  return l;
}

// A new row needs its place in the enum order, and a shape whose record_size() equals the sum of
// its entry sizes. VelodynePoint has 12 + 4 + 4 = 20 bytes, matching Five32; HesaiPoint has 12 + 4
// + 8 = 24, matching Four32F64. The same field name can differ in type between rows: intensity is
// a float in OusterPoint but an unsigned integer in LivoxPoint.
std::array<PointLayout, kPointLayoutCount> build_layouts() {
  return {
      layout(K::VelodynePoint, "VelodynePoint", S::Five32, {f32("intensity"), f32("time")}),
      layout(K::VelodynePointNoIntensity, "VelodynePointNoIntensity", S::Four32, {f32("time")}),
      layout(K::LivoxPoint, "LivoxPoint", S::Five32, {u32("t"), u32("intensity")}),
      layout(K::LivoxOffsetTimePoint, "LivoxOffsetTimePoint", S::Five32, {u32("offset_time"), u32("intensity")}),
      layout(K::LivoxPointNoIntensity, "LivoxPointNoIntensity", S::Four32, {u32("t")}),
      layout(K::LivoxOffsetTimePointNoIntensity, "LivoxOffsetTimePointNoIntensity", S::Four32, {u32("offset_time")}),
      layout(K::LivoxMid360Point, "LivoxMid360Point", S::Four32F64, {f32("intensity"), f64("timestamp")}),
      layout(K::LivoxMid360PointNoIntensity, "LivoxMid360PointNoIntensity", S::Three32F64, {pad4(), f64("timestamp")}),
      layout(K::OusterPoint, "OusterPoint", S::Five32, {f32("intensity"), u32("t")}),
      layout(K::OusterPointNoIntensity, "OusterPointNoIntensity", S::Four32, {u32("t")}),
      layout(K::RobosensePoint, "RobosensePoint", S::Four32F64, {f32("intensity"), f64("timestamp")}),
      layout(K::RobosensePointNoIntensity, "RobosensePointNoIntensity", S::Three32F64, {pad4(), f64("timestamp")}),
      layout(K::HesaiPoint, "HesaiPoint", S::Four32F64, {f32("intensity"), f64("timestamp")}),
      layout(K::HesaiPointNoIntensity, "HesaiPointNoIntensity", S::Three32F64, {pad4(), f64("timestamp")}),
      layout(K::BlickfeldPoint, "BlickfeldPoint", S::Five32, {u32("intensity"), u32("point_time_offset")}),
      layout(K::BlickfeldPointNoIntensity, "BlickfeldPointNoIntensity", S::Four32, {u32("point_time_offset")}),
      layout(K::SickMultiScanPoint, "SickMultiScanPoint", S::Five32, {f32("i"), f32("ts")}),
      layout(K::SickMultiScanPointNoIntensity, "SickMultiScanPointNoIntensity", S::Four32, {f32("ts")}),
      layout(K::NoTimestampPoint, "NoTimestampPoint", S::Four32, {f32("intensity")}),
      layout(K::NoTimestampPointNoIntensity, "NoTimestampPointNoIntensity", S::Three32, {}),
  };
}

}  // namespace

std::size_t record_size(RecordShape shape) {
  switch (shape) {
    case S::Five32:
      return 20;
    case S::Four32:
      return 16;
    case S::Three32:
      return 12;
    // Both come to 24 bytes: four floats and a double are 16 + 8, while three floats need 4 bytes
    // of padding before the double, 12 + 4 + 8.
    case S::Four32F64:
    case S::Three32F64:
      return 24;
  }
  // Reached only by a value outside the enumerators, for instance one made by a cast.
  return 0;
}

// The first call builds the table, and C++ makes that initialisation safe between threads. Later
// calls return the same object, so references into it stay valid.
const std::array<PointLayout, kPointLayoutCount>& all_point_layouts() {
  // Never destroyed: a handle's threads may still read it while the process exits.
  static const auto* layouts = new std::array<PointLayout, kPointLayoutCount>(build_layouts());
  return *layouts;
}

const PointLayout& point_layout(PointLayoutKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  // Guards against a kind cast from an arbitrary integer. A negative value would turn into a huge
  // index, so this one comparison covers both ends.
  if (index >= kPointLayoutCount) throw std::out_of_range("unknown point layout");
  return all_point_layouts()[index];
}

}  // namespace corvane::core
