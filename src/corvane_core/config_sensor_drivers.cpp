// lidar.driver, imu.driver and sensor_drivers: in-process driver settings.
#include "corvane_core/config_sections.h"

namespace corvane::core {

Status read_sensor_drivers(const ConfigSources& /*sources*/, Config& /*config*/) { return {}; }

}  // namespace corvane::core
