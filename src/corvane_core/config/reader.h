// Builds the Config record from the compiled default and user configurations.
//
//   auto defaults = CompiledConfig::compile(default_config_text(), ".", {.warn_unused = false});
//   auto user = compile_user_config_text(text, base_dir, {});
//   auto config = build_config(*defaults, *user);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_core/config/config.h"
#include "corvane_core/config/lookup.h"
#include "corvane_core/config_language/config_language.h"
#include "corvane_core/kalibr.h"
#include "corvane_core/result.h"

namespace corvane::core {

// Compiles a user text with the unused-key warning on, after appending each extra
// line (newline first) and a final newline.
Result<CompiledConfig> compile_user_config_text(std::string_view text, const std::filesystem::path& base_directory,
                                                const std::vector<std::string>& extra_lines,
                                                CompileOptions options = {});

// Switches the default's unused-key warning off and reads the whole tree, every key
// looked up in the user configuration first.
Result<Config> build_config(CompiledConfig& defaults, const CompiledConfig& user);

// Reads every section in order, stopping at the first failing key.
Result<Config> read_config_tree(const CompiledConfig& defaults, const CompiledConfig& user);

// Enumeration words (matched ignoring case; messages quote the word as written).
Result<LidarVendor> parse_lidar_vendor(std::string_view word);
Result<Qos> parse_qos(std::string_view word);
Result<PointCloudMode> parse_point_cloud_mode(std::string_view word);
// For Ackermann the offset is read from `ackermann` (the wheel.ackermann block); for
// every other model it is marked used there without being read.
Result<KinematicModel> parse_kinematic_model(std::string_view word, const ScopePair& ackermann);
Result<MadgwickSetting> parse_ahrs_method(std::string_view word);
Result<ExecutionPolicy> parse_execution_mode(std::string_view word);
Result<PreprocessingBackend> parse_preprocessing_backend(std::string_view word);

// Lower-cases a word as the enumeration matching does.
std::string lower_word(std::string_view word);

// An open bound gives `open`; a present bound must be a length.
Result<double> range_bound_length(const std::optional<Value>& bound, double open, std::string_view key_name);

// Reads and parses a Kalibr IMU calibration file (path as written).
Result<KalibrImuCalibration> load_imu_calibration(const std::string& path);

struct ImuCovariances {
  double gyroscope = 0.0;
  double acceleration = 0.0;
  double gyroscope_bias = 0.0;
  double acceleration_bias = 0.0;
};

// The four IMU process-noise variances from the calibration file's noise figures:
// (figure x inflation)^2 x update rate.
Result<ImuCovariances> covariances_from_calibration(const std::string& path, double noise_inflation);

}  // namespace corvane::core
