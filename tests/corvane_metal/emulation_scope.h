// Runs a test on a chosen device and puts the platform's choice back afterwards.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvane_metal/device.h"
#include "corvane_metal/emulated_device.h"

namespace corvane::metal::testing {

class EmulationScope {
 public:
  // An emulated device with these options, or the platform's Metal device for nullopt.
  explicit EmulationScope(const std::optional<EmulationOptions>& options = EmulationOptions{}) {
    if (options) {
      use_emulated_device(*options);
    } else {
      use_device(metal_system_device());
    }
  }
  ~EmulationScope() { use_device(nullptr); }
  EmulationScope(const EmulationScope&) = delete;
  EmulationScope& operator=(const EmulationScope&) = delete;
};

struct Mode {
  std::string name;
  std::optional<EmulationOptions> options;  // nullopt: the Metal device
};

// The devices every kernel test runs on: the emulated device in each of its modes, and the
// Metal device where there is one.
inline std::vector<Mode> all_modes() {
  std::vector<Mode> modes = {
      {"sequential", EmulationOptions{}},
      {"shuffled", EmulationOptions{.shuffled = true, .seed = 7}},
      {"shuffled_other_seed", EmulationOptions{.shuffled = true, .seed = 12345}},
      {"deferred", EmulationOptions{.deferred = true}},
      {"shuffled_deferred_spurious",
       EmulationOptions{.shuffled = true, .seed = 3, .deferred = true, .spurious_cas_failures = true}}};
  if (metal_system_device()) modes.push_back({"metal", std::nullopt});
  return modes;
}

}  // namespace corvane::metal::testing
