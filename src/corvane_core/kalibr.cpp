/*
 * Reads an IMU calibration from a Kalibr YAML file into a KalibrImuCalibration. load_kalibr_file
 * checks the path and reads the bytes, parse_kalibr_imu parses them, imu_block finds the mapping
 * that holds the IMU keys, and read_calibration copies its values through the typed readers. The
 * first bad value ends the read with an error naming its key, so no partly filled calibration is
 * returned.
 */
#include "corvane_core/kalibr.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include <yaml-cpp/yaml.h>

namespace corvane::core {
namespace {

// Used to recognise an IMU mapping: one of these keys is enough. Being listed does not mean a
// value is read; rostopic and time_offset serve for recognition alone.
constexpr std::array<const char*, 14> kImuKeys = {"accelerometer_noise_density",
                                                  "accelerometer_random_walk",
                                                  "gyroscope_noise_density",
                                                  "gyroscope_random_walk",
                                                  "update_rate",
                                                  "model",
                                                  "M_a",
                                                  "M_g",
                                                  "A",
                                                  "C_gyro_i",
                                                  "accelerometer_bias",
                                                  "gyroscope_bias",
                                                  "rostopic",
                                                  "time_offset"};

constexpr std::array<const char*, 3> kModels = {"calibrated", "scale-misalignment", "scale-misalignment-size-effect"};

Result<double> read_number(const YAML::Node& node, const char* key) {
  double value = 0.0;
  if (!node.IsScalar() || !YAML::convert<double>::decode(node, value)) {
    return fail("'{}' must be a number", key);
  }
  // YAML has spellings for infinity and NaN (.inf, .nan) that decode as doubles, so they are
  // turned away here.
  if (!std::isfinite(value)) return fail("'{}' must be a finite number", key);
  return value;
}

// A 3x3 matrix as three rows of three numbers or as nine numbers, row by row.
Result<Eigen::Matrix3d> read_matrix(const YAML::Node& node, const char* key) {
  std::array<YAML::Node, 9> cells;
  bool shaped = node.IsSequence();
  if (shaped && node.size() == 3) {
    // The shaped flag in both loop conditions stops at the first row that is not a list of three,
    // before its cells are touched.
    for (std::size_t r = 0; r < 3 && shaped; ++r) {
      const YAML::Node row = node[r];
      shaped = row.IsSequence() && row.size() == 3;
      for (std::size_t c = 0; c < 3 && shaped; ++c) cells[3 * r + c] = row[c];
    }
  } else if (shaped && node.size() == 9) {
    for (std::size_t i = 0; i < 9; ++i) cells[i] = node[i];
  } else {
    shaped = false;
  }
  if (!shaped) return fail("'{}' must be a 3x3 matrix (three rows of three numbers)", key);
  Eigen::Matrix3d m;
  for (std::size_t i = 0; i < 9; ++i) {
    CORVANE_TRY_ASSIGN(auto v, read_number(cells[i], key));
    // Both layouts were flattened row by row, so cell 5 lands in row 1, column 2.
    m(static_cast<Eigen::Index>(i / 3), static_cast<Eigen::Index>(i % 3)) = v;
  }
  return m;
}

Result<Eigen::Vector3d> read_vector(const YAML::Node& node, const char* key) {
  if (!node.IsSequence() || node.size() != 3) return fail("'{}' must be a list of three numbers", key);
  Eigen::Vector3d v;
  for (std::size_t i = 0; i < 3; ++i) {
    CORVANE_TRY_ASSIGN(auto x, read_number(node[i], key));
    v(static_cast<Eigen::Index>(i)) = x;
  }
  return v;
}

bool has_imu_key(const YAML::Node& map) {
  for (const char* key : kImuKeys) {
    // Indexing a const node does not insert the key. A key with a null value still counts as
    // present, and its reader then reports the wrong type.
    if (map[key]) return true;
  }
  return false;
}

// The node holding the IMU keys: the `imu0` block of a chain, or the top level.
std::optional<YAML::Node> imu_block(const YAML::Node& root) {
  if (!root.IsMap()) return std::nullopt;
  // An imu0 entry settles the matter: if it is not a map or has no IMU key, the top level is not
  // tried instead.
  if (const YAML::Node imu0 = root["imu0"]) {
    if (imu0.IsMap() && has_imu_key(imu0)) return imu0;
    return std::nullopt;
  }
  if (has_imu_key(root)) return root;
  return std::nullopt;
}

Result<KalibrImuCalibration> read_calibration(const YAML::Node& imu) {
  KalibrImuCalibration cal;
  // Pairs each key with the field of cal it fills. A missing key leaves the field at the default
  // from KalibrImuCalibration; a key that is present must be valid.
  const std::array<std::pair<const char*, double*>, 5> numbers = {{
      {"accelerometer_noise_density", &cal.accelerometer_noise_density},
      {"accelerometer_random_walk", &cal.accelerometer_random_walk},
      {"gyroscope_noise_density", &cal.gyroscope_noise_density},
      {"gyroscope_random_walk", &cal.gyroscope_random_walk},
      {"update_rate", &cal.update_rate},
  }};
  for (const auto& [key, field] : numbers) {
    if (const YAML::Node node = imu[key]) {
      CORVANE_TRY_ASSIGN(auto v, read_number(node, key));
      *field = v;
    }
  }

  // The model is checked but not stored, so callers cannot see which one the file named. A list or
  // map here ends in the same error as an unknown name.
  if (const YAML::Node node = imu["model"]) {
    const std::string model = node.IsScalar() ? node.Scalar() : std::string();
    bool known = false;
    for (const char* name : kModels) known = known || model == name;
    if (!known) {
      return fail(
          "unsupported IMU model '{}' (expected calibrated, scale-misalignment or "
          "scale-misalignment-size-effect)",
          model);
    }
  }

  const std::array<std::pair<const char*, Eigen::Matrix3d*>, 4> matrices = {{
      {"M_a", &cal.M_a},
      {"M_g", &cal.M_g},
      {"A", &cal.A},
      {"C_gyro_i", &cal.C_gyro_i},
  }};
  for (const auto& [key, field] : matrices) {
    if (const YAML::Node node = imu[key]) {
      CORVANE_TRY_ASSIGN(auto m, read_matrix(node, key));
      *field = m;
    }
  }

  const std::array<std::pair<const char*, Eigen::Vector3d*>, 2> vectors = {{
      {"accelerometer_bias", &cal.accelerometer_bias},
      {"gyroscope_bias", &cal.gyroscope_bias},
  }};
  for (const auto& [key, field] : vectors) {
    if (const YAML::Node node = imu[key]) {
      CORVANE_TRY_ASSIGN(auto v, read_vector(node, key));
      *field = v;
    }
  }
  return cal;
}

}  // namespace

// yaml-cpp reports errors by throwing; the try covers both parsing and node access, so those
// exceptions become a failed Result. Empty text parses to a null node, which is not a map, and
// gives the "no IMU configuration" error.
Result<KalibrImuCalibration> parse_kalibr_imu(std::string_view yaml_text) {
  try {
    const YAML::Node root = YAML::Load(std::string(yaml_text));
    const std::optional<YAML::Node> imu = imu_block(root);
    if (!imu) return fail("the file contains no IMU configuration");
    return read_calibration(*imu);
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines and columns from zero.
    return fail("invalid YAML at line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
  }
}

Result<KalibrImuCalibration> load_kalibr_file(const std::string& path) {
  // The path comes from configuration text: a NUL would open another file, and a
  // device or pipe could block or never end (/dev/zero).
  if (path.find('\0') != std::string::npos) {
    return fail("could not read {}: the path contains a NUL character", path);
  }
  using std::filesystem::file_type;
  // The error_code overload does not throw. A missing path gets a type outside the list below and
  // goes on to fopen, which supplies the message. status follows symbolic links, so a link to a
  // device is caught too.
  std::error_code ec;
  const file_type type = std::filesystem::status(path, ec).type();
  if (type == file_type::fifo || type == file_type::character || type == file_type::block ||
      type == file_type::socket) {
    return fail("could not read {}: not a regular file", path);
  }
  // The deleter closes the file on every return below, and unique_ptr does not call it for a null
  // pointer.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return fail("could not read {}: {}", path, std::strerror(errno));
  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    text.append(buffer.data(), n);
    // A short read means end of file or an error, told apart by ferror after the loop. A file of
    // exactly 4096 bytes takes a second read that returns 0.
    if (n < buffer.size()) break;
  }
  if (std::ferror(file.get())) return fail("could not read {}: {}", path, std::strerror(errno));
  return parse_kalibr_imu(text);
}

}  // namespace corvane::core
