// PCD files to and from CloudMessage (tools and tests only).
//
// Reads binary and ASCII PCD (v0.7), writes binary PCD. Fields map onto the PointField
// datatypes (F4 FLOAT32, F8 FLOAT64, U1/U2/U4, I1/I2/I4); offsets are packed in file
// order. A PCD has no stamp or frame id: read clouds carry zeros and an empty frame id.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "corvane_core/pointcloud2/cloud_message.h"
#include "corvane_core/result.h"

namespace corvane::io {

core::Result<core::CloudMessage> parse_pcd(std::string_view bytes);
core::Result<core::CloudMessage> read_pcd(const std::filesystem::path& path);

// Binary PCD text of a cloud; big-endian clouds are written little-endian.
core::Result<std::string> format_pcd(const core::CloudMessage& cloud);
core::Status write_pcd(const std::filesystem::path& path, const core::CloudMessage& cloud);

// A little-endian cloud of width x height zeroed points whose fields (name, datatype)
// are packed one after the other, count 1 each.
core::CloudMessage make_cloud(std::initializer_list<std::pair<std::string, std::uint8_t>> fields, std::uint32_t width,
                              std::uint32_t height = 1);

// Index of the first field with that name, or -1.
int field_index(const core::CloudMessage& cloud, std::string_view name);

// Raw access to one field of one point of a little-endian cloud; T must match the field's size.
// Throws std::out_of_range outside the data.
std::size_t field_byte(const core::CloudMessage& cloud, std::size_t point, int field, std::size_t size);

template <class T>
void put(core::CloudMessage& cloud, std::size_t point, int field, T value) {
  std::memcpy(cloud.data.data() + field_byte(cloud, point, field, sizeof(T)), &value, sizeof(T));
}

template <class T>
T get(const core::CloudMessage& cloud, std::size_t point, int field) {
  T value{};
  std::memcpy(&value, cloud.data.data() + field_byte(cloud, point, field, sizeof(T)), sizeof(T));
  return value;
}

}  // namespace corvane::io
