#pragma once

// Clouds built from the host's point arrays: 20-byte points of x, y, z and intensity as
// little-endian 32-bit floats and t as an unsigned 32-bit integer, the layout of an Ouster
// cloud with intensity.

#include <cstdint>
#include <span>

#include "corvane/handle.h"
#include "corvane_core/pointcloud2/cloud_message.h"

namespace corvane {

inline constexpr std::uint32_t kArrayPointStep = 20;

// t truncated toward zero; negative and NaN give 0, values beyond the range saturate.
std::uint32_t encode_point_time(float t);

core::CloudMessage array_cloud_message(core::Stamp stamp, std::span<const PointXyzit> points);
core::CloudMessage array_cloud_message(core::Stamp stamp, std::span<const PointXyzt> points);

}  // namespace corvane
