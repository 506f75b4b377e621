/*
 * Inverts the calibration matrices once, so that correcting a sample takes only products and
 * differences. The correction and the bias estimate share one equation, solved for the true rate
 * in the first and for the bias in the second. A changed bias takes effect only after the model is
 * rebuilt.
 */
#include "corvane_sync/imu_intrinsics.h"

#include <optional>

#include <Eigen/LU>

namespace corvane::sync {
namespace {

std::optional<Eigen::Matrix3d> inverse(const Eigen::Matrix3d& m) {
  const Eigen::FullPivLU<Eigen::Matrix3d> lu(m);
  if (!lu.isInvertible()) return std::nullopt;
  Eigen::Matrix3d inv = lu.inverse();
  // Catches an inverse that overflowed although the matrix passed the rank test.
  if (!inv.allFinite()) return std::nullopt;
  return inv;
}

}  // namespace

core::Result<ImuIntrinsicModel> build_intrinsic_model(const core::KalibrImuCalibration& calibration) {
  const auto T_a = inverse(calibration.M_a);
  if (!T_a) return core::fail("accelerometer matrix M_a is singular");
  // Tested alone first, because a singular M_g also makes the product below singular and the error
  // would then blame C_gyro_i.
  if (!inverse(calibration.M_g)) return core::fail("gyroscope matrix M_g is singular");
  const auto T_g = inverse(calibration.M_g * calibration.C_gyro_i);
  if (!T_g) return core::fail("gyroscope rotation C_gyro_i is singular");
  ImuIntrinsicModel model;
  model.T_a = *T_a;
  model.T_g = *T_g;
  model.G = calibration.A;
  model.b_a = calibration.accelerometer_bias;
  model.b_g = calibration.gyroscope_bias;
  return model;
}

CorrectedImu correct_imu(const ImuIntrinsicModel& model, const Eigen::Vector3d& linear_acceleration,
                         const Eigen::Vector3d& angular_velocity) {
  const Eigen::Vector3d a = model.T_a * (linear_acceleration - model.b_a);
  // Uses the corrected acceleration, so that must be computed first.
  const Eigen::Vector3d w = model.T_g * (angular_velocity - model.b_g - model.G * a);
  return {a, w};
}

Eigen::Vector3d estimate_gyroscope_bias(const ImuIntrinsicModel& model, const Eigen::Vector3d& mean_acceleration,
                                        const Eigen::Vector3d& mean_angular_velocity) {
  // Sets the corrected rate to zero and solves for the bias: a mean rate of 0.03 with an
  // acceleration term of 0.01 gives 0.02. The model's old b_g plays no part.
  return mean_angular_velocity - model.G * (model.T_a * (mean_acceleration - model.b_a));
}

core::Result<KalibrIntrinsics> load_kalibr_intrinsics(const std::string& path) {
  CORVANE_TRY_ASSIGN(auto calibration, core::load_kalibr_file(path));
  CORVANE_TRY_ASSIGN(auto model, build_intrinsic_model(calibration));
  return KalibrIntrinsics{std::move(calibration), model};
}

}  // namespace corvane::sync
