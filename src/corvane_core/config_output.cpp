// output: the output frame, the terminal settings and the host-side settings.
#include "corvane_core/config_reader.h"
#include "corvane_core/config_sections.h"
#include "corvane_core/environment.h"
#include "corvane_core/log.h"

namespace corvane::core {
namespace {

// Hands output.terminal.log_level to the log back end through its level variable.
// Optional: absent from both configurations, the variable is left as it is.
Status write_log_level(const ScopePair& terminal) {
  constexpr std::string_view kName = "log_level";
  auto found = lookup(terminal, kName);
  if (!found) return tl::unexpected(found.error());
  if (!*found) return {};
  const std::string* text = (*found)->as_string();
  if (!text) text = (*found)->as_path();
  if (!text) return pattern_mismatch(kName, type_name::kTextOrPath);
  auto written = set_environment_variable(log::kLevelVariable, *text);
  if (!written) return fail("output.terminal.log_level: {}", written.error().message);
  return {};
}

}  // namespace

// The remaining output keys are read here in the order of their table, around the
// log level (which follows output.terminal.warning_debounce).
Status read_output(const ConfigSources& sources, Config& /*config*/) {
  const ScopePair terminal = sources.scope("output.terminal");
  CORVANE_TRY(write_log_level(terminal));
  return {};
}

}  // namespace corvane::core
