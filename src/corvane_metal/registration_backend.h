// The GPU backend of registration on this library's device layer: streams, shared buffers and
// one voxel map per pipeline.
//
// A single-resolution map is a GpuVoxelMap, a multi-resolution one a GpuMultiresMap.
//
// At process exit a handler releases every map's device buffers; a map used after that
// behaves as an empty map that stays empty.
#pragma once

#include "corvane_reg/gpu_backend.h"

namespace corvane::metal {

// The process-wide backend. metal_available() is true when the system has a device (the
// emulated one when it is switched on).
reg::GpuBackend& registration_backend();

// The exit handler's work: releases the device state of every map. Exposed for tests;
// reset_process_state() undoes its effect on later maps.
void release_maps_at_exit();

// Forgets that the maps were released (tests, through reset_process_state()).
void reset_map_release();

}  // namespace corvane::metal
