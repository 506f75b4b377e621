// Helpers of the configuration reader tests: compile the embedded default (or a
// variant of it) and build a Config with a user text on top.
#pragma once

#include <string>
#include <string_view>

#include "corvane_core/config_reader.h"
#include "corvane_core/default_config.h"

namespace corvane::core::testing_support {

CompiledConfig compile_default(std::string_view text = default_config_text());

Result<Config> build(std::string_view user_text, std::string_view default_text = default_config_text());

// The text with the first occurrence of `line` removed (which must be there).
std::string without(std::string text, std::string_view line);

}  // namespace corvane::core::testing_support
