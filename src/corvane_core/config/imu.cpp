// imu: extrinsic, noise figures, calibration; then the covariances from the
// calibration file and the lidar-only reset.
#include <cmath>
#include <cstdlib>

#include "corvane_core/config/reader.h"
#include "corvane_core/config/sections.h"
#include "corvane_core/geometry/rotation.h"
#include "corvane_core/log.h"

namespace corvane::core {
namespace {

// "{:.3e}" with the exponent written without a plus sign or leading zeros: 1.234e-3.
std::string exponent_form(double value) {
  const std::string text = fmt::format("{:.3e}", value);
  const std::size_t e = text.find('e');
  if (e == std::string::npos) return text;  // inf, nan
  const int exponent = std::atoi(text.c_str() + e + 1);
  return fmt::format("{}e{}", std::string_view(text).substr(0, e), exponent);
}

struct NoiseScalars {
  double gyroscope = 0.0;
  double gyroscope_bias = 0.0;
  double acceleration = 0.0;
  double acceleration_bias = 0.0;
};

Status derive_covariances(const std::optional<std::string>& file, double inflation, const NoiseScalars& configured,
                          Config& config) {
  if (!file) {
    return fail(
        "imu.calibration.parameter_file.use_noise is on but imu.calibration.parameter_file is empty, so "
        "there is no file to take the noise parameters from");
  }
  if (!std::isfinite(inflation) || !(inflation > 0.0)) {
    return fail("imu.calibration.noise_inflation must be a positive, finite value");
  }
  CORVANE_TRY_ASSIGN(auto derived, covariances_from_calibration(*file, inflation));
  config.imu.covariance_gyroscope = Eigen::Vector3d::Constant(derived.gyroscope);
  config.imu.covariance_acceleration = Eigen::Vector3d::Constant(derived.acceleration);
  config.imu.covariance_gyroscope_bias = Eigen::Vector3d::Constant(derived.gyroscope_bias);
  config.imu.covariance_acceleration_bias = Eigen::Vector3d::Constant(derived.acceleration_bias);
  CORVANE_LOG_INFO(kConfigLogTarget,
                   "IMU covariances from {} (inflation {}x): gyroscope {} (was {}), acceleration {} "
                   "(was {}), gyroscope bias {} (was {}), acceleration bias {} (was {})",
                   *file, inflation, exponent_form(derived.gyroscope), exponent_form(configured.gyroscope),
                   exponent_form(derived.acceleration), exponent_form(configured.acceleration),
                   exponent_form(derived.gyroscope_bias), exponent_form(configured.gyroscope_bias),
                   exponent_form(derived.acceleration_bias), exponent_form(configured.acceleration_bias));
  return {};
}

// Without an IMU the trajectory is the LiDAR's own: the extrinsic becomes the identity.
void reset_extrinsic_for_lidar_only(Config& config) {
  auto& extrinsic = config.imu.from_lidar_transform;
  const bool configured =
      !extrinsic.translation.isZero(0.0) || !mat3_equals(extrinsic.rotation, Eigen::Matrix3d::Identity());
  if (configured) {
    CORVANE_LOG_INFO(kConfigLogTarget,
                     "imu.lidar_only is on, so imu.from_lidar_transform is ignored and the trajectory is "
                     "the Lidar's own.");
  }
  extrinsic.translation.setZero();
  extrinsic.rotation.setIdentity();
}

}  // namespace

Status read_imu(const ConfigSources& sources, Config& config) {
  auto& imu = config.imu;
  auto& intake = config.intake.imu;
  const ScopePair top = sources.scope("imu");
  CORVANE_TRY(read_text_or_path(top, "topic", imu.topic));
  CORVANE_TRY(read_enum(top, "qos.reliability", "Qos", WordForm::TextOrPath, imu.qos_reliability, parse_qos));
  CORVANE_TRY(read_duration(top, "initial_setup", imu.initial_setup));

  const ScopePair extrinsic = sources.scope("imu.from_lidar_transform");
  bool use_tf_tree = false;
  CORVANE_TRY(read_bool(extrinsic, "use_tf_tree", use_tf_tree));
  CORVANE_TRY(read_length_vector3(extrinsic, "translation", imu.from_lidar_transform.translation));
  CORVANE_TRY(read_matrix3(extrinsic, "rotation", imu.from_lidar_transform.rotation));

  CORVANE_TRY(read_enum(sources.scope("imu.ahrs_filtering"), "method", "MadgwickSetting", WordForm::TextOnly,
                        intake.ahrs_method, parse_ahrs_method));
  CORVANE_TRY(read_float(top, "gravity", intake.gravity));

  NoiseScalars noise;
  CORVANE_TRY(read_float(top, "covariance_gyroscope", noise.gyroscope));
  CORVANE_TRY(read_float(top, "covariance_gyroscope_bias", noise.gyroscope_bias));
  CORVANE_TRY(read_float(top, "covariance_acceleration", noise.acceleration));
  CORVANE_TRY(read_float(top, "covariance_acceleration_bias", noise.acceleration_bias));
  imu.covariance_gyroscope = Eigen::Vector3d::Constant(noise.gyroscope);
  imu.covariance_gyroscope_bias = Eigen::Vector3d::Constant(noise.gyroscope_bias);
  imu.covariance_acceleration = Eigen::Vector3d::Constant(noise.acceleration);
  imu.covariance_acceleration_bias = Eigen::Vector3d::Constant(noise.acceleration_bias);

  CORVANE_TRY(read_bool(extrinsic, "estimate_online", imu.from_lidar_transform.estimate_online));
  CORVANE_TRY(read_bool(top, "lidar_only", imu.lidar_only));

  auto& calibration = intake.calibration;
  const ScopePair block = sources.scope("imu.calibration");
  CORVANE_TRY(read_bool(block, "gyroscope", calibration.gyroscope));
  CORVANE_TRY(read_count(block, "gyroscope.samples", calibration.samples));
  CORVANE_TRY(read_optional_text(block, "parameter_file", calibration.parameter_file));
  CORVANE_TRY(read_duration(block, "time_offset", calibration.time_offset));
  bool use_noise = false;
  CORVANE_TRY(read_bool(block, "parameter_file.use_noise", use_noise));
  double inflation = 0.0;
  CORVANE_TRY(read_number(block, "noise_inflation", inflation));

  if (use_noise) CORVANE_TRY(derive_covariances(calibration.parameter_file, inflation, noise, config));
  intake.from_lidar_use_tf_tree = use_tf_tree && !imu.lidar_only;
  if (imu.lidar_only) reset_extrinsic_for_lidar_only(config);
  return {};
}

}  // namespace corvane::core
