// Runs a test on the emulated device and puts the platform's choice back afterwards.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvane_metal/emulated_device.h"

namespace corvane::metal::testing {

class EmulationScope {
 public:
  explicit EmulationScope(const EmulationOptions& options = {}) { use_emulated_device(options); }
  ~EmulationScope() { use_emulated_device(std::nullopt); }
  EmulationScope(const EmulationScope&) = delete;
  EmulationScope& operator=(const EmulationScope&) = delete;
};

// The emulation modes every kernel test runs in.
struct Mode {
  std::string name;
  EmulationOptions options;
};

inline std::vector<Mode> all_modes() {
  return {
      {"sequential", {}},
      {"shuffled", {.shuffled = true, .seed = 7}},
      {"shuffled_other_seed", {.shuffled = true, .seed = 12345}},
      {"deferred", {.deferred = true}},
      {"shuffled_deferred_spurious", {.shuffled = true, .seed = 3, .deferred = true, .spurious_cas_failures = true}}};
}

}  // namespace corvane::metal::testing
