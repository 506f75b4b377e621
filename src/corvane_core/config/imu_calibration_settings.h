#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::core {

// The imu.calibration settings, as handed to the synchronizer. The defaults are those
// of the embedded configuration.
struct ImuCalibrationSettings {
  std::optional<std::string> parameter_file;  // Kalibr file path, opened as written
  std::uint64_t samples = 100;                // imu.calibration.gyroscope.samples
  double time_offset = 0.0;                   // seconds subtracted from IMU stamps
  bool gyroscope = true;                      // start-up gyroscope calibration on

  bool operator==(const ImuCalibrationSettings&) const = default;
};

}  // namespace corvane::core
