// IMU process-noise variances from the noise figures of a Kalibr calibration file.
// The file reader refuses non-finite numbers, so every figure here is finite.
#include <cmath>

#include "corvane_core/config/reader.h"

namespace corvane::core {

Result<KalibrImuCalibration> load_imu_calibration(const std::string& path) { return load_kalibr_file(path); }

Result<ImuCovariances> covariances_from_calibration(const std::string& path, double noise_inflation) {
  auto calibration = load_imu_calibration(path);
  if (!calibration) {
    return fail("Failed to read the IMU calibration '{}': {}", path, calibration.error().message);
  }
  const KalibrImuCalibration& c = *calibration;
  const double figures[] = {c.accelerometer_noise_density, c.accelerometer_random_walk, c.gyroscope_noise_density,
                            c.gyroscope_random_walk};
  for (double figure : figures) {
    if (!(figure > 0.0)) {
      return fail(
          "'{}' carries no noise parameters, so imu.calibration.parameter_file.use_noise has nothing "
          "to derive from. Record a few hours of stationary data, run `dremtal noise` on it, and "
          "`dremtal merge` the result with the intrinsics.",
          path);
    }
  }
  if (!(c.update_rate > 0.0)) {
    return fail("'{}' has a non-positive update_rate, which the covariances scale with", path);
  }

  const auto variance = [&](double figure) {
    const double scaled = figure * noise_inflation;
    return scaled * scaled * c.update_rate;
  };
  ImuCovariances out;
  out.gyroscope = variance(c.gyroscope_noise_density);
  out.acceleration = variance(c.accelerometer_noise_density);
  out.gyroscope_bias = variance(c.gyroscope_random_walk);
  out.acceleration_bias = variance(c.accelerometer_random_walk);
  for (double v : {out.gyroscope, out.acceleration, out.gyroscope_bias, out.acceleration_bias}) {
    if (!std::isfinite(v) || !(v > 0.0)) {
      return fail("'{}' gives IMU covariances that are not finite and positive", path);
    }
  }
  return out;
}

}  // namespace corvane::core
