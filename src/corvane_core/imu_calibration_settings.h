#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::core {

// The imu.calibration settings, as handed to the synchronizer.
struct ImuCalibrationSettings {
  std::optional<std::string> parameter_file;  // Kalibr file path, opened as written
  std::uint64_t samples = 0;                  // gyroscope start-up calibration samples
  double time_offset = 0.0;                   // seconds subtracted from IMU stamps
  bool gyroscope = false;                     // start-up gyroscope calibration on
};

}  // namespace corvane::core
