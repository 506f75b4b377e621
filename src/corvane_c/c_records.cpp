/*
 * Converts between the host's C records and the handle's types. Inbound conversions check the
 * stamp first and return an error instead of a partial record; the cloud conversion also proves
 * that a row and each field lie within the sizes the host declared. Outbound, one shared routine
 * fills the fixed-size values, while points and frame id are either heap copies for receive calls
 * or borrowed pointers for callbacks.
 */
#include "corvane_c/c_records.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "corvane_core/utf8.h"

namespace corvane::capi {
namespace {

// Bytes of one element of a PointCloud2 datatype; 0 for an unknown code.
std::uint64_t datatype_size(std::uint8_t datatype) {
  switch (datatype) {
    case 1:
    case 2:
      return 1;
    case 3:
    case 4:
      return 2;
    case 5:
    case 6:
    case 7:
      return 4;
    case 8:
      return 8;
    // With size 0, the bounds check in cloud_of still tests the field's offset, so an unknown code
    // is not refused here.
    default:
      return 0;
  }
}

// Leaves points, point_count and frame_id alone, because their ownership differs between the two
// callers.
void fill_common(CorvaneOdometry& record, const OdometryOutput& output) {
  record.stamp_sec = output.stamp.sec;
  record.stamp_nanosec = output.stamp.nanosec;
  std::copy(output.position.begin(), output.position.end(), record.position);
  std::copy(output.orientation.begin(), output.orientation.end(), record.orientation);
  std::copy(output.pose_covariance.begin(), output.pose_covariance.end(), record.pose_covariance);
  std::copy(output.linear_velocity.begin(), output.linear_velocity.end(), record.linear_velocity);
  std::copy(output.angular_velocity.begin(), output.angular_velocity.end(), record.angular_velocity);
  std::copy(output.twist_covariance.begin(), output.twist_covariance.end(), record.twist_covariance);
  record.scan_number = output.scan_number;
}

// A C string would end at an embedded NUL, so such an id is given to the host as NULL rather than
// cut short.
bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace

bool c_flag(const bool& flag) {
  unsigned char byte = 0;
  // Copying the byte avoids reading a bool that holds neither 0 nor 1, which is undefined. A
  // stored 2 gives false, a 3 gives true.
  std::memcpy(&byte, &flag, 1);
  return (byte & 1) != 0;
}

core::Result<core::Stamp> stamp_of(std::int32_t sec, std::uint32_t nanosec) {
  // 999999999 is the largest value accepted; the seconds may be negative.
  if (nanosec >= 1'000'000'000u) return core::fail("stamp_nanosec {} is not below 1000000000", nanosec);
  return core::Stamp{sec, nanosec};
}

core::Result<sync::ImuMsg> imu_of(const CorvaneImu& imu) {
  CORVANE_TRY_ASSIGN(const core::Stamp stamp, stamp_of(imu.stamp_sec, imu.stamp_nanosec));
  sync::ImuMsg msg;
  msg.stamp = stamp;
  std::copy_n(imu.orientation, 4, msg.orientation.begin());
  std::copy_n(imu.orientation_covariance, 9, msg.orientation_covariance.begin());
  std::copy_n(imu.angular_velocity, 3, msg.angular_velocity.begin());
  std::copy_n(imu.angular_velocity_covariance, 9, msg.angular_velocity_covariance.begin());
  std::copy_n(imu.linear_acceleration, 3, msg.linear_acceleration.begin());
  std::copy_n(imu.linear_acceleration_covariance, 9, msg.linear_acceleration_covariance.begin());
  return msg;
}

core::Result<sync::OdometryMsg> odometry_of(const CorvaneWheelOdometry& odometry) {
  CORVANE_TRY_ASSIGN(const core::Stamp stamp, stamp_of(odometry.stamp_sec, odometry.stamp_nanosec));
  sync::OdometryMsg msg;
  msg.stamp = stamp;
  std::copy_n(odometry.linear, 3, msg.linear_velocity.begin());
  std::copy_n(odometry.angular, 3, msg.angular_velocity.begin());
  // The 36 values are a 6 by 6 matrix, copied in the host's order.
  std::copy_n(odometry.covariance, 36, msg.covariance.begin());
  return msg;
}

core::Result<HostCloud> cloud_of(const CorvanePointCloud& cloud) {
  CORVANE_TRY_ASSIGN(const core::Stamp stamp, stamp_of(cloud.stamp_sec, cloud.stamp_nanosec));
  // A count of 0 is read as 1, so the descriptor array must hold at least one entry.
  const std::uint32_t count = cloud.field_count == 0 ? 1 : cloud.field_count;
  if (count > kMaxFields) return core::fail("field_count {} is above {}", count, kMaxFields);
  // 64-bit products: neither can wrap.
  const std::uint64_t row_bytes = static_cast<std::uint64_t>(cloud.width) * cloud.point_step;
  // With width 1000 and point_step 20, data_len must be at least 20000.
  if (row_bytes > cloud.data_len) {
    return core::fail("width {} times point_step {} is {} bytes, beyond data_len {}", cloud.width, cloud.point_step,
                      row_bytes, cloud.data_len);
  }
  if (cloud.row_step > cloud.data_len) {
    return core::fail("row_step {} is beyond data_len {}", cloud.row_step, cloud.data_len);
  }
  HostCloud out;
  out.stamp = stamp;
  out.width = cloud.width;
  out.point_step = cloud.point_step;
  out.row_step = cloud.row_step;
  out.fields.reserve(count);
  for (std::uint32_t k = 0; k < count; ++k) {
    const CorvanePointField& field = cloud.field[k];
    if (field.name == nullptr) return core::fail("field {} has a NULL name", k);
    const std::string_view name(field.name);
    if (!core::valid_utf8(name)) return core::fail("field {} has a name that is not valid UTF-8", k);
    const std::uint64_t end = static_cast<std::uint64_t>(field.offset) + datatype_size(field.datatype);
    // In a 20-byte point, a 4-byte field at offset 16 ends at 20 and fits, while one at 17 ends at
    // 21 and is refused. The separate offset test catches a field of unknown type at offset 20,
    // whose end would pass.
    if (field.offset >= cloud.point_step || end > cloud.point_step) {
      return core::fail("field '{}' at offset {} lies past the {}-byte point", name, field.offset, cloud.point_step);
    }
    out.fields.push_back({std::string(name), field.offset, field.datatype});
  }
  // Only a view is stored, unlike the field names, which are copied.
  out.data = {cloud.data, cloud.data_len};
  out.is_dense = c_flag(cloud.is_dense);
  return out;
}

CorvaneOdometry owned_record(const OdometryOutput& output) {
  CorvaneOdometry record{};
  fill_common(record, output);
  char* frame_id = nullptr;
  if (!has_nul(output.frame_id)) {
    frame_id = static_cast<char*>(std::malloc(output.frame_id.size() + 1));
    if (frame_id == nullptr) throw std::bad_alloc();
    std::memcpy(frame_id, output.frame_id.c_str(), output.frame_id.size() + 1);
  }
  float* points = nullptr;
  // An empty cloud gets a NULL pointer and a count of 0, not a zero-sized block.
  if (!output.points.empty()) {
    static_assert(sizeof(OutputPoint) == 4 * sizeof(float));
    const std::size_t bytes = output.points.size() * sizeof(OutputPoint);
    points = static_cast<float*>(std::malloc(bytes));
    if (points == nullptr) {
      // The record has not taken the id yet, so it must be freed here before throwing.
      std::free(frame_id);
      throw std::bad_alloc();
    }
    std::memcpy(points, output.points.data(), bytes);
  }
  record.points = points;
  record.point_count = points != nullptr ? output.points.size() : 0;
  record.frame_id = frame_id;
  return record;
}

void free_odometry(CorvaneOdometry& record) {
  if (record.points != nullptr) {
    // owned_record never pairs a non-null pointer with a count of 0, so such a pointer is dropped
    // without being freed.
    if (record.point_count != 0) std::free(record.points);
    record.points = nullptr;
    record.point_count = 0;
  }
  if (record.frame_id != nullptr) {
    std::free(record.frame_id);
    record.frame_id = nullptr;
  }
}

CorvaneOdometry borrowed_record(const OdometryOutput& output) {
  CorvaneOdometry record{};
  fill_common(record, output);
  if (!output.points.empty()) {
    // OutputPoint is four floats; the host reads them as a float array.
    record.points = const_cast<float*>(&output.points.front().x);
    record.point_count = output.points.size();
  }
  // The casts exist only because the C fields are not const; the host must neither write to these
  // blocks nor free them.
  record.frame_id = has_nul(output.frame_id) ? nullptr : const_cast<char*>(output.frame_id.c_str());
  return record;
}

CorvaneImuBias bias_of(const OdometryOutput& output) {
  CorvaneImuBias bias{};
  std::copy(output.accel_bias.begin(), output.accel_bias.end(), bias.accelerometer);
  std::copy(output.gyro_bias.begin(), output.gyro_bias.end(), bias.gyroscope);
  return bias;
}

}  // namespace corvane::capi
