// lidar and wheel: the LiDAR's time layout and noise, the wheel-odometry model.
#include <cmath>

#include "corvane_core/config/reader.h"
#include "corvane_core/config/sections.h"

namespace corvane::core {

Status read_lidar(const ConfigSources& sources, Config& config) {
  const ScopePair lidar = sources.scope("lidar");
  CORVANE_TRY(read_text_or_path(lidar, "topic", config.lidar.topic));
  CORVANE_TRY(
      read_enum(lidar, "qos.reliability", "Qos", WordForm::TextOrPath, config.lidar.qos_reliability, parse_qos));
  CORVANE_TRY(read_enum(lidar, "subscriber_mode", "PointCloudMode", WordForm::TextOrPath, config.lidar.subscriber_mode,
                        parse_point_cloud_mode));
  CORVANE_TRY(
      read_enum(lidar, "vendor", "LidarVendor", WordForm::TextOnly, config.intake.lidar.vendor, parse_lidar_vendor));
  CORVANE_TRY(read_float(lidar, "covariance", config.lidar.covariance));
  // The correction divides by it.
  if (!std::isfinite(config.lidar.covariance) || !(config.lidar.covariance > 0.0)) {
    return fail("lidar.covariance must be finite and positive");
  }
  CORVANE_TRY(read_bool(lidar, "as_sync", config.intake.lidar.as_sync));
  return {};
}

Status read_wheel(const ConfigSources& sources, Config& config) {
  auto& wheel = config.wheel;
  const ScopePair top = sources.scope("wheel");
  CORVANE_TRY(read_text_or_path(top, "topic", wheel.topic));
  CORVANE_TRY(read_enum(top, "qos.reliability", "Qos", WordForm::TextOrPath, wheel.qos_reliability, parse_qos));
  CORVANE_TRY(read_optional_float(top, "covariance", wheel.covariance));
  config.intake.wheel.covariance = wheel.covariance;
  CORVANE_TRY(read_float(top, "kinematic_constraint_std", wheel.kinematic_constraint_std));
  const ScopePair ackermann = sources.scope("wheel.ackermann");
  CORVANE_TRY(read_enum(top, "kinematic_model", type_name::kText, WordForm::TextOnly, wheel.kinematic_model,
                        [&](std::string_view word) { return parse_kinematic_model(word, ackermann); }));

  const ScopePair to_imu = sources.scope("wheel.to_imu_transform");
  CORVANE_TRY(read_bool(to_imu, "use_tf_tree", config.intake.wheel.to_imu_use_tf_tree));
  CORVANE_TRY(read_matrix3(to_imu, "rotation", config.intake.wheel.to_imu_rotation));
  return {};
}

}  // namespace corvane::core
