// The truth rule of the GPU backend's environment switches.
#pragma once

#include <string>
#include <string_view>

namespace corvane::metal {

// Read by every map insertion: slot assignment on the host instead of the GPU.
inline constexpr const char* kCpuAssignVariable = "CORVANE_METAL_CPU_ASSIGN";
// Read once per map: the parity trace of insertions.
inline constexpr const char* kParityTraceVariable = "CORVANE_METAL_PARITY_TRACE";
// Selects the emulated device for the process (tests and machines without a GPU).
inline constexpr const char* kEmulateVariable = "CORVANE_METAL_EMULATE";

// True when the value, without leading and trailing Unicode white space and with ASCII
// letters in lower case, is "1", "on", "yes" or "true". Unset, invalid UTF-8 or anything
// else is false.
bool flag_value_is_true(std::string_view value);

bool env_flag(const std::string& name);

}  // namespace corvane::metal
