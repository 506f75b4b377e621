// A point cloud in the PointCloud2 arrangement, as handed in by the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "corvane_core/geometry/stamp.h"

namespace corvane::core {

// PointField datatype codes.
namespace point_field {
inline constexpr std::uint8_t kInt8 = 1;
inline constexpr std::uint8_t kUint8 = 2;
inline constexpr std::uint8_t kInt16 = 3;
inline constexpr std::uint8_t kUint16 = 4;
inline constexpr std::uint8_t kInt32 = 5;
inline constexpr std::uint8_t kUint32 = 6;
inline constexpr std::uint8_t kFloat32 = 7;
inline constexpr std::uint8_t kFloat64 = 8;

// Bytes of one element of a datatype; 0 for a code outside 1..8.
constexpr std::size_t datatype_size(std::uint8_t code) {
  switch (code) {
    case kInt8:
    case kUint8:
      return 1;
    case kInt16:
    case kUint16:
      return 2;
    case kInt32:
    case kUint32:
    case kFloat32:
      return 4;
    case kFloat64:
      return 8;
    default:
      return 0;
  }
}
}  // namespace point_field

struct CloudHeader {
  std::uint32_t seq = 0;
  Stamp stamp;
  std::string frame_id;
  bool operator==(const CloudHeader&) const = default;
};

// One field descriptor: name, byte offset within a point, datatype code, element count.
struct CloudField {
  std::string name;
  std::uint32_t offset = 0;
  std::uint8_t datatype = 0;
  std::uint32_t count = 1;
  bool operator==(const CloudField&) const = default;
};

struct CloudMessage {
  CloudHeader header;
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  std::vector<CloudField> fields;
  bool is_bigendian = false;
  std::uint32_t point_step = 0;  // bytes per point
  std::uint32_t row_step = 0;    // bytes per row
  std::vector<std::uint8_t> data;
  bool is_dense = false;
  bool operator==(const CloudMessage&) const = default;
};

}  // namespace corvane::core
