/*
 * Sets up the IMU side of registration and starts the filter from a batch of samples taken at
 * rest. Configuration and mounting transforms are first turned into matrices in an ImuModel; the
 * start-up batch then yields gravity, gyroscope bias and the initial pose. Only after that does
 * imu_propagate accept steps, handing the filter the model's noise.
 */
#include "corvane_reg/imu_model.h"

#include <cmath>

#include "corvane_core/geometry/rotation.h"
#include "corvane_core/log.h"

namespace corvane::reg {

namespace {

constexpr const char* kTarget = "corvane_reg::imu";

bool finite_sample(const sync::ImuMsg& msg) {
  return imu_acceleration(msg).allFinite() && imu_angular_velocity(msg).allFinite();
}

}  // namespace

ImuModel imu_model_new(const core::Config& config, const core::Pose& extrinsic, const core::Pose& base_link) {
  ImuModel model;
  model.wheel_covariance = config.wheel.covariance;
  model.extrinsic_translation = extrinsic.translation;
  model.extrinsic_rotation = quat_to_matrix(extrinsic.rotation);
  model.base_rotation = quat_to_matrix(base_link.rotation);
  // The base_link origin in LiDAR coordinates, from inverting the base_link-from-LiDAR pose.
  model.lidar_from_base_translation = -model.base_rotation.transpose() * base_link.translation;
  model.gyro_noise = config.imu.covariance_gyroscope.asDiagonal();
  model.accel_noise = config.imu.covariance_acceleration.asDiagonal();
  model.gyro_bias_noise = config.imu.covariance_gyroscope_bias.asDiagonal();
  model.accel_bias_noise = config.imu.covariance_acceleration_bias.asDiagonal();
  return model;
}

core::Result<Vec3> imu_init_from_samples(ImuModel& model, std::span<const sync::ImuMsg> samples, EqfFilter& filter) {
  Vec3 mean_acc = Vec3::Zero();
  Vec3 mean_gyro = Vec3::Zero();
  const sync::ImuMsg* last = nullptr;
  double k = 0.0;
  for (const sync::ImuMsg& s : samples) {
    if (!finite_sample(s)) continue;
    k += 1.0;
    // A running mean needs no count of finite samples in advance: 9.7 then 9.9 gives 9.7, then 9.7
    // + 0.2 / 2 = 9.8.
    mean_acc += (imu_acceleration(s) - mean_acc) / k;
    mean_gyro += (imu_angular_velocity(s) - mean_gyro) / k;
    last = &s;
  }
  if (last == nullptr) {
    CORVANE_LOG_WARN(kTarget, "IMU start-up batch holds no finite sample; the filter stays uninitialised");
    return core::fail("IMU start-up batch holds no finite sample");
  }
  const double a = mean_acc.norm();
  // Tested before the division by a below. Both failure returns come before the first write to
  // model or filter, so a later batch can try again.
  if (!(a >= kMinStartupAcceleration)) {
    CORVANE_LOG_WARN(kTarget,
                     "IMU start-up batch has mean acceleration {:.3e} m/s², no gravity direction; the filter "
                     "stays uninitialised",
                     a);
    return core::fail("IMU start-up batch has no gravity reading (mean acceleration {:.3e} m/s²)", a);
  }

  NavState& s = filter.state;
  // A sensor at rest turns at zero rate, so its mean reading is taken as bias.
  s.gyro_bias = mean_gyro;
  s.extrinsic_translation = model.extrinsic_translation;
  s.extrinsic_rotation = quat_from_rotation(model.extrinsic_rotation);
  // The world frame is the base_link frame at start-up.
  s.orientation = quat_from_rotation(model.base_rotation * model.extrinsic_rotation.transpose());
  const Mat3 r0 = quat_to_matrix(s.orientation);
  // Puts the base_link origin at the world origin: its LiDAR position is carried into the IMU
  // frame, rotated into the world and negated to give the IMU position.
  s.position = -r0 * (model.extrinsic_rotation * model.lidar_from_base_translation + model.extrinsic_translation);
  // A resting accelerometer reads opposite to gravity: a mean of (0, 0, 9.8) with identity r0
  // gives (0, 0, -9.81).
  s.gravity = r0 * (-mean_acc / a * kImuGravity);
  filter.origin = s.position;

  Mat24& p = filter.covariance;
  // Entries not overwritten below keep variance 1.
  p.setIdentity();
  p.diagonal().segment<3>(tangent::kGyroBias).setConstant(0.0001);
  p.diagonal().segment<3>(tangent::kAccelBias).setConstant(0.001);
  p.diagonal().segment<3>(tangent::kGravity).setConstant(0.00001);

  // The last finite sample, so the first scan's span can pair with it.
  model.previous_sample = *last;
  model.mean_acceleration = mean_acc;
  model.mean_angular_velocity = mean_gyro;
  model.initialised = true;
  filter.initialised = true;
  return mean_acc;
}

Mat12 imu_process_noise(const ImuModel& model) {
  Mat12 q = Mat12::Zero();
  // Off-diagonal blocks stay zero, treating the four noise sources as uncorrelated.
  q.block<3, 3>(0, 0) = model.gyro_noise;
  q.block<3, 3>(3, 3) = model.accel_noise;
  q.block<3, 3>(6, 6) = model.gyro_bias_noise;
  q.block<3, 3>(9, 9) = model.accel_bias_noise;
  return q;
}

core::Status imu_propagate(const ImuModel& model, EqfFilter& filter, const Vec3& acceleration,
                           const Vec3& angular_velocity, double dt) {
  if (!filter.initialised) return core::fail("EKF not initialized");
  eqf_propagate(filter, imu_process_noise(model), ImuInput{acceleration, angular_velocity}, dt);
  return {};
}

}  // namespace corvane::reg
