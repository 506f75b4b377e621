// output: the output frame, the terminal settings and the host-side settings
// (visualisation, recording, topics, QoS, message modes).
#include <cmath>
#include <cstdint>
#include <limits>

#include <Eigen/LU>
#include <Eigen/SVD>

#include "corvane_core/config/reader.h"
#include "corvane_core/config/sections.h"
#include "corvane_core/geometry/rotation.h"
#include "corvane_core/log.h"

namespace corvane::core {
namespace {

// Hands output.terminal.log_level to the logging facade for its back ends.
// Optional: absent from both configurations, the configured level is left as it is.
Status write_log_level(const ScopePair& terminal) {
  // Kept as one constant so the lookup and the wrong-kind message name the same key.
  constexpr std::string_view kName = "log_level";
  CORVANE_TRY_ASSIGN(auto found, lookup(terminal, kName));
  if (!found) return {};
  const std::string* text = found->as_string();
  // A path value stands in for a text here, so either form of the level is handed on; a value of
  // neither kind fails naming both.
  if (!text) text = found->as_path();
  if (!text) return pattern_mismatch(kName, type_name::kTextOrPath);
  if (!log::set_configured_level(*text)) return fail("output.terminal.log_level must not contain a NUL character");
  return {};
}

Status read_terminal(const ConfigSources& sources, Config& config) {
  const ScopePair terminal = sources.scope("output.terminal");
  CORVANE_TRY(read_bool(terminal, "ui", config.output.terminal.ui));
  bool debug = false;
  CORVANE_TRY(read_bool(terminal, "debug", debug));
  if (debug) {
    std::int64_t fps = 0;
    // The bounds hold the value to 0..2147483647 while it is still 64 bits wide, so the cast below
    // cannot change it; 2147483648 fails here instead of wrapping to a negative rate.
    CORVANE_TRY(read_bounded_integer(terminal, "debug_fps", type_name::kInteger32, 0,
                                     std::numeric_limits<std::int32_t>::max(), fps));
    config.output.terminal.debug_fps = static_cast<std::int32_t>(fps);
  } else {
    // With debug off the rate is neither read nor checked. Marking it used keeps a debug_fps left
    // in the user text from being reported as unused, and the stored rate is then zero whatever
    // the key says.
    mark_used(terminal, "debug_fps");
    config.output.terminal.debug_fps = 0;
  }
  CORVANE_TRY(read_duration(terminal, "warning_debounce", config.intake.output.warning_debounce));
  return write_log_level(terminal);
}

// Checked whether or not output.rerun is on.
Status read_rerun(const ConfigSources& sources, Config::Output::Rerun& rerun) {
  // The name rerun is both a switch in the output block and a block of its own, so the switch is
  // read from the parent scope and the settings from output.rerun. The map key below follows the
  // same pattern.
  CORVANE_TRY(read_bool(sources.scope("output"), "rerun", rerun.enabled));
  const ScopePair scope = sources.scope("output.rerun");
  CORVANE_TRY(read_text_or_path(scope, "server_addr", rerun.server_addr));
  CORVANE_TRY(read_bool(scope, "map", rerun.map.enabled));
  const ScopePair map = sources.scope("output.rerun.map");
  CORVANE_TRY(read_duration(map, "publish_interval", rerun.map.publish_interval));
  CORVANE_TRY(read_float(map, "visual_scale", rerun.map.visual_scale));
  // Zero is allowed for the interval. NaN would pass the comparison with 0.0, so isfinite is what
  // refuses it.
  if (!std::isfinite(rerun.map.publish_interval) || rerun.map.publish_interval < 0.0) {
    return fail("output.rerun.map.publish_interval must be finite and non-negative");
  }
  // Unlike the interval, the scale may not be zero. The test sees the stored field, so it judges
  // the value after any rounding.
  if (!std::isfinite(rerun.map.visual_scale) || !(rerun.map.visual_scale > 0.0f)) {
    return fail("output.rerun.map.visual_scale must be finite and positive");
  }
  return {};
}

Status read_mcap(const ConfigSources& sources, Config::Output::Mcap& mcap) {
  const ScopePair scope = sources.scope("output.mcap");
  // An empty text stores nothing, so it counts as unset in the combination checks below: an empty
  // file next to a filled rosbag_dir is accepted.
  CORVANE_TRY(read_optional_text(scope, "file", mcap.file));
  CORVANE_TRY(read_optional_text(scope, "rosbag_dir", mcap.rosbag_dir));
  CORVANE_TRY(read_optional_text(scope, "rosbag_metadata", mcap.rosbag_metadata));
  if (mcap.file && mcap.rosbag_dir) {
    return fail("output.mcap.file and output.mcap.rosbag_dir are mutually exclusive");
  }
  // Tested before the rule that metadata needs a file. In the other order, rosbag_metadata with
  // rosbag_dir would be answered with a request for output.mcap.file, and adding that would then
  // break the exclusion above.
  if (mcap.rosbag_metadata && mcap.rosbag_dir) {
    return fail(
        "output.mcap.rosbag_metadata cannot be combined with output.mcap.rosbag_dir; rosbag_dir always writes "
        "its own metadata.yaml");
  }
  if (mcap.rosbag_metadata && !mcap.file) return fail("output.mcap.rosbag_metadata requires output.mcap.file");
  CORVANE_TRY(read_text_or_path(scope, "cloud_topic", mcap.cloud_topic));
  CORVANE_TRY(read_text_or_path(scope, "odom_topic", mcap.odom_topic));
  CORVANE_TRY(read_text_or_path(scope, "path_topic", mcap.path_topic));
  CORVANE_TRY(read_text_or_path(scope, "tf_topic", mcap.tf_topic));
  return {};
}

// Matching ignores case and takes the second word with or without underscores, so ImuAndLidar and
// IMU_AND_LIDAR give the same rate. The message quotes the word as written, not its lower-cased
// copy.
Result<OdometryRate> parse_odometry_rate(std::string_view word) {
  const std::string lower = lower_word(word);
  if (lower == "lidar") return OdometryRate::Lidar;
  if (lower == "imuandlidar" || lower == "imu_and_lidar") return OdometryRate::ImuAndLidar;
  return fail("invalid output.odometry_rate '{}'. Expected Lidar or ImuAndLidar", word);
}

// QoS words must be texts; a path is refused here, while odometry_rate and publisher_mode accept
// either form.
Status read_qos(const ScopePair& scope, std::string_view name, Qos& out) {
  return read_enum(scope, name, "Qos", WordForm::TextOnly, out, parse_qos);
}

// The rotation must name one: a singular matrix or a reflection has no meaningful
// nearest rotation, so it is refused rather than projected.
Result<Quaternion> output_rotation_quaternion(const Eigen::Matrix3d& m) {
  constexpr std::string_view kKey = "output.base_link.from_lidar_transform.rotation";
  const Eigen::Vector3d singular = Eigen::JacobiSVD<Eigen::Matrix3d>(m).singularValues();
  // The test is relative, so overall scale does not matter: diag(2, 2, 2) has ratio 1 and passes,
  // diag(1, 1, 0) has smallest value 0 and fails. The zero matrix fails too, because 0 > 0 is
  // false; writing the test as smallest <= limit negated keeps that result.
  if (!singular.allFinite() || !(singular.minCoeff() > 1e-9 * singular.maxCoeff())) {
    return fail("{} is singular, so it names no rotation", kKey);
  }
  // Singular values carry no sign, so a reflection gets past the test above: diag(1, 1, -1) has
  // three singular values of 1 but determinant -1. The sign is worth reading once the matrix is
  // known not to be singular.
  if (m.determinant() < 0.0) {
    return fail("{} is a reflection (negative determinant), not a rotation", kKey);
  }
  return quat_from_rotation(m);
}

// Translation and rotation are read and checked even when use_tf_tree is on, so a bad matrix fails
// the build in both cases.
Status read_base_link(const ConfigSources& sources, Config::Output::BaseLink& base_link) {
  CORVANE_TRY(read_optional_text(sources.scope("output.base_link"), "frame_id", base_link.frame_id));
  auto& transform = base_link.from_lidar_transform;
  const ScopePair scope = sources.scope("output.base_link.from_lidar_transform");
  CORVANE_TRY(read_bool(scope, "use_tf_tree", transform.use_tf_tree));
  CORVANE_TRY(read_length_vector3(scope, "translation", transform.translation));
  // A local, since the record keeps the quaternion and not the matrix; the field is assigned after
  // both rotation checks have passed.
  Eigen::Matrix3d rotation;
  CORVANE_TRY(read_matrix3(scope, "rotation", rotation));
  CORVANE_TRY_ASSIGN(auto quaternion, output_rotation_quaternion(rotation));
  transform.rotation = quaternion;
  return {};
}

}  // namespace

// Fields are written as they are read, so a failure leaves the record partly filled;
// read_config_tree then returns the error and drops it. The order of the reads decides which of
// several wrong keys is reported.
Status read_output(const ConfigSources& sources, Config& config) {
  auto& output = config.output;
  CORVANE_TRY(read_terminal(sources, config));
  CORVANE_TRY(read_rerun(sources, output.rerun));
  CORVANE_TRY(read_mcap(sources, output.mcap));

  const ScopePair top = sources.scope("output");
  // Stored under config.intake.output, unlike the other keys of this block, which go to
  // config.output.
  CORVANE_TRY(read_text_or_path(top, "global_frame", config.intake.output.global_frame));
  CORVANE_TRY(read_text_or_path(top, "logger_prefix", output.logger_prefix));
  CORVANE_TRY(read_qos(top, "lio_odometry_msg_qos", output.lio_odometry_msg_qos));
  CORVANE_TRY(
      read_enum(top, "odometry_rate", "OdometryRate", WordForm::TextOrPath, output.odometry_rate, parse_odometry_rate));
  CORVANE_TRY(read_text_or_path(top, "imu_ahrs_filtered_topic", output.imu_ahrs_filtered_topic));
  CORVANE_TRY(read_qos(top, "lio_path_msg_qos", output.lio_path_msg_qos));
  CORVANE_TRY(read_qos(top, "imu_odometry_msg_qos", output.imu_odometry_msg_qos));
  CORVANE_TRY(read_qos(top, "imu_path_msg_qos", output.imu_path_msg_qos));
  CORVANE_TRY(read_qos(top, "imu_ahrs_filtered_msg_qos", output.imu_ahrs_filtered_msg_qos));
  CORVANE_TRY(read_enum(top, "publisher_mode", "PointCloudMode", WordForm::TextOrPath, output.publisher_mode,
                        parse_point_cloud_mode));
  return read_base_link(sources, output.base_link);
}

}  // namespace corvane::core
