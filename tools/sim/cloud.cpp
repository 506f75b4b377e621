/*
 * Converts between simulated scans and the library's cloud, point and pose records.
 * to_cloud_message writes a scan as one block of bytes, while scan_from_cloud goes the other way
 * field by field: it checks byte order, fields and size first, then reads through offsets found by
 * name. to_points and to_pose convert in one direction only.
 */
#include "sim/cloud.h"

#include <bit>
#include <cstring>

#include "io/pcd.h"

namespace corvane::sim {

namespace pf = core::point_field;

core::CloudMessage to_cloud_message(const Scan& scan, const std::string& frame_id) {
  core::CloudMessage cloud = io::make_cloud(
      {{"x", pf::kFloat32}, {"y", pf::kFloat32}, {"z", pf::kFloat32}, {"intensity", pf::kFloat32}, {"t", pf::kUint32}},
      static_cast<std::uint32_t>(scan.points.size()));
  cloud.header.frame_id = frame_id;
  // Floor division keeps the nanosecond part in [0, 1e9) for stamps before zero. For -1 ns, sec is
  // -1 and the remainder 999999999; plain division would give sec 0 and a remainder of -1, which
  // wraps when cast to unsigned.
  const std::int64_t sec = scan.stamp_ns >= 0 ? scan.stamp_ns / 1000000000 : (scan.stamp_ns - 999999999) / 1000000000;
  cloud.header.stamp = {static_cast<std::int32_t>(sec), static_cast<std::uint32_t>(scan.stamp_ns - sec * 1000000000)};
  cloud.is_dense = true;
  // ScanPoint is the packed little-endian record of this layout.
  static_assert(std::endian::native == std::endian::little && sizeof(ScanPoint) == 20);
  if (!scan.points.empty()) std::memcpy(cloud.data.data(), scan.points.data(), cloud.data.size());
  return cloud;
}

core::Result<Scan> scan_from_cloud(const core::CloudMessage& cloud, std::int64_t stamp_ns, std::int64_t end_ns) {
  if (cloud.is_bigendian) return core::fail("big-endian clouds are not supported");
  int index[5];
  const char* names[5] = {"x", "y", "z", "intensity", "t"};
  for (int f = 0; f < 5; ++f) {
    index[f] = io::field_index(cloud, names[f]);
    const std::uint8_t want = f == 4 ? pf::kUint32 : pf::kFloat32;
    // Must come before the datatype test, which uses the index as a subscript.
    if (index[f] < 0) return core::fail("cloud has no field '{}'", names[f]);
    if (cloud.fields[static_cast<std::size_t>(index[f])].datatype != want)
      return core::fail("field '{}' has datatype {}, expected {}", names[f],
                        cloud.fields[static_cast<std::size_t>(index[f])].datatype, want);
  }
  const std::size_t count = static_cast<std::size_t>(cloud.width) * cloud.height;
  // Dividing avoids the overflow that count * point_step could hit, and the zero test has to come
  // first. With 20-byte points, 119 bytes hold 5 whole points, so a count of 6 is refused.
  if (cloud.point_step == 0 || cloud.data.size() / cloud.point_step < count)
    return core::fail("cloud data holds fewer than {} points", count);
  Scan scan;
  scan.stamp_ns = stamp_ns;
  scan.end_ns = end_ns;
  scan.points.resize(count);
  // The size test above says nothing about field offsets, so an out-of-range read inside a point
  // is turned into a failed result here.
  try {
    for (std::size_t i = 0; i < count; ++i) {
      ScanPoint& p = scan.points[i];
      p.x = io::get<float>(cloud, i, index[0]);
      p.y = io::get<float>(cloud, i, index[1]);
      p.z = io::get<float>(cloud, i, index[2]);
      p.intensity = io::get<float>(cloud, i, index[3]);
      p.t = io::get<std::uint32_t>(cloud, i, index[4]);
    }
  } catch (const std::out_of_range& e) {
    return core::fail("cloud data too short: {}", e.what());
  }
  return scan;
}

std::vector<core::Point> to_points(const Scan& scan) {
  std::vector<core::Point> out;
  out.reserve(scan.points.size());
  for (const ScanPoint& p : scan.points) out.push_back({p.x, p.y, p.z, p.intensity, static_cast<float>(1e-9 * p.t)});
  return out;
}

core::Pose to_pose(const Eigen::Isometry3d& pose) {
  // Eigen's coeffs() is ordered x, y, z, w, as from_xyzw takes it.
  const Eigen::Quaterniond q(pose.linear());
  return {core::Quaternion::from_xyzw(q.coeffs()), pose.translation()};
}

}  // namespace corvane::sim
