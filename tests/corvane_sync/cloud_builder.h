// Small synthetic PointCloud2 clouds for the conversion and thread tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "corvane_core/pointcloud2/cloud_message.h"

namespace corvane::sync::fixtures {

// Describes one field of a cloud. build_cloud takes the byte offset from the field's place in the
// list and the width from the datatype code, so the order of the list is the storage layout.
struct FieldSpec {
  std::string name;
  std::uint8_t datatype;
};

// One value per field name; missing names are written as 0.
using PointValues = std::map<std::string, double>;

// Converts v to the field's C++ type in a local buffer and copies the bytes out, so `at` may be
// unaligned but needs room for the type's full width. The integer casts drop fractions, and v must
// fit the target type, because an out-of-range conversion is undefined.
inline void put_value(std::uint8_t* at, std::uint8_t datatype, double v, bool big_endian) {
  std::uint8_t bytes[8] = {};
  std::size_t size = 0;
  // The deduced type of value sets size, so the cast in a case also fixes how many bytes are
  // written.
  auto store = [&](auto value) {
    size = sizeof(value);
    std::memcpy(bytes, &value, size);
  };
  switch (datatype) {
    case core::point_field::kInt8:
      store(static_cast<std::int8_t>(v));
      break;
    case core::point_field::kUint8:
      store(static_cast<std::uint8_t>(v));
      break;
    case core::point_field::kInt16:
      store(static_cast<std::int16_t>(v));
      break;
    case core::point_field::kUint16:
      store(static_cast<std::uint16_t>(v));
      break;
    case core::point_field::kInt32:
      store(static_cast<std::int32_t>(v));
      break;
    case core::point_field::kUint32:
      store(static_cast<std::uint32_t>(v));
      break;
    case core::point_field::kFloat32:
      store(static_cast<float>(v));
      break;
    // kFloat64 and codes without a case of their own end here and are written as an 8-byte double.
    default:
      store(v);
      break;
  }
  // Reverses just the bytes in use: on a little-endian host a kUint16 of 1000 goes from E8 03 to
  // 03 E8.
  if (big_endian) std::reverse(bytes, bytes + size);
  std::memcpy(at, bytes, size);
}

// A cloud whose fields are stored in the given order, packed after `leading_pad` bytes, with `trailing_pad`
// spare bytes per point; one row of points.
inline core::CloudMessage build_cloud(const std::vector<FieldSpec>& fields, const std::vector<PointValues>& points,
                                      bool big_endian = false, std::uint32_t leading_pad = 0,
                                      std::uint32_t trailing_pad = 0) {
  core::CloudMessage cloud;
  std::uint32_t offset = leading_pad;
  for (const FieldSpec& f : fields) {
    cloud.fields.push_back(core::CloudField{f.name, offset, f.datatype, 1});
    offset += static_cast<std::uint32_t>(core::point_field::datatype_size(f.datatype));
  }
  // Three FLOAT32 fields with a leading pad of 4 and a trailing pad of 3 give 4 + 12 + 3 = 19
  // bytes per point, which leaves later points unaligned.
  cloud.point_step = offset + trailing_pad;
  cloud.width = static_cast<std::uint32_t>(points.size());
  cloud.height = 1;
  cloud.row_step = cloud.point_step * cloud.width;
  cloud.is_bigendian = big_endian;
  cloud.data.assign(static_cast<std::size_t>(cloud.point_step) * points.size(), 0);
  for (std::size_t k = 0; k < points.size(); ++k) {
    for (const core::CloudField& f : cloud.fields) {
      const auto it = points[k].find(f.name);
      put_value(cloud.data.data() + k * cloud.point_step + f.offset, f.datatype,
                it == points[k].end() ? 0.0 : it->second, big_endian);
    }
  }
  return cloud;
}

}  // namespace corvane::sync::fixtures
