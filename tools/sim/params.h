// The parameters of a recording as JSON (params.json), and their checks.
#pragma once

#include <string>
#include <string_view>

#include "corvane_core/result.h"

#include "sim/simulation.h"

namespace corvane::sim {

// Every parameter, indented.
std::string config_to_json(const SimConfig& config);

// Starts from `base` and replaces the values the text names; an unknown key or a value of the wrong
// kind fails. The result is checked with validate_config.
core::Result<SimConfig> config_from_json(std::string_view text, const SimConfig& base = {});

core::Status validate_config(const SimConfig& config);

}  // namespace corvane::sim
