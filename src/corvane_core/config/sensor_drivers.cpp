// lidar.driver, imu.driver and sensor_drivers: in-process driver settings. Nothing in
// the library runs these drivers, but a wrong setting still fails the build, whatever
// the driver types say.
#include <arpa/inet.h>
#include <cstdint>
#include <limits>
#include <netinet/in.h>

#include "corvane_core/config/reader.h"
#include "corvane_core/config/sections.h"

namespace corvane::core {
namespace {

// Spellings must be given in lower case, because read_driver_word lower-cases the configured word
// and not the table. The list does not own its array, which lives until the end of the call that
// passes it, so it must not be stored.
template <class E>
using WordTable = std::initializer_list<std::pair<std::string_view, E>>;

// A word key of a driver: a text only, matched after lower-casing; an unknown word
// fails with `message` (the word as written in place of {} where it has one).
template <class E>
Status read_driver_word(const ScopePair& scope, std::string_view name, std::string_view type, WordTable<E> table,
                        E& out, fmt::format_string<const std::string&> message) {
  // A path value is refused here, before the table is consulted.
  CORVANE_TRY_ASSIGN(auto word, read_word(scope, name, type, WordForm::TextOnly));
  const std::string& written = word;
  const std::string lower = lower_word(written);
  // Whole words are compared: VLP16 and vlp16 both match the entry vlp16, while VLP-16 matches
  // nothing and reaches the failure below. The field is written on a match and otherwise keeps its
  // value.
  for (const auto& [spelling, value] : table) {
    if (lower == spelling) {
      out = value;
      return {};
    }
  }
  // The word is passed even for messages without a placeholder, since fmt ignores surplus
  // arguments; the timestamp mode messages rely on this.
  return fail_message(fmt::format(message, written));
}

// IPv4 or IPv6 in standard notation; host names are not addresses. A NUL would end
// the text early for inet_pton.
bool is_ip_address(const std::string& text) {
  if (text.find('\0') != std::string::npos) return false;
  in_addr v4{};
  in6_addr v6{};
  // inet_pton returns 1 for a valid address, 0 for malformed text and -1 for an unsupported
  // family, so the result is compared with 1 and not merely tested for non-zero. The parsed bytes
  // are discarded; the configuration keeps the text.
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

// `key` is the path of the block and serves the message, while `scope` does the reading; callers
// must pass a matching pair. An empty address is refused, as it parses as neither family.
Status read_bind_address(const ScopePair& scope, std::string_view key, std::string& out) {
  CORVANE_TRY(read_text(scope, "bind_address", out));
  if (!is_ip_address(out)) return fail("{}.bind_address must be an IP address", key);
  return {};
}

// Absent when empty.
Status read_device_ip(const ScopePair& scope, std::string_view key, std::optional<std::string>& out) {
  CORVANE_TRY(read_optional_plain_text(scope, "device_ip", out));
  // An empty device_ip leaves the field unset and skips the address test, unlike an empty
  // bind_address, which fails.
  if (out && !is_ip_address(*out)) return fail("{}.device_ip must be an IP address", key);
  return {};
}

// One port of a pair: 0 passes here and is refused by the pair check.
Status read_port(const ScopePair& scope, std::string_view name, std::string_view driver, std::uint16_t& out) {
  CORVANE_TRY_ASSIGN(auto port, read_integer(scope, name, type_name::kPort));
  // The range is tested on the 64-bit value, before the cast could hide an error: 70000 would wrap
  // to 4464, and 65536 to 0.
  if (port < 0 || port > std::numeric_limits<std::uint16_t>::max()) {
    return fail("{} {} must be in 1..=65535", driver, name);
  }
  out = static_cast<std::uint16_t>(port);
  return {};
}

// Both ports are read before the pair is judged, so with 0 and 70000 the range message for the
// second comes first, not the one about the pair. Equal ports are refused because each of the two
// streams is given its own.
Status read_port_pair(const ScopePair& scope, std::string_view driver, std::string_view first_name,
                      std::uint16_t& first, std::string_view second_name, std::uint16_t& second) {
  CORVANE_TRY(read_port(scope, first_name, driver, first));
  CORVANE_TRY(read_port(scope, second_name, driver, second));
  if (first == 0 || second == 0 || first == second) {
    return fail("{} ports must be non-zero and distinct", driver);
  }
  return {};
}

// False for NaN as well as for zero and negative values, so a negated call refuses all three.
bool positive(double seconds) { return seconds > 0.0; }

// Reads without judging the values; the callers apply positive() at different moments. Robosense
// and Ouster are checked right after this call, Velodyne and Xsens together in
// read_sensor_drivers. A new driver using this function needs its own check.
Status read_skew_and_timeout(const ScopePair& timestamp, double& max_host_skew, double& startup_timeout) {
  CORVANE_TRY(read_duration(timestamp, "max_host_skew", max_host_skew));
  CORVANE_TRY(read_duration(timestamp, "startup_timeout", startup_timeout));
  return {};
}

Status read_velodyne(const ConfigSources& sources, SensorDriversConfig::Lidar::Velodyne& velodyne) {
  // Serves both as the path of the scope and as the prefix in messages, so a bad address is
  // reported under its full key, lidar.driver.velodyne.bind_address.
  constexpr std::string_view kKey = "lidar.driver.velodyne";
  const ScopePair scope = sources.scope(kKey);
  using enum VelodyneModel;
  CORVANE_TRY(read_driver_word<VelodyneModel>(
      scope, "model", "VelodyneModel",
      {{"vlp16", Vlp16}, {"vlp32c", Vlp32c}, {"pucklite", PuckLite}, {"puckhires", PuckHiRes}}, velodyne.model,
      "unsupported Velodyne model '{}'"));
  CORVANE_TRY(read_bind_address(scope, kKey, velodyne.bind_address));
  CORVANE_TRY(
      read_port_pair(scope, "Velodyne", "data_port", velodyne.data_port, "position_port", velodyne.position_port));
  // Optional: leaving it empty is accepted, while a filled one has to parse as an address.
  CORVANE_TRY(read_device_ip(scope, kKey, velodyne.device_ip));
  const ScopePair timestamp = sources.scope("lidar.driver.velodyne.timestamp");
  // Checked together with the Xsens pair, once the Xsens timestamp keys are read.
  CORVANE_TRY(read_skew_and_timeout(timestamp, velodyne.timestamp.max_host_skew, velodyne.timestamp.startup_timeout));
  CORVANE_TRY(read_driver_word<VelodyneTimestampMode>(
      timestamp, "mode", "VelodyneTimestampMode",
      {{"sensor", VelodyneTimestampMode::Sensor}, {"host", VelodyneTimestampMode::Host}}, velodyne.timestamp.mode,
      "Velodyne timestamp mode must be Sensor or Host"));
  return {};
}

Status read_robosense(const ConfigSources& sources, SensorDriversConfig::Lidar::Robosense& robosense) {
  constexpr std::string_view kKey = "lidar.driver.robosense";
  const ScopePair scope = sources.scope(kKey);
  using enum RobosenseModel;
  CORVANE_TRY(read_driver_word<RobosenseModel>(scope, "model", "RobosenseModel",
                                               {{"m1", M1}, {"m2", M2}, {"e1", E1}, {"mx", Mx}}, robosense.model,
                                               "unsupported Robosense model '{}'; expected M1, M2, E1, or Mx"));
  CORVANE_TRY(read_bind_address(scope, kKey, robosense.bind_address));
  CORVANE_TRY(read_port_pair(scope, "Robosense", "msop_port", robosense.msop_port, "difop_port", robosense.difop_port));
  CORVANE_TRY(read_device_ip(scope, kKey, robosense.device_ip));
  const ScopePair timestamp = sources.scope("lidar.driver.robosense.timestamp");
  auto& stamps = robosense.timestamp;
  CORVANE_TRY(read_skew_and_timeout(timestamp, stamps.max_host_skew, stamps.startup_timeout));
  // Placed before the mode is read, so a zero skew is reported ahead of an unknown mode word.
  if (!positive(stamps.max_host_skew) || !positive(stamps.startup_timeout)) {
    return fail("Robosense clock skew and startup timeout values must be positive");
  }
  CORVANE_TRY(read_driver_word<RobosenseTimestampMode>(
      timestamp, "mode", "RobosenseTimestampMode",
      {{"sensor", RobosenseTimestampMode::Sensor}, {"host", RobosenseTimestampMode::Host}}, stamps.mode,
      "Robosense timestamp mode must be Sensor or Host"));
  return {};
}

Status read_xsens(const ConfigSources& sources, SensorDriversConfig::Imu::Xsens& xsens) {
  const ScopePair scope = sources.scope("imu.driver.xsens");
  constexpr std::int64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  // Both numbers stay in 64-bit locals until they have passed their checks, and the fields are
  // assigned afterwards.
  std::int64_t baudrate = 0;
  std::int64_t output_rate = 0;
  // Zero passes this read on purpose of the bounds given, and is refused by the joint check below
  // with the Xsens message; 4294967296 fails here with the general conversion message.
  CORVANE_TRY(read_bounded_integer(scope, "baudrate", type_name::kCount32, 0, kMax32, baudrate));
  CORVANE_TRY(read_bounded_integer(scope, "output_rate", type_name::kCount32, 0, kMax32, output_rate));
  // The output rate may be 1 to 2000, both included, so 2001 fails. The baud rate has no upper
  // limit beyond 32 bits. One message covers both keys.
  if (baudrate == 0 || output_rate < 1 || output_rate > 2000) {
    return fail("Xsens baudrate and output_rate must be positive. output_rate must not exceed 2000 Hz");
  }
  xsens.baudrate = static_cast<std::uint32_t>(baudrate);
  xsens.output_rate = static_cast<std::uint32_t>(output_rate);
  using enum CoordinateSystem;
  CORVANE_TRY(read_driver_word<CoordinateSystem>(scope, "coordinate_system", "CoordinateSystem",
                                                 {{"enu", Enu}, {"ned", Ned}, {"nwu", Nwu}}, xsens.coordinate_system,
                                                 "invalid Xsens coordinate_system '{}'"));
  const ScopePair timestamp = sources.scope("imu.driver.xsens.timestamp");
  // Not tested for being positive here: read_sensor_drivers does that for this pair and the
  // Velodyne one in a single check.
  CORVANE_TRY(read_skew_and_timeout(timestamp, xsens.timestamp.max_host_skew, xsens.timestamp.startup_timeout));
  CORVANE_TRY(read_driver_word<XsensTimestampMode>(
      timestamp, "mode", "XsensTimestampMode", {{"utc", XsensTimestampMode::Utc}, {"host", XsensTimestampMode::Host}},
      xsens.timestamp.mode, "Xsens timestamp mode must be Utc or Host"));
  return {};
}

// Serves the lidar and the IMU side alike, which is why it sits under sensor_drivers and holds a
// port for each. Whether a hostname is needed depends on both driver types, so that rule is left
// to read_sensor_drivers.
Status read_ouster(const ConfigSources& sources, SensorDriversConfig::Ouster& ouster) {
  constexpr std::string_view kKey = "sensor_drivers.ouster";
  const ScopePair scope = sources.scope(kKey);
  CORVANE_TRY(read_bind_address(scope, kKey, ouster.bind_address));
  CORVANE_TRY(read_port_pair(scope, "Ouster", "lidar_port", ouster.lidar_port, "imu_port", ouster.imu_port));
  CORVANE_TRY(read_device_ip(scope, kKey, ouster.device_ip));
  // An empty path stores nothing, which lets the hostname rule later test just whether the field
  // is set.
  CORVANE_TRY(read_optional_plain_text(scope, "metadata_path", ouster.metadata_path));
  const ScopePair timestamp = sources.scope("sensor_drivers.ouster.timestamp");
  auto& stamps = ouster.timestamp;
  CORVANE_TRY(read_skew_and_timeout(timestamp, stamps.max_host_skew, stamps.startup_timeout));
  if (!positive(stamps.max_host_skew) || !positive(stamps.startup_timeout)) {
    return fail("Ouster clock skew and startup timeout values must be positive");
  }
  CORVANE_TRY(
      read_driver_word<OusterTimestampMode>(timestamp, "mode", "OusterTimestampMode",
                                            {{"ptp", OusterTimestampMode::Ptp}, {"host", OusterTimestampMode::Host}},
                                            stamps.mode, "Ouster timestamp mode must be Ptp or Host"));
  // May be empty at this point; the caller decides whether that is acceptable.
  CORVANE_TRY(read_text(scope, "hostname", ouster.hostname));
  return {};
}

}  // namespace

// Works in two passes. The first reads types, models, addresses, ports and timing with their
// checks; the second, at the end, reads the remaining keys, which are tested for their kind alone.
// As the first failure ends the read, a broken rule of the first pass is reported ahead of a wrong
// kind in the second.
Status read_sensor_drivers(const ConfigSources& sources, Config& config) {
  auto& drivers = config.sensor_drivers;
  {
    using enum LidarDriverType;
    // The surrounding braces confine the using enum: both driver type enumerations have Disabled
    // and Ouster, and these names would clash in a shared scope.
    CORVANE_TRY(read_driver_word<LidarDriverType>(
        sources.scope("lidar.driver"), "type", "LidarDriverType",
        {{"disabled", Disabled}, {"velodyne", Velodyne}, {"ouster", Ouster}, {"robosense", Robosense}},
        drivers.lidar.type, "invalid lidar.driver.type '{}'; expected Disabled, Velodyne, Ouster, or Robosense"));
  }
  // Read whatever type was chosen above, as are the blocks of the other drivers.
  CORVANE_TRY(read_velodyne(sources, drivers.lidar.velodyne));
  CORVANE_TRY(read_robosense(sources, drivers.lidar.robosense));
  {
    using enum ImuDriverType;
    CORVANE_TRY(read_driver_word<ImuDriverType>(sources.scope("imu.driver"), "type", "ImuDriverType",
                                                {{"disabled", Disabled}, {"xsens", Xsens}, {"ouster", Ouster}},
                                                drivers.imu.type,
                                                "invalid imu.driver.type '{}'. Expected Disabled, Xsens, or Ouster"));
  }
  CORVANE_TRY(read_xsens(sources, drivers.imu.xsens));
  const auto& velodyne = drivers.lidar.velodyne.timestamp;
  const auto& xsens = drivers.imu.xsens.timestamp;
  // Covers both drivers, so it has to wait until the Xsens block is read. A zero Velodyne skew is
  // therefore reported after any error in the Robosense block, the IMU driver type or the Xsens
  // block.
  if (!positive(velodyne.max_host_skew) || !positive(velodyne.startup_timeout) || !positive(xsens.max_host_skew) ||
      !positive(xsens.startup_timeout)) {
    return fail("driver clock skew and startup timeout values must be positive");
  }

  auto& ouster = drivers.ouster;
  CORVANE_TRY(read_ouster(sources, ouster));
  // Either side may use the Ouster driver, so one of the two types is enough to bring in the
  // hostname rule.
  const bool ouster_driven = drivers.lidar.type == LidarDriverType::Ouster || drivers.imu.type == ImuDriverType::Ouster;
  // Either source will do: a metadata_path makes the hostname optional, and a hostname makes the
  // path optional. With no Ouster driver chosen both may be empty.
  if (ouster_driven && !ouster.metadata_path && ouster.hostname.empty()) {
    return fail("Ouster hostname is required when metadata_path is empty");
  }

  // Start of the second pass, which goes back to blocks already visited; merging these reads into
  // the functions above would change which error is reported first.
  const ScopePair velodyne_scope = sources.scope("lidar.driver.velodyne");
  CORVANE_TRY(read_text(velodyne_scope, "frame_id", drivers.lidar.velodyne.frame_id));
  CORVANE_TRY(read_float(velodyne_scope, "cut_angle", drivers.lidar.velodyne.cut_angle));
  CORVANE_TRY(read_bool(sources.scope("lidar.driver.velodyne.timestamp"), "allow_host_hour_anchor",
                        drivers.lidar.velodyne.timestamp.allow_host_hour_anchor));
  CORVANE_TRY(read_text(sources.scope("lidar.driver.robosense"), "frame_id", drivers.lidar.robosense.frame_id));
  const ScopePair xsens_scope = sources.scope("imu.driver.xsens");
  CORVANE_TRY(read_text(xsens_scope, "port", drivers.imu.xsens.port));
  CORVANE_TRY(read_text(xsens_scope, "frame_id", drivers.imu.xsens.frame_id));
  CORVANE_TRY(read_bool(xsens_scope, "configure_device", drivers.imu.xsens.configure_device));
  const ScopePair ouster_scope = sources.scope("sensor_drivers.ouster");
  // Two frame names, because this one block describes a lidar and an IMU, where the Velodyne,
  // Robosense and Xsens blocks each have a single frame_id.
  CORVANE_TRY(read_text(ouster_scope, "lidar_frame_id", ouster.lidar_frame_id));
  CORVANE_TRY(read_text(ouster_scope, "imu_frame_id", ouster.imu_frame_id));
  return {};
}

}  // namespace corvane::core
