/*
 * Turns a SimConfig into JSON text and back, and checks that its values lie in the allowed ranges.
 * Reading fills a copy of the base config through tables that map a key to a handler; the handlers
 * hold references into that copy and run as read_object walks the parsed text. Nested objects have
 * tables of their own, built before the tables that refer to them. Handlers report trouble by
 * throwing, and config_from_json turns the exception into a failed result. validate_config runs
 * once all keys are in, because some checks compare two fields.
 */
#include "sim/params.h"

#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace corvane::sim {
namespace {

using nlohmann::json;

json vec3(const Eigen::Vector3d& v) { return json::array({v.x(), v.y(), v.z()}); }

// A wrong shape and an element that is not a number both throw; read_object catches that and puts
// the key in front of the message.
Eigen::Vector3d read_vec3(const json& j) {
  if (!j.is_array() || j.size() != 3) throw std::invalid_argument("expected an array of 3 numbers");
  return {j.at(0).get<double>(), j.at(1).get<double>(), j.at(2).get<double>()};
}

// An error that already names its key.
struct KeyError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Reads the keys of an object through handlers; any other key is an error.
template <class Handlers>
void read_object(const json& j, const std::string& where, const Handlers& handlers) {
  if (!j.is_object()) {
    // A nested where ends in a dot, so its last character is cut: "lidar." is reported as 'lidar'.
    throw KeyError(where.empty() ? std::string("the parameters must be an object")
                                 : "'" + where.substr(0, where.size() - 1) + "' must be an object");
  }
  for (const auto& [key, value] : j.items()) {
    const auto it = handlers.find(key);
    if (it == handlers.end()) throw KeyError("unknown key '" + where + key + "'");
    try {
      it->second(value);
    } catch (const KeyError&) {
      // A nested read_object has already put the full path in the message. Without this clause,
      // which must come before the one for its base class, a bad beam count would be reported as
      // 'lidar': 'lidar.beams': and so on.
      throw;
    } catch (const std::exception& e) {
      throw KeyError("'" + where + key + "': " + e.what());
    }
  }
}

using Handlers = std::map<std::string, std::function<void(const json&)>>;

// Integers must be written as integers (no 8.5 beams, no negative seed); floats accept any number.
template <class T>
std::function<void(const json&)> set(T& field) {
  // The handler keeps a reference, so the field must outlive the table that stores the handler.
  return [&field](const json& v) {
    if constexpr (std::is_integral_v<T>) {
      // The parser stores integers without a minus sign as unsigned, and is_number_integer holds
      // for both kinds. So 5 suits signed and unsigned fields, while -5 passes for signed ones
      // alone.
      if (!v.is_number_integer() || (std::is_unsigned_v<T> && !v.is_number_unsigned()))
        throw std::invalid_argument("expected an integer, got " + v.dump());
    } else if (!v.is_number()) {
      throw std::invalid_argument("expected a number, got " + v.dump());
    }
    field = v.get<T>();
  };
}

}  // namespace

std::string config_to_json(const SimConfig& c) {
  const Eigen::Quaterniond q = c.lidar.rotation;
  // The library takes a braced list as an object when its elements are all pairs starting with a
  // string, so the four rotation numbers stay an array. Objects keep their keys sorted: the text
  // comes out in alphabetical order, not in the order written here.
  const json j = {
      {"format", 1},
      {"scene", std::string(scene_name(c.scene))},
      {"profile", std::string(profile_name(c.profile))},
      {"seed", c.seed},
      {"duration", c.duration},
      {"trajectory", {{"stationary", c.warp.stationary}, {"ramp", c.warp.ramp}}},
      {"lidar",
       {{"beams", c.lidar.beams},
        {"columns", c.lidar.columns},
        {"rate_hz", c.lidar.rate_hz},
        {"vertical_fov_deg", c.lidar.vertical_fov_deg},
        {"range_noise", c.lidar.range_noise},
        {"min_range", c.lidar.min_range},
        {"max_range", c.lidar.max_range},
        {"imu_from_lidar",
         {{"translation", vec3(c.lidar.translation)}, {"rotation_xyzw", {q.x(), q.y(), q.z(), q.w()}}}}}},
      {"imu",
       {{"rate_hz", c.imu.rate_hz},
        {"gravity", c.imu.gravity},
        {"accel_noise", c.imu.accel_noise},
        {"gyro_noise", c.imu.gyro_noise},
        {"accel_bias", vec3(c.imu.accel_bias)},
        {"gyro_bias", vec3(c.imu.gyro_bias)}}},
      {"wheel",
       {{"rate_hz", c.wheel.rate_hz},
        {"linear_noise", c.wheel.linear_noise},
        {"angular_noise", c.wheel.angular_noise}}},
  };
  return j.dump(2) + "\n";
}

core::Result<SimConfig> config_from_json(std::string_view text, const SimConfig& base) {
  SimConfig c = base;
  try {
    const json root = json::parse(text);
    const Handlers trajectory{{"stationary", set(c.warp.stationary)}, {"ramp", set(c.warp.ramp)}};
    const Handlers extrinsic{
        {"translation", [&](const json& v) { c.lidar.translation = read_vec3(v); }},
        {"rotation_xyzw",
         [&](const json& v) {
           if (!v.is_array() || v.size() != 4) throw std::invalid_argument("expected an array of 4 numbers");
           // The file has x, y, z, w but Eigen's constructor takes w first, hence index 3 in
           // front: [0, 0, 0, 1] becomes the identity. The length is left as given;
           // validate_config refuses one near zero.
           c.lidar.rotation = Eigen::Quaterniond(v.at(3).get<double>(), v.at(0).get<double>(), v.at(1).get<double>(),
                                                 v.at(2).get<double>());
         }},
    };
    const Handlers lidar{
        {"beams", set(c.lidar.beams)},
        {"columns", set(c.lidar.columns)},
        {"rate_hz", set(c.lidar.rate_hz)},
        {"vertical_fov_deg", set(c.lidar.vertical_fov_deg)},
        {"range_noise", set(c.lidar.range_noise)},
        {"min_range", set(c.lidar.min_range)},
        {"max_range", set(c.lidar.max_range)},
        {"imu_from_lidar", [&](const json& v) { read_object(v, "lidar.imu_from_lidar.", extrinsic); }},
    };
    const Handlers imu{
        {"rate_hz", set(c.imu.rate_hz)},
        {"gravity", set(c.imu.gravity)},
        {"accel_noise", set(c.imu.accel_noise)},
        {"gyro_noise", set(c.imu.gyro_noise)},
        {"accel_bias", [&](const json& v) { c.imu.accel_bias = read_vec3(v); }},
        {"gyro_bias", [&](const json& v) { c.imu.gyro_bias = read_vec3(v); }},
    };
    const Handlers wheel{{"rate_hz", set(c.wheel.rate_hz)},
                         {"linear_noise", set(c.wheel.linear_noise)},
                         {"angular_noise", set(c.wheel.angular_noise)}};
    const Handlers top{
        {"format",
         [](const json& v) {
           if (v.get<int>() != 1) throw std::invalid_argument("unsupported format " + v.dump());
         }},
        {"scene",
         [&](const json& v) {
           const auto kind = parse_scene(v.get<std::string>());
           if (!kind) throw std::invalid_argument("expected hall, street or corridor, got " + v.dump());
           c.scene = *kind;
         }},
        {"profile",
         [&](const json& v) {
           const auto profile = parse_profile(v.get<std::string>());
           if (!profile) throw std::invalid_argument("expected handheld or vehicle, got " + v.dump());
           c.profile = *profile;
         }},
        {"seed", set(c.seed)},
        {"duration", set(c.duration)},
        {"trajectory", [&](const json& v) { read_object(v, "trajectory.", trajectory); }},
        {"lidar", [&](const json& v) { read_object(v, "lidar.", lidar); }},
        {"imu", [&](const json& v) { read_object(v, "imu.", imu); }},
        {"wheel", [&](const json& v) { read_object(v, "wheel.", wheel); }},
    };
    // The handlers run here; up to this call c still equals base.
    read_object(root, "", top);
  } catch (const std::exception& e) {
    return core::fail("invalid parameters: {}", e.what());
  }
  // Checked on the merged result: a text that sets just lidar.min_range is compared with the
  // max_range from base.
  CORVANE_TRY(validate_config(c));
  return c;
}

core::Status validate_config(const SimConfig& c) {
  // NaN already fails the comparison; isfinite is what keeps infinity out.
  auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
  auto non_negative = [](double v) { return std::isfinite(v) && v >= 0.0; };
  if (!positive(c.duration) || c.duration > 1e6) return core::fail("duration must be in (0, 1e6] s");
  if (!non_negative(c.warp.stationary) || !non_negative(c.warp.ramp))
    return core::fail("trajectory.stationary and trajectory.ramp must be >= 0");
  const LidarConfig& l = c.lidar;
  if (l.beams < 1 || l.beams > 2048) return core::fail("lidar.beams must be in 1..2048");
  if (l.columns < 1 || l.columns > 16384) return core::fail("lidar.columns must be in 1..16384");
  if (!positive(l.rate_hz) || l.rate_hz > 1000.0) return core::fail("lidar.rate_hz must be in (0, 1000]");
  if (!non_negative(l.vertical_fov_deg) || l.vertical_fov_deg > 180.0)
    return core::fail("lidar.vertical_fov_deg must be in [0, 180]");
  if (!non_negative(l.range_noise)) return core::fail("lidar.range_noise must be >= 0");
  if (!non_negative(l.min_range) || !positive(l.max_range) || l.min_range >= l.max_range)
    return core::fail("lidar ranges must satisfy 0 <= min_range < max_range");
  // A quaternion of almost no length has no direction to normalise. Unit length is not required,
  // so [0, 0, 0, 2] passes.
  if (!l.translation.allFinite() || !l.rotation.coeffs().allFinite() || l.rotation.norm() < 1e-9)
    return core::fail("lidar.imu_from_lidar must be finite with a non-zero quaternion");
  if (!positive(c.imu.rate_hz) || c.imu.rate_hz > 1e5) return core::fail("imu.rate_hz must be in (0, 1e5]");
  if (!std::isfinite(c.imu.gravity)) return core::fail("imu.gravity must be finite");
  if (!non_negative(c.imu.accel_noise) || !non_negative(c.imu.gyro_noise) || !c.imu.accel_bias.allFinite() ||
      !c.imu.gyro_bias.allFinite())
    return core::fail("imu noise must be >= 0 and biases finite");
  if (!positive(c.wheel.rate_hz) || c.wheel.rate_hz > 1e5) return core::fail("wheel.rate_hz must be in (0, 1e5]");
  if (!non_negative(c.wheel.linear_noise) || !non_negative(c.wheel.angular_noise))
    return core::fail("wheel noise must be >= 0");
  return {};
}

}  // namespace corvane::sim
