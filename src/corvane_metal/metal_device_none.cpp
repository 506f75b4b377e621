// Platforms without Metal: there is no system device (the emulated one can be selected).
#include "corvane_metal/device.h"

#if !defined(__APPLE__)

namespace corvane::metal {

std::shared_ptr<Device> metal_system_device() { return nullptr; }

}  // namespace corvane::metal

#endif
