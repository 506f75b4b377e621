// GPU downsampling for the preprocessing threads: the device layer behind the synchronizer's
// downsampling interface.
#pragma once

#include "corvane_sync/gpu_downsample.h"

namespace corvane::metal {

// The process's backend. Whether a device exists is asked once per process, on first use; the
// emulated device counts when it is selected. Each stream is one queue of its own on the
// device; all of them share the process-wide downsampler.
sync::GpuDownsampleBackend& downsample_backend();

// Forgets the device probe; see reset_process_state.
void reset_downsample_backend();

}  // namespace corvane::metal
