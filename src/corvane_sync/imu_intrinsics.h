// The IMU intrinsic model built from a Kalibr calibration: corrects raw samples and
// estimates the gyroscope bias of a still period. docs/kalibr-imu.md has the equations.
#pragma once

#include <string>

#include <Eigen/Core>

#include "corvane_core/kalibr.h"
#include "corvane_core/result.h"

namespace corvane::sync {

struct ImuIntrinsicModel {
  Eigen::Matrix3d T_a = Eigen::Matrix3d::Identity();  // M_a^-1
  Eigen::Matrix3d T_g = Eigen::Matrix3d::Identity();  // (M_g C_gyro_i)^-1
  Eigen::Matrix3d G = Eigen::Matrix3d::Zero();        // gyroscope acceleration sensitivity
  Eigen::Vector3d b_a = Eigen::Vector3d::Zero();
  Eigen::Vector3d b_g = Eigen::Vector3d::Zero();
};

// Fails with "accelerometer matrix M_a is singular" or "gyroscope matrix M_g is singular".
core::Result<ImuIntrinsicModel> build_intrinsic_model(const core::KalibrImuCalibration& calibration);

struct CorrectedImu {
  Eigen::Vector3d linear_acceleration;
  Eigen::Vector3d angular_velocity;
};

// a' = T_a (a - b_a), w' = T_g (w - b_g - G a').
CorrectedImu correct_imu(const ImuIntrinsicModel& model, const Eigen::Vector3d& linear_acceleration,
                         const Eigen::Vector3d& angular_velocity);

// b_g = w_mean - G T_a (a_mean - b_a), from the mean raw readings of a still period.
Eigen::Vector3d estimate_gyroscope_bias(const ImuIntrinsicModel& model, const Eigen::Vector3d& mean_acceleration,
                                        const Eigen::Vector3d& mean_angular_velocity);

// A calibration file read and turned into its model.
struct KalibrIntrinsics {
  core::KalibrImuCalibration calibration;
  ImuIntrinsicModel model;
};

core::Result<KalibrIntrinsics> load_kalibr_intrinsics(const std::string& path);

}  // namespace corvane::sync
