// A PointCloud2 header and data blob in: every point layout opens it or refuses it, every point
// of an opened cloud is decoded, and every vendor's conversion runs over it.
//
// Input, little-endian: u8 field count; per field u8 name length, the name, u32 offset,
// u8 datatype, u32 count; then u32 height, width, point_step, row_step; u8 flags (bit 0 big
// endian, bit 1 dense); the rest is the data. A short input is skipped.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "corvane_core/config/config.h"
#include "corvane_core/pointcloud2/cloud_message.h"
#include "corvane_core/pointcloud2/point_layouts.h"
#include "corvane_core/pointcloud2/reader.h"
#include "corvane_sync/point_conversion.h"

#include "fuzz_bytes.h"

using namespace corvane;

namespace {

using corvane::fuzz::Bytes;

std::optional<core::CloudMessage> cloud_from(Bytes& in) {
  core::CloudMessage cloud;
  const auto field_count = in.take<std::uint8_t>();
  if (!field_count || *field_count > 16) return std::nullopt;
  for (unsigned k = 0; k < *field_count; ++k) {
    const auto length = in.take<std::uint8_t>();
    if (!length) return std::nullopt;
    auto name = in.take_text(*length);
    const auto offset = in.take<std::uint32_t>();
    const auto datatype = in.take<std::uint8_t>();
    const auto count = in.take<std::uint32_t>();
    if (!name || !offset || !datatype || !count) return std::nullopt;
    cloud.fields.push_back({std::move(*name), *offset, *datatype, *count});
  }
  const auto height = in.take<std::uint32_t>();
  const auto width = in.take<std::uint32_t>();
  const auto point_step = in.take<std::uint32_t>();
  const auto row_step = in.take<std::uint32_t>();
  const auto flags = in.take<std::uint8_t>();
  if (!height || !width || !point_step || !row_step || !flags) return std::nullopt;
  cloud.height = *height;
  cloud.width = *width;
  cloud.point_step = *point_step;
  cloud.row_step = *row_step;
  cloud.is_bigendian = (*flags & 1) != 0;
  cloud.is_dense = (*flags & 2) != 0;
  cloud.data = in.rest();
  return cloud;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  const auto cloud = cloud_from(in);
  if (!cloud) return 0;
  const core::CloudMessageView view(*cloud);

  std::array<unsigned char, 32> record{};
  for (std::size_t k = 0; k < core::kPointLayoutCount; ++k) {
    auto reader = core::open_point_reader(*cloud, static_cast<core::PointLayoutKind>(k));
    if (!reader) continue;
    for (std::uint64_t index = 0; index < reader->size(); ++index) reader->decode(index, record.data());
  }

  const core::PointFilterConfig filter;
  std::vector<core::Point> points;
  for (std::uint8_t vendor = 0; vendor <= static_cast<std::uint8_t>(core::LidarVendor::NoTimestamp); ++vendor) {
    points.clear();
    (void)sync::convert_points(view, static_cast<core::LidarVendor>(vendor), filter, 0.0, false, points);
  }
  return 0;
}
