// One reader per configuration section, called by read_config_tree in this order.
// Each reads its keys in the documented row order and stops at the first failure.
#pragma once

#include "corvane_core/config/config.h"
#include "corvane_core/config/lookup.h"

namespace corvane::core {

// Reads a word key and maps it with its parser into the field.
template <class E, class Parse>
Status read_enum(const ScopePair& scope, std::string_view name, std::string_view type, WordForm form, E& out,
                 Parse parse) {
  CORVANE_TRY_ASSIGN(auto word, read_word(scope, name, type, form));
  CORVANE_TRY_ASSIGN(auto value, parse(word));
  out = value;
  return {};
}

Status read_registration(const ConfigSources& sources, Config& config);
Status read_sensor_drivers(const ConfigSources& sources, Config& config);
Status read_lidar(const ConfigSources& sources, Config& config);
Status read_wheel(const ConfigSources& sources, Config& config);
// Ends with the covariances from the calibration file and the lidar-only reset.
Status read_imu(const ConfigSources& sources, Config& config);
Status read_output(const ConfigSources& sources, Config& config);
// Needs registration.map.resolution (the downsampling voxel edge).
Status read_preprocessing(const ConfigSources& sources, Config& config);
Status read_parallelism(const ConfigSources& sources, Config& config);

}  // namespace corvane::core
