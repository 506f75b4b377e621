// A Kalibr IMU calibration text in, the calibration or an error out.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane_core/kalibr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)corvane::core::parse_kalibr_imu(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
