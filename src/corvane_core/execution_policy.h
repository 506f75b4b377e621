#pragma once
#include <cstdint>

namespace corvane::core {

// How a stage with a single-core and a multi-core implementation picks one.
enum class ExecutionPolicy : std::uint8_t { Auto = 0, SingleCore = 1, MultiCore = 2 };

}  // namespace corvane::core
