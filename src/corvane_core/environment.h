// Process environment access under one process-wide mutex: setenv races with getenv
// on other threads otherwise. Library code reads and writes variables only through here.
#pragma once

#include <optional>
#include <string>

#include "corvane_core/result.h"

namespace corvane::core {

// Sets (replaces) a variable. Fails for a value containing a NUL character.
Status set_environment_variable(const std::string& name, const std::string& value);

// Removes a variable; nothing happens when it is not set.
Status unset_environment_variable(const std::string& name);

std::optional<std::string> environment_variable(const std::string& name);

}  // namespace corvane::core
