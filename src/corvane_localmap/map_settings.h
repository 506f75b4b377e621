// Settings a voxel map is built from.
#pragma once

#include <cstdint>

#include "corvane_core/config/config.h"

namespace corvane::localmap {

struct MapSettings {
  std::uint64_t capacity = 262144;  // voxels (all levels together for the multi-resolution map)
  float resolution = 0.5f;          // voxel edge in metres
  float sensitivity = 10.0f;        // distribution update sensitivity
  bool multi_resolution = true;
  std::uint8_t neighbour_code =
      3;  // cells pooled by the single-resolution plane query: 0 -> 1, 1 -> 7, 2 -> 19, 3 -> 27
};

inline MapSettings map_settings_from(const core::Config& config) {
  const auto& map = config.registration.map;
  MapSettings s;
  s.capacity = map.capacity;
  s.resolution = static_cast<float>(map.resolution);
  s.sensitivity = map.distribution_update_sensitivity;
  s.multi_resolution = map.multi_resolution;
  s.neighbour_code = 3;
  return s;
}

}  // namespace corvane::localmap
