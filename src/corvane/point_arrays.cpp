/*
 * Packs host point arrays into one-row clouds with a fixed 20-byte layout. Both overloads size the
 * message through array_cloud and then fill it point by point with write_point, so the field
 * offsets declared in the one must match the bytes written by the other.
 */
#include "corvane/point_arrays.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace corvane {
namespace {

static_assert(std::endian::native == std::endian::little, "array clouds are written in the host's byte order");

core::CloudMessage array_cloud(core::Stamp stamp, std::size_t n) {
  namespace pf = core::point_field;
  core::CloudMessage cloud;
  cloud.header.stamp = stamp;
  cloud.height = 1;
  cloud.width = static_cast<std::uint32_t>(n);
  cloud.fields = {{"x", 0, pf::kFloat32, 1},
                  {"y", 4, pf::kFloat32, 1},
                  {"z", 8, pf::kFloat32, 1},
                  {"intensity", 12, pf::kFloat32, 1},
                  {"t", 16, pf::kUint32, 1}};
  cloud.is_bigendian = false;
  cloud.point_step = kArrayPointStep;
  // The casts here and for the width would silently wrap, so callers must limit n beforehand.
  cloud.row_step = static_cast<std::uint32_t>(kArrayPointStep * n);
  cloud.is_dense = true;
  cloud.data.resize(kArrayPointStep * n);
  return cloud;
}

void write_point(std::uint8_t* at, float x, float y, float z, float intensity, float t) {
  const float xyzi[4] = {x, y, z, intensity};
  // memcpy avoids any alignment demand on the byte buffer.
  std::memcpy(at, xyzi, sizeof(xyzi));
  const std::uint32_t time = encode_point_time(t);
  std::memcpy(at + 16, &time, sizeof(time));
}

}  // namespace

std::uint32_t encode_point_time(float t) {
  if (!(t > 0.0f)) return 0;  // negative, zero and NaN
  // The limit is held as a double because a float cannot represent 4,294,967,295 exactly, and
  // converting an out-of-range value to an integer is undefined. So 1234.9 gives 1234, and 5e9
  // gives 4,294,967,295.
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  const double truncated = std::trunc(static_cast<double>(t));
  return truncated >= kMax ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(truncated);
}

core::CloudMessage array_cloud_message(core::Stamp stamp, std::span<const PointXyzit> points) {
  core::CloudMessage cloud = array_cloud(stamp, points.size());
  std::uint8_t* at = cloud.data.data();
  for (const PointXyzit& p : points) {
    write_point(at, p.x, p.y, p.z, p.intensity, p.t);
    at += kArrayPointStep;
  }
  return cloud;
}

core::CloudMessage array_cloud_message(core::Stamp stamp, std::span<const PointXyzt> points) {
  core::CloudMessage cloud = array_cloud(stamp, points.size());
  std::uint8_t* at = cloud.data.data();
  for (const PointXyzt& p : points) {
    // Points without intensity get 0, which keeps the layout the same for both array types.
    write_point(at, p.x, p.y, p.z, 0.0f, p.t);
    at += kArrayPointStep;
  }
  return cloud;
}

}  // namespace corvane
