/*
 * Picks the device new streams run on. A device handed to use_device wins, then an emulated one if
 * the environment flag is on, then the platform's Metal device; the selection sits behind one
 * lock.
 */
#include "corvane_metal/device.h"

#include <mutex>

#include "corvane_metal/emulated_device.h"
#include "corvane_metal/env_flag.h"
#include "corvane_metal/process_state.h"

namespace corvane::metal {
namespace {

std::mutex g_mutex;
std::shared_ptr<Device> g_selected;  // a test's device, or the emulated one the environment asked for

}  // namespace

void use_device(std::shared_ptr<Device> device) {
  {
    // Released before the reset below, so code run by the reset can take g_mutex again without
    // deadlock.
    std::lock_guard lock(g_mutex);
    g_selected = std::move(device);
  }
  reset_process_state();
}

std::shared_ptr<Device> system_default_device() {
  {
    std::lock_guard lock(g_mutex);
    if (g_selected) return g_selected;
  }
  if (env_flag(kEmulateVariable)) {
    std::lock_guard lock(g_mutex);
    // Tested again because the lock was dropped while the flag was read; a device selected
    // meanwhile is kept.
    if (!g_selected) g_selected = make_emulated_device(EmulationOptions{});
    return g_selected;
  }
  return metal_system_device();
}

}  // namespace corvane::metal
