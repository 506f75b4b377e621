// The emulated device: runs the kernels of the shader text on the CPU, one thread after
// another. Its modes expose faults a real GPU would hide or show only sometimes:
// - shuffled: threads (and threadgroups) run in a seeded random order, exposing results that
//   depend on thread order;
// - deferred: a queue runs its committed command buffers only when one of them is waited for
//   (or the queue goes away), exposing host reads made before the wait;
// - spurious compare-exchange failures: a weak compare-exchange sometimes fails without cause.
// Buffers are allocated with their exact size, so a kernel that reads or writes past a buffer
// is caught by AddressSanitizer; new buffers are filled with a non-zero pattern.
//
// It is never chosen by default: tests select it with use_emulated_device, and the variable
// CORVANE_METAL_EMULATE (1, on, yes or true) selects it in sequential mode for the process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "corvane_metal/device.h"

namespace corvane::metal {

struct EmulationOptions {
  bool shuffled = false;
  std::uint64_t seed = 1;
  bool deferred = false;
  bool spurious_cas_failures = false;
};

std::shared_ptr<Device> make_emulated_device(const EmulationOptions& options);

// use_device with an emulated device of these options (nullopt: back to the platform's choice).
void use_emulated_device(std::optional<EmulationOptions> options);

}  // namespace corvane::metal
