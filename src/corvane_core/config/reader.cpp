/*
 * Turns configuration text into one Config record. A user text is compiled with its extra lines,
 * then build_config silences the defaults' warning and passes both configurations to
 * read_config_tree. There the section readers fill one local record in turn, and the first failure
 * returns its error in place of the partly filled record.
 */
#include "corvane_core/config/reader.h"

#include "corvane_core/config/sections.h"

namespace corvane::core {

Result<CompiledConfig> compile_user_config_text(std::string_view text, const std::filesystem::path& base_directory,
                                                const std::vector<std::string>& extra_lines, CompileOptions options) {
  std::string full(text);
  for (const std::string& line : extra_lines) {
    // The separator goes first because the user text may lack a final newline, which would join
    // its last line to the extra one.
    full += '\n';
    full += line;
  }
  full += '\n';
  // Overrides whatever the caller put in options.
  options.warn_unused = true;
  return CompiledConfig::compile(full, base_directory, std::move(options));
}

Result<Config> build_config(CompiledConfig& defaults, const CompiledConfig& user) {
  defaults.set_warn_unused(false);
  return read_config_tree(defaults, user);
}

Result<Config> read_config_tree(const CompiledConfig& defaults, const CompiledConfig& user) {
  const ConfigSources sources{defaults, user};
  Config config;
  // Has to precede read_preprocessing, which multiplies the map resolution set here.
  CORVANE_TRY(read_registration(sources, config));
  CORVANE_TRY(read_sensor_drivers(sources, config));
  CORVANE_TRY(read_lidar(sources, config));
  CORVANE_TRY(read_wheel(sources, config));
  CORVANE_TRY(read_imu(sources, config));
  CORVANE_TRY(read_output(sources, config));
  CORVANE_TRY(read_preprocessing(sources, config));
  CORVANE_TRY(read_parallelism(sources, config));
  return config;
}

}  // namespace corvane::core
