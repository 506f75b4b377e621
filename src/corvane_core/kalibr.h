// Kalibr IMU calibration file: noise figures, update rate and the intrinsics of the
// scale-misalignment model. Accepts a plain imu.yaml (keys at the top level) and the
// `imu0` block of an imu-camera chain result. docs/kalibr-imu.md describes the keys.
#pragma once

#include <string>
#include <string_view>

#include <Eigen/Core>

#include "corvane_core/result.h"

namespace corvane::core {

struct KalibrImuCalibration {
  // Continuous-time noise figures (0 when the file has none).
  double accelerometer_noise_density = 0.0;  // m/s^2/sqrt(Hz)
  double accelerometer_random_walk = 0.0;    // m/s^3/sqrt(Hz)
  double gyroscope_noise_density = 0.0;      // rad/s/sqrt(Hz)
  double gyroscope_random_walk = 0.0;        // rad/s^2/sqrt(Hz)
  double update_rate = 0.0;                  // Hz

  // Raw readings in terms of the true ones (a, w):
  //   a_raw = M_a a + b_a
  //   w_raw = M_g C_gyro_i w + A a + b_g
  // Identity / zero when the file does not give them.
  Eigen::Matrix3d M_a = Eigen::Matrix3d::Identity();             // accelerometer scale and misalignment
  Eigen::Matrix3d M_g = Eigen::Matrix3d::Identity();             // gyroscope scale and misalignment
  Eigen::Matrix3d A = Eigen::Matrix3d::Zero();                   // gyroscope acceleration sensitivity, rad/s per m/s^2
  Eigen::Matrix3d C_gyro_i = Eigen::Matrix3d::Identity();        // rotation of the gyroscope axes from the IMU frame
  Eigen::Vector3d accelerometer_bias = Eigen::Vector3d::Zero();  // b_a, m/s^2
  Eigen::Vector3d gyroscope_bias = Eigen::Vector3d::Zero();      // b_g, rad/s
};

// Parses the text of a calibration file.
Result<KalibrImuCalibration> parse_kalibr_imu(std::string_view yaml_text);

// Reads and parses a calibration file opened by its path as given.
// A file that cannot be read fails with "could not read {path}: {reason}".
Result<KalibrImuCalibration> load_kalibr_file(const std::string& path);

}  // namespace corvane::core
