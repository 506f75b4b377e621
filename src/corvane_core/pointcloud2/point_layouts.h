// The point layouts that clouds are read with: for every LiDAR vendor one with intensity
// and one without (two pairs for Livox).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace corvane::core {

enum class PointLayoutKind : std::uint8_t {
  VelodynePoint,
  VelodynePointNoIntensity,
  LivoxPoint,
  LivoxOffsetTimePoint,
  LivoxPointNoIntensity,
  LivoxOffsetTimePointNoIntensity,
  LivoxMid360Point,
  LivoxMid360PointNoIntensity,
  OusterPoint,
  OusterPointNoIntensity,
  RobosensePoint,
  RobosensePointNoIntensity,
  HesaiPoint,
  HesaiPointNoIntensity,
  BlickfeldPoint,
  BlickfeldPointNoIntensity,
  SickMultiScanPoint,
  SickMultiScanPointNoIntensity,
  NoTimestampPoint,
  NoTimestampPointNoIntensity,
};

inline constexpr std::size_t kPointLayoutCount = 20;

// The five shapes of decoded records.
enum class RecordShape : std::uint8_t {
  Five32,      // five 4-byte fields, 20 bytes
  Four32,      // four 4-byte fields, 16 bytes
  Three32,     // three 4-byte fields, 12 bytes
  Four32F64,   // four 4-byte fields and an 8-byte field at byte 16, 24 bytes
  Three32F64,  // three 4-byte fields, 4 unused bytes, an 8-byte field at byte 16, 24 bytes
};

std::size_t record_size(RecordShape shape);

enum class LayoutEntryKind : std::uint8_t { Field, Padding };

// A field (name, datatype code, size) or padding (size only) of a layout.
struct LayoutEntry {
  LayoutEntryKind kind;
  std::string_view name;
  std::uint8_t datatype;  // 0 for padding
  std::uint8_t size;      // bytes in the decoded record
};

struct PointLayout {
  PointLayoutKind kind;
  std::string_view name;
  RecordShape shape;
  std::vector<LayoutEntry> entries;  // in record order
};

// The description of a layout, built once.
const PointLayout& point_layout(PointLayoutKind kind);

// Every layout, in the order of PointLayoutKind.
const std::array<PointLayout, kPointLayoutCount>& all_point_layouts();

}  // namespace corvane::core
