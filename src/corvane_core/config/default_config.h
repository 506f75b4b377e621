#pragma once
#include <string_view>

namespace corvane::core {

// The embedded default configuration (every key with its default, commented).
std::string_view default_config_text();

}  // namespace corvane::core
