/*
 * Converts a registration result from the LiDAR frame to the configured output frame. Pose and
 * twist are always converted, while the covariances are transformed only when an output frame id
 * is set and are otherwise copied unchanged.
 */
#include "corvane/output_frame.h"

namespace corvane {
namespace {

using core::Mat3;
using core::Vec3;
using Mat6 = Eigen::Matrix<double, 6, 6>;

std::array<double, 3> array_of(const Vec3& v) { return {v.x(), v.y(), v.z()}; }

std::array<double, 36> row_major(const Mat6& m) {
  std::array<double, 36> out{};
  for (int r = 0; r < 6; ++r) {
    // Copied by element because Eigen stores matrices by column by default; row 1, column 2 lands
    // at index 8.
    for (int c = 0; c < 6; ++c) out[static_cast<std::size_t>(6 * r + c)] = m(r, c);
  }
  return out;
}

// a · m · aᵀ, as two products.
Mat6 congruence(const Mat6& a, const Mat6& m) {
  const Mat6 am = a * m;
  return am * a.transpose();
}

}  // namespace

OdometryOutput odometry_to_output_frame(const reg::OdometryResult& result, const core::Config& config) {
  const auto& base_link = config.output.base_link;
  const core::Quaternion& qc = base_link.from_lidar_transform.rotation;
  const Mat3 rc = core::quat_to_matrix(qc);
  const Mat3 rq = core::quat_to_matrix(result.pose.rotation);
  // The output frame's origin in the LiDAR frame.
  const Vec3 c = -rc.transpose() * base_link.from_lidar_transform.translation;

  OdometryOutput out;
  out.points.reserve(result.points.size());
  for (const core::Point& p : result.points) out.points.push_back({p.x, p.y, p.z, p.i});
  out.frame_id = base_link.frame_id ? *base_link.frame_id : result.frame_id;

  // The conjugate undoes the LiDAR-to-output rotation first, so q_out turns output axes directly
  // into the axes of the pose.
  const core::Quaternion q_out = core::quat_mul(result.pose.rotation, core::quat_conj(qc));
  const auto wxyz = q_out.to_wxyz();
  out.orientation = {wxyz[0], wxyz[1], wxyz[2], wxyz[3]};
  out.position = array_of(result.pose.translation + rq * c);
  out.linear_velocity = array_of(core::quat_to_matrix(q_out).transpose() * result.linear_velocity);
  // The rate arrives in the IMU axes; the result's extrinsic takes it into the LiDAR axes.
  const Mat3 rs = core::quat_to_matrix(result.extrinsic.rotation);
  // Read from the right: IMU axes to LiDAR axes, then LiDAR axes to output axes.
  out.angular_velocity = array_of(rc * rs.transpose() * result.angular_velocity);
  out.accel_bias = array_of(result.accel_bias);
  out.gyro_bias = array_of(result.gyro_bias);
  out.scan_number = result.scan_id;
  out.stamp = result.stamp;

  if (base_link.frame_id) {
    Mat6 a = Mat6::Identity();
    // The lever arm c turns orientation uncertainty into position uncertainty; with c at zero this
    // block vanishes.
    a.block<3, 3>(0, 3) = -rq * core::skew(c);
    a.block<3, 3>(3, 3) = rc;
    // The twist needs no lever-arm term, because its velocity stays that of the LiDAR origin and
    // only the axes change.
    Mat6 d = Mat6::Zero();
    d.block<3, 3>(0, 0) = rc;
    d.block<3, 3>(3, 3) = rc;
    out.pose_covariance = row_major(congruence(a, result.pose_covariance));
    out.twist_covariance = row_major(congruence(d, result.twist_covariance));
  } else {
    out.pose_covariance = row_major(result.pose_covariance);
    out.twist_covariance = row_major(result.twist_covariance);
  }
  return out;
}

}  // namespace corvane
