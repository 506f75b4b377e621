#pragma once

// Gate for the filter's repeating warnings.

#include <string_view>

namespace corvane::reg {

// Whether a warning under `key` may be logged now.
bool eqf_should_warn(std::string_view key);

}  // namespace corvane::reg
